#include "message.h"

#include <cstdio>

namespace ostrel {

namespace {

std::string cut(std::string text) {
    if (text.size() > kMaxMessage) {
        text.resize(kMaxMessage);
    }
    return text;
}

std::string format(const char* prefix, unsigned long code, const char* systemText) {
    const char* text = systemText ? systemText : "Unknown error";
    const int size = prefix ? std::snprintf(nullptr, 0, "%s: error %lu, %s", prefix, code, text)
                            : std::snprintf(nullptr, 0, "error %lu, %s", code, text);
    std::string message(static_cast<std::size_t>(size) + 1, '\0');
    if (prefix) {
        std::snprintf(message.data(), message.size(), "%s: error %lu, %s", prefix, code, text);
    } else {
        std::snprintf(message.data(), message.size(), "error %lu, %s", code, text);
    }
    message.pop_back();
    return cut(std::move(message));
}

}  // namespace

std::string errorMessage(unsigned long code, const char* systemText) {
    return format(nullptr, code, systemText);
}

std::string prefixedErrorMessage(const char* prefix, unsigned long code, const char* systemText) {
    return format(prefix, code, systemText);
}

}  // namespace ostrel
