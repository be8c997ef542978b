// There is no command line of the process on Linux, only its arguments: they
// are joined into one text that the launcher library's Windows-rule
// splitting turns back into the same arguments.
#pragma once

#include <string>

namespace launcher::platform {

std::string quoteCommandLine(int argc, char** argv);

}  // namespace launcher::platform
