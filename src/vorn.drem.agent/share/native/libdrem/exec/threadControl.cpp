#include "threadControl.h"

// The thread table proper (suspend counts, step and invoke state) comes
// with the suspend and resume commands; for now entries exist only while a
// thread handles an event, which is all that pending interrupts need.
namespace {

constexpr int kMaxAgentThreads = 10;

struct ThreadNode {
    jthread thread;
    bool interruptPending;
    EventIndex eventIndexInProgress;
    ThreadNode* next;
};

jrawMonitorID threadLock = nullptr;
jthread agentThreads[kMaxAgentThreads];
int agentThreadCount = 0;
ThreadNode* runningThreads = nullptr;

ThreadNode* findRunning(JNIEnv* env, jthread thread) {
    for (ThreadNode* n = runningThreads; n != nullptr; n = n->next) {
        if (JNI_FUNC_PTR(env, IsSameObject)(env, n->thread, thread)) return n;
    }
    return nullptr;
}

void waitInterrupted() {
    JNIEnv* env = getEnv();
    jthread current = threadControl_current();
    if (current == nullptr) return;
    if (!threadControl_isAgentThread(current)) threadControl_setInterruptPending(current);
    JNI_FUNC_PTR(env, DeleteLocalRef)(env, current);
}

}  // namespace

void threadControl_initialize() {
    threadLock = debugMonitorCreate(AgentLock::thread);
    agentThreadCount = 0;
    runningThreads = nullptr;
    util_setThreadHooks(ThreadHooks{threadControl_addAgentThread, threadControl_removeAgentThread, waitInterrupted});
}

void threadControl_reset() {}

ErrorCode threadControl_addAgentThread(jthread thread) {
    JNIEnv* env = getEnv();
    MonitorLock lock(threadLock);
    if (agentThreadCount >= kMaxAgentThreads) return AGENT_ERROR_OUT_OF_MEMORY;
    jthread ref = static_cast<jthread>(JNI_FUNC_PTR(env, NewGlobalRef)(env, thread));
    if (ref == nullptr) return AGENT_ERROR_OUT_OF_MEMORY;
    agentThreads[agentThreadCount++] = ref;
    return JVMTI_ERROR_NONE;
}

ErrorCode threadControl_removeAgentThread(jthread thread) {
    JNIEnv* env = getEnv();
    MonitorLock lock(threadLock);
    for (int i = 0; i < agentThreadCount; ++i) {
        if (JNI_FUNC_PTR(env, IsSameObject)(env, agentThreads[i], thread)) {
            JNI_FUNC_PTR(env, DeleteGlobalRef)(env, agentThreads[i]);
            for (int j = i + 1; j < agentThreadCount; ++j) agentThreads[j - 1] = agentThreads[j];
            --agentThreadCount;
            return JVMTI_ERROR_NONE;
        }
    }
    return AGENT_ERROR_INVALID_THREAD;
}

bool threadControl_isAgentThread(jthread thread) {
    JNIEnv* env = getEnv();
    MonitorLock lock(threadLock);
    for (int i = 0; i < agentThreadCount; ++i) {
        if (JNI_FUNC_PTR(env, IsSameObject)(env, agentThreads[i], thread)) return true;
    }
    return false;
}

jthread threadControl_current() {
    jthread thread = nullptr;
    jvmtiEnv* env = jvmti();
    if (env == nullptr || JVMTI_FUNC_PTR(env, GetCurrentThread)(env, &thread) != JVMTI_ERROR_NONE) return nullptr;
    return thread;
}

bag* threadControl_onEventHandlerEntry(jbyte, EventContext* evinfo, jobject) {
    LOG_MISC("threadControl_onEventHandlerEntry()");
    if (evinfo->thread == nullptr) return nullptr;
    JNIEnv* env = getEnv();
    MonitorLock lock(threadLock);
    ThreadNode* node = findRunning(env, evinfo->thread);
    if (node == nullptr) {
        node = static_cast<ThreadNode*>(jvmtiAllocate(sizeof(ThreadNode)));
        if (node == nullptr) EXIT_ERROR(AGENT_ERROR_OUT_OF_MEMORY, "thread table entry");
        *node = ThreadNode{};
        node->thread = static_cast<jthread>(JNI_FUNC_PTR(env, NewGlobalRef)(env, evinfo->thread));
        if (node->thread == nullptr) EXIT_ERROR(AGENT_ERROR_OUT_OF_MEMORY, "thread table entry");
        node->next = runningThreads;
        runningThreads = node;
    }
    node->eventIndexInProgress = evinfo->ei;
    return nullptr;
}

void threadControl_onEventHandlerExit(EventIndex, jthread thread, bag*, jobject currentException) {
    JNIEnv* env = getEnv();
    bool interruptPending = false;
    {
        MonitorLock lock(threadLock);
        ThreadNode** link = &runningThreads;
        while (*link != nullptr && !JNI_FUNC_PTR(env, IsSameObject)(env, (*link)->thread, thread)) {
            link = &(*link)->next;
        }
        ThreadNode* node = *link;
        if (node == nullptr) EXIT_ERROR(AGENT_ERROR_NULL_POINTER, "thread list corrupted");
        interruptPending = node->interruptPending;
        *link = node->next;
        JNI_FUNC_PTR(env, DeleteGlobalRef)(env, node->thread);
        jvmtiDeallocate(node);
    }
    if (currentException != nullptr) JNI_FUNC_PTR(env, Throw)(env, static_cast<jthrowable>(currentException));
    if (interruptPending) {
        JVMTI_FUNC_PTR(jvmti(), InterruptThread)(jvmti(), thread);
    }
}

void threadControl_setInterruptPending(jthread thread) {
    JNIEnv* env = getEnv();
    MonitorLock lock(threadLock);
    if (ThreadNode* node = findRunning(env, thread)) node->interruptPending = true;
}
