#pragma once

#include <string>
#include <vector>

// Wide strings hold UTF-16 code units on every platform.  Where wchar_t is
// 32 bits wide each element still carries one 16-bit unit (surrogates stay
// split), so lengths, ordering and case folding agree with Windows.
using tstring = std::wstring;
using tstring_array = std::vector<tstring>;

namespace tstrings {

constexpr unsigned CodePageUtf8 = 65001;

// Both raise WdError<std::runtime_error> on an inconsistent converter reply.
tstring fromMultiByte(const std::string& bytes, unsigned codePage);
std::string toMultiByte(const tstring& wide, unsigned codePage);

inline tstring fromUtf8(const std::string& bytes) { return fromMultiByte(bytes, CodePageUtf8); }
inline std::string toUtf8(const tstring& wide) { return toMultiByte(wide, CodePageUtf8); }

tstring lowerCase(const tstring& s);

enum CompareType { CASE_SENSITIVE, IGNORE_CASE };
bool equals(const tstring& a, const tstring& b, CompareType ct = CASE_SENSITIVE);
inline bool equalsIgnoringCase(const tstring& a, const tstring& b) {
    return equals(a, b, IGNORE_CASE);
}

// printf-style; use %ls for wide string arguments (the same on every C library).
tstring formatWide(const wchar_t* format, ...);

tstring toWide(unsigned long long value);

} // namespace tstrings
