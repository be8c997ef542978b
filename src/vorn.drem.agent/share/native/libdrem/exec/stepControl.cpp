#include "stepControl.h"

#include "eventHandler.h"
#include "threadControl.h"

Monitor stepControl_lock;

namespace {

constexpr jint kDepthInto = static_cast<jint>(dremproto::StepDepth::INTO);
constexpr jint kDepthOver = static_cast<jint>(dremproto::StepDepth::OVER);
constexpr jint kDepthOut = static_cast<jint>(dremproto::StepDepth::OUT);
constexpr jint kSizeMin = static_cast<jint>(dremproto::StepSize::MIN);
constexpr jint kSizeLine = static_cast<jint>(dremproto::StepSize::LINE);

void enableStepping(jthread thread) {
    LOG_STEP("enableStepping: thread=%p", static_cast<void*>(thread));
    ErrorCode error = threadControl_setEventNotification(JVMTI_ENABLE, EI_SINGLE_STEP, thread);
    if (error != JVMTI_ERROR_NONE) EXIT_ERROR(error, "enabling single step");
}

void disableStepping(jthread thread) {
    LOG_STEP("disableStepping: thread=%p", static_cast<void*>(thread));
    ErrorCode error = threadControl_setEventNotification(JVMTI_DISABLE, EI_SINGLE_STEP, thread);
    if (error != JVMTI_ERROR_NONE) EXIT_ERROR(error, "disabling single step");
}

// A failed state query counts as not alive. stepControl_beginStep relies on this check before
// initState, because frameCount treats an error as fatal.
bool isAlive(jthread thread) {
    jint state = 0;
    return JVMTI_FUNC_PTR(jvmti(), GetThreadState)(jvmti(), thread, &state) == JVMTI_ERROR_NONE &&
           (state & JVMTI_THREAD_STATE_ALIVE) != 0;
}

jint frameCount(jthread thread) {
    jint count = 0;
    jvmtiError error = JVMTI_FUNC_PTR(jvmti(), GetFrameCount)(jvmti(), thread, &count);
    if (error != JVMTI_ERROR_NONE) EXIT_ERROR(error, "getting frame count");
    return count;
}

jint findLine(const StepState* step, jlocation location) DREM_REQUIRES(stepControl_lock) {
    return lineTables_lineAt(step->lineTable, location);
}

void dropLineTable(StepState* step) DREM_REQUIRES(stepControl_lock) {
    lineTables_release(step->lineTable);
    step->lineTable = nullptr;
    step->method = nullptr;
}

void cacheLineTable(StepState* step, jclass clazz, jmethodID method) DREM_REQUIRES(stepControl_lock) {
    dropLineTable(step);
    step->method = method;
    step->lineTable = lineTables_acquire(clazz, method);
}

// The step state of an event's thread, from its own entry: the step
// decisions run on the event thread, inside the callback that found it.
StepState* stepOfEvent(EventContext* evinfo) {
    if (evinfo->entry == nullptr) EXIT_ERROR(AGENT_ERROR_INVALID_THREAD, "getting step request");
    return threadControl_entryStep(evinfo->entry);
}

// Asks JVMTI directly instead of using the step's cached table, which belongs to the method where
// the step started and must stay in place while other methods are looked at.
bool hasLineNumbers(jmethodID method) {
    if (isMethodNative(method)) return false;
    jint count = 0;
    jvmtiLineNumberEntry* table = nullptr;
    jvmtiError error = JVMTI_FUNC_PTR(jvmti(), GetLineNumberTable)(jvmti(), method, &count, &table);
    JvmtiPtr<jvmtiLineNumberEntry> owned(table);
    return error == JVMTI_ERROR_NONE && count > 0;
}

[[nodiscard]] ErrorCode initState(JNIEnv* env, jthread thread, StepState* step) DREM_REQUIRES(stepControl_lock) {
    step->leftStartFrame = false;
    step->startedInNative = false;
    step->startLine = -1;
    step->watchesStartFrame = false;
    step->fromDepth = frameCount(thread);
    if (step->fromDepth <= 0) {
        step->startedInNative = true;
        return JVMTI_ERROR_NONE;
    }
    jvmtiError error = JVMTI_FUNC_PTR(jvmti(), NotifyFramePop)(jvmti(), thread, 0);
    if (error == JVMTI_ERROR_OPAQUE_FRAME) {
        step->startedInNative = true;
    } else if (error != JVMTI_ERROR_NONE && error != JVMTI_ERROR_DUPLICATE) {
        return error;
    } else {
        step->watchesStartFrame = true;
    }
    LOG_STEP("initState(): frame=%d", step->fromDepth);
    LocalFrame frame(env, 1);
    jmethodID method = nullptr;
    jlocation location = 0;
    error = JVMTI_FUNC_PTR(jvmti(), GetFrameLocation)(jvmti(), thread, 0, &method, &location);
    if (error != JVMTI_ERROR_NONE) return error;
    if (step->size == kSizeMin) {
        // No line to compare, but the start frame's method stays known for
        // the depth.
        if (method != step->method) dropLineTable(step);
        step->method = method;
        return JVMTI_ERROR_NONE;
    }
    LOG_STEP("initState(): Begin line step");
    if (method != step->method || step->lineTable == nullptr) {
        jclass clazz = nullptr;
        if (methodClass(method, &clazz) != JVMTI_ERROR_NONE) clazz = nullptr;
        cacheLineTable(step, clazz, method);
    }
    step->startLine = findLine(step, location);
    return JVMTI_ERROR_NONE;
}

// The step's internal handlers.  They run under the handler lock.

// A handler of the step's own, which nothing but the step refers to: its
// filter is a thread and its event one of the steps', so nothing of the
// VM's is left to undo that could fail.
void freeHandlerOf(HandlerEntry*& node) DREM_REQUIRES(eventHandler_handlerLock) {
    if (node != nullptr) static_cast<void>(eventHandler_freeLocked(node));
    node = nullptr;
}

void handleExceptionCatchEvent(JNIEnv*, EventContext* evinfo, HandlerEntry*, bag*)
    DREM_REQUIRES(eventHandler_handlerLock) {
    MonitorLock lock(stepControl_lock);
    StepState* step = stepOfEvent(evinfo);
    if (!step->stepPending) return;
    jint current = frameCount(evinfo->thread);
    LOG_STEP("handleExceptionCatchEvent: fromDepth=%d, currentDepth=%d", step->fromDepth, current);
    if (current < step->fromDepth) step->leftStartFrame = true;
    if ((step->depth == kDepthOver && step->fromDepth >= current) ||
        (step->depth == kDepthOut && current < step->fromDepth)) {
        enableStepping(evinfo->thread);
    } else if (step->methodEntryHandlerNode != nullptr && step->fromDepth >= current) {
        enableStepping(evinfo->thread);
        freeHandlerOf(step->methodEntryHandlerNode);
    }
}

void handleFramePopEvent(JNIEnv*, EventContext* evinfo, HandlerEntry*, bag*) DREM_REQUIRES(eventHandler_handlerLock) {
    MonitorLock lock(stepControl_lock);
    StepState* step = stepOfEvent(evinfo);
    if (!step->stepPending) return;
    jint afterPop = frameCount(evinfo->thread) - 1;
    LOG_STEP("handleFramePopEvent: BEGIN fromDepth=%d, currentDepth=%d", step->fromDepth, afterPop + 1);
    if (step->fromDepth > afterPop) step->leftStartFrame = true;
    if (step->depth == kDepthOver) {
        LOG_STEP("handleFramePopEvent: starting singlestep, depth==OVER");
        enableStepping(evinfo->thread);
    } else if (step->depth == kDepthOut && step->fromDepth > afterPop) {
        LOG_STEP("handleFramePopEvent: starting singlestep, depth==OUT && fromDepth > afterPopDepth (%d>%d)",
                 step->fromDepth, afterPop);
        enableStepping(evinfo->thread);
    } else if (step->methodEntryHandlerNode != nullptr) {
        DREM_ASSERT_MSG(step->depth == kDepthInto, "step->depth == DREM_STEP_DEPTH(INTO)");
        if (step->fromDepth >= afterPop) {
            LOG_STEP("handleFramePopEvent: starting singlestep, have methodEnter handler && depth==INTO && fromDepth "
                     ">= afterPopDepth (%d>=%d)",
                     step->fromDepth, afterPop);
            enableStepping(evinfo->thread);
            freeHandlerOf(step->methodEntryHandlerNode);
        } else {
            LOG_STEP("handleFramePopEvent: starting singlestep, have methodEnter handler && depth==INTO && fromDepth "
                     "< afterPopDepth (%d<%d)",
                     step->fromDepth, afterPop);
        }
    }
    LOG_STEP("handleFramePopEvent: finished");
}

void handleMethodEnterEvent(JNIEnv*, EventContext* evinfo, HandlerEntry*, bag*)
    DREM_REQUIRES(eventHandler_handlerLock) {
    MonitorLock lock(stepControl_lock);
    StepState* step = stepOfEvent(evinfo);
    if (!step->stepPending) return;
    LOG_STEP("handleMethodEnterEvent: thread=%p", static_cast<void*>(evinfo->thread));
    char* name = nullptr;
    if (evinfo->clazz != nullptr && classNameOf(evinfo->clazz, &name) != JVMTI_ERROR_NONE) name = nullptr;
    JvmtiString className(name);
    if (step->requestNode != nullptr && evinfo->clazz != nullptr &&
        eventFilter_classExcluded(step->requestNode, evinfo->clazz, className.get())) {
        return;
    }
    if (step->size != kSizeMin && !hasLineNumbers(evinfo->method)) return;
    enableStepping(evinfo->thread);
    freeHandlerOf(step->methodEntryHandlerNode);
}

void installStepHandlers(jthread thread, StepState* step) DREM_REQUIRES(eventHandler_handlerLock, stepControl_lock) {
    if (step->depth == kDepthInto || step->fromDepth > 0) {
        DREM_ASSERT_MSG(step->framePopHandlerNode == nullptr, "step->framePopHandlerNode == NULL");
        step->exceptionCatchHandlerNode =
            eventHandler_createInternalForThread(EI_EXCEPTION_CATCH, handleExceptionCatchEvent, thread);
        step->framePopHandlerNode = eventHandler_createInternalForThread(EI_FRAME_POP, handleFramePopEvent, thread);
        if (step->exceptionCatchHandlerNode == nullptr || step->framePopHandlerNode == nullptr) {
            EXIT_ERROR(AGENT_ERROR_INVALID_EVENT_TYPE, "installing step event handlers");
        }
    }
    switch (step->depth) {
        case kDepthInto: enableStepping(thread); break;
        case kDepthOver:
            // A native frame has no frame pop to wait for: the step goes on
            // where Java code resumes, in the caller.
            if (step->fromDepth > 0) enableStepping(thread);
            break;
        case kDepthOut:
            if (step->startedInNative && step->fromDepth > 0) enableStepping(thread);
            break;
        default: DREM_ASSERT(JNI_FALSE); break;
    }
}

void completeStep(JNIEnv* env, jthread thread, StepState* step)
    DREM_REQUIRES(eventHandler_handlerLock, stepControl_lock) {
    LOG_STEP("completeStep: thread=%p", static_cast<void*>(thread));
    freeHandlerOf(step->methodEntryHandlerNode);
    ErrorCode error = initState(env, thread, step);
    if (error != JVMTI_ERROR_NONE) EXIT_ERROR(error, "initializing step state");
}

// Current thread, or a thread that stays suspended while its frame pops go.
void clearFramePops(jthread thread) {
    JNIEnv* env = getEnv();
    LocalRef<jthread> current(env, threadControl_current());
    bool isCurrent = current && JNI_FUNC_PTR(env, IsSameObject)(env, current.get(), thread);
    bool suspendedHere = false;
    if (!isCurrent) {
        threadControl_awaitSuspension(thread);
        jint state = 0;
        jvmtiError error = JVMTI_FUNC_PTR(jvmti(), GetThreadState)(jvmti(), thread, &state);
        if (error != JVMTI_ERROR_NONE) EXIT_ERROR(error, "getting thread state");
        bool alive = (state & JVMTI_THREAD_STATE_ALIVE) != 0;
        if (!alive) return;  // a thread that has ended has no frames to clear
        if ((state & JVMTI_THREAD_STATE_SUSPENDED) == 0) {
            error = JVMTI_FUNC_PTR(jvmti(), SuspendThread)(jvmti(), thread);
            if (error != JVMTI_ERROR_NONE && error != JVMTI_ERROR_THREAD_NOT_ALIVE) {
                EXIT_ERROR(error, "suspending thread");
            }
            if (error == JVMTI_ERROR_THREAD_NOT_ALIVE) return;
            suspendedHere = true;
        }
    }
    jvmtiError error = JVMTI_FUNC_PTR(jvmti(), ClearAllFramePops)(jvmti(), thread);
    if (error == JVMTI_ERROR_THREAD_NOT_SUSPENDED && !isCurrent && !suspendedHere) {
        // Its state said suspended and the clear says otherwise (seen once,
        // under a hostile debugger): held here, the clear cannot be refused.
        error = JVMTI_FUNC_PTR(jvmti(), SuspendThread)(jvmti(), thread);
        if (error == JVMTI_ERROR_THREAD_NOT_ALIVE) return;
        if (error == JVMTI_ERROR_NONE) suspendedHere = true;
        error = JVMTI_FUNC_PTR(jvmti(), ClearAllFramePops)(jvmti(), thread);
    }
    // Refused even with the thread suspended here (seen at a session's
    // end): the pops stay, and with the step's handler gone nothing takes
    // them.
    if (error == JVMTI_ERROR_THREAD_NOT_SUSPENDED) {
        LOG_STEP("clearFramePops: thread=%p refused, its frame pops stay", static_cast<void*>(thread));
        error = JVMTI_ERROR_NONE;
    }
    if (error != JVMTI_ERROR_NONE && error != JVMTI_ERROR_THREAD_NOT_ALIVE) EXIT_ERROR(error, "clearing all frame pops");
    if (suspendedHere) {
        error = JVMTI_FUNC_PTR(jvmti(), ResumeThread)(jvmti(), thread);
        if (error != JVMTI_ERROR_NONE && error != JVMTI_ERROR_THREAD_NOT_ALIVE) EXIT_ERROR(error, "resuming thread");
    }
}

}  // namespace

