// Thread control on the event thread: the bookkeeping around each callback,
// stops and interrupts held back while a thread handles an event, and pop
// frames, whose hand-shake with the popped thread runs through these hooks.
#include <atomic>

#include "eventHelper.h"
#include "threadControl.h"

namespace {

// Made on the first pop, not at start-up.
std::atomic<jrawMonitorID> popFrameEventLock{nullptr};
std::atomic<jrawMonitorID> popFrameProceedLock{nullptr};

void setFlag(JNIEnv* env, jthread thread, bool value, bool (*apply)(ThreadEntry*, bool)) {
    threadControl_lockTable();
    ThreadEntry* node = threadControl_findEntry(env, thread);
    if (node == nullptr) EXIT_ERROR(AGENT_ERROR_NULL_POINTER, "entry in thread table");
    apply(node, value);
    threadControl_unlockTable();
}

ThreadEntry* entryOf(JNIEnv* env, jthread thread) {
    threadControl_lockTable();
    ThreadEntry* node = threadControl_findEntry(env, thread);
    threadControl_unlockTable();
    if (node == nullptr) EXIT_ERROR(AGENT_ERROR_NULL_POINTER, "entry in thread table");
    return node;
}

void renewFrameEpoch(ThreadEntry* node) {
    threadControl_lockTable();
    threadControl_renewFrameEpoch(node);
    threadControl_unlockTable();
}

// The hand-shake's two flags are guarded by its own monitors, not by the
// thread lock: popFrameEventDone by the event lock, popFrameMayProceed by
// the proceed lock.  The popped thread takes no other lock while it holds
// one of them: it is suspended again right after its step, and at any lock
// it waited for it would stay suspended holding the proceed lock, which
// every later pop of any thread needs.

// The popped thread's side: it reports its single step and waits until the
// command thread has suspended it again.
void popFrameCompleteEvent(ThreadEntry* node) {
    jrawMonitorID proceed = popFrameProceedLock;
    jrawMonitorID event = popFrameEventLock;
    debugMonitorEnter(proceed);
    debugMonitorEnter(event);
    node->popFrameEventDone = true;
    debugMonitorNotify(event);
    debugMonitorExit(event);
    node->popFrameMayProceed = false;
    while (!node->popFrameMayProceed) debugMonitorWait(proceed);
    debugMonitorExit(proceed);
}

// The command thread's side, for one frame; the event lock is held.  Each
// half of the hand-shake invalidates the thread's frame identifiers.
ErrorCode popOneFrame(jthread thread, ThreadEntry* node) {
    jvmtiError error = JVMTI_FUNC_PTR(jvmti(), PopFrame)(jvmti(), thread);
    if (error != JVMTI_ERROR_NONE) return error;
    LOG_MISC("thread=%p resumed in popOneFrame", static_cast<void*>(thread));
    error = JVMTI_FUNC_PTR(jvmti(), ResumeThread)(jvmti(), thread);
    if (error != JVMTI_ERROR_NONE) return error;
    node->popFrameEventDone = false;
    renewFrameEpoch(node);
    jrawMonitorID event = popFrameEventLock;
    while (!node->popFrameEventDone) debugMonitorWait(event);
    renewFrameEpoch(node);
    jrawMonitorID proceed = popFrameProceedLock;
    debugMonitorEnter(proceed);
    LOG_MISC("thread=%p suspended in popOneFrame", static_cast<void*>(thread));
    error = JVMTI_FUNC_PTR(jvmti(), SuspendThread)(jvmti(), thread);
    node->popFrameMayProceed = true;
    debugMonitorNotify(proceed);
    debugMonitorExit(proceed);
    return error;
}

bool handlingEvent(JNIEnv* env, jthread thread) {
    threadControl_lockTable();
    ThreadEntry* node = threadControl_findEntry(env, thread);
    bool handling = node != nullptr && node->eventIndexInProgress != 0;
    threadControl_unlockTable();
    return handling;
}

void restoreException(JNIEnv* env, jobject currentException) {
    if (currentException != nullptr) {
        JNI_FUNC_PTR(env, Throw)(env, static_cast<jthrowable>(currentException));
    } else {
        JNI_FUNC_PTR(env, ExceptionClear)(env);
    }
}

// With the table's lock held, which it releases: the thread's entry, made
// running, becomes the event's.
bag* enterEvent(JNIEnv* env, jbyte sessionId, EventContext* evinfo, bool own, ThreadEntry* known) {
    EventIndex ei = evinfo->ei;
    ThreadEntry* node = threadControl_enterRunning(env, evinfo->thread, evinfo->isVThread, own, known);
    DREM_ASSERT(ei != EI_VIRTUAL_THREAD_START);
    DREM_ASSERT(ei != EI_VIRTUAL_THREAD_END);
    if (ei == EI_THREAD_START) {
        node->hasStarted = true;
        threadControl_applyPendingModes(env, node);
    } else if (ei == EI_THREAD_END) {
        node->hasStarted = true;
    }
    node->eventIndexInProgress = ei;
    bag* eventBag = node->eventBag;
    // Records wait in the bag for a co-located event of the same thread; a
    // session that ended in between takes its records with it.
    bool stale = node->eventBagSession != sessionId;
    node->eventBagSession = sessionId;
    evinfo->heldFromStart = node->suspendOnStart && !node->isAgentThread;
    evinfo->entry = node;
    threadControl_unlockTable();
    if (stale) eventHelper_discardBag(eventBag);
    return eventBag;
}

}  // namespace

