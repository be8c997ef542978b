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
//   packet goes out, writes it under the transport's send monitor and then,
//   holding no agent lock, waits a moment for the debugger's resume before
//   it suspends itself (threadControl_suspendSelf).  It answers its own
//   method invocations the same way.
// - The event helper ("DREM Event Helper Thread") reports what the event
//   thread may not: events held by the debugger, reports queued behind
//   others (each thread's reports leave in order), a suspend-all report's
//   wait for the debugger's resume, virtual threads' events, a thread's
//   first event after a suspend that waited for its start, the VM's start
//   and death; and deferred suspends.  Its queue keeps the byte bound.
// - The command thread executes commands; a resume of a thread that is
//   still waiting to suspend itself spares it the suspension (the resume
//   commands answer first, then let it go), and the commands that need a
//   suspended thread tell it to stop waiting and wait for its suspension
//   to be real.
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
    // hooks' entry and valid until their exit without the table's lock: only
    // the thread itself takes its entry out, at its end (and the reset after
    // a detach, once no callback runs).  Its step and invocation are still
    // read and written under their locks.  Null for events without a thread.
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

// "DREM Callback Lock": orders the waits for running callbacks to end with
// the callbacks' leaving.  It comes first in the lock order.
extern Monitor eventHandler_callbackLock;
// "DREM Event Handler Lock": the handler chains, the requests on them and
// their filters (a count counts down under it), the request identifiers.
extern Monitor eventHandler_handlerLock;

// The callback lock, then the handler lock: the start of the suspend order,
// taken first by everything that goes on to suspend or resume threads.
class DREM_SCOPED_CAPABILITY EventHandlerLock {
public:
    EventHandlerLock() DREM_ACQUIRE(eventHandler_callbackLock, eventHandler_handlerLock) {
        eventHandler_callbackLock.enter();
        eventHandler_handlerLock.enter();
    }
    ~EventHandlerLock() DREM_RELEASE() {
        eventHandler_handlerLock.exit();
        eventHandler_callbackLock.exit();
    }
    EventHandlerLock(const EventHandlerLock&) = delete;
    EventHandlerLock& operator=(const EventHandlerLock&) = delete;
};

// Runs with the handler lock held and must not block.
using HandlerFunction = void (*)(JNIEnv* env, EventContext* evinfo, HandlerEntry* node, bag* eventBag);

// One event request, allocated together with its filters.
struct HandlerEntry {
    // The request identifier, given at install; 0 for the agent's own handlers.
    jint handlerID DREM_GUARDED_BY(eventHandler_handlerLock);
    EventIndex ei;
    jbyte suspendPolicy;
    bool permanent;
    bool installed;  // the virtual machine's side is in place (eventFilter_install)
    jint wantsReturnValue;
    HandlerEntry* next DREM_GUARDED_BY(eventHandler_handlerLock);
    HandlerEntry* prev DREM_GUARDED_BY(eventHandler_handlerLock);
    HandlerChain* chain DREM_GUARDED_BY(eventHandler_handlerLock);
    HandlerFunction func;
    jint filterCount;
    Filter* filters;  // filterCount slots, in the same allocation
};

void eventHandler_initialize(jbyte sessionId);
void eventHandler_connect();
void eventHandler_reset(jbyte sessionId);
HandlerEntry* eventHandler_newEntry(jint filterCount, EventIndex ei, jbyte suspendPolicy);
jint eventHandler_nextRequestId();
// The request's identifier comes back in requestId: once the request is on
// its chain, an event may take it and free it (a count of 1) at any time.
[[nodiscard]] ErrorCode eventHandler_installRequest(HandlerEntry* node, jint* requestId);
// The agent's own handlers: null when the handler could not be installed.
HandlerEntry* eventHandler_createInternalForThread(EventIndex ei, HandlerFunction func, jthread thread)
    DREM_REQUIRES(eventHandler_handlerLock);
HandlerEntry* eventHandler_createPermanent(EventIndex ei, HandlerFunction func) DREM_REQUIRES(eventHandler_handlerLock);
[[nodiscard]] ErrorCode eventHandler_free(HandlerEntry* node);
// Without taking the handler lock: for callers that hold it.
[[nodiscard]] ErrorCode eventHandler_freeLocked(HandlerEntry* node) DREM_REQUIRES(eventHandler_handlerLock);
[[nodiscard]] ErrorCode eventHandler_freeRequests(EventIndex ei);
[[nodiscard]] ErrorCode eventHandler_freeRequest(EventIndex ei, jint handlerID);
void eventHandler_dropClassBreakpoints(JNIEnv* env, jclass clazz);
bool eventHandler_hasBreakpointAt(jclass clazz, jmethodID method, jlocation location);
using HandlerMatcher = bool (*)(HandlerEntry* node, void* arg);
// The filters' install and deinstall ask it.
bool eventHandler_anyHandlerMatches(EventIndex ei, HandlerMatcher matcher, void* arg)
    DREM_REQUIRES(eventHandler_handlerLock);
// The same among the requests at one place of the breakpoint or field
// chains, found without walking the chain.
bool eventHandler_anyHandlerAt(EventIndex ei, const Place& place, HandlerMatcher matcher, void* arg)
    DREM_REQUIRES(eventHandler_handlerLock);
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
void standardHandlers_installPermanent() DREM_REQUIRES(eventHandler_handlerLock);
