// Thread control: the agent's table of the application's threads, with the
// debugger's suspend counts and the agent's own real suspensions, and the
// registry of the agent's own threads.  The hooks that run on an event
// thread around each callback, stops, interrupts and pop frames are
// threadControl_hooks.cpp.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include "bag.h"
#include "eventHandler.h"
#include "invoker.h"
#include "stepControl.h"

struct ThreadList;

// The co-located event of a thread: the last breakpoint or step location
// reported on it, so that a breakpoint there is not reported twice.
struct ColocatedEvent {
    EventIndex ei;  // 0: none
    jclass clazz;   // global reference
    jmethodID method;
    jlocation location;
};

struct ThreadEntry {
    jthread thread;  // global reference
    bool toBeResumed;
    bool interruptPending;
    bool isAgentThread;
    bool suspendOnStart;
    bool hasStarted;
    bool is_vthread;
    bool popFrameEventDone;
    bool popFrameMayProceed;
    bool inPopFrames;
    // The thread reports its own event and has counted its suspension, and
    // suspends itself once the packet is out.  Read across threads through
    // std::atomic_ref: a resume waits for the suspension to be real first.
    bool selfSuspendPending;
    EventIndex eventIndexInProgress;
    jobject pendingStopThrowable;  // global reference or null
    jint suspendCount;
    jvmtiEventMode singleStepMode;
    StepState stepRequest;
    InvokeState invokeRequest;
    bag* eventBag;
    ColocatedEvent colocatedEvent;
    jbyte eventBagSession;  // the session the records in eventBag belong to
    ThreadEntry* next;
    ThreadEntry* prev;
    jlong frameEpoch;
    ThreadList* ownerList;
    jint identity;  // the thread object's identity hash
};

void threadControl_initialize();
// Every live platform thread gets a running entry (once the callbacks are in).
void threadControl_adoptExistingThreads();
void threadControl_reset();

ErrorCode threadControl_suspendThread(jthread thread, bool deferred);
// The current platform thread reports its own event or invocation: the
// suspension its policy asks for is made (all), or counted (the thread
// itself), before the packet goes out.  True when the thread is then to
// suspend itself, with threadControl_suspendSelf, holding no agent lock.
[[nodiscard]] bool threadControl_suspendForOwnReport(jthread thread, bool all);
void threadControl_suspendSelf(jthread thread);
// Waits until a suspension the thread counted for itself is real, for the
// JVM TI functions that need a suspended thread.
void threadControl_awaitSuspension(jthread thread);
ErrorCode threadControl_resumeThread(jthread thread, bool unblock);
ErrorCode threadControl_suspendAll();
ErrorCode threadControl_resumeAll();
ErrorCode threadControl_debuggerSuspendCount(jthread thread, jint* count);
ErrorCode threadControl_applicationThreadStatus(jthread thread, jint* threadStatus, jint* suspendStatus);
// The tracked virtual threads as local references in a JVM TI array the
// caller frees; null when none could be allocated (count still set).
jthread* threadControl_trackedVThreads(jint* count);
ErrorCode threadControl_setEventNotification(jvmtiEventMode mode, EventIndex ei, jthread thread);
jvmtiEventMode threadControl_singleStepMode(jthread thread);
StepState* threadControl_stepRequest(jthread thread);
InvokeState* threadControl_invokeRequest(jthread thread);
// The epoch of the thread's frame identifiers: positive, and never the
// same again once the thread has really been resumed or had frames popped.
jlong threadControl_frameEpoch(jthread thread);

// On the event thread, with its own entry.
void threadControl_saveColocated(ThreadEntry* entry, EventIndex ei, jclass clazz, jmethodID method,
                                 jlocation location);
bool threadControl_matchColocated(ThreadEntry* entry, jclass clazz, jmethodID method, jlocation location);
void threadControl_clearColocated(ThreadEntry* entry);

// At detach: the invoke requests of running platform threads get no reply.
void threadControl_abandonInvokes();

ErrorCode threadControl_addAgentThread(jthread thread);
ErrorCode threadControl_removeAgentThread(jthread thread);
bool threadControl_isAgentThread(jthread thread);
// The same from the event thread's own entry (EventContext::entry).
bool threadControl_entryIsAgentThread(const ThreadEntry* entry);
// The event thread's step state, from its own entry; guarded by the step lock.
StepState* threadControl_entryStep(ThreadEntry* entry);
// The event thread's invocation, from its own entry; guarded by the invoker's lock.
InvokeState* threadControl_entryInvoke(ThreadEntry* entry);
// GetCurrentThread; null on any error.  A local reference.
jthread threadControl_current();
void threadControl_dumpAll();

// ---- On the event thread, around each callback (threadControl_hooks) ----

// The thread's event bag, or null when the event is to be swallowed (frames
// being popped).  Records an earlier session left in the bag are dropped.
// A suspend that waited for the thread's start is due: evinfo->heldFromStart
// says so, for the report to make it.
bag* threadControl_onEventHandlerEntry(jbyte sessionId, EventContext* evinfo, jobject currentException);
void threadControl_onEventHandlerExit(EventContext* evinfo, jobject currentException);
ErrorCode threadControl_stop(jthread thread, jobject throwable);
ErrorCode threadControl_interrupt(jthread thread);
// An interrupt consumed by an agent wait; delivered again at handler exit.
void threadControl_setInterruptPending(jthread thread);
ErrorCode threadControl_popFrames(jthread thread, jint frameNumber);

// ---- What the hooks need of the table (threadControl.cpp) ----

// The current thread, a platform thread, has had its end event (see
// threadControl_dropEndedEntry); it reports nothing more.
bool threadControl_currentHasEnded();

// The lock of the table, for the hooks beside it.
void threadControl_lockTable();
void threadControl_unlockTable();
// With the table lock held.
// own: the thread is the current one and a platform thread (the hooks'
// event thread), which is looked up the cheap way.
ThreadEntry* threadControl_findEntry(JNIEnv* env, jthread thread, bool own = false);
ThreadEntry* threadControl_findRunningEntry(JNIEnv* env, jthread thread, bool own = false);
// known: the thread's entry when the caller has found it already.
ThreadEntry* threadControl_enterRunning(JNIEnv* env, jthread thread, bool isVThread, bool own = false,
                                        ThreadEntry* known = nullptr);
void threadControl_applyPendingModes(JNIEnv* env, ThreadEntry* entry);
// At the thread's end event: the entry is freed, and the thread, which
// still runs a little (it takes its Thread object's lock on the way out),
// is marked as past its end, so that no later event gives it an entry again.
void threadControl_dropEndedEntry(JNIEnv* env, ThreadEntry* entry, jthread thread);
// Every frame identifier of the thread handed out so far stops being valid.
void threadControl_renewFrameEpoch(ThreadEntry* entry);
void threadControl_notifyTable();
