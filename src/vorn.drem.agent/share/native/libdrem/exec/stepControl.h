// Single stepping: the debugger's step requests, carried out with
// single-step, frame-pop, exception-catch and method-entry notifications.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include "util.h"

struct HandlerEntry;

struct LineEntry {
    jlocation start;
    jint line;
};

// A thread's step, embedded in its thread entry.
struct StepState {
    jint size;   // 0 instruction, 1 line
    jint depth;  // 0 into, 1 over, 2 out
    bool stepPending;
    bool leftStartFrame;
    bool startedInNative;
    jint fromDepth;
    jint startLine;  // -1 when unknown
    jmethodID method;  // the method whose line table is cached
    LineEntry* lineTable;
    jint lineCount;
    HandlerEntry* requestNode;
    HandlerEntry* exceptionCatchHandlerNode;
    HandlerEntry* framePopHandlerNode;
    HandlerEntry* methodEntryHandlerNode;
};

void stepControl_initialize();
void stepControl_lock();
void stepControl_unlock();
ErrorCode stepControl_beginStep(JNIEnv* env, jthread thread, jint size, jint depth, HandlerEntry* request);
ErrorCode stepControl_endStep(jthread thread);
// The step filter's decision at a single-step event: whether the step is complete.
bool stepControl_handleStep(JNIEnv* env, jthread thread, jclass clazz, jmethodID method);
void stepControl_clearRequest(jthread thread, StepState* step);
void stepControl_resetRequest(jthread thread);
