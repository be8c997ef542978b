// The event handler: every JVM TI event the agent enables reaches the chain
// of handlers of its event index inside the callback frame; the handlers
// (the debugger's requests and the agent's own) record events into the
// thread's bag, which is then reported.
//
// Who does what in the execution layer, on one event's way from its
// callback to the debugger:
// - The event thread runs the callback: finds its own thread entry once
//   (threadControl_onEventHandlerEntry), filters, records and reports.  A
//   platform thread whose report finds the event helper with nothing of its
//   own to send writes the composite packet itself: it counts its
//   suspension (or suspends every other thread, for policy all) before the
//   packet goes out, writes it under the transport's send monitor and then
//   suspends itself, holding no agent lock.  It answers its own method
//   invocations the same way.
// - The event helper ("DREM Event Helper Thread") reports what the event
//   thread may not: events held by the debugger, reports queued behind
//   others (each thread's reports leave in order), a suspend-all report's
//   wait for the debugger's resume, virtual threads' events, a thread's
//   first event after a suspend that waited for its start, the VM's start
//   and death; and deferred suspends.  Its queue keeps the byte bound.
// - The command thread executes commands; a resume of a thread that is
//   still on its way to suspending itself waits for that suspension to be
//   real, as do the commands that need a suspended thread.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include "bag.h"
#include "eventFilter.h"
#include "util_info.h"

struct ThreadEntry;

// What a callback knows about its event, built on the callback's stack.
struct EventContext {
    EventIndex ei;
    jthread thread;
    // The event thread's own entry in the thread table, found once at the
    // hooks' entry and valid until their exit: only the thread itself takes
    // its entry out, at its end.  Null for events without a thread.
    ThreadEntry* entry;
    bool isVThread;
    // The thread was counted suspended before it started (a suspend of all
    // threads was in force): the report of its first event suspends it
    // before the event goes out (threadControl_onEventHandlerEntry).
    bool heldFromStart;
    jclass clazz;
    jmethodID method;
    jlocation location;
    jobject object;
    union {
        struct {
            jclass catchClazz;
            jmethodID catchMethod;
            jlocation catchLocation;
        } exception;
        struct {
            jclass fieldClazz;
            jfieldID field;
        } fieldAccess;
        struct {
            jclass fieldClazz;
            jfieldID field;
            char signatureType;
            jvalue newValue;
        } fieldModification;
        struct {
            jvalue returnValue;
        } methodExit;
        struct {
            jlong timeout;
        } monitor;
        struct {
            jboolean timedOut;
        } monitorWaited;
    } u;
};

struct HandlerEntry;
struct HandlerChain;

// Runs with the handler lock held and must not block.
using HandlerFunction = void (*)(JNIEnv* env, EventContext* evinfo, HandlerEntry* node, bag* eventBag);

// One event request, allocated together with its filters.
struct HandlerEntry {
    jint handlerID;  // the request identifier; 0 for the agent's own handlers
    EventIndex ei;
    jbyte suspendPolicy;
    bool permanent;
    bool installed;  // the virtual machine's side is in place (eventFilter_install)
    jint wantsReturnValue;
    HandlerEntry* next;
    HandlerEntry* prev;
    HandlerChain* chain;
    HandlerFunction func;
    jint filterCount;
    Filter* filters;  // filterCount slots, in the same allocation
};

void eventHandler_initialize(jbyte sessionId);
void eventHandler_connect();
void eventHandler_reset(jbyte sessionId);
// The callback lock, then the handler lock (the start of the suspend order).
void eventHandler_lock();
void eventHandler_unlock();
// The handler lock alone.
void eventHandler_lockHandlers();
void eventHandler_unlockHandlers();

HandlerEntry* eventHandler_newEntry(jint filterCount, EventIndex ei, jbyte suspendPolicy);
jint eventHandler_nextRequestId();
ErrorCode eventHandler_installRequest(HandlerEntry* node);
HandlerEntry* eventHandler_createInternalForThread(EventIndex ei, HandlerFunction func, jthread thread);
HandlerEntry* eventHandler_createPermanent(EventIndex ei, HandlerFunction func);
ErrorCode eventHandler_free(HandlerEntry* node);
// Without taking the handler lock: for callers that hold it.
ErrorCode eventHandler_freeLocked(HandlerEntry* node);
ErrorCode eventHandler_freeRequests(EventIndex ei);
ErrorCode eventHandler_freeRequest(EventIndex ei, jint handlerID);
void eventHandler_dropClassBreakpoints(JNIEnv* env, jclass clazz);
bool eventHandler_hasBreakpointAt(jclass clazz, jmethodID method, jlocation location);
using HandlerMatcher = bool (*)(HandlerEntry* node, void* arg);
// With the handler lock held (the filters' install and deinstall ask it).
bool eventHandler_anyHandlerMatches(EventIndex ei, HandlerMatcher matcher, void* arg);
// The same among the requests at one place of the breakpoint or field
// chains, found without walking the chain.
bool eventHandler_anyHandlerAt(EventIndex ei, const Place& place, HandlerMatcher matcher, void* arg);
void eventHandler_reportUnloadedClass(char* signature, JNIEnv* env);
// Gives the bag's records to the event helper (or defers or skips them).
void eventHandler_reportBag(JNIEnv* env, const EventContext* evinfo, bag* eventBag, jbyte sessionId);
void eventHandler_waitForActiveCallbacks();
void eventHandler_dumpHandlers(bool dumpPermanent);
// Set once the callbacks are cleared at VM death: thread control then finds
// threads without their thread-local storage.
bool eventHandler_callbacksCleared();

// The standard handlers of the debugger's requests.
HandlerFunction standardHandlers_handlerFor(EventIndex ei);
void standardHandlers_installPermanent();
