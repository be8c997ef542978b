/*
 * Declares the Windows-only queries that use HMODULE, beside the portable ones.
 */
#pragma once

#include <windows.h>

#include "SysInfo.h"

namespace SysInfo {

HMODULE getCurrentModuleHandle();
tstring getModulePath(HMODULE module);
tstring systemDirectory();

} // namespace SysInfo
