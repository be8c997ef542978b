// The agent's entry: load, start-up and unload.  The option parser is
// debugInit_options (lowest layer), the session lifecycle
// debugInit_session (session layer).
#pragma once

#include <jni.h>

#include "debugInit_options.h"
#include "debugInit_session.h"

// For tests that host the agent's modules in their own process: registers
// the agent's table of modules and initialises those that need no debugger,
// in the agent's order.
void debugInit_initializeLocalModules(JNIEnv* env);

extern "C" {
JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void* reserved);
JNIEXPORT void JNICALL Agent_OnUnload(JavaVM* vm);
}
