// The launcher library's operations, as the tool launchers import them.
#pragma once

#include <cstdint>

#include "trel_export.h"

// One argument of the standard argument list.  Records are two pointers wide;
// the second member is the library's own.
struct TREL_StdArg {
    char* arg;
    void* reserved;
};

extern "C" {

TREL_EXPORT void TREL_InitArgProcessing(unsigned char flag1, unsigned char flag2);

// Never returns null: on exhaustion the library ends the process.
TREL_EXPORT void* TREL_MemAlloc(std::int64_t size);
TREL_EXPORT void TREL_MemFree(void* p);

// Splits a whole command line (in the process's narrow code page) by the
// Windows rules for quotes and backslashes into the standard argument list.
TREL_EXPORT void TREL_CmdToArgs(char* commandLine);
TREL_EXPORT int TREL_GetStdArgc();
TREL_EXPORT TREL_StdArg* TREL_GetStdArgs();

TREL_EXPORT int TREL_Launch(int argc, char** argv,
                            int optionCount, const char** options,
                            int appClassCount, const char** appClasses,
                            const char* fullVersion, const char* dotVersion,
                            const char* programName, const char* launcherName,
                            unsigned char flagA, unsigned char flagB,
                            unsigned char windowed, int policy);
}
