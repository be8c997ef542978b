// CAPI_TRACE: trace lines and hex dumps on standard output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

namespace ostrel {

// Read once from the environment before any native runs: set means on.
bool traceEnabled();

// "MSCAPI (<point>): <printf message>\n", flushed; nothing when tracing is off.
void trace(long point, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Hex dump under a title, flushed; nothing when tracing is off.  Only for
// public data: key material and passwords are never dumped.
void traceDump(const char* title, std::span<const std::uint8_t> bytes);

// The formatting itself, for any stream.
void writeHexDump(std::FILE* out, const char* title, std::span<const std::uint8_t> bytes);

}  // namespace ostrel
