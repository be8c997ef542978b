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

// "DREM Thread Lock": the lists and their entries, the suspend-all count,
// the registry of the agent's own threads and the event modes set before
// their thread had started.  An entry leaves the table only with this lock,
// the handler lock and the step lock held (threadControl_dropEntry), so a
// pointer into the table is good while this lock is held and no longer:
// others reach an entry's step or invocation through the work they pass in
// (threadControl_withStep, threadControl_withInvoke).  The one exception is
// the event thread's own entry (EventContext::entry): only the thread itself
// takes it out of the table, at its end, so the thread may keep it for the
// whole of a callback.
extern Monitor threadControl_lock;

// The co-located event of a thread: the last breakpoint or step location
// reported on it, so that a breakpoint there is not reported twice.  The
// event thread's own: only it reads and writes it.
struct ColocatedEvent {
    EventIndex ei;  // 0: none
    jclass clazz;   // global reference
    jmethodID method;
    jlocation location;
};

// Fields without a lock named are fixed when the entry is made (thread,
// isAgentThread, is_vthread, eventBag, identity), the event thread's own
// (colocatedEvent, and eventBag's records), or said otherwise.
struct ThreadEntry {
    jthread thread;  // global reference
    bool toBeResumed DREM_GUARDED_BY(threadControl_lock);
    bool interruptPending DREM_GUARDED_BY(threadControl_lock);
    bool isAgentThread;
    bool suspendOnStart DREM_GUARDED_BY(threadControl_lock);
    bool hasStarted DREM_GUARDED_BY(threadControl_lock);
    bool is_vthread;
    // The pop-frame hand-shake's, guarded by its own monitors (the event
    // lock and the proceed lock of threadControl_hooks.cpp).
    bool popFrameEventDone;
    bool popFrameMayProceed;
    bool inPopFrames DREM_GUARDED_BY(threadControl_lock);
    // The thread reports its own event and has counted its suspension, and
    // suspends itself once the packet is out, unless a resume spares it that
    // first: the stage it is at (SelfSuspension in threadControl.cpp).  Both
    // read and written across threads through std::atomic_ref.
    int selfSuspension;
    // A command needs the suspension real now: the thread stops waiting for
    // a resume that would spare it.
    bool selfSuspensionWanted;
    EventIndex eventIndexInProgress DREM_GUARDED_BY(threadControl_lock);
    jobject pendingStopThrowable DREM_GUARDED_BY(threadControl_lock);  // global reference or null
    jint suspendCount DREM_GUARDED_BY(threadControl_lock);
    jvmtiEventMode singleStepMode DREM_GUARDED_BY(threadControl_lock);
    StepState stepRequest;      // guarded by the step lock
    InvokeState invokeRequest;  // guarded by the invocation lock
    bag* eventBag;
    ColocatedEvent colocatedEvent;
    // The session the records in eventBag belong to.
    jbyte eventBagSession DREM_GUARDED_BY(threadControl_lock);
    ThreadEntry* next DREM_GUARDED_BY(threadControl_lock);
    ThreadEntry* prev DREM_GUARDED_BY(threadControl_lock);
    jlong frameEpoch DREM_GUARDED_BY(threadControl_lock);
    ThreadList* ownerList DREM_GUARDED_BY(threadControl_lock);
    jint identity;  // the thread object's identity hash
};

void threadControl_initialize();
// Every live platform thread gets a running entry (once the callbacks are in).
void threadControl_adoptExistingThreads();
void threadControl_reset();

