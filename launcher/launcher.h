// The tool launcher: one launch sequence, built once per tool with that
// tool's constants.
#pragma once

namespace launcher {

// Null texts fall back to the first argument of the vector.
struct BuildConstants {
    const char* toolName;
    int optionCount;
    const char** defaultOptions;
    const char* launcherName;
    const char* fullVersion;
    const char* dotVersion;
    unsigned char argFlag1;
    unsigned char argFlag2;
    unsigned char launchFlagA;
    unsigned char launchFlagB;
    unsigned char windowed;
    int launchPolicy;
};

// Defined by each build's generated constants.
extern const BuildConstants build;

// Runs the launch sequence; the result is the process exit status.  The
// arguments are the run-time library's own narrow ones, which only the debug
// dump shows.
int run(int crtArgc, char** crtArgv);

}  // namespace launcher
