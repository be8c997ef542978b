// Text on Windows: UTF-8 and the ANSI code page of the user's default
// locale, through UTF-16; messages for a console in its own code page; files
// named in UTF-8.
#include <windows.h>

#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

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

// UTF-8 to a code page through UTF-16; text the code page cannot take at
// all is copied unchanged.
int utf8ToCodePage(UINT codePage, const char* utf8, int len, char* output, int outputSize) {
    UTF_ASSERT(utf8 != nullptr, "ASSERT ERROR utf8");
    UTF_ASSERT(output != nullptr, "ASSERT ERROR output");
    UTF_ASSERT(len >= 0, "ASSERT ERROR len >= 0");
    UTF_ASSERT(outputSize > len, "ASSERT ERROR outputBufSize > len");
    output[0] = '\0';
    if (len == 0) return 0;

    int wideLen = MultiByteToWideChar(CP_UTF8, 0, utf8, len, nullptr, 0);
    int n = 0;
    if (wideLen > 0) {
        auto* wide = static_cast<WCHAR*>(std::malloc(sizeof(WCHAR) * static_cast<size_t>(wideLen)));
        if (wide == nullptr) UTF_ERROR("Can't malloc() any space");
        if (MultiByteToWideChar(CP_UTF8, 0, utf8, len, wide, wideLen) == wideLen) {
            n = WideCharToMultiByte(codePage, 0, wide, wideLen, output, outputSize - 1, nullptr, nullptr);
        }
        std::free(wide);
    }
    if (n <= 0) {
        std::memcpy(output, utf8, static_cast<size_t>(len));
        n = len;
    }
    output[n] = '\0';
    return n;
}

constexpr int kMessageBufferSize = 1032;

}  // namespace

int md_utf8ToPlatform(const char* utf8, int len, char* output, int outputSize) {
    return utf8ToCodePage(platformCodePage(), utf8, len, output, outputSize);
}

// A console shows bytes in its output code page, which is the OEM one by
// default and seldom the ANSI one.  It is written directly: the C runtime
// would pass console text through its own locale on the way.
void md_printMessage(std::FILE* stream, const char* prefix, const char* utf8Text, const char* suffix) {
    int len = static_cast<int>(std::strlen(utf8Text));
    HANDLE console = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    UINT codePage = 0;
    if (console != INVALID_HANDLE_VALUE && GetConsoleMode(console, &mode)) codePage = GetConsoleOutputCP();
    if (codePage == 0) {
        char platform[kMessageBufferSize];
        md_utf8ToPlatform(utf8Text, len, platform, kMessageBufferSize);
        std::fprintf(stream, "%s%s%s", prefix, platform, suffix);
        return;
    }
    char text[kMessageBufferSize];
    utf8ToCodePage(codePage, utf8Text, len, text, kMessageBufferSize);
    // Prefixes and suffixes are ASCII; a line ends as the C runtime would end it.
    char line[2 * kMessageBufferSize + 64];
    size_t n = 0;
    for (const char* part : {prefix, static_cast<const char*>(text), suffix}) {
        for (const char* p = part; *p != '\0' && n + 2 < sizeof line; ++p) {
            if (*p == '\n') line[n++] = '\r';
            line[n++] = *p;
        }
    }
    std::fflush(stream);
    DWORD written = 0;
    WriteFile(console, line, static_cast<DWORD>(n), &written, nullptr);
}

// The ANSI file functions would read a UTF-8 name in the ANSI code page.
std::FILE* md_fopen(const char* utf8Name, const char* mode) {
    int nameLen = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8Name, -1, nullptr, 0);
    int modeLen = MultiByteToWideChar(CP_UTF8, 0, mode, -1, nullptr, 0);
    // A name that is no UTF-8 at all is taken as written.
    if (nameLen <= 0) return std::fopen(utf8Name, mode);
    if (modeLen <= 0 || modeLen > 8) return nullptr;
    auto* wideName = static_cast<WCHAR*>(std::malloc(sizeof(WCHAR) * static_cast<size_t>(nameLen)));
    if (wideName == nullptr) return nullptr;
    WCHAR wideMode[8];
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8Name, -1, wideName, nameLen);
    MultiByteToWideChar(CP_UTF8, 0, mode, -1, wideMode, modeLen);
    std::FILE* file = _wfopen(wideName, wideMode);
    std::free(wideName);
    return file;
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
