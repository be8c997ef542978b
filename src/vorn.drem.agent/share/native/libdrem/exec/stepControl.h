// Single stepping: the debugger's step requests, carried out with
// single-step, frame-pop, exception-catch and method-entry notifications.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include "lineTables.h"
#include "util.h"

struct EventContext;
struct HandlerEntry;
struct ThreadEntry;

// A thread's step, embedded in its thread entry.
struct StepState {
    jint size;   // 0 instruction, 1 line
    jint depth;  // 0 into, 1 over, 2 out
    bool stepPending;
    bool leftStartFrame;
    bool startedInNative;
    jint fromDepth;
    jint startLine;  // -1 when unknown
    jmethodID method;  // the start frame's method, whose line table is held
    const LineTable* lineTable;
    // A frame pop is watched for on the start frame: while it has not come,
    // an instruction of the start frame's method that is not its first is
    // in the start frame, and the depth is known without asking.
    bool watchesStartFrame;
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
// The step filter's decision at a single-step event of the event thread
// (its own entry in the context): whether the step is complete.
bool stepControl_handleStep(JNIEnv* env, EventContext* evinfo);
// Whether the event thread has a step into under way.
bool stepControl_intoPending(ThreadEntry* entry);
void stepControl_clearRequest(jthread thread, StepState* step);
void stepControl_resetRequest(jthread thread);
