// What each launcher build is expected to hand the launcher library.
#pragma once

#include <vector>

struct ExpectedTool {
    const char* name;
    int windowed;
    int argFlag2;
    int flagB;
    const char* main;                  // module/class
    std::vector<const char*> own;      // own JVM options, without "-J"
};

struct ExpectedCommon {
    const char* launcherName;
    const char* version;
    const char* fullVersion;
    const char* dotVersion;
    int argFlag1;
    int flagA;
    int policy;
    const char* heapOption;
};
