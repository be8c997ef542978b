// The agent's global record and its lowest layer over JNI and JVM TI:
// environments, memory, raw monitors with the agent's lock order, global
// and local references.  The information wrappers, heap walks and the
// runtime's Java classes are the upper parts of util (util_info, util_heap,
// util_java), the wire writers util_wire.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "bag.h"
#include "debugInit_options.h"
#include "error_messages.h"
#include "log_messages.h"
#include "threadSafety.h"

constexpr jint DREM_JVMTI_VERSION = 0x30190000;  // JVM TI 25.0.0
constexpr jint DREM_JNI_VERSION = JNI_VERSION_1_2;

enum EventIndex : jint {
    EI_SINGLE_STEP = 1,
    EI_BREAKPOINT = 2,
    EI_FRAME_POP = 3,
    EI_EXCEPTION = 4,
    EI_THREAD_START = 5,
    EI_THREAD_END = 6,
    EI_CLASS_PREPARE = 7,
    EI_CLASS_UNLOAD = 8,
    EI_CLASS_LOAD = 9,
    EI_FIELD_ACCESS = 10,
    EI_FIELD_MODIFICATION = 11,
    EI_EXCEPTION_CATCH = 12,
    EI_METHOD_ENTRY = 13,
    EI_METHOD_EXIT = 14,
    EI_MONITOR_CONTENDED_ENTER = 15,
    EI_MONITOR_CONTENDED_ENTERED = 16,
    EI_MONITOR_WAIT = 17,
    EI_MONITOR_WAITED = 18,
    EI_VM_INIT = 19,
    EI_VM_DEATH = 20,
    EI_VIRTUAL_THREAD_START = 21,
    EI_VIRTUAL_THREAD_END = 22,
};
constexpr jint EI_min = 1;
constexpr jint EI_max = 22;

constexpr jbyte DREM_SUSPEND_POLICY_NONE = static_cast<jbyte>(dremproto::SuspendPolicy::NONE);
constexpr jbyte DREM_SUSPEND_POLICY_EVENT_THREAD = static_cast<jbyte>(dremproto::SuspendPolicy::EVENT_THREAD);
constexpr jbyte DREM_SUSPEND_POLICY_ALL = static_cast<jbyte>(dremproto::SuspendPolicy::ALL);

// The process-wide state that every layer shares: the virtual machine and
// the agent's life.  Options are in DebugOptions, the Java classes the agent
// calls in util_java, the reference table in commonRef.
struct BackendGlobalData {
    std::atomic<jvmtiEnv*> jvmtiEnvironment;  // cleared at VM death and by the fatal exit
    std::atomic<JavaVM*> javaVm;
    std::atomic<bool> vmDead;  // set once, never cleared
    std::atomic<bool> agentLoaded;
    std::atomic<jint> jvmtiVersionCache;
    jvmtiCapabilities capabilitiesCache;
    std::atomic<bool> capabilitiesCached;
};

extern BackendGlobalData* gdata;
// Zeroes the record (Agent_OnLoad, and tests that host the agent's modules).
void util_resetGlobalData(JavaVM* vm, jvmtiEnv* jvmti);

// ---- Environments and memory ----

JNIEnv* getEnv();
// The agent's JVM TI environment.  The fatal exit disposes of it while other
// agent threads may still run; once util_beginProcessExit has been called,
// any other thread that finds it gone waits for the process to end rather
// than call through a null environment.
jvmtiEnv* jvmti();
void util_beginProcessExit();
void* jvmtiAllocate(jint numBytes);
void jvmtiDeallocate(void* buffer);
// As jvmtiAllocate, but a failure gives null instead of ending the process:
// for sizes that come from outside, such as a peer's packet length.
void* jvmtiTryAllocate(jint numBytes);
// Counting of the blocks jvmtiAllocate hands out, for test builds; the
// count is -1 until counting starts.
void util_trackAllocations();
jint util_outstandingBlocks();
jint jvmtiVersion();
jint jvmtiMajorVersion();
jint jvmtiMinorVersion();
jint jvmtiMicroVersion();
[[nodiscard]] ErrorCode jvmtiGetCapabilities(jvmtiCapabilities* caps);
// A fresh environment with can_tag_objects, or null; its user disposes of it.
jvmtiEnv* getSpecialJvmti();

