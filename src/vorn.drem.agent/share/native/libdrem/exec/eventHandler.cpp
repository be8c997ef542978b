#include "eventHandler.h"

#include <cstring>

#include "debugLoop.h"
#include "transport.h"

namespace {

jbyte currentSessionId = 0;
jrawMonitorID handlerLock = nullptr;
jvmtiEventCallbacks callbacks;

// Until the handler chains exist the agent only needs to know that the
// virtual machine has died, so that nothing touches it afterwards, to end an
// accept still waiting, which would hold up the exit, and to let the command
// in progress be answered before the virtual machine goes on dying.
void JNICALL cbVMDeath(jvmtiEnv*, JNIEnv*) {
    LOG_CB("cbVMDeath");
    gdata->vmDead = true;
    transport_stopAccepting();
    debugLoop_sync();
    LOG_MISC("END cbVMDeath");
}

}  // namespace

void eventHandler_initialize(jbyte sessionId) {
    currentSessionId = sessionId;
    handlerLock = debugMonitorCreate(AgentLock::eventHandler);
    jvmtiEnv* jvmti = ::jvmti();
    std::memset(&callbacks, 0, sizeof callbacks);
    callbacks.VMDeath = cbVMDeath;
    jvmtiError error =
        JVMTI_FUNC_PTR(jvmti, SetEventCallbacks)(jvmti, &callbacks, static_cast<jint>(sizeof callbacks));
    if (error != JVMTI_ERROR_NONE) EXIT_ERROR(error, "Can't set event callbacks");
    error = JVMTI_FUNC_PTR(jvmti, SetEventNotificationMode)(jvmti, JVMTI_ENABLE, JVMTI_EVENT_VM_DEATH, nullptr);
    if (error != JVMTI_ERROR_NONE) EXIT_ERROR(error, "Can't enable vm death event");
}

void eventHandler_reset(jbyte sessionId) { currentSessionId = sessionId; }

void eventHandler_connect() {}

void eventHandler_lock() { debugMonitorEnter(handlerLock); }

void eventHandler_unlock() { debugMonitorExit(handlerLock); }
