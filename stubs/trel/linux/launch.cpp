// The host launch: starts the virtual machine in this process and runs the
// tool's main class.  "-J" options, the build's and the user's, become JVM
// options; "-m module/class" names the main class and its module, which
// becomes the boot layer's root; every other argument goes to the tool.
#include "state.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "jvmlaunch.h"

namespace {

bool isJvmOption(const char* a) { return std::strncmp(a, "-J", 2) == 0; }

}  // namespace

extern "C" int TREL_Launch(int argc, char** argv, int optionCount, const char** options,
                           int appClassCount, const char** appClasses, const char* /*fullVersion*/,
                           const char* /*dotVersion*/, const char* programName,
                           const char* /*launcherName*/, unsigned char /*flagA*/,
                           unsigned char /*flagB*/, unsigned char /*windowed*/, int /*policy*/) {
    const char* name = programName != nullptr ? programName : "trel";
    jvmlaunch::LaunchSettings launch;
    std::string target;
    for (int i = 0; i < optionCount; ++i) {
        const char* o = options[i];
        if (isJvmOption(o)) {
            launch.jvmOptions.emplace_back(o + 2);
        } else if (std::strcmp(o, "-m") == 0 && i + 1 < optionCount) {
            target = options[++i];
        } else {
            launch.args.emplace_back(o);
        }
    }
    for (int i = 0; i < appClassCount && appClasses != nullptr; ++i) {
        launch.args.emplace_back(appClasses[i]);
    }
    for (int i = 1; i < argc; ++i) {
        if (isJvmOption(argv[i])) {
            launch.jvmOptions.emplace_back(argv[i] + 2);
        } else {
            launch.args.emplace_back(argv[i]);
        }
    }
    size_t slash = target.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == target.size()) {
        std::fprintf(stderr, "%s: no main module/class to run\n", name);
        return 1;
    }
    launch.jvmOptions.push_back("-Djdk.module.main=" + target.substr(0, slash));
    launch.mainClass = target.substr(slash + 1);
    return jvmlaunch::runMain(VORN_JVM_LIBRARY, launch);
}
