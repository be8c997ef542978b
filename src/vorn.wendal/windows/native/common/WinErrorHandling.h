#pragma once

#include <windows.h>

#include <stdexcept>
#include <string>

#include "ErrorHandling.h"

// A failed Windows call: message, failing API and its error code.
class SysError : public std::runtime_error {
public:
    SysError(const std::string& message, const void* api, DWORD code = GetLastError(),
             const char* label = "System error");
};

std::string makeMessage(const std::string& message, const char* label, const void* api, DWORD code);
tstring systemErrorText(DWORD code, HMODULE module);
tstring errorDescription(DWORD code, HMODULE module);

// The error code is read before the message is built, so nothing in between
// can change it.
#define WD_THROW_SYS(message, api)                                                         \
    do {                                                                                   \
        const DWORD wdLastError = GetLastError();                                          \
        WD_THROW(SysError((message), reinterpret_cast<const void*>(api), wdLastError));    \
    } while (0)
