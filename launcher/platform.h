// What the launch sequence needs of the platform.
#pragma once

namespace launcher::platform {

bool hasEnvironmentVariable(const char* name);

// The whole process command line as one text in the launcher library's
// narrow encoding, in memory from TREL_MemAlloc; null with errno set when it
// cannot be converted.
char* commandLine(int crtArgc, char** crtArgv);

}  // namespace launcher::platform
