// Agent entry, options and start-up.
#pragma once

#include <jni.h>

#include <cstdint>

#include "bag.h"

struct TransportSpec {
    char* name;
    char* address;
    jint timeout;
    char* allow;
};

// The option state, written once by the parser.
struct DebugOptions {
    bag* transports;  // of TransportSpec
    bool suspendOnInit;
    bool isServer;
    bool initOnUncaught;
    bool doPause;
    bool doCoreDump;
    bool strict;
    bool stdalloc;
    char* initOnException;  // class signature form, or null
    char* launchOnInit;
    char* logfile;
    uint32_t logflags;
    bool startupInit;
};

bool debugInit_isInitComplete();
void debugInit_waitInitComplete();
bool debugInit_suspendOnInit();
const char* debugInit_launchOnInit();
bool debugInit_coreDumpRequested();
void debugInit_reset(JNIEnv* env);

// Parses an option string into the module's option state and gdata;
// false after printing the failure.  "help" prints the usage and exits.
bool debugInit_parseOptions(const char* options);
const DebugOptions& debugInit_options();

extern "C" {
JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void* reserved);
JNIEXPORT void JNICALL Agent_OnUnload(JavaVM* vm);
}
