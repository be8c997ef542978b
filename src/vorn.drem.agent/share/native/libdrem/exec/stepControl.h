// Single stepping: the debugger's step requests, carried out with
// single-step, frame-pop, exception-catch and method-entry notifications.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include "lineTables.h"
#include "util.h"

class EventClassName;
struct EventContext;
struct HandlerEntry;
struct ThreadEntry;

// "DREM Step Handler Lock": every thread's step state.
extern Monitor stepControl_lock;
// The handler lock (eventHandler.h): a step's own handlers join and leave
// their chains under it.
extern Monitor eventHandler_handlerLock;

// A thread's step, embedded in its thread entry.
struct StepState {
    jint size DREM_GUARDED_BY(stepControl_lock);   // 0 instruction, 1 line
    jint depth DREM_GUARDED_BY(stepControl_lock);  // 0 into, 1 over, 2 out
    bool stepPending DREM_GUARDED_BY(stepControl_lock);
    bool leftStartFrame DREM_GUARDED_BY(stepControl_lock);
    bool startedInNative DREM_GUARDED_BY(stepControl_lock);
    jint fromDepth DREM_GUARDED_BY(stepControl_lock);
    jint startLine DREM_GUARDED_BY(stepControl_lock);  // -1 when unknown
    // The start frame's method, whose line table is held.
    jmethodID method DREM_GUARDED_BY(stepControl_lock);
    const LineTable* lineTable DREM_GUARDED_BY(stepControl_lock);
    // A frame pop is watched for on the start frame: while it has not come,
    // an instruction of the start frame's method that is not its first is
    // in the start frame, and the depth is known without asking.
    bool watchesStartFrame DREM_GUARDED_BY(stepControl_lock);
    HandlerEntry* requestNode DREM_GUARDED_BY(stepControl_lock);
    HandlerEntry* exceptionCatchHandlerNode DREM_GUARDED_BY(stepControl_lock);
    HandlerEntry* framePopHandlerNode DREM_GUARDED_BY(stepControl_lock);
    HandlerEntry* methodEntryHandlerNode DREM_GUARDED_BY(stepControl_lock);
};

void stepControl_initialize();
[[nodiscard]] ErrorCode stepControl_beginStep(JNIEnv* env, jthread thread, jint size, jint depth,
                                              HandlerEntry* request);
[[nodiscard]] ErrorCode stepControl_endStep(jthread thread);
// The step filter's decision at a single-step event of the event thread
// (its own entry in the context): whether the step is complete.  The
// event's class name is the filters', looked up once for all of them.
bool stepControl_handleStep(JNIEnv* env, EventContext* evinfo, EventClassName& className)
    DREM_REQUIRES(eventHandler_handlerLock);
// Whether the event thread has a step into under way.
bool stepControl_intoPending(ThreadEntry* entry);
// The step ends, its handlers leave their chains.
void stepControl_clearRequest(jthread thread, StepState* step)
    DREM_REQUIRES(eventHandler_handlerLock, stepControl_lock);
void stepControl_resetRequest(jthread thread);
