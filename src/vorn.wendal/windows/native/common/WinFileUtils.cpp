/*
 * Converts paths to their short and long forms, sizing the buffers by what Windows reports. The
 * short form throws on failure, while the long form returns an empty string.
 */
#include "WinFileUtils.h"

#include <windows.h>

#include "WinErrorHandling.h"

namespace FileUtils {

tstring toShortPath(const tstring& path) {
    const std::string failed = "GetShortPathName(" + tstrings::toUtf8(path) + ") failed";
    // The size query counts the terminating null but a successful copy does not, so the second
    // call must return n - 1.
    const DWORD n = GetShortPathNameW(path.c_str(), nullptr, 0);
    if (n == 0) {
        WD_THROW_SYS(failed, &GetShortPathNameW);
    }
    tstring buf(n, L'\0');
    if (GetShortPathNameW(path.c_str(), buf.data(), n) != n - 1) {
        WD_THROW_SYS(failed, &GetShortPathNameW);
    }
    buf.resize(n - 1);
    return buf;
}

tstring longPathOf(const tstring& path) {
    const tstring stripped = stripTrailingSeparators(path);
    if (stripped.size() < path.size()) {
        // The stripped path is strictly shorter, so the recursion ends; trailing separators do not
        // reappear in the result.
        return longPathOf(stripped);
    }
    constexpr DWORD firstSize = 4096;
    tstring buf(firstSize, L'\0');
    const DWORD n = GetLongPathNameW(path.c_str(), buf.data(), firstSize);
    if (n >= 1 && n < firstSize) {
        buf.resize(n);
        return buf;
    }
    // A result this large is the required size including the null, so one retry with exactly that
    // size follows.
    if (n >= firstSize) {
        buf.assign(n, L'\0');
        if (GetLongPathNameW(path.c_str(), buf.data(), n) == n - 1) {
            buf.resize(n - 1);
            return buf;
        }
    }
    return tstring();
}

} // namespace FileUtils
