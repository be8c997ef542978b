// The agent's options: one record, written by the option parser at load and
// read-only afterwards.  Part of debugInit; it sits in the lowest layer
// because every layer reads the options.
#pragma once

#include <jni.h>

#include <cstdint>

#include "bag.h"

struct TransportEntry {
    char* name;
    char* address;
    jint timeout;
    char* allow;
};

struct DebugOptions {
    bag* transports;  // of TransportEntry; exactly one after a successful parse
    bool suspendOnInit;
    bool isServer;
    bool initOnUncaught;
    bool doPause;
    bool doCoreDump;
    bool strict;            // obsolete: accepted, never read
    bool stdalloc;          // obsolete: accepted, never read
    char* initOnException;  // class signature form, or null
    char* launchOnInit;
    char* logfile;
    uint32_t logflags;
    bool startupInit;  // false with onthrow or onuncaught

    bool assertionsOn;
    bool assertionsFatal;
    bool vthreadsSupported;
    bool includeVirtualThreads;
    bool keepVirtualThreadsOnDisconnect;
    bool errorExit;
    bool modifiedUtf8Output;
    bool quietMode;
    bool dataDumpEnabled;
    jint debugFlags;
    char* optionString;  // the effective option string
};

const DebugOptions& debugInit_options();
// The parser's write access, also used by tests that host modules without
// a virtual machine (and so without a parser's allocations).
DebugOptions& debugInit_mutableOptions();

// Parses an option string (plus _JAVA_DREM_OPTIONS) into the record; false
// after printing the failure.  "help" prints the usage and exits.
bool debugInit_parseOptions(const char* options);
// Frees what the last parse allocated and puts the defaults back.
void debugInit_resetOptions();