// JVM TI memory, given back at the end of its scope.
struct JvmtiDeleter {
    void operator()(void* p) const { jvmtiDeallocate(p); }
};
template <typename T>
using JvmtiPtr = std::unique_ptr<T, JvmtiDeleter>;
using JvmtiString = JvmtiPtr<char>;

// A JNI local reference, deleted at the end of its scope.
template <typename T = jobject>
class LocalRef {
public:
    LocalRef() = default;
    LocalRef(JNIEnv* env, T ref) : env_(env), ref_(ref) {}
    LocalRef(LocalRef&& other) noexcept : env_(other.env_), ref_(std::exchange(other.ref_, nullptr)) {}
    LocalRef& operator=(LocalRef&& other) noexcept {
        reset();
        env_ = other.env_;
        ref_ = std::exchange(other.ref_, nullptr);
        return *this;
    }
    ~LocalRef() { reset(); }
    T get() const { return ref_; }
    explicit operator bool() const { return ref_ != nullptr; }
    T release() { return std::exchange(ref_, nullptr); }
    void reset() {
        if (ref_ != nullptr) JNI_FUNC_PTR(env_, DeleteLocalRef)(env_, ref_);
        ref_ = nullptr;
    }

private:
    JNIEnv* env_ = nullptr;
    T ref_ = nullptr;
};

// ---- Raw monitors and the lock order ----

// Every raw monitor of the agent, in the order in which they may be taken:
// a thread that holds one may enter only those after it (and re-enter the
// ones it holds).  Suspending threads takes the run from the callback lock
// to the reference table lock first, so that no application thread is ever
// suspended while it holds one of them.  Debug builds check the order on
// every enter.
enum class AgentLock : int {
    vmDeath,            // "DREM VM_DEATH Lock": held by the command loop around each command
    helperVmDeath,      // "DREM VM_DEATH CommandLoop Monitor": held by the event helper around its work
    popFrameEvent,      // pop frames: the command thread's side of the hand-shake
    popFrameProceed,    // pop frames: the event thread's side (not ordered with popFrameEvent)
    callbackBlock,      // "DREM Callback Block": holds callbacks back while the VM dies
    callback,           // "DREM Callback Lock"
    eventHandler,       // "DREM Event Handler Lock"
    step,               // "DREM Step Handler Lock"
    invoker,            // "DREM Invocation Lock"
    helperQueue,        // "DREM Event Helper Queue Monitor"
    helperCompletion,   // "DREM Event Helper Completion Monitor"
    thread,             // "DREM Thread Lock"
    referenceTable,     // "DREM Reference Table Monitor"
    helperBlock,        // "DREM Event Block CommandLoop Monitor"
    initialization,     // "DREM Initialization Monitor"
    transportListener,  // "DREM Transport Listener Monitor"
    transportSend,      // "DREM Transport Send Monitor"
};
const char* util_lockName(AgentLock lock);

// Every failure other than those absorbed is fatal.  The agent's own code
// goes through Monitor below, which the thread-safety analysis follows.
jrawMonitorID debugMonitorCreate(AgentLock lock);
void debugMonitorDestroy(jrawMonitorID monitor);
void debugMonitorEnter(jrawMonitorID monitor);
void debugMonitorExit(jrawMonitorID monitor);
void debugMonitorWait(jrawMonitorID monitor);
// millis <= 0: no limit.
void debugMonitorTimedWait(jrawMonitorID monitor, jlong millis);
void debugMonitorNotify(jrawMonitorID monitor);
void debugMonitorNotifyAll(jrawMonitorID monitor);

// One of the agent's raw monitors: made once (create), entered through the
// guards.  A monitor made lazily is published with its handle, so that a
// thread that finds the handle finds the monitor made.
class DREM_CAPABILITY("monitor") Monitor {
public:
    constexpr Monitor() = default;
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    void create(AgentLock lock) { id_.store(debugMonitorCreate(lock), std::memory_order_release); }
    bool exists() const { return id() != nullptr; }
    void enter() DREM_ACQUIRE() { debugMonitorEnter(id()); }
    void exit() DREM_RELEASE() { debugMonitorExit(id()); }
    void wait() DREM_REQUIRES(this) { debugMonitorWait(id()); }
    // millis <= 0: no limit.
    void timedWait(jlong millis) DREM_REQUIRES(this) { debugMonitorTimedWait(id(), millis); }
    void notify() DREM_REQUIRES(this) { debugMonitorNotify(id()); }
    void notifyAll() DREM_REQUIRES(this) { debugMonitorNotifyAll(id()); }
    jrawMonitorID id() const { return id_.load(std::memory_order_acquire); }

private:
    std::atomic<jrawMonitorID> id_{nullptr};
};

