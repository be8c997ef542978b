/*
 * Converts text between a code page and UTF-16 with the Windows converters. Both directions call
 * the converter twice, first to measure and then to fill a buffer of exactly that size.
 */
#include "tstrings.h"

#include <windows.h>

#include "ErrorHandling.h"

namespace tstrings {

tstring fromMultiByte(const std::string& bytes, unsigned codePage) {
    // The converter treats a zero input length as an error, so empty text is answered here.
    if (bytes.empty()) {
        return tstring();
    }
    const int inLength = static_cast<int>(bytes.size());
    const int size = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, bytes.data(), inLength, nullptr, 0);
    if (size < 0) {
        WD_THROW(std::runtime_error("Unexpected reply from MultiByteToWideChar()"));
    }
    // Zero means the conversion failed, for instance on invalid bytes; the caller gets an empty
    // string, not an exception.
    if (size == 0) {
        return tstring();
    }
    tstring out(static_cast<size_t>(size), L'\0');
    // The explicit input length means that no terminating null is counted or written, so both
    // calls must report the same size.
    if (MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, bytes.data(), inLength, out.data(), size) != size) {
        WD_THROW(std::runtime_error("Unexpected reply from MultiByteToWideChar()"));
    }
    return out;
}

std::string toMultiByte(const tstring& wide, unsigned codePage) {
    if (wide.empty()) {
        return std::string();
    }
    const int inLength = static_cast<int>(wide.size());
    // With flags 0, a lone surrogate converted to UTF-8 is replaced by U+FFFD instead of failing
    // the call.
    const int size = WideCharToMultiByte(codePage, 0, wide.data(), inLength, nullptr, 0, nullptr, nullptr);
    if (size < 0) {
        WD_THROW(std::runtime_error("Unexpected reply from WideCharToMultiByte()"));
    }
    if (size == 0) {
        return std::string();
    }
    std::string out(static_cast<size_t>(size), '\0');
    if (WideCharToMultiByte(codePage, 0, wide.data(), inLength, out.data(), size, nullptr, nullptr) != size) {
        WD_THROW(std::runtime_error("Unexpected reply from WideCharToMultiByte()"));
    }
    return out;
}

} // namespace tstrings
