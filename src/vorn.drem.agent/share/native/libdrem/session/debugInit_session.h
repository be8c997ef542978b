// The session lifecycle of debugInit: the modules' table, the
// initialisation monitor, starting the transports, and the reset after a
// debugger has gone.  The modules are registered by the agent's entry, which
// sits above every layer, so resets reach the layers above this one
// without this one depending on them.
#pragma once

#include <jni.h>

#include <span>

#include "error_messages.h"

// One row per module of the agent.  Start-up initialises them in table
// order; a debugger's arrival tells each one (connect); a session's end
// resets them in the reverse order.  Any step may be absent.
struct AgentModule {
    const char* name;
    void (*initialize)(JNIEnv* env, jbyte sessionId);
    void (*connect)();
    void (*reset)(JNIEnv* env, jbyte sessionId);
};

void debugInit_setModules(std::span<const AgentModule> modules);
// Runs the initialise steps of the rows [first, first + count).
void debugInit_initializeModules(JNIEnv* env, size_t first, size_t count);
void debugInit_connectModules();

void debugInit_initializeSession();  // the initialisation monitor, session 0
jbyte debugInit_sessionNumber();
bool debugInit_isInitComplete();
void debugInit_waitInitComplete();
void debugInit_signalInitComplete();

struct TransportsStarted {
    int started = 0;
    DremError lastError = DremError::NONE;
};
// startTransport for every transport of the options, with the server flag.
TransportsStarted debugInit_startTransports();

// At a session's end, on the thread that ran it.
void debugInit_reset(JNIEnv* env);