// Holds a monitor for the life of the guard.
class DREM_SCOPED_CAPABILITY MonitorLock {
public:
    explicit MonitorLock(Monitor& monitor) DREM_ACQUIRE(monitor) : monitor_(monitor) { monitor_.enter(); }
    ~MonitorLock() DREM_RELEASE() { monitor_.exit(); }
    MonitorLock(const MonitorLock&) = delete;
    MonitorLock& operator=(const MonitorLock&) = delete;

private:
    Monitor& monitor_;
};

// Holds two to four monitors, entered in the order given (the lock order),
// for the life of the guard.
class DREM_SCOPED_CAPABILITY MonitorLocks {
public:
    MonitorLocks(Monitor& first, Monitor& second) DREM_ACQUIRE(first, second) : monitors_{&first, &second} {
        first.enter();
        second.enter();
    }
    MonitorLocks(Monitor& first, Monitor& second, Monitor& third) DREM_ACQUIRE(first, second, third)
        : monitors_{&first, &second, &third} {
        first.enter();
        second.enter();
        third.enter();
    }
    MonitorLocks(Monitor& first, Monitor& second, Monitor& third, Monitor& fourth)
        DREM_ACQUIRE(first, second, third, fourth)
        : monitors_{&first, &second, &third, &fourth} {
        first.enter();
        second.enter();
        third.enter();
        fourth.enter();
    }
    ~MonitorLocks() DREM_RELEASE() {
        for (size_t i = std::size(monitors_); i-- > 0;) {
            if (monitors_[i] != nullptr) monitors_[i]->exit();
        }
    }
    MonitorLocks(const MonitorLocks&) = delete;
    MonitorLocks& operator=(const MonitorLocks&) = delete;

private:
    Monitor* monitors_[4];
};

// Heap walks run their callbacks on a thread of the virtual machine's own,
// handed the walk's data in ways the thread sanitizer cannot see; these
// say so (and do nothing in other builds).
void util_handOver(const void* data);
void util_takeOver(const void* data);

// ---- Hooks into thread control ----

// Thread control, two layers up, keeps the registry of the agent's own
// threads and the pending interrupts; it registers these at start-up so that
// the layers below reach it without depending on it.  Unset hooks do nothing.
struct ThreadHooks {
    ErrorCode (*addAgentThread)(jthread thread);
    ErrorCode (*removeAgentThread)(jthread thread);
    // A raw monitor wait of the current thread was interrupted.
    void (*waitInterrupted)();
};
void util_setThreadHooks(const ThreadHooks& hooks);
const ThreadHooks& util_threadHooks();

// ---- References and local frames ----

void saveGlobalRef(JNIEnv* env, jobject obj, jobject* pobj);
void tossGlobalRef(JNIEnv* env, jobject* pobj);

// Null-tolerant global references of the reference's own type: jthread,
// jclass and the others are distinct pointer types in C++, which a cast to
// jobject& would alias.
template <typename Ref>
Ref globalOf(JNIEnv* env, Ref local) {
    return local == nullptr ? nullptr : static_cast<Ref>(JNI_FUNC_PTR(env, NewGlobalRef)(env, local));
}
// Deletes the global reference, if there is one, and clears it.
template <typename Ref>
void dropGlobal(JNIEnv* env, Ref& ref) {
    if (ref != nullptr) JNI_FUNC_PTR(env, DeleteGlobalRef)(env, ref);
    ref = nullptr;
}
void createLocalRefSpace(JNIEnv* env, jint capacity);

// A local frame pushed at construction and popped at destruction.
class LocalFrame {
public:
    LocalFrame(JNIEnv* env, jint capacity) : env_(env) { createLocalRefSpace(env_, capacity); }
    ~LocalFrame();
    LocalFrame(const LocalFrame&) = delete;
    LocalFrame& operator=(const LocalFrame&) = delete;

private:
    JNIEnv* env_;
};

jclass findClass(JNIEnv* env, const char* name);
jmethodID getMethod(JNIEnv* env, jclass clazz, const char* name, const char* signature);
jmethodID getStaticMethod(JNIEnv* env, jclass clazz, const char* name, const char* signature);
