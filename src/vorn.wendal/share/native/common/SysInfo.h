#pragma once

#include <cstdint>

#include "tstrings.h"

// What the portable code needs from the operating system; each platform
// folder implements all of it.
namespace SysInfo {

struct LocalTime {
    uint16_t year, month, dayOfWeek, day, hour, minute, second, millisecond;
};

LocalTime localTime();
uint32_t currentProcessId();
uint32_t currentThreadId();

// Path of the module (DLL or program) this code is linked into.
tstring currentModulePath();

} // namespace SysInfo