void stepControl_initialize() { stepControl_lock.create(AgentLock::step); }

ErrorCode stepControl_beginStep(JNIEnv* env, jthread thread, jint size, jint depth, HandlerEntry* request) {
    LOG_STEP("stepControl_beginStep: thread=%p,size=%d,depth=%d", static_cast<void*>(thread), size, depth);
    // Only the protocol's sizes and depths: anything else would be measured
    // as a line step, or set up no events at all.
    if ((size != kSizeMin && size != kSizeLine) || (depth != kDepthInto && depth != kDepthOver && depth != kDepthOut)) {
        return AGENT_ERROR_ILLEGAL_ARGUMENT;
    }
    // The thread is suspended and resumed on the way, which takes the locks
    // from the callback lock on: the step's come after those.
    MonitorLocks locks(eventHandler_callbackLock, eventHandler_handlerLock, stepControl_lock);
    // A thread has one step state: a second step would take over the first
    // one's handlers, and ending either would end both.
    bool pending = false;
    bool known = threadControl_withStep(
        thread, [&](StepState* step) DREM_REQUIRES(stepControl_lock) { pending = step->stepPending; });
    if (!known) return AGENT_ERROR_INVALID_THREAD;
    if (pending) return JVMTI_ERROR_DUPLICATE;
    ErrorCode suspended = threadControl_suspendThread(thread, false);
    if (suspended != JVMTI_ERROR_NONE) EXIT_ERROR(suspended, "stepControl_beginStep: cannot suspend thread");
    // A thread that has not started or has ended has no frames to measure
    // (its suspension above was only counted).  Events of the thread wait
    // for the handler lock, so the step may be pending before the resume.
    ErrorCode error = JVMTI_ERROR_THREAD_NOT_ALIVE;
    if (isAlive(thread)) {
        threadControl_withStep(thread, [&](StepState* step) DREM_REQUIRES(eventHandler_handlerLock, stepControl_lock) {
            step->size = size;
            step->depth = depth;
            step->requestNode = request;
            step->exceptionCatchHandlerNode = nullptr;
            step->framePopHandlerNode = nullptr;
            step->methodEntryHandlerNode = nullptr;
            error = initState(env, thread, step);
            if (error != JVMTI_ERROR_NONE) return;
            installStepHandlers(thread, step);
            step->stepPending = true;
        });
    }
    ErrorCode resumed = threadControl_resumeThread(thread, false);
    if (error == JVMTI_ERROR_NONE && resumed != JVMTI_ERROR_NONE) {
        error = resumed;
        threadControl_withStep(thread,
                               [](StepState* step) DREM_REQUIRES(stepControl_lock) { step->stepPending = false; });
    }
    return error;
}

