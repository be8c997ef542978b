// Where our programs live, per platform.
#pragma once

#include <string>

namespace dremdebug::md {

// The folder of the running program, "" when it cannot be told.
std::string programDirectory();
// "libdrem.so"
const char* agentFileName();
// ":" between class path entries
const char* pathSeparator();

}  // namespace dremdebug::md
