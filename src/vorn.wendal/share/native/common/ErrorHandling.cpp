/*
 * Turns source positions and caught exceptions into text and hands the latter to the logger. The
 * two logging functions share one helper that builds the message and drops any failure, so they
 * can be called where an exception must not escape. Joining two error texts is separate string
 * work with its own trimming.
 */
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

// Runs inside catch-alls of JNI exports and destructors, so nothing may
// leave it: a failure to log is dropped.
void logError(const SourcePosition& pos, const char* utf8Prefix, const char* utf8Text,
              const char* utf8Suffix) noexcept {
    try {
        appLogger().log(LOG_ERROR, pos,
                        tstrings::fromUtf8(std::string(utf8Prefix) + utf8Text + utf8Suffix));
    } catch (...) {
    }
}

} // namespace

// Joins two texts as sentences: "Failed" and " Retry " give "Failed. Retry", and "Failed!" gives
// "Failed! Retry". If one side is blank, the other comes back trimmed, without a separator; the
// first text keeps its leading blanks.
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

void logCaughtError(const SourcePosition& pos, const std::runtime_error& e) noexcept {
    logError(pos, "Exception with message '", e.what(), "' caught");
}

void logUnknownError(const SourcePosition& pos) noexcept {
    logError(pos, "Unknown exception caught", "", "");
}
