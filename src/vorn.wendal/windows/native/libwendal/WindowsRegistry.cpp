/*
 * Reads registry values under a root chosen by a numeric id. The id is mapped through a table, and
 * an unknown one raises, while a key or value that cannot be read gives null, nothing or the
 * caller's default.
 */
#include "WindowsRegistry.h"

#include "ErrorHandling.h"
#include "UniqueHandle.h"

namespace WindowsRegistry {

namespace {

struct RootKey {
    int id;
    HKEY key;
};

// Only HKEY_LOCAL_MACHINE is ever read.
const RootKey rootKeys[] = {{1, HKEY_LOCAL_MACHINE}};

// A value name has at most 16383 characters; the extra one holds the terminator.
constexpr DWORD maxValueName = 16384;

} // namespace

HKEY rootKey(int keyId) {
    for (const auto& k : rootKeys) {
        if (k.id == keyId) {
            return k.key;
        }
    }
    WD_THROW(std::runtime_error("Invalid Windows registry key id"));
}

// The caller owns the returned key and must close it. KEY_QUERY_VALUE suffices for both reading
// and enumerating values.
HKEY openKey(int keyId, const tstring& subKey) {
    const HKEY root = rootKey(keyId);
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, subKey.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
        return nullptr;
    }
    return key;
}

std::optional<tstring> enumValueName(HKEY key, DWORD index) {
    tstring buf(maxValueName, L'\0');
    DWORD length = maxValueName;
    if (RegEnumValueW(key, index, buf.data(), &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    const size_t end = buf.find(L'\0');
    if (end == tstring::npos) {
        return std::nullopt;
    }
    buf.resize(end);
    return buf;
}

DWORD readDword(int keyId, const tstring& subKey, const tstring& valueName, DWORD defaultValue) {
    RegKeyHandle key(openKey(keyId, subKey));
    if (!key) {
        return defaultValue;
    }
    DWORD value = 0;
    DWORD size = sizeof value;
    // Data longer than four bytes does not fit, so the call fails and the default is returned.
    if (RegQueryValueExW(key.get(), valueName.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size)
        != ERROR_SUCCESS) {
        return defaultValue;
    }
    return value;
}

} // namespace WindowsRegistry
