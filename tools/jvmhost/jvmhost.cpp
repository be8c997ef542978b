// jvmhost: starts a JVM through the invocation API and runs a main class, or
// compiles Java sources through the compiler API, so that tests never run a
// program of the JDK.
#include "jvmlaunch.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void usage() {
    std::fprintf(stderr,
                 "usage: jvmhost [JVM options...] <main class> [arguments...]\n"
                 "       jvmhost --javac <javac arguments...>\n"
                 "JVM options start with '-'; -cp and -classpath take a path.\n"
                 "VORN_LIBJVM names another VM library than the built-in one.\n");
}

}  // namespace

int main(int argc, char** argv) {
    const char* override = std::getenv("VORN_LIBJVM");
    std::string libjvm = (override != nullptr && *override != '\0') ? override : VORN_DEFAULT_LIBJVM;
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "--javac") {
        return jvmlaunch::compile(libjvm, std::vector<std::string>(args.begin() + 1, args.end()));
    }
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
        usage();
        return 0;
    }
    jvmlaunch::LaunchSettings settings;
    std::string error;
    if (!jvmlaunch::parseCommandLine(args, settings, error)) {
        std::fprintf(stderr, "jvmhost: %s\n", error.c_str());
        usage();
        return 2;
    }
    return jvmlaunch::runMain(libjvm, settings);
}
