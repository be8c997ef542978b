// Texts of the exceptions the bridge raises.
#pragma once

#include <string>

namespace ostrel {

// Longest message, in bytes, that an exception carries.
inline constexpr std::size_t kMaxMessage = 1024;

// "error <code>, <text>"
std::string errorMessage(unsigned long code, const char* systemText);

// "<prefix>: error <code>, <text>"
std::string prefixedErrorMessage(const char* prefix, unsigned long code, const char* systemText);

}  // namespace ostrel
