// Texts of the exceptions the bridge raises.
#pragma once

#include <array>
#include <cstddef>

namespace ostrel {

// Longest message, in bytes, that an exception carries.
inline constexpr std::size_t kMaxMessage = 1024;

// A message with its terminator; formatting it allocates nothing.
using Message = std::array<char, kMaxMessage + 1>;

// "error <code>, <text>", "Unknown error" standing for a missing text.
Message errorMessage(unsigned long code, const char* systemText);

// "<prefix>: error <code>, <text>"
Message prefixedErrorMessage(const char* prefix, unsigned long code, const char* systemText);

}  // namespace ostrel