bag* threadControl_onEventHandlerEntry(jbyte sessionId, EventContext* evinfo, jobject currentException) {
    LOG_MISC("threadControl_onEventHandlerEntry()");
    JNIEnv* env = getEnv();
    EventIndex ei = evinfo->ei;
    jthread thread = evinfo->thread;

    // The event thread is the current one.
    bool own = !evinfo->isVThread;
    threadControl_lockTable();
    ThreadEntry* existing = threadControl_findEntry(env, thread, own);
    bool inPopFrames = existing != nullptr && existing->inPopFrames;
    if (!inPopFrames) return enterEvent(env, sessionId, evinfo, own, existing);  // releases the table's lock
    threadControl_unlockTable();
    {
        switch (ei) {
            case EI_SINGLE_STEP:
                popFrameCompleteEvent(existing);
                [[fallthrough]];
            case EI_BREAKPOINT:
            case EI_EXCEPTION:
            case EI_FIELD_ACCESS:
            case EI_FIELD_MODIFICATION:
            case EI_METHOD_ENTRY:
            case EI_METHOD_EXIT:
                restoreException(env, currentException);
                return nullptr;  // swallowed while frames are popped
            case EI_THREAD_START: EXIT_ERROR(AGENT_ERROR_INTERNAL, "thread start during pop frame");
            case EI_THREAD_END:
                setFlag(env, thread, false, [](ThreadEntry* n, bool v) {
                    n->inPopFrames = v;
                    return true;
                });
                popFrameCompleteEvent(existing);
                break;
            case EI_VIRTUAL_THREAD_START:
            case EI_VIRTUAL_THREAD_END: DREM_ASSERT(JNI_FALSE); break;
            default: break;
        }
    }

    threadControl_lockTable();
    return enterEvent(env, sessionId, evinfo, own, nullptr);
}

void threadControl_onEventHandlerExit(EventContext* evinfo, jobject currentException) {
    JNIEnv* env = getEnv();
    jthread thread = evinfo->thread;
    ThreadEntry* node = evinfo->entry;
    if (node == nullptr) EXIT_ERROR(AGENT_ERROR_NULL_POINTER, "thread list corrupted");
    if (evinfo->ei == EI_THREAD_END) {
        eventHandler_lockHandlers();
        threadControl_lockTable();
        threadControl_dropEndedEntry(env, node, thread);
        evinfo->entry = nullptr;
        threadControl_unlockTable();
        eventHandler_unlockHandlers();
        return;
    }
    bool interrupt = false;
    jobject stop = nullptr;
    threadControl_lockTable();
    interrupt = node->interruptPending;
    node->interruptPending = false;
    stop = node->pendingStopThrowable;
    node->pendingStopThrowable = nullptr;
    node->eventIndexInProgress = static_cast<EventIndex>(0);
    threadControl_unlockTable();

    if (currentException != nullptr) JNI_FUNC_PTR(env, Throw)(env, static_cast<jthrowable>(currentException));
    if (interrupt) JVMTI_FUNC_PTR(jvmti(), InterruptThread)(jvmti(), thread);
    if (stop != nullptr) {
        JVMTI_FUNC_PTR(jvmti(), StopThread)(jvmti(), thread, stop);
        JNI_FUNC_PTR(env, DeleteGlobalRef)(env, stop);
    }
}

