// The standard handlers: what a debugger's request of each event index does
// when its filters pass.
#include "eventHandler.h"
#include "eventHelper.h"
#include "threadControl.h"

namespace {

// Each runs as a request's handler, with the handler lock held.

void handleSingle(JNIEnv*, EventContext* evinfo, HandlerEntry* node, bag* eventBag) DREM_REQUIRES(eventHandler_handlerLock) {
    eventHelper_addEvent(evinfo, node->handlerID, node->suspendPolicy, eventBag);
}

// A class prepared on one of the agent's own threads is reported without
// it: the debugger may not suspend it, so the whole VM is suspended instead.
void handleClassPrepare(JNIEnv* env, EventContext* evinfo, HandlerEntry* node, bag* eventBag) DREM_REQUIRES(eventHandler_handlerLock) {
    if (evinfo->entry != nullptr && threadControl_entryIsAgentThread(evinfo->entry)) {
        evinfo->thread = nullptr;
        if (node->suspendPolicy == DREM_SUSPEND_POLICY_EVENT_THREAD) node->suspendPolicy = DREM_SUSPEND_POLICY_ALL;
    }
    handleSingle(env, evinfo, node, eventBag);
}

void handleClassUnload(JNIEnv*, EventContext*, HandlerEntry*, bag*) {
    DREM_ASSERT_MSG(JNI_FALSE, "Should never call handleClassUnload");
}

void handleFrameEvent(JNIEnv*, EventContext* evinfo, HandlerEntry* node, bag* eventBag) DREM_REQUIRES(eventHandler_handlerLock) {
    jmethodID method = nullptr;
    jlocation location = -1;
    if (JVMTI_FUNC_PTR(jvmti(), GetFrameLocation)(jvmti(), evinfo->thread, 0, &method, &location) !=
        JVMTI_ERROR_NONE) {
        location = -1;
    }
    eventHelper_addFrameEvent(node->handlerID, node->suspendPolicy, evinfo->ei, evinfo->thread, evinfo->clazz,
                              evinfo->method, location, node->wantsReturnValue, evinfo->u.methodExit.returnValue,
                              eventBag);
}

struct StandardHandler {
    EventIndex ei;
    HandlerFunction func;
};

constexpr StandardHandler kHandlers[] = {
    {EI_SINGLE_STEP, handleSingle},
    {EI_BREAKPOINT, handleSingle},
    {EI_EXCEPTION, handleSingle},
    {EI_THREAD_START, handleSingle},
    {EI_THREAD_END, handleSingle},
    {EI_CLASS_PREPARE, handleClassPrepare},
    {EI_CLASS_UNLOAD, handleClassUnload},
    {EI_FIELD_ACCESS, handleSingle},
    {EI_FIELD_MODIFICATION, handleSingle},
    {EI_METHOD_ENTRY, handleFrameEvent},
    {EI_METHOD_EXIT, handleFrameEvent},
    {EI_MONITOR_CONTENDED_ENTER, handleSingle},
    {EI_MONITOR_CONTENDED_ENTERED, handleSingle},
    {EI_MONITOR_WAIT, handleSingle},
    {EI_MONITOR_WAITED, handleSingle},
    {EI_VM_DEATH, handleSingle},
};

}  // namespace

// Frame pop, class load, exception catch and VM init have none: a request
// for them is refused.
HandlerFunction standardHandlers_handlerFor(EventIndex ei) {
    for (const StandardHandler& h : kHandlers) {
        if (h.ei == ei) return h.func;
    }
    return nullptr;
}

void standardHandlers_installPermanent() {
    if (eventHandler_createPermanent(EI_VM_DEATH, handleSingle) == nullptr) {
        EXIT_ERROR(AGENT_ERROR_INVALID_EVENT_TYPE, "Unable to install VM Death event handler");
    }
}