ErrorCode stepControl_endStep(jthread thread) {
    LOG_STEP("stepControl_endStep: thread=%p", static_cast<void*>(thread));
    MonitorLocks locks(eventHandler_handlerLock, stepControl_lock);
    threadControl_withStep(thread, [thread](StepState* step) DREM_REQUIRES(eventHandler_handlerLock, stepControl_lock) {
        stepControl_clearRequest(thread, step);
    });
    return JVMTI_ERROR_NONE;
}

namespace {

// The thread's depth at a single step of the method at location.  While the
// start frame's pop is watched for and has not come, the thread is in the
// start frame or deeper; it is deeper only in another method, or in the
// same one entered anew (at its first instruction).  Only those ask JVM TI.
jint depthAt(jthread thread, const StepState* step, jmethodID method, jlocation location)
    DREM_REQUIRES(stepControl_lock) {
    if (step->watchesStartFrame && step->framePopHandlerNode != nullptr && method == step->method && location != 0) {
        return step->fromDepth;
    }
    return frameCount(thread);
}

}  // namespace

bool stepControl_handleStep(JNIEnv* env, EventContext* evinfo, EventClassName& className) {
    jthread thread = evinfo->thread;
    jclass clazz = evinfo->clazz;
    jmethodID method = evinfo->method;
    MonitorLock lock(stepControl_lock);
    StepState* step = stepOfEvent(evinfo);
    if (!step->stepPending) return false;
    LOG_STEP("stepControl_handleStep: thread=%p", static_cast<void*>(thread));
    bool completed = false;
    if (step->depth == kDepthInto && step->size == kSizeMin) {
        LOG_STEP("stepControl_handleStep: completed, into min");
        completed = true;
    } else if (step->leftStartFrame) {
        LOG_STEP("stepControl_handleStep: completed, frame exited");
        completed = true;
    } else {
        jint current = depthAt(thread, step, method, evinfo->location);
        if (current < step->fromDepth) {
            LOG_STEP("stepControl_handleStep: completed, fromDepth>currentDepth(%d>%d)", step->fromDepth, current);
            completed = true;
        } else if (current > step->fromDepth) {
            bool excluded = step->requestNode != nullptr && clazz != nullptr &&
                            eventFilter_classExcluded(step->requestNode, clazz, className.get());
            if (step->depth == kDepthInto && !excluded && hasLineNumbers(method)) {
                LOG_STEP("stepControl_handleStep: completed, fromDepth<currentDepth(%d<%d) and into method with lines",
                         step->fromDepth, current);
                completed = true;
            } else {
                // The deeper frame is left to run until it pops.  JVM TI may
                // refuse to watch for that (OPAQUE_FRAME, as inside a
                // method-exit callback, where a debugger's invocation runs):
                // then the step goes on single-stepping through the frame
                // and the depth test above ends it.
                jvmtiError error = JVMTI_FUNC_PTR(jvmti(), NotifyFramePop)(jvmti(), thread, 0);
                if (error != JVMTI_ERROR_NONE && error != JVMTI_ERROR_DUPLICATE && error != JVMTI_ERROR_OPAQUE_FRAME) {
                    EXIT_ERROR(error, "setting up notify frame pop");
                }
                LOG_STEP("stepControl_handleStep: NotifyFramePop (fromDepth=%d currentDepth=%d): %d", step->fromDepth,
                         current, static_cast<int>(error));
                if (error != JVMTI_ERROR_OPAQUE_FRAME) {
                    disableStepping(thread);
                    if (step->depth == kDepthInto) {
                        step->methodEntryHandlerNode =
                            eventHandler_createInternalForThread(EI_METHOD_ENTRY, handleMethodEnterEvent, thread);
                        if (step->methodEntryHandlerNode == nullptr) {
                            EXIT_ERROR(AGENT_ERROR_INVALID_EVENT_TYPE, "installing event method enter handler");
                        }
                    }
                }
            }
        } else if (step->size == kSizeMin) {
            LOG_STEP("stepControl_handleStep: completed, fromDepth==currentDepth(%d) and min", current);
            completed = true;
        } else if (step->startLine != -1) {
            // The event's method and location are the top frame's.
            jlocation location = evinfo->location;
            if (isMethodObsolete(method)) location = -1;
            if (location == -1) EXIT_ERROR(AGENT_ERROR_INTERNAL, "getting frame location");
            jint line = -1;
            if (method == step->method) {
                LOG_STEP("stepControl_handleStep: checking line location");
                line = findLine(step, location);
            }
            if (line != step->startLine) {
                LOG_STEP("stepControl_handleStep: completed, fromDepth==currentDepth(%d) and different line",
                         current);
                completed = true;
            }
            LOG_STEP("stepControl_handleStep: finished");
        } else {
            LOG_STEP("stepControl_handleStep: completed, fromDepth==currentDepth(%d) and no line", current);
            completed = true;
            LOG_STEP("stepControl_handleStep: finished");
        }
    }
    if (completed) completeStep(env, thread, step);
    return completed;
}