[[nodiscard]] ErrorCode threadControl_suspendThread(jthread thread, bool deferred);
// The current platform thread reports its own event or invocation: the
// suspension its policy asks for is made (all), or counted (the thread
// itself), before the packet goes out.  True when the thread is then to
// suspend itself, with threadControl_suspendSelf, holding no agent lock.
[[nodiscard]] bool threadControl_suspendForOwnReport(ThreadEntry* own, bool all);
void threadControl_suspendSelf(ThreadEntry* own);
// A thread that a resume reached before it suspended itself goes on without
// being suspended, let go when the resume leaves its locks; while a
// SparedGoLater lives, only when it ends, so that a resume command can write
// its reply first and the thread's next event does not wait for that write.
void threadControl_holdSpared(bool hold);
void threadControl_letSparedGo();
class SparedGoLater {
public:
    SparedGoLater() { threadControl_holdSpared(true); }
    ~SparedGoLater() {
        threadControl_holdSpared(false);
        threadControl_letSparedGo();
    }
    SparedGoLater(const SparedGoLater&) = delete;
    SparedGoLater& operator=(const SparedGoLater&) = delete;
};
// Waits until a suspension the thread counted for itself is real, for the
// JVM TI functions that need a suspended thread.
void threadControl_awaitSuspension(jthread thread);
[[nodiscard]] ErrorCode threadControl_resumeThread(jthread thread, bool unblock);
[[nodiscard]] ErrorCode threadControl_suspendAll();
[[nodiscard]] ErrorCode threadControl_resumeAll();
[[nodiscard]] ErrorCode threadControl_debuggerSuspendCount(jthread thread, jint* count);
[[nodiscard]] ErrorCode threadControl_applicationThreadStatus(jthread thread, jint* threadStatus, jint* suspendStatus);
// The tracked virtual threads as local references in a JVM TI array the
// caller frees; null when none could be allocated (count still set).
jthread* threadControl_trackedVThreads(jint* count);
[[nodiscard]] ErrorCode threadControl_setEventNotification(jvmtiEventMode mode, EventIndex ei, jthread thread);
jvmtiEventMode threadControl_singleStepMode(jthread thread);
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

[[nodiscard]] ErrorCode threadControl_addAgentThread(jthread thread);
[[nodiscard]] ErrorCode threadControl_removeAgentThread(jthread thread);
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
[[nodiscard]] ErrorCode threadControl_stop(jthread thread, jobject throwable);
[[nodiscard]] ErrorCode threadControl_interrupt(jthread thread);
// An interrupt consumed by an agent wait; delivered again at handler exit.
void threadControl_setInterruptPending(jthread thread);
[[nodiscard]] ErrorCode threadControl_popFrames(jthread thread, jint frameNumber);

// ---- What the hooks and the work passed in need of the table ----

// The current thread, a platform thread, has had its end event (see
// threadControl_dropEndedEntry); it reports nothing more.
bool threadControl_currentHasEnded();

// own: the thread is the current one and a platform thread (the hooks'
// event thread), which is looked up the cheap way.
ThreadEntry* threadControl_findEntry(JNIEnv* env, jthread thread, bool own = false) DREM_REQUIRES(threadControl_lock);
ThreadEntry* threadControl_findRunningEntry(JNIEnv* env, jthread thread, bool own = false)
    DREM_REQUIRES(threadControl_lock);
// known: the thread's entry when the caller has found it already.
ThreadEntry* threadControl_enterRunning(JNIEnv* env, jthread thread, bool isVThread, bool own = false,
                                        ThreadEntry* known = nullptr) DREM_REQUIRES(threadControl_lock);
void threadControl_applyPendingModes(JNIEnv* env, ThreadEntry* entry) DREM_REQUIRES(threadControl_lock);
// At the thread's end event the entry leaves the table and is freed, and
// the thread, which still runs a little (it takes its Thread object's lock
// on the way out), is marked as past its end, so that no later event gives
// it an entry again.
void threadControl_dropEndedEntry(JNIEnv* env, ThreadEntry* entry, jthread thread)
    DREM_REQUIRES(eventHandler_handlerLock, stepControl_lock, threadControl_lock);
// Every frame identifier of the thread handed out so far stops being valid.
void threadControl_renewFrameEpoch(ThreadEntry* entry) DREM_REQUIRES(threadControl_lock);

// The work runs on the thread's step state (or invocation) with the thread
// lock held, which keeps the entry in the table; false, with nothing run,
// for a thread without one.  The work may take no agent lock that comes
// before the thread lock but those its caller holds already.
template <typename Work>
bool threadControl_withStep(jthread thread, Work work) DREM_REQUIRES(eventHandler_handlerLock, stepControl_lock) {
    MonitorLock lock(threadControl_lock);
    ThreadEntry* entry = threadControl_findEntry(getEnv(), thread);
    if (entry == nullptr) return false;
    work(&entry->stepRequest);
    return true;
}

template <typename Work>
bool threadControl_withInvoke(jthread thread, Work work) DREM_REQUIRES(invoker_lock) {
    MonitorLock lock(threadControl_lock);
    ThreadEntry* entry = threadControl_findEntry(getEnv(), thread);
    if (entry == nullptr) return false;
    work(&entry->invokeRequest);
    return true;
}
