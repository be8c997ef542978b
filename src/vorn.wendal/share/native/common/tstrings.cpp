#include "tstrings.h"

#include "ErrorHandling.h"

#include <cctype>
#include <cstdarg>
#include <cwchar>

namespace tstrings {

tstring lowerCase(const tstring& s) {
    tstring r(s);
    for (auto& c : r) {
        // tolower is only defined for unsigned char values and EOF.
        if (static_cast<unsigned long>(c) <= 0x7F) {
            c = static_cast<wchar_t>(std::tolower(static_cast<int>(c)));
        }
    }
    return r;
}

bool equals(const tstring& a, const tstring& b, CompareType ct) {
    if (ct == CASE_SENSITIVE) {
        return a == b;
    }
    return lowerCase(a) == lowerCase(b);
}

tstring formatWide(const wchar_t* format, ...) {
    // A format the C library rejects fails at every size: give up long
    // before the buffer eats the address space.
    constexpr size_t maxLength = 1 << 20;
    tstring buf;
    while (buf.size() < maxLength) {
        buf.resize(buf.size() + 256);
        va_list args;
        va_start(args, format);
        const int n = std::vswprintf(buf.data(), buf.size(), format, args);
        va_end(args);
        if (n >= 0 && static_cast<size_t>(n) < buf.size()) {
            buf.resize(static_cast<size_t>(n));
            return buf;
        }
    }
    WD_THROW(std::runtime_error("Unexpected reply from vswprintf()"));
}

tstring toWide(unsigned long long value) {
    return formatWide(L"%llu", value);
}

} // namespace tstrings