bool stepControl_intoPending(ThreadEntry* entry) {
    MonitorLock lock(stepControl_lock);
    const StepState* step = threadControl_entryStep(entry);
    return step->stepPending && step->depth == kDepthInto;
}

// The caller holds both the handler lock and stepLock. Calling it again is harmless: events,
// handlers and frame pops are undone only for a pending step, and the table is already null by
// then.
void stepControl_clearRequest(jthread thread, StepState* step) {
    LOG_STEP("stepControl_clearRequest: thread=%p", static_cast<void*>(thread));
    if (step->stepPending) {
        disableStepping(thread);
        freeHandlerOf(step->exceptionCatchHandlerNode);
        freeHandlerOf(step->framePopHandlerNode);
        freeHandlerOf(step->methodEntryHandlerNode);
        clearFramePops(thread);
    }
    step->stepPending = false;
    dropLineTable(step);
}

void stepControl_resetRequest(jthread thread) {
    LOG_STEP("stepControl_resetRequest: thread=%p", static_cast<void*>(thread));
    MonitorLocks locks(eventHandler_handlerLock, stepControl_lock);
    bool known = threadControl_withStep(thread, [thread](StepState* step) DREM_REQUIRES(stepControl_lock) {
        ErrorCode error = initState(getEnv(), thread, step);
        if (error != JVMTI_ERROR_NONE) EXIT_ERROR(error, "initializing step state");
    });
    if (!known) EXIT_ERROR(AGENT_ERROR_INVALID_THREAD, "getting step request");
}
