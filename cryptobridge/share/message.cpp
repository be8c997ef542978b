/*
 * Formats error codes and their system texts into fixed-size messages returned by value. snprintf
 * cuts a text that is too long and still terminates it, so the result is a valid C string.
 */
#include "message.h"

#include <cstdio>

namespace ostrel {

namespace {

const char* textOrUnknown(const char* systemText) {
    return systemText ? systemText : "Unknown error";
}

}  // namespace

Message errorMessage(unsigned long code, const char* systemText) {
    Message message{};
    std::snprintf(message.data(), message.size(), "error %lu, %s", code, textOrUnknown(systemText));
    return message;
}

Message prefixedErrorMessage(const char* prefix, unsigned long code, const char* systemText) {
    Message message{};
    std::snprintf(message.data(), message.size(), "%s: error %lu, %s", prefix, code, textOrUnknown(systemText));
    return message;
}

}  // namespace ostrel
