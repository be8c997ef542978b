#pragma once

#include <windows.h>
#include <msi.h>
#include <msiquery.h>

#include <stdexcept>
#include <string>

#include "ErrorHandling.h"
#include "UniqueHandle.h"

namespace msi {

// Text: joinErrorTexts(message, "MSI error [<code>](<description from msimsg.dll>)").
// Raises WdError<SysError> instead when msimsg.dll cannot be loaded.
class Error : public std::runtime_error {
public:
    Error(const std::string& message, UINT code);
    UINT code() const { return code_; }

private:
    UINT code_;
};

class NoMoreItemsError : public Error {
public:
    explicit NoMoreItemsError(const std::string& message) : Error(message, ERROR_NO_MORE_ITEMS) {}
};

std::string makeMessage(const std::string& message, UINT code);

void closeMSIHANDLE(MSIHANDLE h);

// A getter of the MsiRecordGetStringW kind.
using StringGetter = UINT(WINAPI*)(MSIHANDLE, UINT, LPWSTR, LPDWORD);
tstring getProperty(StringGetter getter, const char* getterName, MSIHANDLE handle, UINT field);

// Owns one installer handle.
using Handle = UniqueHandle<MSIHANDLE, closeMSIHANDLE, 0>;

} // namespace msi
