#include "ErrorHandling.h"

#include "FileUtils.h"
#include "Log.h"

std::string positionText(const SourcePosition& pos) {
    const std::string file = tstrings::toUtf8(FileUtils::baseNameOf(tstrings::fromUtf8(pos.file)));
    return file + "(" + std::to_string(pos.line) + ") at " + pos.function + "(): ";
}

namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string trimRight(const std::string& s) {
    size_t end = s.size();
    while (end > 0 && isSpace(s[end - 1])) {
        --end;
    }
    return s.substr(0, end);
}

std::string trimLeft(const std::string& s) {
    size_t begin = 0;
    while (begin < s.size() && isSpace(s[begin])) {
        ++begin;
    }
    return s.substr(begin);
}

void logError(const SourcePosition& pos, const tstring& message) {
    appLogger().log(LOG_ERROR, pos, message);
}

} // namespace

std::string joinErrorTexts(const std::string& first, const std::string& second) {
    std::string out = trimRight(first);
    if (!out.empty()) {
        out += std::string(";.,:!?").find(out.back()) != std::string::npos ? " " : ". ";
    }
    const std::string tail = trimLeft(trimRight(second));
    if (tail.empty()) {
        return trimRight(first);
    }
    return out + tail;
}

void logCaughtError(const SourcePosition& pos, const std::runtime_error& e) {
    logError(pos, L"Exception with message '" + tstrings::fromUtf8(e.what()) + L"' caught");
}

void logUnknownError(const SourcePosition& pos) {
    logError(pos, L"Unknown exception caught");
}
