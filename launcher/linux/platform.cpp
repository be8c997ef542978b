/*
 * Serves the launch sequence on Linux, with the command line rebuilt from the argument vector.
 */
#include "platform.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "commandline.h"
#include "trel.h"

namespace launcher::platform {

bool hasEnvironmentVariable(const char* name) { return std::getenv(name) != nullptr; }

char* commandLine(int crtArgc, char** crtArgv) {
    std::string line = quoteCommandLine(crtArgc, crtArgv);
    // Allocated by the library because run releases it with TREL_MemFree; the extra byte holds the
    // terminating NUL.
    auto text = static_cast<char*>(TREL_MemAlloc(static_cast<std::int64_t>(line.size()) + 1));
    std::memcpy(text, line.c_str(), line.size() + 1);
    return text;
}

}  // namespace launcher::platform
