// Text conversion on Windows: UTF-8 and the ANSI code page of the user's
// default locale, through UTF-16.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "drem_md.h"

namespace {

// A failed conversion ends the whole process; no error code reaches the caller.
[[noreturn]] void utfError(const char* file, int line, const char* message) {
    std::fprintf(stderr, "UTF ERROR [\"%s\":%d]: %s\n", file, line, message);
    std::abort();
}

#define UTF_ERROR(m) utfError(__FILE__, __LINE__, (m))
// This is a macro so that __FILE__ and __LINE__ name the failing check, and the do-while makes it
// a single statement that is usable in an unbraced if.
#define UTF_ASSERT(x, m)     \
    do {                     \
        if (!(x)) UTF_ERROR(m); \
    } while (0)

// Zero in cached means not looked up yet. The locale answers in digits, so "1252" becomes 1252; an
// empty or zero answer is replaced by the system's ANSI code page.
UINT platformCodePage() {
    static volatile LONG cached = 0;
    LONG cp = cached;
    if (cp == 0) {
        char buf[7];
        int n = GetLocaleInfoA(GetUserDefaultLCID(), LOCALE_IDEFAULTANSICODEPAGE, buf, sizeof buf);
        cp = n > 0 ? std::atol(buf) : 0;
        if (cp == 0) cp = static_cast<LONG>(GetACP());
        cached = cp;
    }
    return static_cast<UINT>(cp);
}

}  // namespace

int md_utf8ToPlatform(const char* utf8, int len, char* output, int outputSize) {
    UTF_ASSERT(utf8 != nullptr, "ASSERT ERROR utf8");
    UTF_ASSERT(output != nullptr, "ASSERT ERROR output");
    UTF_ASSERT(len >= 0, "ASSERT ERROR len >= 0");
    // Room for len bytes plus a terminator is required up front, because the raw copy further down
    // relies on it.
    UTF_ASSERT(outputSize > len, "ASSERT ERROR outputBufSize > len");
    output[0] = '\0';
    if (len == 0) return 0;

    // A null buffer of size 0 makes the call return the number of wide characters needed.
    int wideLen = MultiByteToWideChar(CP_UTF8, 0, utf8, len, nullptr, 0);
    int n = 0;
    if (wideLen > 0) {
        auto* wide = static_cast<WCHAR*>(std::malloc(sizeof(WCHAR) * static_cast<size_t>(wideLen)));
        if (wide == nullptr) UTF_ERROR("Can't malloc() any space");
        if (MultiByteToWideChar(CP_UTF8, 0, utf8, len, wide, wideLen) == wideLen) {
            // The explicit length means that no terminator is written, so one byte is held back
            // for it. A result that does not fit gives 0 and leads to the raw copy.
            n = WideCharToMultiByte(platformCodePage(), 0, wide, wideLen, output, outputSize - 1, nullptr, nullptr);
        }
        std::free(wide);
    }
    // Text that cannot be converted is passed on as its original bytes, and the caller cannot tell
    // this from the return value.
    if (n <= 0) {
        std::memcpy(output, utf8, static_cast<size_t>(len));
        n = len;
    }
    output[n] = '\0';
    return n;
}

// Unlike the opposite direction, failure here aborts instead of copying. The size check does not
// cover growth: a one-byte "é" in code page 1252 takes two bytes in UTF-8, so outputSize 2 passes
// the assertion, leaves one usable byte and ends in UTF_ERROR.
int md_platformToUtf8(const char* str, int len, char* output, int outputSize) {
    UTF_ASSERT(str != nullptr, "ASSERT ERROR str");
    UTF_ASSERT(output != nullptr, "ASSERT ERROR output");
    UTF_ASSERT(len >= 0, "ASSERT ERROR len >= 0");
    UTF_ASSERT(outputSize > len, "ASSERT ERROR outputBufSize > len");
    output[0] = '\0';
    if (len == 0) return 0;

    UINT cp = platformCodePage();
    int wideLen = MultiByteToWideChar(cp, 0, str, len, nullptr, 0);
    if (wideLen <= 0) UTF_ERROR("Can't get WIDE string length");
    auto* wide = static_cast<WCHAR*>(std::malloc(sizeof(WCHAR) * static_cast<size_t>(wideLen)));
    if (wide == nullptr) UTF_ERROR("Can't malloc() any space");
    if (MultiByteToWideChar(cp, 0, str, len, wide, wideLen) != wideLen) UTF_ERROR("Can't get WIDE string");
    int n = WideCharToMultiByte(CP_UTF8, 0, wide, wideLen, output, outputSize - 1, nullptr, nullptr);
    std::free(wide);
    if (n <= 0) UTF_ERROR("Can't convert WIDE string to multi-byte");
    output[n] = '\0';
    return n;
}
