/*
 * Gives the rest of the agent its access to the virtual machine: the JVM TI and JNI environments,
 * memory, raw monitors, global references and class lookup. Most helpers treat a failed call as
 * fatal and end the process, so their callers need no error paths. Calls go through the global
 * data, which util_resetGlobalData has to set up first. In debug builds every monitor enter is
 * also checked against one fixed lock order, using a table filled at creation and a per-thread
 * list of held monitors.
 */
#include "util.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_set>

#if defined(__SANITIZE_THREAD__)
// Raw monitors are the virtual machine's, built from code the sanitizer does
// not see; these tell it what they order.
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#define DREM_TSAN_ACQUIRE(m) __tsan_acquire(static_cast<void*>(m))
#define DREM_TSAN_RELEASE(m) __tsan_release(static_cast<void*>(m))
#else
// Still uses its argument, so util_handOver and util_takeOver have no unused parameter in ordinary
// builds.
#define DREM_TSAN_ACQUIRE(m) ((void)(m))
#define DREM_TSAN_RELEASE(m) ((void)(m))
#endif

// Null until util_resetGlobalData runs; from then on it points to the static storage below.
BackendGlobalData* gdata = nullptr;

namespace {

BackendGlobalData gdataStorage;

// A wrong phase is what JVM TI answers once the virtual machine is dead. It is logged and the
// caller goes on, although the monitor operation did not take place; other errors are fatal.
void monitorFailure(jvmtiError error, const char* text) {
    if (error == JVMTI_ERROR_WRONG_PHASE) {
        LOG_MISC("VM_DEAD, in debugMonitor*()?");
        return;
    }
    if (error != JVMTI_ERROR_NONE) EXIT_ERROR(error, text);
}

// Blocks from jvmtiAllocate not yet given back.  Kept only once a test
// build asks for it: the set costs a lock on every allocation.  Blocks that
// JVM TI itself handed out are freed through jvmtiDeallocate too and are
// simply not in the set.
std::atomic<bool> trackingBlocks{false};
std::mutex liveBlocksLock;
std::unordered_set<void*>* liveBlocks = nullptr;

void blockAllocated(void* p) {
    // The relaxed read is enough: the flag is raised while liveBlocksLock is held, so whoever sees
    // it set and then gets the lock also sees the set.
    if (p == nullptr || !trackingBlocks.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(liveBlocksLock);
    liveBlocks->insert(p);
}

void blockFreed(void* p) {
    if (!trackingBlocks.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(liveBlocksLock);
    liveBlocks->erase(p);
}

// The default id means that no thread has begun to close the process.
std::atomic<std::thread::id> exitingThread{};

ThreadHooks threadHooks{};

// ---- The lock order ----

struct LockRow {
    AgentLock lock;
    const char* name;
    // False takes the lock out of the order check, both when it is entered and when it is already
    // held.
    bool ordered;
};

// In the order of AgentLock.  The pop-frame pair is a hand-shake: the
// command thread holds the event lock and then takes the proceed lock, the
// event thread the other way round, and their waits keep that safe.
constexpr LockRow kLocks[] = {
    {AgentLock::vmDeath, "DREM VM_DEATH Lock", true},
    {AgentLock::helperVmDeath, "DREM VM_DEATH CommandLoop Monitor", true},
    {AgentLock::popFrameEvent, "DREM PopFrame Event Lock", false},
    {AgentLock::popFrameProceed, "DREM PopFrame Proceed Lock", false},
    {AgentLock::callbackBlock, "DREM Callback Block", true},
    {AgentLock::callback, "DREM Callback Lock", true},
    {AgentLock::eventHandler, "DREM Event Handler Lock", true},
    {AgentLock::step, "DREM Step Handler Lock", true},
    {AgentLock::invoker, "DREM Invocation Lock", true},
    {AgentLock::helperQueue, "DREM Event Helper Queue Monitor", true},
    {AgentLock::helperCompletion, "DREM Event Helper Completion Monitor", true},
    {AgentLock::thread, "DREM Thread Lock", true},
    {AgentLock::referenceTable, "DREM Reference Table Monitor", true},
    {AgentLock::helperBlock, "DREM Event Block CommandLoop Monitor", true},
    {AgentLock::initialization, "DREM Initialization Monitor", true},
    {AgentLock::transportListener, "DREM Transport Listener Monitor", true},
    {AgentLock::transportSend, "DREM Transport Send Monitor", true},
};
// lockOf and util_lockName use the enum value as an index into kLocks, so a row out of place would
// give a wrong name and a wrong rank. This turns such a slip into a compile error.
constexpr bool rowsInOrder() {
    for (size_t i = 0; i < std::size(kLocks); ++i) {
        if (static_cast<size_t>(kLocks[i].lock) != i) return false;
    }
    return true;
}
static_assert(rowsInOrder());

#ifdef NDEBUG
constexpr bool kCheckLockOrder = false;
#else
constexpr bool kCheckLockOrder = true;
#endif

// Which monitor is which lock: written while monitors are made, read on
// every enter of a debug build.
constexpr int kMaxMonitors = 64;
// The plain lock field is written before the count that makes the row visible, so readers need no
// lock of their own.
struct MonitorRank {
    std::atomic<jrawMonitorID> monitor;
    AgentLock lock;
};
MonitorRank monitorRanks[kMaxMonitors];
std::atomic<int> monitorRankCount{0};

const LockRow* lockOf(jrawMonitorID monitor) {
    // Pairs with the release store in debugMonitorCreate: rows below n are complete. A monitor
    // without a row gives null and is left out of the order check.
    int n = monitorRankCount.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i) {
        if (monitorRanks[i].monitor.load(std::memory_order_relaxed) == monitor) {
            return &kLocks[static_cast<int>(monitorRanks[i].lock)];
        }
    }
    return nullptr;
}

// The monitors this thread holds, in order of entry, with the number of times each was entered.
// Filled only where the lock order is checked.
struct HeldMonitors {
    static constexpr int kMax = 24;
    jrawMonitorID monitor[kMax];
    int depth[kMax];
    int count = 0;
};
thread_local HeldMonitors held;

[[noreturn]] void lockOrderViolated(const LockRow* entering, const LockRow* holding) {
    std::fprintf(stderr, "DREM lock order violated: entering \"%s\" while holding \"%s\"\n", entering->name,
                 holding->name);
    std::fflush(stderr);
    std::abort();
}

// Runs before the thread blocks on the monitor, so a wrong order is reported even when it would
// have led to a deadlock.
void noteEnter(jrawMonitorID monitor) {
    if constexpr (!kCheckLockOrder) return;
    for (int i = held.count - 1; i >= 0; --i) {
        // Entering a monitor again cannot block, so it raises the depth and skips the order check.
        if (held.monitor[i] == monitor) {
            held.depth[i]++;
            return;
        }
    }
    const LockRow* entering = lockOf(monitor);
    if (entering != nullptr && entering->ordered) {
        for (int i = 0; i < held.count; ++i) {
            const LockRow* holding = lockOf(held.monitor[i]);
            // Ranks must rise strictly. A thread holding the step lock (7) may not enter the event
            // handler lock (6), while the reverse passes. Two different monitors of the same lock
            // are refused as well.
            if (holding != nullptr && holding->ordered && holding->lock >= entering->lock) {
                lockOrderViolated(entering, holding);
            }
        }
    }
    // With the list full the monitor goes unrecorded, and noteExit later finds nothing to remove:
    // checking weakens, locking does not.
    if (held.count < HeldMonitors::kMax) {
        held.monitor[held.count] = monitor;
        held.depth[held.count] = 1;
        held.count++;
    }
}

void noteExit(jrawMonitorID monitor) {
    if constexpr (!kCheckLockOrder) return;
    for (int i = held.count - 1; i >= 0; --i) {
        if (held.monitor[i] != monitor) continue;
        if (--held.depth[i] == 0) {
            // Monitors need not be left in reverse order of entry, so the gap is closed and the
            // order of the others kept.
            for (int j = i + 1; j < held.count; ++j) {
                held.monitor[j - 1] = held.monitor[j];
                held.depth[j - 1] = held.depth[j];
            }
            held.count--;
        }
        return;
    }
}

}  // namespace

// Starts over on the same storage. Clearing the caches makes the next version and capability
// queries ask the new environment instead of repeating old answers.
void util_resetGlobalData(JavaVM* vm, jvmtiEnv* jvmtiEnv) {
    gdata = &gdataStorage;
    gdata->jvmtiEnvironment = jvmtiEnv;
    gdata->javaVm = vm;
    gdata->vmDead = false;
    gdata->agentLoaded = true;
    gdata->jvmtiVersionCache = 0;
    gdata->capabilitiesCache = jvmtiCapabilities{};
    gdata->capabilitiesCached = false;
}

// ---- Environment and memory ----

void util_beginProcessExit() { exitingThread.store(std::this_thread::get_id()); }

jvmtiEnv* jvmti() {
    jvmtiEnv* env = gdata->jvmtiEnvironment.load(std::memory_order_acquire);
    // With the environment gone and another thread closing the process, the caller is parked here
    // for good, so it cannot call through a null pointer. The exiting thread itself does get null,
    // as does everyone when no exit has begun.
    if (env == nullptr && exitingThread.load() != std::thread::id{} &&
        exitingThread.load() != std::this_thread::get_id()) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    return env;
}

// GetEnv does not attach a thread, so a thread unknown to the virtual machine ends the process
// here.
JNIEnv* getEnv() {
    JNIEnv* env = nullptr;
    JavaVM* vm = gdata->javaVm;
    jint rc = JVM_FUNC_PTR(vm, GetEnv)(vm, reinterpret_cast<void**>(&env), DREM_JNI_VERSION);
    if (rc != JNI_OK) {
        ERROR_MESSAGE("DREM Unable to get JNI 1.2 environment, jvm->GetEnv() return code = %d", static_cast<int>(rc));
        EXIT_ERROR(AGENT_ERROR_NO_JNI_ENV, nullptr);
    }
    return env;
}

void* jvmtiAllocate(jint numBytes) {
    // Null therefore stands for an empty request; a failed allocation does not return.
    if (numBytes == 0) return nullptr;
    unsigned char* p = nullptr;
    jvmtiError error = JVMTI_FUNC_PTR(jvmti(), Allocate)(jvmti(), numBytes, &p);
    if (error != JVMTI_ERROR_NONE) EXIT_ERROR(error, "Can't allocate jvmti memory");
    blockAllocated(p);
    return p;
}

// For callers that can cope with a failure. Null may mean either that or a size of zero or less.
void* jvmtiTryAllocate(jint numBytes) {
    if (numBytes <= 0) return nullptr;
    unsigned char* p = nullptr;
    if (JVMTI_FUNC_PTR(jvmti(), Allocate)(jvmti(), numBytes, &p) != JVMTI_ERROR_NONE) return nullptr;
    blockAllocated(p);
    return p;
}

void jvmtiDeallocate(void* buffer) {
    if (buffer == nullptr) return;
    // Removed before the memory is given back: afterwards another thread could receive the same
    // address, and its new entry would be the one erased.
    blockFreed(buffer);
    jvmtiError error = JVMTI_FUNC_PTR(jvmti(), Deallocate)(jvmti(), static_cast<unsigned char*>(buffer));
    if (error != JVMTI_ERROR_NONE) EXIT_ERROR(error, "Can't deallocate jvmti memory");
}

void util_trackAllocations() {
    std::lock_guard lock(liveBlocksLock);
    // The set has to exist before the flag is raised, since blockAllocated uses it without a null
    // test. Blocks handed out earlier are not counted.
    if (liveBlocks == nullptr) liveBlocks = new std::unordered_set<void*>();
    trackingBlocks = true;
}

jint util_outstandingBlocks() {
    // Tells "not tracking" apart from a count of 0.
    if (!trackingBlocks) return -1;
    std::lock_guard lock(liveBlocksLock);
    return static_cast<jint>(liveBlocks->size());
}

jint jvmtiVersion() {
    if (gdata->jvmtiVersionCache == 0) {
        jint version = 0;
        jvmtiError error = JVMTI_FUNC_PTR(jvmti(), GetVersionNumber)(jvmti(), &version);
        if (error != JVMTI_ERROR_NONE) EXIT_ERROR(error, "on getting the JVMTI version number");
        gdata->jvmtiVersionCache = version;
    }
    return gdata->jvmtiVersionCache;
}

// The mask also drops the interface type in the top bits: 0x30010203 gives major 1, minor 2 and
// micro 3.
jint jvmtiMajorVersion() { return (jvmtiVersion() & JVMTI_VERSION_MASK_MAJOR) >> JVMTI_VERSION_SHIFT_MAJOR; }
jint jvmtiMinorVersion() { return (jvmtiVersion() & JVMTI_VERSION_MASK_MINOR) >> JVMTI_VERSION_SHIFT_MINOR; }
jint jvmtiMicroVersion() { return (jvmtiVersion() & JVMTI_VERSION_MASK_MICRO) >> JVMTI_VERSION_SHIFT_MICRO; }

ErrorCode jvmtiGetCapabilities(jvmtiCapabilities* caps) {
    if (gdata->vmDead) return AGENT_ERROR_VM_DEAD;
    // Once this is set, capabilities added later do not show up until the flag is cleared, as
    // util_resetGlobalData does. A failed query is not cached, so the next call asks again.
    if (!gdata->capabilitiesCached.load(std::memory_order_acquire)) {
        jvmtiCapabilities current{};
        jvmtiError error = JVMTI_FUNC_PTR(jvmti(), GetCapabilities)(jvmti(), &current);
        if (error != JVMTI_ERROR_NONE) return error;
        // Concurrent callers store the same value.
        gdata->capabilitiesCache = current;
        // Stored after the copy, so a thread that sees the flag through the acquire load also sees
        // the whole structure.
        gdata->capabilitiesCached.store(true, std::memory_order_release);
    }
    *caps = gdata->capabilitiesCache;
    return JVMTI_ERROR_NONE;
}

// Asking for a JVM TI version makes GetEnv create a separate environment, with its own object
// tags. The caller owns the result and has to dispose of it; null means it could not be had.
jvmtiEnv* getSpecialJvmti() {
    jvmtiEnv* env = nullptr;
    JavaVM* vm = gdata->javaVm;
    if (JVM_FUNC_PTR(vm, GetEnv)(vm, reinterpret_cast<void**>(&env), DREM_JVMTI_VERSION) != JNI_OK) return nullptr;
    jvmtiCapabilities caps{};
    caps.can_tag_objects = 1;
    if (JVMTI_FUNC_PTR(env, AddCapabilities)(env, &caps) != JVMTI_ERROR_NONE) {
        // Without this the unusable environment would stay behind in the virtual machine.
        JVMTI_FUNC_PTR(env, DisposeEnvironment)(env);
        return nullptr;
    }
    return env;
}

// ---- Raw monitors ----

const char* util_lockName(AgentLock lock) { return kLocks[static_cast<int>(lock)].name; }

jrawMonitorID debugMonitorCreate(AgentLock lock) {
    jrawMonitorID monitor = nullptr;
    jvmtiError error = JVMTI_FUNC_PTR(jvmti(), CreateRawMonitor)(jvmti(), util_lockName(lock), &monitor);
    if (error != JVMTI_ERROR_NONE) EXIT_ERROR(error, "on creation of a raw monitor");
    // Read here and advanced below in separate steps, so monitors must not be created by two
    // threads at once. Destroying a monitor does not free its slot.
    int slot = monitorRankCount.load(std::memory_order_relaxed);
    // Monitors are made at start-up, once per agent lock (the reference
    // table's again per session): a full table only stops the checking.
    if (slot < kMaxMonitors) {
        monitorRanks[slot].lock = lock;
        monitorRanks[slot].monitor.store(monitor, std::memory_order_relaxed);
        monitorRankCount.store(slot + 1, std::memory_order_release);
    }
    return monitor;
}

void debugMonitorDestroy(jrawMonitorID monitor) {
    jvmtiError error = JVMTI_FUNC_PTR(jvmti(), DestroyRawMonitor)(jvmti(), monitor);
    monitorFailure(error, "on destruction of raw monitor");
}

void debugMonitorEnter(jrawMonitorID monitor) {
    noteEnter(monitor);
    monitorFailure(JVMTI_FUNC_PTR(jvmti(), RawMonitorEnter)(jvmti(), monitor), "on raw monitor enter");
    DREM_TSAN_ACQUIRE(monitor);
}

void debugMonitorExit(jrawMonitorID monitor) {
    // Has to be announced while the monitor is still held, since another thread may enter it as
    // soon as the call below returns.
    DREM_TSAN_RELEASE(monitor);
    monitorFailure(JVMTI_FUNC_PTR(jvmti(), RawMonitorExit)(jvmti(), monitor), "on raw monitor exit");
    noteExit(monitor);
}

void debugMonitorWait(jrawMonitorID monitor) { debugMonitorTimedWait(monitor, -1); }

void debugMonitorTimedWait(jrawMonitorID monitor, jlong millis) {
    // Waiting gives the monitor up and takes it back, which is what the sanitizer is told. The
    // held list stays as it is, because the thread owns the monitor again on return.
    DREM_TSAN_RELEASE(monitor);
    jvmtiError error = JVMTI_FUNC_PTR(jvmti(), RawMonitorWait)(jvmti(), monitor, millis);
    DREM_TSAN_ACQUIRE(monitor);
    if (error == JVMTI_ERROR_INTERRUPT) {
        // The interrupt was meant for the application; thread control gives
        // it back when the thread leaves its event handling.
        if (threadHooks.waitInterrupted != nullptr) threadHooks.waitInterrupted();
        // Looks like an ordinary wake-up to the caller, so the awaited condition must be tested
        // again after a wait.
        return;
    }
    monitorFailure(error, "on raw monitor wait");
}

// The caller has to own the monitor; JVM TI reports an error otherwise, and that is fatal here.
void debugMonitorNotify(jrawMonitorID monitor) {
    monitorFailure(JVMTI_FUNC_PTR(jvmti(), RawMonitorNotify)(jvmti(), monitor), "on raw monitor notify");
}

void debugMonitorNotifyAll(jrawMonitorID monitor) {
    monitorFailure(JVMTI_FUNC_PTR(jvmti(), RawMonitorNotifyAll)(jvmti(), monitor), "on raw monitor notify all");
}

// Tells the sanitizer alone about data passed between threads. In other builds it does nothing, so
// the hand-over needs real synchronisation of its own.
void util_handOver(const void* data) { DREM_TSAN_RELEASE(const_cast<void*>(data)); }

void util_takeOver(const void* data) { DREM_TSAN_ACQUIRE(const_cast<void*>(data)); }

// ---- Hooks ----

void util_setThreadHooks(const ThreadHooks& hooks) { threadHooks = hooks; }

const ThreadHooks& util_threadHooks() { return threadHooks; }

// ---- References and local frames ----

void saveGlobalRef(JNIEnv* env, jobject obj, jobject* pobj) {
    if (pobj == nullptr) EXIT_ERROR(AGENT_ERROR_ILLEGAL_ARGUMENT, "saveGlobalRef pobj");
    // The target must be empty: overwriting a global reference would leave the old one with nobody
    // to delete it.
    if (*pobj != nullptr) EXIT_ERROR(AGENT_ERROR_ILLEGAL_ARGUMENT, "saveGlobalRef *pobj");
    if (env == nullptr) EXIT_ERROR(AGENT_ERROR_ILLEGAL_ARGUMENT, "saveGlobalRef env");
    if (obj == nullptr) EXIT_ERROR(AGENT_ERROR_ILLEGAL_ARGUMENT, "saveGlobalRef obj");
    jobject ref = JNI_FUNC_PTR(env, NewGlobalRef)(env, obj);
    if (ref == nullptr) EXIT_ERROR(AGENT_ERROR_NULL_POINTER, "NewGlobalRef");
    *pobj = ref;
}

void tossGlobalRef(JNIEnv* env, jobject* pobj) {
    if (pobj == nullptr) EXIT_ERROR(AGENT_ERROR_ILLEGAL_ARGUMENT, "tossGlobalRef pobj");
    if (env == nullptr) EXIT_ERROR(AGENT_ERROR_ILLEGAL_ARGUMENT, "tossGlobalRef env");
    // The slot is set to null after deletion, so tossing the same reference twice ends up here
    // instead of deleting it twice.
    if (*pobj == nullptr) EXIT_ERROR(AGENT_ERROR_NULL_POINTER, "tossGlobalRef obj");
    JNI_FUNC_PTR(env, DeleteGlobalRef)(env, *pobj);
    *pobj = nullptr;
}

void createLocalRefSpace(JNIEnv* env, jint capacity) {
    // PushLocalFrame should not be called with an exception pending, so it is set aside and thrown
    // again afterwards. The saved reference belongs to the outer frame and stays valid after the
    // push.
    jthrowable saved = JNI_FUNC_PTR(env, ExceptionOccurred)(env);
    if (saved != nullptr) JNI_FUNC_PTR(env, ExceptionClear)(env);
    if (JNI_FUNC_PTR(env, PushLocalFrame)(env, capacity) < 0) {
        EXIT_ERROR(AGENT_ERROR_OUT_OF_MEMORY, "PushLocalFrame: Unable to push JNI frame");
    }
    if (saved != nullptr) {
        JNI_FUNC_PTR(env, Throw)(env, saved);
    } else {
        JNI_FUNC_PTR(env, ExceptionClear)(env);
    }
}

// Passing null carries no reference out: local references made inside the frame are invalid from
// here on.
LocalFrame::~LocalFrame() { JNI_FUNC_PTR(env_, PopLocalFrame)(env_, nullptr); }

// ---- Class and method lookup ----

jclass findClass(JNIEnv* env, const char* name) {
    if (env == nullptr) EXIT_ERROR(AGENT_ERROR_ILLEGAL_ARGUMENT, "findClass env");
    if (name == nullptr || name[0] == '\0') EXIT_ERROR(AGENT_ERROR_ILLEGAL_ARGUMENT, "findClass name");
    jclass x = JNI_FUNC_PTR(env, FindClass)(env, name);
    // Either sign counts as failure and is fatal, so callers get a usable local reference and need
    // not test for null.
    if (x == nullptr || JNI_FUNC_PTR(env, ExceptionCheck)(env)) {
        JNI_FUNC_PTR(env, ExceptionClear)(env);
        ERROR_MESSAGE("JNI Exception occurred finding class %s", name);
        EXIT_ERROR(AGENT_ERROR_JNI_EXCEPTION, nullptr);
    }
    return x;
}

jmethodID getMethod(JNIEnv* env, jclass clazz, const char* name, const char* signature) {
    if (env == nullptr) EXIT_ERROR(AGENT_ERROR_ILLEGAL_ARGUMENT, "getMethod env");
    if (clazz == nullptr) EXIT_ERROR(AGENT_ERROR_ILLEGAL_ARGUMENT, "getMethod clazz");
    if (name == nullptr || name[0] == '\0') EXIT_ERROR(AGENT_ERROR_ILLEGAL_ARGUMENT, "getMethod name");
    if (signature == nullptr || signature[0] == '\0') EXIT_ERROR(AGENT_ERROR_ILLEGAL_ARGUMENT, "getMethod signature");
    // Also finds methods inherited from superclasses. The id stays valid until the class is
    // unloaded, so a caller that keeps it must keep the class alive.
    jmethodID method = JNI_FUNC_PTR(env, GetMethodID)(env, clazz, name, signature);
    if (method == nullptr || JNI_FUNC_PTR(env, ExceptionCheck)(env)) {
        JNI_FUNC_PTR(env, ExceptionClear)(env);
        ERROR_MESSAGE("JNI Exception occurred finding method %s with signature %s", name, signature);
        EXIT_ERROR(AGENT_ERROR_JNI_EXCEPTION, nullptr);
    }
    return method;
}

jmethodID getStaticMethod(JNIEnv* env, jclass clazz, const char* name, const char* signature) {
    if (env == nullptr) EXIT_ERROR(AGENT_ERROR_ILLEGAL_ARGUMENT, "getStaticMethod env");
    if (clazz == nullptr) EXIT_ERROR(AGENT_ERROR_ILLEGAL_ARGUMENT, "getStaticMethod clazz");
    if (name == nullptr || name[0] == '\0') EXIT_ERROR(AGENT_ERROR_ILLEGAL_ARGUMENT, "getStaticMethod name");
    if (signature == nullptr || signature[0] == '\0') {
        EXIT_ERROR(AGENT_ERROR_ILLEGAL_ARGUMENT, "getStaticMethod signature");
    }
    // Instance and static methods have separate lookups in JNI: an instance method of the same
    // name and signature is not found here, and the process ends.
    jmethodID method = JNI_FUNC_PTR(env, GetStaticMethodID)(env, clazz, name, signature);
    if (method == nullptr || JNI_FUNC_PTR(env, ExceptionCheck)(env)) {
        JNI_FUNC_PTR(env, ExceptionClear)(env);
        ERROR_MESSAGE("DREM Exception occurred finding method %s with signature %s", name, signature);
        EXIT_ERROR(AGENT_ERROR_JNI_EXCEPTION, nullptr);
    }
    return method;
}
