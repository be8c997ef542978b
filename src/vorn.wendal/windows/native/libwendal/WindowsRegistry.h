#pragma once

#include <windows.h>

#include <optional>

#include "tstrings.h"

namespace WindowsRegistry {

// Key id 1 is HKEY_LOCAL_MACHINE; other ids raise
// WdError<std::runtime_error> "Invalid Windows registry key id".
HKEY rootKey(int keyId);

// Null when the key does not open.
HKEY openKey(int keyId, const tstring& subKey);

// The value's name, or nothing past the last value.
std::optional<tstring> enumValueName(HKEY key, DWORD index);

DWORD readDword(int keyId, const tstring& subKey, const tstring& valueName, DWORD defaultValue);

} // namespace WindowsRegistry
