// The runtime's Java classes, methods and properties that the agent calls,
// looked up once at start-up, and the agent's own threads, which are Java
// threads of the top thread group.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include "util.h"

struct JavaRuntime {
    jclass classClassRef;
    jclass threadClassRef;
    jclass threadGroupClassRef;
    jclass classLoaderClassRef;
    jclass stringClassRef;
    jclass systemClassRef;
    jclass throwableClassRef;
    jmethodID threadConstructorId;
    jmethodID threadSetDaemonId;
    jmethodID systemGetPropertyId;
    jmethodID propertiesSetPropertyId;
    jthreadGroup topThreadGroup;
    jobject agentPropertyTable;  // null when the runtime has no VMSupport

    // UTF-8 values of the system properties read at start-up.
    char* propJavaVersion;
    char* propVmName;
    char* propVmInfo;
    char* propClassPath;
    char* propBootLibraryPath;
    char* propPathSeparator;
    char* propUserDir;
};

const JavaRuntime& javaRuntime();
// Written by util_initialize; tests without a virtual machine fill it themselves.
JavaRuntime& javaRuntime_mutable();

void util_initialize(JNIEnv* env);
void util_reset();

// Agent threads: daemon threads of the top thread group at the highest priority.
[[nodiscard]] ErrorCode spawnNewThread(jvmtiStartFunction func, void* arg, const char* name);

// Properties: a UTF-8 copy owned by the caller; no value is fatal.
char* getPropertyCString(JNIEnv* env, const char* propertyName);
void setAgentPropertyValue(JNIEnv* env, const char* propertyName, const char* value);
