#include "platform.h"

#include <windows.h>

#include <cerrno>
#include <cstdint>

#include "trel.h"

// Test builds convert to other code pages, to reach the failure and the
// code pages that take no flags.
#ifndef LAUNCHER_CODE_PAGE
#define LAUNCHER_CODE_PAGE CP_ACP
#endif

namespace launcher::platform {

namespace {

constexpr DWORD kConversionFlags = WC_NO_BEST_FIT_CHARS | WC_COMPOSITECHECK | WC_DEFAULTCHAR;

// Code pages whose conversion rejects any of those flags with
// ERROR_INVALID_FLAGS.  With UTF-8 as the ANSI code page every command line
// would fail to convert, so these take no flags.
struct CodePageRange {
    UINT first;
    UINT last;
};
constexpr CodePageRange kFlaglessCodePages[] = {
    {42, 42},       {50220, 50222}, {50225, 50225}, {50227, 50227}, {50229, 50229},
    {54936, 54936}, {57002, 57011}, {65000, 65001},
};

// The caller reports a failure through perror, which shows errno.
struct ErrorMapping {
    DWORD windows;
    int posix;
};
constexpr ErrorMapping kConversionErrors[] = {
    {ERROR_INSUFFICIENT_BUFFER, ERANGE},
    {ERROR_NO_UNICODE_TRANSLATION, EILSEQ},
};

char* failed() {
    DWORD error = GetLastError();
    errno = EINVAL;
    for (const ErrorMapping& m : kConversionErrors) {
        if (m.windows == error) errno = m.posix;
    }
    return nullptr;
}

DWORD flagsFor(UINT codePage) {
    UINT actual = codePage == CP_ACP ? GetACP() : codePage;
    for (const CodePageRange& r : kFlaglessCodePages) {
        if (actual >= r.first && actual <= r.last) return 0;
    }
    return kConversionFlags;
}

}  // namespace

bool hasEnvironmentVariable(const char* name) {
    // An empty value counts: the length with its terminator is then 1.
    return GetEnvironmentVariableA(name, nullptr, 0) > 0;
}

char* commandLine(int, char**) {
    const wchar_t* wide = GetCommandLineW();
    const UINT codePage = LAUNCHER_CODE_PAGE;
    const DWORD flags = flagsFor(codePage);
    int size = WideCharToMultiByte(codePage, flags, wide, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return failed();
    auto text = static_cast<char*>(TREL_MemAlloc(size));
    if (WideCharToMultiByte(codePage, flags, wide, -1, text, size, nullptr, nullptr) == 0) {
        char* none = failed();  // before the free, which may change the last error
        TREL_MemFree(text);
        return none;
    }
    return text;
}

}  // namespace launcher::platform