ErrorCode threadControl_stop(jthread thread, jobject throwable) {
    JNIEnv* env = getEnv();
    bool deferred = false;
    threadControl_lockTable();
    if (JNI_FUNC_PTR(env, IsVirtualThread)(env, thread) != JNI_TRUE) {
        ThreadEntry* node = threadControl_findRunningEntry(env, thread);
        if (node != nullptr && node->eventIndexInProgress != 0) {
            if (node->pendingStopThrowable != nullptr) JNI_FUNC_PTR(env, DeleteGlobalRef)(env, node->pendingStopThrowable);
            node->pendingStopThrowable = JNI_FUNC_PTR(env, NewGlobalRef)(env, throwable);
            deferred = node->pendingStopThrowable != nullptr;
        }
    }
    threadControl_unlockTable();
    if (deferred) return JVMTI_ERROR_NONE;
    return JVMTI_FUNC_PTR(jvmti(), StopThread)(jvmti(), thread, throwable);
}

ErrorCode threadControl_interrupt(jthread thread) {
    return JVMTI_FUNC_PTR(jvmti(), InterruptThread)(jvmti(), thread);
}

void threadControl_setInterruptPending(jthread thread) {
    JNIEnv* env = getEnv();
    threadControl_lockTable();
    if (ThreadEntry* node = threadControl_findRunningEntry(env, thread)) node->interruptPending = true;
    threadControl_unlockTable();
}

ErrorCode threadControl_popFrames(jthread thread, jint frameNumber) {
    LOG_MISC("threadControl_popFrames()");
    JNIEnv* env = getEnv();
    if (popFrameEventLock.load() == nullptr) {
        popFrameEventLock = debugMonitorCreate(AgentLock::popFrameEvent);
        popFrameProceedLock = debugMonitorCreate(AgentLock::popFrameProceed);
    }
    jlong framesPopped = static_cast<jlong>(frameNumber) + 1;
    if (framesPopped < 1 || framesPopped > 0x7fffffff) return AGENT_ERROR_NO_MORE_FRAMES;

    jvmtiEventMode previousMode = threadControl_singleStepMode(thread);
    bool wasInvokable = invoker_isInvokable(thread);
    // A thread inside an event callback that its report has not stopped yet
    // may wait there for the event helper (events held, the queue full) and
    // would never reach the single step that ends the pop: the command loop
    // would wait for it for ever, and no command could release it.
    if (!wasInvokable && handlingEvent(env, thread)) return JVMTI_ERROR_OPAQUE_FRAME;
    ErrorCode error = threadControl_setEventNotification(JVMTI_ENABLE, EI_SINGLE_STEP, thread);
    if (error != JVMTI_ERROR_NONE) return error;

    jrawMonitorID event = popFrameEventLock;
    debugMonitorEnter(event);
    setFlag(env, thread, true, [](ThreadEntry* n, bool v) {
        n->inPopFrames = v;
        return true;
    });
    ThreadEntry* node = entryOf(env, thread);
    for (jlong i = 0; i < framesPopped && error == JVMTI_ERROR_NONE; ++i) error = popOneFrame(thread, node);
    setFlag(env, thread, false, [](ThreadEntry* n, bool v) {
        n->inPopFrames = v;
        return true;
    });
    debugMonitorExit(event);

    if (previousMode == JVMTI_ENABLE) stepControl_resetRequest(thread);
    if (wasInvokable) invoker_makeInvokable(thread);
    ErrorCode restored = threadControl_setEventNotification(previousMode, EI_SINGLE_STEP, thread);
    return error != JVMTI_ERROR_NONE ? error : restored;
}
