/*
 * Wraps Win32 queries for the local time, process and thread ids, module paths and the system
 * directory. The path queries share one pattern: call with a MAX_PATH buffer, tell a full answer
 * from a cut one by the returned length, and grow the buffer and retry if needed. A call that
 * fails outright raises an error.
 */
#include "WinSysInfo.h"

#include "FileUtils.h"
#include "WinErrorHandling.h"

namespace SysInfo {

LocalTime localTime() {
    SYSTEMTIME t{};
    GetLocalTime(&t);
    return LocalTime{t.wYear, t.wMonth, t.wDayOfWeek, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds};
}

uint32_t currentProcessId() { return GetCurrentProcessId(); }

uint32_t currentThreadId() { return GetCurrentThreadId(); }

HMODULE getCurrentModuleHandle() {
    // FROM_ADDRESS finds the module that holds this very function, be it a DLL or the executable.
    // UNCHANGED_REFCOUNT means the caller must not free the handle.
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&getCurrentModuleHandle), &module)) {
        WD_THROW_SYS("GetModuleHandleExW failed", &GetModuleHandleExW);
    }
    return module;
}

tstring getModulePath(HMODULE module) {
    tstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(module, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) {
            WD_THROW_SYS("GetModuleFileName failed", &GetModuleFileNameW);
        }
        // A truncated path returns the buffer size itself, so only a smaller length is complete.
        // The buffer doubles from 260 to 520, 1040 and so on.
        if (n < buf.size()) {
            buf.resize(n);
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

tstring currentModulePath() { return getModulePath(getCurrentModuleHandle()); }

namespace {

template <class Func>
tstring getSystemDirImpl(Func func, const char* label) {
    tstring buf(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        const UINT n = func(buf.data(), static_cast<UINT>(buf.size()));
        if (n == 0) {
            WD_THROW_SYS(std::string(label) + " failed", func);
        }
        if (n < buf.size()) {
            buf.resize(n);
            return FileUtils::stripTrailingSeparators(buf);
        }
        // Here a too small buffer makes the call return the size it needs, so a second attempt is
        // enough.
        buf.resize(n + 1);
    }
    WD_THROW(std::runtime_error(std::string("Unexpected reply from") + " " + label));
}

} // namespace

tstring systemDirectory() { return getSystemDirImpl(GetSystemDirectoryW, "GetSystemDirectory"); }

} // namespace SysInfo
