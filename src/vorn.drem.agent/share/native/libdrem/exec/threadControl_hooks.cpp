// Thread control on the event thread: the bookkeeping around each callback,
// stops and interrupts held back while a thread handles an event, and pop
// frames, whose hand-shake with the popped thread runs through these hooks.
#include "eventHelper.h"
#include "threadControl.h"

namespace {

// Made on the first pop, not at start-up.
Monitor popFrameEventLock;
Monitor popFrameProceedLock;

void setInPopFrames(JNIEnv* env, jthread thread, bool value) {
    MonitorLock lock(threadControl_lock);
    ThreadEntry* node = threadControl_findEntry(env, thread);
    if (node == nullptr) EXIT_ERROR(AGENT_ERROR_NULL_POINTER, "entry in thread table");
    node->inPopFrames = value;
}

ThreadEntry* entryOf(JNIEnv* env, jthread thread) {
    MonitorLock lock(threadControl_lock);
    ThreadEntry* node = threadControl_findEntry(env, thread);
    if (node == nullptr) EXIT_ERROR(AGENT_ERROR_NULL_POINTER, "entry in thread table");
    return node;
}

void renewFrameEpoch(ThreadEntry* node) {
    MonitorLock lock(threadControl_lock);
    threadControl_renewFrameEpoch(node);
}

// The hand-shake's two flags are guarded by its own monitors, not by the
// thread lock: popFrameEventDone by the event lock, popFrameMayProceed by
// the proceed lock.  The popped thread takes no other lock while it holds
// one of them: it is suspended again right after its step, and at any lock
// it waited for it would stay suspended holding the proceed lock, which
// every later pop of any thread needs.  The popped thread's entry stays in
// the table meanwhile: only the thread itself ends it.

// The popped thread's side: it reports its single step and waits until the
// command thread has suspended it again.
void popFrameCompleteEvent(ThreadEntry* node) {
    MonitorLock proceed(popFrameProceedLock);
    {
        MonitorLock event(popFrameEventLock);
        node->popFrameEventDone = true;
        popFrameEventLock.notify();
    }
    node->popFrameMayProceed = false;
    while (!node->popFrameMayProceed) popFrameProceedLock.wait();
}

// The command thread's side, for one frame.  Each half of the hand-shake
// invalidates the thread's frame identifiers.
[[nodiscard]] ErrorCode popOneFrame(jthread thread, ThreadEntry* node) DREM_REQUIRES(popFrameEventLock) {
    jvmtiError error = JVMTI_FUNC_PTR(jvmti(), PopFrame)(jvmti(), thread);
    if (error != JVMTI_ERROR_NONE) return error;
    LOG_MISC("thread=%p resumed in popOneFrame", static_cast<void*>(thread));
    error = JVMTI_FUNC_PTR(jvmti(), ResumeThread)(jvmti(), thread);
    if (error != JVMTI_ERROR_NONE) return error;
    node->popFrameEventDone = false;
    renewFrameEpoch(node);
    while (!node->popFrameEventDone) popFrameEventLock.wait();
    renewFrameEpoch(node);
    MonitorLock proceed(popFrameProceedLock);
    LOG_MISC("thread=%p suspended in popOneFrame", static_cast<void*>(thread));
    error = JVMTI_FUNC_PTR(jvmti(), SuspendThread)(jvmti(), thread);
    node->popFrameMayProceed = true;
    popFrameProceedLock.notify();
    return error;
}

bool handlingEvent(JNIEnv* env, jthread thread) {
    MonitorLock lock(threadControl_lock);
    ThreadEntry* node = threadControl_findEntry(env, thread);
    return node != nullptr && node->eventIndexInProgress != 0;
}

// A null exception clears whatever is pending, so the thread leaves a swallowed event with exactly
// the exception state passed in.
void restoreException(JNIEnv* env, jobject currentException) {
    if (currentException != nullptr) {
        JNI_FUNC_PTR(env, Throw)(env, static_cast<jthrowable>(currentException));
    } else {
        JNI_FUNC_PTR(env, ExceptionClear)(env);
    }
}

// The thread's entry, made running, becomes the event's.  stale: the bag
// holds records of a session that has ended, for the caller to drop once
// the table's lock is free.
bag* enterEvent(JNIEnv* env, jbyte sessionId, EventContext* evinfo, bool own, ThreadEntry* known, bool* stale)
    DREM_REQUIRES(threadControl_lock) {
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
    *stale = node->eventBagSession != sessionId;
    node->eventBagSession = sessionId;
    evinfo->heldFromStart = node->suspendOnStart && !node->isAgentThread;
    evinfo->entry = node;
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
    bool stale = false;
    bag* eventBag = nullptr;
    {
        MonitorLock lock(threadControl_lock);
        ThreadEntry* existing = threadControl_findEntry(env, thread, own);
        if (existing == nullptr || !existing->inPopFrames) {
            eventBag = enterEvent(env, sessionId, evinfo, own, existing, &stale);
        } else {
            // Swallowed, or entered after the pop: the thread's own entry
            // all the same, for the invocations it may perform meanwhile.
            evinfo->entry = existing;
        }
    }
    if (eventBag == nullptr) {
        switch (ei) {
            case EI_SINGLE_STEP:
                popFrameCompleteEvent(evinfo->entry);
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
                setInPopFrames(env, thread, false);
                popFrameCompleteEvent(evinfo->entry);
                break;
            case EI_VIRTUAL_THREAD_START:
            case EI_VIRTUAL_THREAD_END: DREM_ASSERT(JNI_FALSE); break;
            default: break;
        }
        MonitorLock lock(threadControl_lock);
        eventBag = enterEvent(env, sessionId, evinfo, own, nullptr, &stale);
    }
    // Records wait in the bag for a co-located event of the same thread; a
    // session that ended in between takes its records with it.
    if (stale) eventHelper_discardBag(eventBag);
    return eventBag;
}

void threadControl_onEventHandlerExit(EventContext* evinfo, jobject currentException) {
    JNIEnv* env = getEnv();
    jthread thread = evinfo->thread;
    ThreadEntry* node = evinfo->entry;
    if (node == nullptr) EXIT_ERROR(AGENT_ERROR_NULL_POINTER, "thread list corrupted");
    if (evinfo->ei == EI_THREAD_END) {
        MonitorLocks locks(eventHandler_handlerLock, stepControl_lock, threadControl_lock);
        threadControl_dropEndedEntry(env, node, thread);
        evinfo->entry = nullptr;
        return;
    }
    bool interrupt = false;
    jobject stop = nullptr;
    {
        MonitorLock lock(threadControl_lock);
        interrupt = node->interruptPending;
        node->interruptPending = false;
        stop = node->pendingStopThrowable;
        node->pendingStopThrowable = nullptr;
        node->eventIndexInProgress = static_cast<EventIndex>(0);
    }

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
    if (JNI_FUNC_PTR(env, IsVirtualThread)(env, thread) != JNI_TRUE) {
        MonitorLock lock(threadControl_lock);
        ThreadEntry* node = threadControl_findRunningEntry(env, thread);
        if (node != nullptr && node->eventIndexInProgress != 0) {
            if (node->pendingStopThrowable != nullptr) JNI_FUNC_PTR(env, DeleteGlobalRef)(env, node->pendingStopThrowable);
            node->pendingStopThrowable = JNI_FUNC_PTR(env, NewGlobalRef)(env, throwable);
            deferred = node->pendingStopThrowable != nullptr;
        }
    }
    if (deferred) return JVMTI_ERROR_NONE;
    return JVMTI_FUNC_PTR(jvmti(), StopThread)(jvmti(), thread, throwable);
}

ErrorCode threadControl_interrupt(jthread thread) {
    return JVMTI_FUNC_PTR(jvmti(), InterruptThread)(jvmti(), thread);
}

void threadControl_setInterruptPending(jthread thread) {
    JNIEnv* env = getEnv();
    MonitorLock lock(threadControl_lock);
    if (ThreadEntry* node = threadControl_findRunningEntry(env, thread)) node->interruptPending = true;
}

ErrorCode threadControl_popFrames(jthread thread, jint frameNumber) {
    LOG_MISC("threadControl_popFrames()");
    JNIEnv* env = getEnv();
    // Only the command thread pops frames; the popped thread finds the
    // monitors made before it is resumed.
    if (!popFrameEventLock.exists()) {
        popFrameProceedLock.create(AgentLock::popFrameProceed);
        popFrameEventLock.create(AgentLock::popFrameEvent);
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

    {
        MonitorLock event(popFrameEventLock);
        setInPopFrames(env, thread, true);
        ThreadEntry* node = entryOf(env, thread);
        for (jlong i = 0; i < framesPopped && error == JVMTI_ERROR_NONE; ++i) error = popOneFrame(thread, node);
        setInPopFrames(env, thread, false);
    }

    if (previousMode == JVMTI_ENABLE) stepControl_resetRequest(thread);
    if (wasInvokable) invoker_makeInvokable(thread);
    ErrorCode restored = threadControl_setEventNotification(previousMode, EI_SINGLE_STEP, thread);
    return error != JVMTI_ERROR_NONE ? error : restored;
}
