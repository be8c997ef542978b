/*
 * Finds the running executable's directory through /proc and supplies the Unix library file name
 * and path separator.
 */
#include "install_md.h"

#include <limits.h>
#include <unistd.h>

namespace dremdebug::md {

std::string programDirectory() {
    char buffer[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return "";
    // readlink writes no terminating NUL, so the length must come from n.
    std::string path(buffer, static_cast<std::size_t>(n));
    auto slash = path.rfind('/');
    // For example, "/opt/bin/tool" gives "/opt/bin", without a trailing slash.
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

const char* agentFileName() { return "libdrem.so"; }
const char* pathSeparator() { return ":"; }

}  // namespace dremdebug::md
