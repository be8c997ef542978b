/*
 * Turns the process command line into an argument vector and starts the tool with it and the
 * build's constants. The platform layer supplies the line as one text, the TREL library splits it,
 * and the resulting records are copied into a null-terminated array for TREL_Launch. The split has
 * to come before the argument count and records are fetched, since they are its result.
 */
#include "launcher.h"

#include <cstdio>
#include <cstdlib>

#include "platform.h"
#include "trel.h"

namespace launcher {

namespace {

void dumpArguments(int crtArgc, char** crtArgv) {
    std::printf("Windows original main args:\n");
    for (int i = 0; i < crtArgc; ++i) {
        std::printf("wwwd_args[%d] = %s\n", i, crtArgv[i]);
    }
    // The launcher library may write to the same stream from its own buffer.
    std::fflush(stdout);
}

}  // namespace

int run(int crtArgc, char** crtArgv) {
    TREL_InitArgProcessing(build.argFlag1, build.argFlag2);
    if (platform::hasEnvironmentVariable("_JAVA_LAUNCHER_DEBUG")) {
        dumpArguments(crtArgc, crtArgv);
    }

    char* line = platform::commandLine(crtArgc, crtArgv);
    if (line == nullptr) {
        // perror prints the reason from errno, so nothing that could change errno may come between
        // the failed conversion and this call.
        std::perror("command line encoding conversion failure");
        std::exit(1);
    }
    TREL_CmdToArgs(line);
    TREL_MemFree(line);

    int argc = TREL_GetStdArgc();
    // One slot more than the arguments, for the closing null: 3 arguments take 4 slots and argv[3]
    // is null. With none there is still one slot, so argv[0] can be read below and is null.
    int slots = argc > 0 ? argc + 1 : 1;
    auto argv = static_cast<char**>(TREL_MemAlloc(static_cast<std::int64_t>(slots) * sizeof(char*)));
    TREL_StdArg* records = TREL_GetStdArgs();
    for (int i = 0; i < argc; ++i) argv[i] = records[i].arg;
    argv[slots - 1] = nullptr;

    const char* programName = build.toolName != nullptr ? build.toolName : argv[0];
    const char* launcherName = build.launcherName != nullptr ? build.launcherName : argv[0];
    return TREL_Launch(argc, argv, build.optionCount, build.defaultOptions, 0, nullptr,
                       build.fullVersion, build.dotVersion, programName, launcherName,
                       build.launchFlagA, build.launchFlagB, build.windowed, build.launchPolicy);
}

}  // namespace launcher
