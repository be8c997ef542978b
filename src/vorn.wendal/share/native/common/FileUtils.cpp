/*
 * Cuts and joins paths purely as text, without asking the file system; both slashes count as
 * separators, but joins write a backslash.
 */
#include "FileUtils.h"

namespace FileUtils {

namespace {
bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }
}

// A path that ends in a separator has an empty base name.
tstring baseNameOf(const tstring& path) {
    const size_t pos = path.find_last_of(L"\\/");
    return pos == tstring::npos ? path : path.substr(pos + 1);
}

// A path made only of separators becomes empty, and "C:\" becomes "C:".
tstring stripTrailingSeparators(const tstring& path) {
    size_t end = path.size();
    while (end > 0 && isSeparator(path[end - 1])) {
        --end;
    }
    return path.substr(0, end);
}

tstring joinPath(const tstring& a, const tstring& b) {
    if (a.empty()) {
        return b;
    }
    if (b.empty()) {
        return a;
    }
    // Only one leading separator of b is dropped.
    const size_t skip = isSeparator(b.front()) ? 1 : 0;
    return stripTrailingSeparators(a) + L"\\" + b.substr(skip);
}

} // namespace FileUtils
