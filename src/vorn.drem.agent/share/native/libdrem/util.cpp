/*
 * Provides the services that the agent's modules share, from JVM TI memory, raw monitors and Java
 * references to event tables, heap walks and the writing of field values into replies. Nearly all
 * of it works on gdata, whose jvmtiEnvironment and javaVm must be set first; util_initialize then
 * saves the classes, methods and properties that spawnNewThread, getPropertyCString and
 * specificTypeKey read. Errors go one of two ways: a wrapper returns a code for the caller to pass
 * on, or EXIT_ERROR ends the agent. Each heap walk uses an environment of its own, so its tags do
 * not mix with others.
 */
#include "util.h"

#include <chrono>
#include <thread>

#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "drem_md.h"
#include "inStream.h"
#include "outStream.h"
#include "signature.h"
#include "threadControl.h"

namespace {

// One row ties an event index to its name, its JVM TI event and the kind sent on the wire.
struct EventIndexRow {
    EventIndex ei;
    const char* name;
    jvmtiEvent event;  // 0: synthesised by the agent
    jbyte wireKind;
};

// Rows stand in index order because eventIndexRow picks row ei - EI_min without a search. Wire
// kinds are not unique: the virtual thread rows share 6 and 7 with the platform thread rows, so
// the way back needs kWireKinds.
constexpr EventIndexRow kEventIndexes[] = {
    {EI_SINGLE_STEP, "EI_SINGLE_STEP", JVMTI_EVENT_SINGLE_STEP, 1},
    {EI_BREAKPOINT, "EI_BREAKPOINT", JVMTI_EVENT_BREAKPOINT, 2},
    {EI_FRAME_POP, "EI_FRAME_POP", JVMTI_EVENT_FRAME_POP, 3},
    {EI_EXCEPTION, "EI_EXCEPTION", JVMTI_EVENT_EXCEPTION, 4},
    {EI_THREAD_START, "EI_THREAD_START", JVMTI_EVENT_THREAD_START, 6},
    {EI_THREAD_END, "EI_THREAD_END", JVMTI_EVENT_THREAD_END, 7},
    {EI_CLASS_PREPARE, "EI_CLASS_PREPARE", JVMTI_EVENT_CLASS_PREPARE, 8},
    {EI_CLASS_UNLOAD, "EI_CLASS_UNLOAD", static_cast<jvmtiEvent>(0), 9},
    {EI_CLASS_LOAD, "EI_CLASS_LOAD", JVMTI_EVENT_CLASS_LOAD, 10},
    {EI_FIELD_ACCESS, "EI_FIELD_ACCESS", JVMTI_EVENT_FIELD_ACCESS, 20},
    {EI_FIELD_MODIFICATION, "EI_FIELD_MODIFICATION", JVMTI_EVENT_FIELD_MODIFICATION, 21},
    {EI_EXCEPTION_CATCH, "EI_EXCEPTION_CATCH", JVMTI_EVENT_EXCEPTION_CATCH, 30},
    {EI_METHOD_ENTRY, "EI_METHOD_ENTRY", JVMTI_EVENT_METHOD_ENTRY, 40},
    {EI_METHOD_EXIT, "EI_METHOD_EXIT", JVMTI_EVENT_METHOD_EXIT, 41},
    {EI_MONITOR_CONTENDED_ENTER, "EI_MONITOR_CONTENDED_ENTER", JVMTI_EVENT_MONITOR_CONTENDED_ENTER, 43},
    {EI_MONITOR_CONTENDED_ENTERED, "EI_MONITOR_CONTENDED_ENTERED", JVMTI_EVENT_MONITOR_CONTENDED_ENTERED, 44},
    {EI_MONITOR_WAIT, "EI_MONITOR_WAIT", JVMTI_EVENT_MONITOR_WAIT, 45},
    {EI_MONITOR_WAITED, "EI_MONITOR_WAITED", JVMTI_EVENT_MONITOR_WAITED, 46},
    {EI_VM_INIT, "EI_VM_INIT", JVMTI_EVENT_VM_INIT, 90},
    {EI_VM_DEATH, "EI_VM_DEATH", JVMTI_EVENT_VM_DEATH, 99},
    {EI_VIRTUAL_THREAD_START, "EI_VIRTUAL_THREAD_START", JVMTI_EVENT_VIRTUAL_THREAD_START, 6},
    {EI_VIRTUAL_THREAD_END, "EI_VIRTUAL_THREAD_END", JVMTI_EVENT_VIRTUAL_THREAD_END, 7},
};
// Catches a missing or surplus row at build time. The order of the rows is beyond it and is
// checked by eventIndexInit.
static_assert(sizeof kEventIndexes / sizeof kEventIndexes[0] == EI_max);

// Wire kinds that name an index; both method exit kinds give EI_METHOD_EXIT.
struct WireKindRow {
    jbyte kind;
    EventIndex ei;
};
// Kinds 6 and 7 lead to the platform thread indexes, so a wire kind does not name the virtual
// thread ones. Kind 42 gives EI_METHOD_EXIT, for which eventIndex2wireKind answers 41, so the
// difference is lost on the way back.
constexpr WireKindRow kWireKinds[] = {
    {1, EI_SINGLE_STEP},   {2, EI_BREAKPOINT},   {3, EI_FRAME_POP},        {4, EI_EXCEPTION},
    {6, EI_THREAD_START},  {7, EI_THREAD_END},   {8, EI_CLASS_PREPARE},    {9, EI_CLASS_UNLOAD},
    {10, EI_CLASS_LOAD},   {20, EI_FIELD_ACCESS}, {21, EI_FIELD_MODIFICATION}, {30, EI_EXCEPTION_CATCH},
    {40, EI_METHOD_ENTRY}, {41, EI_METHOD_EXIT}, {42, EI_METHOD_EXIT},     {43, EI_MONITOR_CONTENDED_ENTER},
    {44, EI_MONITOR_CONTENDED_ENTERED}, {45, EI_MONITOR_WAIT}, {46, EI_MONITOR_WAITED}, {90, EI_VM_INIT},
    {99, EI_VM_DEATH},
};

// Null for an index outside EI_min to EI_max; the callers decide whether that is fatal.
const EventIndexRow* eventIndexRow(jint ei) {
    if (ei < EI_min || ei > EI_max) return nullptr;
    return &kEventIndexes[ei - EI_min];
}

// Shared ending of the raw monitor calls. A call in the wrong phase is logged and passes as done,
// as agent threads can still be running when the virtual machine dies; after such an enter the
// caller goes on without holding the monitor. Other errors end the agent.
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
// Guarded by liveBlocksLock, created by util_trackAllocations and kept until the process ends.
std::unordered_set<void*>* liveBlocks = nullptr;

void blockAllocated(void* p) {
    // A relaxed load is enough: the flag is set under liveBlocksLock after the set exists, and
    // taking the lock next makes the set visible.
    if (p == nullptr || !trackingBlocks.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(liveBlocksLock);
    liveBlocks->insert(p);
}

// Erasing a block that is not in the set does nothing, which also covers blocks allocated before
// tracking began.
void blockFreed(void* p) {
    if (!trackingBlocks.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(liveBlocksLock);
    liveBlocks->erase(p);
}

}  // namespace

// ---- Environment and memory ----

namespace {
// A default id stands for no thread and so means that no exit is under way.
std::atomic<std::thread::id> exitingThread{};
}  // namespace

// Marks the calling thread as the one that ends the process. jvmti() lets this thread through and
// holds up the others once the environment is gone.
void util_beginProcessExit() { exitingThread.store(std::this_thread::get_id()); }

// Returns the agent's main environment. When it is gone and another thread is ending the process,
// the caller sleeps here for good, since with a null it would call through a null pointer while
// the process goes down. The exiting thread itself gets the null and must cope with it.
jvmtiEnv* jvmti() {
    jvmtiEnv* env = gdata->jvmtiEnvironment;
    if (env == nullptr && exitingThread.load() != std::thread::id{} &&
        exitingThread.load() != std::this_thread::get_id()) {
        // The hour is only a slice: the loop has no end, and the thread vanishes with the process.
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    return env;
}

// Works only on a thread attached to the virtual machine; on another one GetEnv fails and the
// agent ends. The result belongs to the calling thread and must not be handed to a different one.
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

// Zero bytes give null without asking JVM TI. A failed allocation ends the agent, so callers need
// no test for a size above zero.
void* jvmtiAllocate(jint numBytes) {
    if (numBytes == 0) return nullptr;
    unsigned char* p = nullptr;
    jvmtiError error = JVMTI_FUNC_PTR(jvmti(), Allocate)(jvmti(), numBytes, &p);
    if (error != JVMTI_ERROR_NONE) EXIT_ERROR(error, "Can't allocate jvmti memory");
    blockAllocated(p);
    return p;
}

// For callers that can go on without the memory: zero, a negative size and a failed allocation all
// give null, so the result must be tested.
void* jvmtiTryAllocate(jint numBytes) {
    if (numBytes <= 0) return nullptr;
    unsigned char* p = nullptr;
    if (JVMTI_FUNC_PTR(jvmti(), Allocate)(jvmti(), numBytes, &p) != JVMTI_ERROR_NONE) return nullptr;
    blockAllocated(p);
    return p;
}

void jvmtiDeallocate(void* buffer) {
    if (buffer == nullptr) return;
    // The block leaves the set before the memory goes back. After Deallocate another thread could
    // be given the same address, and its fresh entry would be erased.
    blockFreed(buffer);
    jvmtiError error = JVMTI_FUNC_PTR(jvmti(), Deallocate)(jvmti(), static_cast<unsigned char*>(buffer));
    if (error != JVMTI_ERROR_NONE) EXIT_ERROR(error, "Can't deallocate jvmti memory");
}

// May be called again: the set is kept and not emptied. Blocks allocated before the first call are
// not counted.
void util_trackAllocations() {
    std::lock_guard lock(liveBlocksLock);
    if (liveBlocks == nullptr) liveBlocks = new std::unordered_set<void*>();
    trackingBlocks = true;
}

// Gives -1 while tracking is off, to tell that apart from 0, which means that no tracked block is
// outstanding.
jint util_outstandingBlocks() {
    if (!trackingBlocks) return -1;
    std::lock_guard lock(liveBlocksLock);
    return static_cast<jint>(liveBlocks->size());
}

// Asks once and keeps the answer in gdata, where 0 means not asked yet. The three functions below
// each cut their part out of this number by mask and shift.
jint jvmtiVersion() {
    if (gdata->jvmtiVersionCache == 0) {
        jint version = 0;
        jvmtiError error = JVMTI_FUNC_PTR(jvmti(), GetVersionNumber)(jvmti(), &version);
        if (error != JVMTI_ERROR_NONE) EXIT_ERROR(error, "on getting the JVMTI version number");
        gdata->jvmtiVersionCache = version;
    }
    return gdata->jvmtiVersionCache;
}

jint jvmtiMajorVersion() { return (jvmtiVersion() & JVMTI_VERSION_MASK_MAJOR) >> JVMTI_VERSION_SHIFT_MAJOR; }
jint jvmtiMinorVersion() { return (jvmtiVersion() & JVMTI_VERSION_MASK_MINOR) >> JVMTI_VERSION_SHIFT_MINOR; }
jint jvmtiMicroVersion() { return (jvmtiVersion() & JVMTI_VERSION_MASK_MICRO) >> JVMTI_VERSION_SHIFT_MICRO; }

// Fills the cache on the first success and copies from it afterwards; a failed query leaves
// capabilitiesCached false, so the next call asks again. While the flag is set, the answer does
// not follow changes made in the environment.
ErrorCode jvmtiGetCapabilities(jvmtiCapabilities* caps) {
    if (gdata->vmDead) return AGENT_ERROR_VM_DEAD;
    if (!gdata->capabilitiesCached) {
        jvmtiCapabilities current{};
        jvmtiError error = JVMTI_FUNC_PTR(jvmti(), GetCapabilities)(jvmti(), &current);
        if (error != JVMTI_ERROR_NONE) return error;
        gdata->capabilitiesCache = current;
        gdata->capabilitiesCached = true;
    }
    *caps = gdata->capabilitiesCache;
    return JVMTI_ERROR_NONE;
}

// GetEnv with a JVM TI version makes a new environment on each call, with tags of its own. It is
// given can_tag_objects, which the heap walks need, and the caller must dispose of it.
jvmtiEnv* getSpecialJvmti() {
    jvmtiEnv* env = nullptr;
    JavaVM* vm = gdata->javaVm;
    if (JVM_FUNC_PTR(vm, GetEnv)(vm, reinterpret_cast<void**>(&env), DREM_JVMTI_VERSION) != JNI_OK) return nullptr;
    jvmtiCapabilities caps{};
    caps.can_tag_objects = 1;
    if (JVMTI_FUNC_PTR(env, AddCapabilities)(env, &caps) != JVMTI_ERROR_NONE) {
        // An environment that cannot tag is of no use to the walks and would leak if it were
        // merely dropped.
        JVMTI_FUNC_PTR(env, DisposeEnvironment)(env);
        return nullptr;
    }
    return env;
}

// ---- Raw monitors ----

jrawMonitorID debugMonitorCreate(const char* name) {
    // Any error is fatal here, the wrong phase included, because there would be no monitor to
    // return.
    jrawMonitorID monitor = nullptr;
    jvmtiError error = JVMTI_FUNC_PTR(jvmti(), CreateRawMonitor)(jvmti(), name, &monitor);
    if (error != JVMTI_ERROR_NONE) EXIT_ERROR(error, "on creation of a raw monitor");
    return monitor;
}

void debugMonitorDestroy(jrawMonitorID monitor) {
    jvmtiError error = JVMTI_FUNC_PTR(jvmti(), DestroyRawMonitor)(jvmti(), monitor);
    monitorFailure(error, "on destruction of raw monitor");
}

void debugMonitorEnter(jrawMonitorID monitor) {
    monitorFailure(JVMTI_FUNC_PTR(jvmti(), RawMonitorEnter)(jvmti(), monitor), "on raw monitor enter");
}

void debugMonitorExit(jrawMonitorID monitor) {
    monitorFailure(JVMTI_FUNC_PTR(jvmti(), RawMonitorExit)(jvmti(), monitor), "on raw monitor exit");
}

// Shares the timed wait, so that interrupts are handled in one place.
void debugMonitorWait(jrawMonitorID monitor) { debugMonitorTimedWait(monitor, -1); }

// The caller must hold the monitor. A notify, a timeout and an interrupt all return in the same
// way, so the caller has to test its condition again after each wait.
void debugMonitorTimedWait(jrawMonitorID monitor, jlong millis) {
    jvmtiError error = JVMTI_FUNC_PTR(jvmti(), RawMonitorWait)(jvmti(), monitor, millis);
    if (error == JVMTI_ERROR_INTERRUPT) {
        // The interrupt was meant for the application; it is given back
        // when the thread leaves its event handling.
        if (jthread current = threadControl_current()) {
            // An agent thread runs no application code that could want the interrupt, so there it
            // is dropped.
            if (!threadControl_isAgentThread(current)) threadControl_setInterruptPending(current);
            // Freed by hand, because an agent thread may wait in a loop without returning to Java,
            // which is when local references would go by themselves.
            JNIEnv* env = getEnv();
            JNI_FUNC_PTR(env, DeleteLocalRef)(env, current);
        }
        return;
    }
    monitorFailure(error, "on raw monitor wait");
}

void debugMonitorNotify(jrawMonitorID monitor) {
    monitorFailure(JVMTI_FUNC_PTR(jvmti(), RawMonitorNotify)(jvmti(), monitor), "on raw monitor notify");
}

void debugMonitorNotifyAll(jrawMonitorID monitor) {
    monitorFailure(JVMTI_FUNC_PTR(jvmti(), RawMonitorNotifyAll)(jvmti(), monitor), "on raw monitor notify all");
}

// ---- References and local frames ----

void saveGlobalRef(JNIEnv* env, jobject obj, jobject* pobj) {
    // The slot must be null on entry, since overwriting a live reference would leak it. Running
    // util_initialize again with filled slots therefore ends the agent.
    if (pobj == nullptr) EXIT_ERROR(AGENT_ERROR_ILLEGAL_ARGUMENT, "saveGlobalRef pobj");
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
    // A second toss of the same slot ends up here, because the first one leaves it null.
    if (*pobj == nullptr) EXIT_ERROR(AGENT_ERROR_NULL_POINTER, "tossGlobalRef obj");
    JNI_FUNC_PTR(env, DeleteGlobalRef)(env, *pobj);
    *pobj = nullptr;
}

void createLocalRefSpace(JNIEnv* env, jint capacity) {
    // An exception the caller has pending is set aside and thrown again below, so the clearing in
    // between does not lose it. The saved reference was made before the push, lies in the outer
    // frame and so outlives the new one.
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

// Null as the result means that no reference made in the frame survives it. A reference that must
// last needs to be global or to come from outside the frame.
LocalFrame::~LocalFrame() { JNI_FUNC_PTR(env_, PopLocalFrame)(env_, nullptr); }

// ---- Class and method lookup ----

jclass findClass(JNIEnv* env, const char* name) {
    if (env == nullptr) EXIT_ERROR(AGENT_ERROR_ILLEGAL_ARGUMENT, "findClass env");
    if (name == nullptr || name[0] == '\0') EXIT_ERROR(AGENT_ERROR_ILLEGAL_ARGUMENT, "findClass name");
    jclass x = JNI_FUNC_PTR(env, FindClass)(env, name);
    // The exception is cleared first, so that the message and the exit do not run with it pending.
    // A missing class is fatal here; code that can do without one calls FindClass itself, as
    // util_initialize does for VMSupport.
    if (x == nullptr || JNI_FUNC_PTR(env, ExceptionCheck)(env)) {
        JNI_FUNC_PTR(env, ExceptionClear)(env);
        ERROR_MESSAGE("JNI Exception occurred finding class %s", name);
        EXIT_ERROR(AGENT_ERROR_JNI_EXCEPTION, nullptr);
    }
    return x;
}

// The identifier is valid only while the class stays loaded. For the classes saved in gdata the
// global references see to that.
jmethodID getMethod(JNIEnv* env, jclass clazz, const char* name, const char* signature) {
    if (env == nullptr) EXIT_ERROR(AGENT_ERROR_ILLEGAL_ARGUMENT, "getMethod env");
    if (clazz == nullptr) EXIT_ERROR(AGENT_ERROR_ILLEGAL_ARGUMENT, "getMethod clazz");
    if (name == nullptr || name[0] == '\0') EXIT_ERROR(AGENT_ERROR_ILLEGAL_ARGUMENT, "getMethod name");
    if (signature == nullptr || signature[0] == '\0') EXIT_ERROR(AGENT_ERROR_ILLEGAL_ARGUMENT, "getMethod signature");
    jmethodID method = JNI_FUNC_PTR(env, GetMethodID)(env, clazz, name, signature);
    if (method == nullptr || JNI_FUNC_PTR(env, ExceptionCheck)(env)) {
        JNI_FUNC_PTR(env, ExceptionClear)(env);
        ERROR_MESSAGE("JNI Exception occurred finding method %s with signature %s", name, signature);
        EXIT_ERROR(AGENT_ERROR_JNI_EXCEPTION, nullptr);
    }
    return method;
}

// A separate look-up, because GetMethodID does not find static methods.
jmethodID getStaticMethod(JNIEnv* env, jclass clazz, const char* name, const char* signature) {
    if (env == nullptr) EXIT_ERROR(AGENT_ERROR_ILLEGAL_ARGUMENT, "getStaticMethod env");
    if (clazz == nullptr) EXIT_ERROR(AGENT_ERROR_ILLEGAL_ARGUMENT, "getStaticMethod clazz");
    if (name == nullptr || name[0] == '\0') EXIT_ERROR(AGENT_ERROR_ILLEGAL_ARGUMENT, "getStaticMethod name");
    if (signature == nullptr || signature[0] == '\0') {
        EXIT_ERROR(AGENT_ERROR_ILLEGAL_ARGUMENT, "getStaticMethod signature");
    }
    jmethodID method = JNI_FUNC_PTR(env, GetStaticMethodID)(env, clazz, name, signature);
    if (method == nullptr || JNI_FUNC_PTR(env, ExceptionCheck)(env)) {
        JNI_FUNC_PTR(env, ExceptionClear)(env);
        ERROR_MESSAGE("DREM Exception occurred finding method %s with signature %s", name, signature);
        EXIT_ERROR(AGENT_ERROR_JNI_EXCEPTION, nullptr);
    }
    return method;
}

// ---- Agent threads ----

namespace {

// What a spawned thread runs: the start function, then the thread leaves
// the registry, so that ended threads do not use up its places.
struct ThreadStart {
    jvmtiStartFunction func;
    void* arg;
};

// Frees the start block before the function runs, since that may go on for as long as the agent
// does. The registry entry goes afterwards; when threadControl_current gives null, it stays.
void JNICALL agentThreadMain(jvmtiEnv* jvmtiEnv, JNIEnv* env, void* arg) {
    ThreadStart start = *static_cast<ThreadStart*>(arg);
    jvmtiDeallocate(arg);
    start.func(jvmtiEnv, env, start.arg);
    // With the virtual machine dead, the registry and JNI are left alone.
    if (gdata->vmDead) return;
    if (jthread self = threadControl_current()) {
        threadControl_removeAgentThread(self);
        JNI_FUNC_PTR(env, DeleteLocalRef)(env, self);
    }
}

}  // namespace

// Creates the Thread object, makes it a daemon, registers it and runs it, in that order; a failed
// step ends the attempt and its code is returned. Success means only that the thread was started,
// not that func has begun. On failure arg remains the caller's to free.
ErrorCode spawnNewThread(jvmtiStartFunction func, void* arg, const char* name) {
    LOG_MISC("Spawning new thread: %s", name);
    JNIEnv* env = getEnv();
    LocalFrame frame(env, 3);

    jstring nameString = JNI_FUNC_PTR(env, NewStringUTF)(env, name);
    if (JNI_FUNC_PTR(env, ExceptionCheck)(env)) {
        JNI_FUNC_PTR(env, ExceptionClear)(env);
        return AGENT_ERROR_OUT_OF_MEMORY;
    }
    jthread thread = JNI_FUNC_PTR(env, NewObject)(env, gdata->threadClassRef, gdata->threadConstructorId,
                                                  gdata->topThreadGroup, nameString);
    if (JNI_FUNC_PTR(env, ExceptionCheck)(env)) {
        JNI_FUNC_PTR(env, ExceptionClear)(env);
        return AGENT_ERROR_OUT_OF_MEMORY;
    }
    // Has to come before the start, since setDaemon throws on a running thread.
    JNI_FUNC_PTR(env, CallVoidMethod)(env, thread, gdata->threadSetDaemonId, JNI_TRUE);
    if (JNI_FUNC_PTR(env, ExceptionCheck)(env)) {
        JNI_FUNC_PTR(env, ExceptionClear)(env);
        return AGENT_ERROR_JNI_EXCEPTION;
    }
    // Registration precedes the start, so that the new thread is already known when its first
    // events arrive. A thread that is refused was not started, and its reference goes with the
    // frame.
    ErrorCode error = threadControl_addAgentThread(thread);
    if (error != JVMTI_ERROR_NONE) return error;
    // Allocated and not kept on this stack, because agentThreadMain may read it after this
    // function has returned.
    auto* start = static_cast<ThreadStart*>(jvmtiAllocate(sizeof(ThreadStart)));
    *start = ThreadStart{func, arg};
    error = JVMTI_FUNC_PTR(jvmti(), RunAgentThread)(jvmti(), thread, agentThreadMain, start,
                                                    JVMTI_THREAD_MAX_PRIORITY);
    if (error != JVMTI_ERROR_NONE) {
        // Only a thread that runs frees its block and unregisters itself, so a failed start has to
        // be undone here.
        jvmtiDeallocate(start);
        threadControl_removeAgentThread(thread);
    }
    return error;
}

// ---- Properties ----

char* getPropertyCString(JNIEnv* env, const char* propertyName) {
    // The first way returns JVM TI's own allocation, the second a copy made with jvmtiAllocate, so
    // the caller frees either with jvmtiDeallocate.
    char* value = nullptr;
    if (JVMTI_FUNC_PTR(jvmti(), GetSystemProperty)(jvmti(), propertyName, &value) == JVMTI_ERROR_NONE &&
        value != nullptr) {
        return value;
    }
    value = nullptr;
    // The fallback needs the class and method saved by util_initialize; before that only the JVM
    // TI way is open.
    if (gdata->systemClassRef != nullptr && gdata->systemGetPropertyId != nullptr) {
        LocalFrame frame(env, 2);
        jstring name = JNI_FUNC_PTR(env, NewStringUTF)(env, propertyName);
        jstring result = nullptr;
        if (name != nullptr) {
            result = static_cast<jstring>(
                JNI_FUNC_PTR(env, CallStaticObjectMethod)(env, gdata->systemClassRef, gdata->systemGetPropertyId,
                                                          name));
        }
        // One check covers both a NewStringUTF that failed and a getProperty that threw.
        if (JNI_FUNC_PTR(env, ExceptionCheck)(env)) {
            JNI_FUNC_PTR(env, ExceptionClear)(env);
            result = nullptr;
        }
        if (result != nullptr) {
            const char* utf = JNI_FUNC_PTR(env, GetStringUTFChars)(env, result, nullptr);
            if (utf != nullptr) {
                size_t len = std::strlen(utf);
                value = static_cast<char*>(jvmtiAllocate(static_cast<jint>(len + 1)));
                // Copied because the characters from GetStringUTFChars are valid only until the
                // release below. The length takes in the terminator, so 10 bytes of text give 11.
                std::memcpy(value, utf, len + 1);
                JNI_FUNC_PTR(env, ReleaseStringUTFChars)(env, result, utf);
            } else {
                JNI_FUNC_PTR(env, ExceptionClear)(env);
            }
        }
    }
    // A property without a value ends the agent, so this function does not suit optional ones.
    if (value == nullptr) {
        ERROR_MESSAGE("DREM Can't get property value for %s", propertyName);
        EXIT_ERROR(AGENT_ERROR_NULL_POINTER, "getting property value");
    }
    return value;
}

// Converts the value from the platform's encoding and stores it through Properties.setProperty.
// Without the table nothing happens, and a Java exception is cleared without telling the caller.
void setAgentPropertyValue(JNIEnv* env, const char* propertyName, const char* value) {
    if (gdata->agentPropertyTable == nullptr) return;
    int len = static_cast<int>(std::strlen(value));
    // Room for four output bytes for each input byte and the terminator: 5 bytes give 21, an empty
    // value 1.
    int size = len * 4 + 1;
    auto* utf8 = static_cast<char*>(jvmtiAllocate(size));
    if (utf8 == nullptr) return;
    md_platformToUtf8(value, len, utf8, size);
    {
        // Three references: the name, the value and the previous value that setProperty returns.
        LocalFrame frame(env, 3);
        jstring nameString = JNI_FUNC_PTR(env, NewStringUTF)(env, propertyName);
        // Skipped when the first string failed, because no object may be created with an exception
        // pending.
        jstring valueString = nameString == nullptr ? nullptr : JNI_FUNC_PTR(env, NewStringUTF)(env, utf8);
        if (valueString != nullptr) {
            jobject previous = JNI_FUNC_PTR(env, CallObjectMethod)(env, gdata->agentPropertyTable,
                                                                   gdata->propertiesSetPropertyId, nameString,
                                                                   valueString);
            (void)previous;
        }
        if (JNI_FUNC_PTR(env, ExceptionCheck)(env)) JNI_FUNC_PTR(env, ExceptionClear)(env);
    }
    jvmtiDeallocate(utf8);
}

// ---- Initialisation ----

void util_initialize(JNIEnv* env) {
    // The order of the steps matters: the method identifiers need the classes, and the fallback
    // for the properties needs System and its getProperty.
    LocalFrame frame(env, 6);

    struct ClassSlot {
        const char* name;
        jclass* slot;
    };
    const ClassSlot classes[] = {
        {"java/lang/Class", &gdata->classClassRef},
        {"java/lang/Thread", &gdata->threadClassRef},
        {"java/lang/ThreadGroup", &gdata->threadGroupClassRef},
        {"java/lang/ClassLoader", &gdata->classLoaderClassRef},
        {"java/lang/String", &gdata->stringClassRef},
        {"java/lang/System", &gdata->systemClassRef},
    };
    for (const ClassSlot& c : classes) {
        jclass local = findClass(env, c.name);
        // A local reference would be valid only in this frame and on this thread, while the slots
        // are read later and from other threads.
        saveGlobalRef(env, local, reinterpret_cast<jobject*>(c.slot));
        JNI_FUNC_PTR(env, DeleteLocalRef)(env, local);
    }
    jclass propertiesClass = findClass(env, "java/util/Properties");

    gdata->threadConstructorId =
        getMethod(env, gdata->threadClassRef, "<init>", "(Ljava/lang/ThreadGroup;Ljava/lang/String;)V");
    gdata->threadSetDaemonId = getMethod(env, gdata->threadClassRef, "setDaemon", "(Z)V");
    gdata->systemGetPropertyId =
        getStaticMethod(env, gdata->systemClassRef, "getProperty", "(Ljava/lang/String;)Ljava/lang/String;");
    // The class itself is not kept. It belongs to the bootstrap loader and is not unloaded, so the
    // method identifier outlives the reference dropped below.
    gdata->propertiesSetPropertyId = getMethod(env, propertiesClass, "setProperty",
                                               "(Ljava/lang/String;Ljava/lang/String;)Ljava/lang/Object;");
    JNI_FUNC_PTR(env, DeleteLocalRef)(env, propertiesClass);

    jint groupCount = 0;
    jthreadGroup* groups = nullptr;
    jvmtiError error = JVMTI_FUNC_PTR(jvmti(), GetTopThreadGroups)(jvmti(), &groupCount, &groups);
    if (error != JVMTI_ERROR_NONE) EXIT_ERROR(error, "Can't get system thread group");
    if (groupCount == 0) EXIT_ERROR(AGENT_ERROR_NULL_POINTER, "Can't get system thread group");
    saveGlobalRef(env, groups[0], reinterpret_cast<jobject*>(&gdata->topThreadGroup));
    // JVM TI hands out a local reference for each group besides the array, and both have to be
    // given back.
    for (jint i = 0; i < groupCount; ++i) JNI_FUNC_PTR(env, DeleteLocalRef)(env, groups[i]);
    jvmtiDeallocate(groups);

    struct PropertySlot {
        const char* name;
        char** slot;
    };
    const PropertySlot properties[] = {
        {"java.version", &gdata->propJavaVersion},
        {"java.vm.name", &gdata->propVmName},
        {"java.vm.info", &gdata->propVmInfo},
        {"java.class.path", &gdata->propClassPath},
        {"zeph.boot.library.path", &gdata->propBootLibraryPath},
        {"path.separator", &gdata->propPathSeparator},
        {"user.dir", &gdata->propUserDir},
    };
    // Each of these properties must have a value, since getPropertyCString ends the agent over a
    // missing one.
    for (const PropertySlot& p : properties) *p.slot = getPropertyCString(env, p.name);

    jclass vmSupport = JNI_FUNC_PTR(env, FindClass)(env, "vorn/internal/vm/VMSupport");
    if (vmSupport == nullptr) {
        gdata->agentPropertyTable = nullptr;
        // A runtime without this class is accepted: the exception is cleared, and the null table
        // makes setAgentPropertyValue return at once.
        JNI_FUNC_PTR(env, ExceptionClear)(env);
    } else {
        jmethodID getAgentProperties =
            getStaticMethod(env, vmSupport, "getAgentProperties", "()Ljava/util/Properties;");
        jobject table = JNI_FUNC_PTR(env, CallStaticObjectMethod)(env, vmSupport, getAgentProperties);
        if (JNI_FUNC_PTR(env, ExceptionCheck)(env)) {
            JNI_FUNC_PTR(env, ExceptionClear)(env);
            EXIT_ERROR(AGENT_ERROR_INTERNAL, "Exception occurred calling VMSupport.getAgentProperties");
        }
        if (table != nullptr) saveGlobalRef(env, table, &gdata->agentPropertyTable);
    }
}

void util_reset() {}

// ---- Information wrappers ----

ErrorCode classSignature(jclass clazz, char** psignature, char** pgenericSignature) {
    // Either output pointer may be null, and that string is then freed here. Both locals start
    // null, so freeing one that was not filled does nothing.
    char* signature = nullptr;
    char* generic = nullptr;
    jvmtiError error = JVMTI_FUNC_PTR(jvmti(), GetClassSignature)(jvmti(), clazz, &signature, &generic);
    if (psignature != nullptr) {
        *psignature = signature;
    } else {
        jvmtiDeallocate(signature);
    }
    if (pgenericSignature != nullptr) {
        *pgenericSignature = generic;
    } else {
        jvmtiDeallocate(generic);
    }
    return error;
}

jint classStatus(jclass clazz) {
    jint status = 0;
    jvmtiError error = JVMTI_FUNC_PTR(jvmti(), GetClassStatus)(jvmti(), clazz, &status);
    if (error != JVMTI_ERROR_NONE) EXIT_ERROR(error, "on getting class status");
    return status;
}

ErrorCode classLoader(jclass clazz, jobject* pclazz) {
    // A null loader is a valid answer and means the bootstrap loader.
    return JVMTI_FUNC_PTR(jvmti(), GetClassLoader)(jvmti(), clazz, pclazz);
}

bool isInterface(jclass clazz) {
    jboolean result = JNI_FALSE;
    jvmtiError error = JVMTI_FUNC_PTR(jvmti(), IsInterface)(jvmti(), clazz, &result);
    if (error != JVMTI_ERROR_NONE) EXIT_ERROR(error, "on checking for an interface");
    return result == JNI_TRUE;
}

bool isArrayClass(jclass clazz) {
    jboolean result = JNI_FALSE;
    jvmtiError error = JVMTI_FUNC_PTR(jvmti(), IsArrayClass)(jvmti(), clazz, &result);
    if (error != JVMTI_ERROR_NONE) EXIT_ERROR(error, "on checking for an array class");
    return result == JNI_TRUE;
}

jbyte referenceTypeTag(jclass clazz) {
    // Wire tags: 2 for an interface, 3 for an array, 1 for any other class. Both tests end the
    // agent on an error, so clazz must be a valid class reference.
    if (isInterface(clazz)) return 2;
    if (isArrayClass(clazz)) return 3;
    return 1;
}

ErrorCode allLoadedClasses(jclass** ppclasses, jint* pcount) {
    // The caller gets one local reference for each class besides the array. There may be
    // thousands, so both should be freed as soon as they are used.
    return JVMTI_FUNC_PTR(jvmti(), GetLoadedClasses)(jvmti(), pcount, ppclasses);
}

ErrorCode allClassLoaderClasses(jobject loader, jclass** ppclasses, jint* pcount) {
    // Lists the classes for which loader is an initiating loader, so classes defined by a parent
    // loader can be among them. A null loader asks for the bootstrap loader.
    return JVMTI_FUNC_PTR(jvmti(), GetClassLoaderClasses)(jvmti(), loader, pcount, ppclasses);
}

ErrorCode allInterfaces(jclass clazz, jclass** ppinterfaces, jint* pcount) {
    return JVMTI_FUNC_PTR(jvmti(), GetImplementedInterfaces)(jvmti(), clazz, pcount, ppinterfaces);
}

ErrorCode getSourceDebugExtension(jclass clazz, char** extensionPtr) {
    // A class without the attribute gives JVMTI_ERROR_ABSENT_INFORMATION, which is an answer and
    // not a failure.
    return JVMTI_FUNC_PTR(jvmti(), GetSourceDebugExtension)(jvmti(), clazz, extensionPtr);
}

ErrorCode methodSignature(jmethodID method, char** pname, char** psignature, char** pgenericSignature) {
    char* name = nullptr;
    char* signature = nullptr;
    char* generic = nullptr;
    jvmtiError error = JVMTI_FUNC_PTR(jvmti(), GetMethodName)(jvmti(), method, &name, &signature, &generic);
    // Passes a string to the caller, or frees it when the caller gave no place for it, so that
    // none of the three leaks.
    auto hand = [](char** out, char* value) {
        if (out != nullptr) {
            *out = value;
        } else {
            jvmtiDeallocate(value);
        }
    };
    hand(pname, name);
    hand(psignature, signature);
    hand(pgenericSignature, generic);
    return error;
}

ErrorCode methodClass(jmethodID method, jclass* pclazz) {
    return JVMTI_FUNC_PTR(jvmti(), GetMethodDeclaringClass)(jvmti(), method, pclazz);
}

ErrorCode methodModifiers(jmethodID method, jint* pmodifiers) {
    return JVMTI_FUNC_PTR(jvmti(), GetMethodModifiers)(jvmti(), method, pmodifiers);
}

ErrorCode methodLocation(jmethodID method, jlocation* pstart, jlocation* pend) {
    return JVMTI_FUNC_PTR(jvmti(), GetMethodLocation)(jvmti(), method, pstart, pend);
}

ErrorCode methodReturnType(jmethodID method, char* typeKey) {
    char* signature = nullptr;
    ErrorCode error = methodSignature(method, nullptr, &signature, nullptr);
    if (error != JVMTI_ERROR_NONE) return error;
    // Tag 0 stands for a signature without a usable return type and becomes an error. typeKey is
    // written only on success.
    jbyte tag = signature == nullptr ? 0 : methodSignatureReturnTag(signature);
    jvmtiDeallocate(signature);
    if (tag == 0) return AGENT_ERROR_INVALID_TAG;
    *typeKey = static_cast<char>(tag);
    return JVMTI_ERROR_NONE;
}

bool isMethodNative(jmethodID method) {
    jboolean result = JNI_FALSE;
    jvmtiError error = JVMTI_FUNC_PTR(jvmti(), IsMethodNative)(jvmti(), method, &result);
    if (error != JVMTI_ERROR_NONE) EXIT_ERROR(error, "on checking for a native interface");
    return result == JNI_TRUE;
}

ErrorCode isMethodSynthetic(jmethodID method, jboolean* psynthetic) {
    jvmtiError error = JVMTI_FUNC_PTR(jvmti(), IsMethodSynthetic)(jvmti(), method, psynthetic);
    // Without the capability the virtual machine cannot tell, so the method counts as not
    // synthetic and the caller sees a success.
    if (error == JVMTI_ERROR_MUST_POSSESS_CAPABILITY) {
        *psynthetic = JNI_FALSE;
        return JVMTI_ERROR_NONE;
    }
    return error;
}

bool isMethodObsolete(jmethodID method) {
    // Errs towards obsolete: a null method and a failed query count as obsolete too, so
    // writeCodeLocation sends a null identifier for them.
    if (method == nullptr) return true;
    jboolean obsolete = JNI_TRUE;
    jvmtiError error = JVMTI_FUNC_PTR(jvmti(), IsMethodObsolete)(jvmti(), method, &obsolete);
    return error != JVMTI_ERROR_NONE || obsolete == JNI_TRUE;
}

ErrorCode fieldSignature(jclass clazz, jfieldID field, char** pname, char** psignature, char** pgenericSignature) {
    char* name = nullptr;
    char* signature = nullptr;
    char* generic = nullptr;
    jvmtiError error = JVMTI_FUNC_PTR(jvmti(), GetFieldName)(jvmti(), clazz, field, &name, &signature, &generic);
    // The same hand-over as in methodSignature: kept by the caller or freed here.
    auto hand = [](char** out, char* value) {
        if (out != nullptr) {
            *out = value;
        } else {
            jvmtiDeallocate(value);
        }
    };
    hand(pname, name);
    hand(psignature, signature);
    hand(pgenericSignature, generic);
    return error;
}

ErrorCode fieldModifiers(jclass clazz, jfieldID field, jint* pmodifiers) {
    return JVMTI_FUNC_PTR(jvmti(), GetFieldModifiers)(jvmti(), clazz, field, pmodifiers);
}

ErrorCode isFieldSynthetic(jclass clazz, jfieldID field, jboolean* psynthetic) {
    jvmtiError error = JVMTI_FUNC_PTR(jvmti(), IsFieldSynthetic)(jvmti(), clazz, field, psynthetic);
    // As for methods, a missing capability reads as not synthetic and not as an error.
    if (error == JVMTI_ERROR_MUST_POSSESS_CAPABILITY) {
        *psynthetic = JNI_FALSE;
        return JVMTI_ERROR_NONE;
    }
    return error;
}

void threadGroupInfo(jthreadGroup group, jvmtiThreadGroupInfo* info) {
    // On return the name in info is JVM TI memory and the parent is a local reference; the caller
    // releases both.
    jvmtiError error = JVMTI_FUNC_PTR(jvmti(), GetThreadGroupInfo)(jvmti(), group, info);
    if (error != JVMTI_ERROR_NONE) EXIT_ERROR(error, "on getting thread group info");
}

ErrorCode allThreads(jthread** pthreads, jint* count) {
    *pthreads = nullptr;
    *count = 0;
    jvmtiError error = JVMTI_FUNC_PTR(jvmti(), GetAllThreads)(jvmti(), count, pthreads);
    // Out of memory is the one error left to the caller. The outputs are cleared again in case the
    // failed call wrote to them.
    if (error == JVMTI_ERROR_OUT_OF_MEMORY) {
        *pthreads = nullptr;
        *count = 0;
        return error;
    }
    if (error != JVMTI_ERROR_NONE) EXIT_ERROR(error, "getting all threads");
    return JVMTI_ERROR_NONE;
}

ErrorCode classNameOf(jclass clazz, char** pname) {
    char* signature = nullptr;
    ErrorCode error = classSignature(clazz, &signature, nullptr);
    if (error != JVMTI_ERROR_NONE) return error;
    // Rewrites the string in place, so the name lies in the block of the signature and one
    // jvmtiDeallocate frees it.
    convertSignatureToClassname(signature);
    *pname = signature;
    return JVMTI_ERROR_NONE;
}

// ---- Type tags and status mappings ----

bool isObjectTag(jbyte tag) { return isReferenceTag(tag); }

// Finds the tag from the value itself: an instance of a Thread subclass gives TAG_THREAD, an int
// array TAG_ARRAY, null and plain objects TAG_OBJECT. util_initialize must have run, as the
// classes compared are those in gdata.
jbyte specificTypeKey(JNIEnv* env, jobject object) {
    if (object == nullptr) return TAG_OBJECT;
    struct KindRow {
        // A pointer to member lets the table be constexpr while the class references are read from
        // gdata at each call.
        jclass BackendGlobalData::*classRef;
        jbyte tag;
    };
    constexpr KindRow kKinds[] = {
        {&BackendGlobalData::stringClassRef, TAG_STRING},
        {&BackendGlobalData::threadClassRef, TAG_THREAD},
        {&BackendGlobalData::threadGroupClassRef, TAG_THREAD_GROUP},
        {&BackendGlobalData::classLoaderClassRef, TAG_CLASS_LOADER},
        {&BackendGlobalData::classClassRef, TAG_CLASS_OBJECT},
    };
    // None of the five classes extends another, so the order of the rows does not change the
    // result.
    for (const KindRow& k : kKinds) {
        if (JNI_FUNC_PTR(env, IsInstanceOf)(env, object, gdata->*k.classRef)) return k.tag;
    }
    jclass clazz = JNI_FUNC_PTR(env, GetObjectClass)(env, object);
    bool array = clazz != nullptr && isArrayClass(clazz);
    if (clazz != nullptr) JNI_FUNC_PTR(env, DeleteLocalRef)(env, clazz);
    return array ? TAG_ARRAY : TAG_OBJECT;
}

jint mapThreadStatus(jint state) {
    // A thread that is not alive has either ended, which gives 0, or not started yet, which gives
    // -1.
    if ((state & JVMTI_THREAD_STATE_ALIVE) == 0) {
        return (state & JVMTI_THREAD_STATE_TERMINATED) != 0 ? 0 : -1;
    }
    // Sleeping is tested before waiting because a sleeping thread has both bits. State 0xE1, made
    // of alive 0x1, waiting with timeout 0x20, sleeping 0x40 and waiting 0x80, gives 2; without
    // the 0x40 it gives 4.
    if ((state & JVMTI_THREAD_STATE_SLEEPING) != 0) return 2;
    if ((state & JVMTI_THREAD_STATE_BLOCKED_ON_MONITOR_ENTER) != 0) return 3;
    if ((state & JVMTI_THREAD_STATE_WAITING) != 0) return 4;
    if ((state & JVMTI_THREAD_STATE_RUNNABLE) != 0) return 1;
    return -1;
}

// Reported apart from mapThreadStatus because suspended is a flag on top of the other states: a
// thread can be sleeping and suspended at once.
jint mapSuspendStatus(jint state) { return (state & JVMTI_THREAD_STATE_SUSPENDED) != 0 ? 1 : 0; }

// Keeps the bits verified 1, prepared 2, initialized 4 and error 8, and drops array 16 and
// primitive 32. A status of 7 stays 7, while 16 becomes 0.
jint mapClassStatus(jint status) { return status & 0xF; }

void eventIndexInit() {
    // A row out of place would make the look-ups below answer for the wrong event without any
    // error.
    for (jint i = EI_min; i <= EI_max; ++i) DREM_ASSERT(kEventIndexes[i - EI_min].ei == i);
}

jvmtiEvent eventIndex2jvmti(EventIndex ei) {
    const EventIndexRow* row = eventIndexRow(ei);
    // EI_CLASS_UNLOAD has event 0 and ends the agent here, so callers that switch JVM TI events on
    // or off must leave it out.
    if (row == nullptr || row->event == 0) EXIT_ERROR(AGENT_ERROR_INVALID_INDEX, "bad EventIndex");
    return row->event;
}

jbyte eventIndex2wireKind(EventIndex ei) {
    const EventIndexRow* row = eventIndexRow(ei);
    // Unlike eventIndex2jvmti this accepts EI_CLASS_UNLOAD, which has a wire kind, 9.
    if (row == nullptr) EXIT_ERROR(AGENT_ERROR_INVALID_INDEX, "bad EventIndex");
    return row->wireKind;
}

EventIndex wireKind2EventIndex(jbyte kind) {
    // A kind without a row, such as 5, gives 0. Callers must test for it before they use the
    // result as an index.
    for (const WireKindRow& row : kWireKinds) {
        if (row.kind == kind) return row.ei;
    }
    return static_cast<EventIndex>(0);
}

const char* eventIndexName(int ei) {
    const EventIndexRow* row = eventIndexRow(ei);
    if (row == nullptr) {
        DREM_ASSERT(JNI_FALSE);
        return "Bad EI";
    }
    return row->name;
}

// ---- Nested types ----

bool util_isNestedSignature(const char* parentSignature, const char* candidate) {
    // True for types nested directly in the parent, false for deeper and anonymous ones. For the
    // parent La/Outer; the prefix is La/Outer, 8 characters long. La/Outer$Inner; and
    // La/Outer$1Local; match, while La/Outer$1; and La/Outer$Inner$Deep; do not.
    size_t prefixLen = std::strlen(parentSignature);
    if (prefixLen > 0 && parentSignature[prefixLen - 1] == SIGNATURE_END_CLASS) --prefixLen;
    // A candidate shorter than the prefix already differs at its terminator, so the read at
    // candidate + prefixLen stays inside the string.
    if (std::strncmp(candidate, parentSignature, prefixLen) != 0) return false;
    const char* p = candidate + prefixLen;
    char separator = *p;
    // Keeps out classes that only share the beginning of the name: La/Outer2; goes on with 2 and
    // not with a separator.
    if (separator != '$' && separator != '#') return false;
    ++p;
    while (*p >= '0' && *p <= '9') ++p;
    // Nothing after the digits means an anonymous class, which has no name of its own.
    if (*p == '\0' || *p == SIGNATURE_END_CLASS) return false;
    // A second separator marks a type nested in a nested type, which belongs in the list of that
    // one.
    return std::strchr(p, separator) == nullptr;
}

// Compares the signature of each class known to the parent's loader with that of the parent. On an
// error the outputs stay 0 and null. On success the array may come with a count of 0 and still has
// to be freed, and the references in it are the caller's.
ErrorCode util_nestedTypes(jclass parent, jint* pcount, jclass** pclasses) {
    *pcount = 0;
    *pclasses = nullptr;
    JNIEnv* env = getEnv();
    jobject loader = nullptr;
    ErrorCode error = classLoader(parent, &loader);
    if (error != JVMTI_ERROR_NONE) return error;
    char* parentSignature = nullptr;
    error = classSignature(parent, &parentSignature, nullptr);
    if (error == JVMTI_ERROR_NONE) {
        jclass* classes = nullptr;
        jint count = 0;
        error = allClassLoaderClasses(loader, &classes, &count);
        if (error == JVMTI_ERROR_NONE) {
            jint nested = 0;
            for (jint i = 0; i < count; ++i) {
                char* signature = nullptr;
                // A class whose signature cannot be read is passed over and does not fail the
                // whole request.
                bool match = classSignature(classes[i], &signature, nullptr) == JVMTI_ERROR_NONE &&
                             util_isNestedSignature(parentSignature, signature);
                jvmtiDeallocate(signature);
                if (match) {
                    // Gathers the matches at the front without a second array. With matches at
                    // places 1 and 3 of 5, the first goes to 0 and the second to 1. nested is
                    // never above i, so no untested class is moved out of reach.
                    std::swap(classes[nested], classes[i]);
                    ++nested;
                }
            }
            // The swaps lose no reference, so the tail holds exactly the classes that did not
            // match.
            for (jint i = nested; i < count; ++i) JNI_FUNC_PTR(env, DeleteLocalRef)(env, classes[i]);
            *pcount = nested;
            *pclasses = classes;
        }
    }
    jvmtiDeallocate(parentSignature);
    if (loader != nullptr) JNI_FUNC_PTR(env, DeleteLocalRef)(env, loader);
    return error;
}

// ---- Heap walks ----

namespace {

// Disposing of the environment also drops every tag set in it.
class HeapWalkEnv {
public:
    // In a new environment each object starts with tag 0, whatever tags others have set. env_ is
    // null when no environment could be had, so users must test get().
    HeapWalkEnv() : env_(getSpecialJvmti()) {}
    ~HeapWalkEnv() {
        if (env_ != nullptr) JVMTI_FUNC_PTR(env_, DisposeEnvironment)(env_);
    }
    // A copy would dispose of the same environment twice.
    HeapWalkEnv(const HeapWalkEnv&) = delete;
    HeapWalkEnv& operator=(const HeapWalkEnv&) = delete;
    jvmtiEnv* get() const { return env_; }

private:
    jvmtiEnv* env_;
};

// Carries the state of a counting walk through its callbacks. The class at place i has tag i + 1,
// and counts is the caller's array. error records why a callback stopped, because a walk that is
// aborted does not report that as an error of its own.
struct ClassCountData {
    jint classCount;
    jlong* counts;
    // Marks an object that is counted but is not one of the classes. For 3 classes it is -4, clear
    // of their tags 1 to 3 and of those tags negated.
    jlong negObjTag;
    ErrorCode error;
};

// FollowReferences reports an object once for each reference to it, so a negative tag marks one
// that is already counted. The classes asked for are objects as well and may be counted
// themselves; they keep their number with the sign turned.
jint JNICALL cbObjectCounterFromRef(jvmtiHeapReferenceKind, const jvmtiHeapReferenceInfo*, jlong classTag, jlong,
                                    jlong, jlong* tagPtr, jlong*, jint, void* userData) {
    auto* data = static_cast<ClassCountData*>(userData);
    if (classTag == 0) {
        data->error = AGENT_ERROR_INTERNAL;
        return JVMTI_VISIT_ABORT;
    }
    // A class tag equal to negObjTag belongs to a class that was not asked for but was counted as
    // an object, for example as an instance of java.lang.Class. The tag lets its instances past
    // the filter, and they are ignored here.
    if (classTag == data->negObjTag || *tagPtr < 0) return JVMTI_VISIT_OBJECTS;
    *tagPtr = (*tagPtr == 0) ? data->negObjTag : -*tagPtr;
    // Undoes the sign of a class that was counted itself. With 3 classes, an instance of the
    // second one may arrive with classTag -2 and still counts in counts[1].
    if (classTag < 0) classTag = -classTag;
    if (classTag < 1 || classTag > data->classCount) {
        data->error = AGENT_ERROR_ILLEGAL_ARGUMENT;
        return JVMTI_VISIT_ABORT;
    }
    data->counts[classTag - 1]++;
    return JVMTI_VISIT_OBJECTS;
}

// IterateThroughHeap reports each object once, so nothing is marked here and the class tags stay
// positive.
jint JNICALL cbObjectCounter(jlong classTag, jlong, jlong*, jint, void* userData) {
    auto* data = static_cast<ClassCountData*>(userData);
    if (classTag == 0) {
        data->error = AGENT_ERROR_INTERNAL;
        return JVMTI_VISIT_ABORT;
    }
    if (classTag > data->classCount) {
        data->error = AGENT_ERROR_ILLEGAL_ARGUMENT;
        return JVMTI_VISIT_ABORT;
    }
    data->counts[classTag - 1]++;
    return JVMTI_VISIT_OBJECTS;
}

// A maxInstances of 0 means no limit.
struct ClassInstancesData {
    jint instCount;
    jint maxInstances;
    ErrorCode error;
};

// Tag 1 marks an instance as found, so further references to it do not count again. With
// maxInstances 2 the walk stops at the second new instance.
jint JNICALL cbObjectTagInstance(jvmtiHeapReferenceKind, const jvmtiHeapReferenceInfo*, jlong, jlong, jlong,
                                 jlong* tagPtr, jlong*, jint, void* userData) {
    auto* data = static_cast<ClassInstancesData*>(userData);
    if (*tagPtr == 0) {
        *tagPtr = 1;
        data->instCount++;
        if (data->maxInstances != 0 && data->instCount >= data->maxInstances) return JVMTI_VISIT_ABORT;
    }
    return JVMTI_VISIT_OBJECTS;
}

// selfRef notes that the object refers to itself. It then counts among its own referrers but has
// to keep tag 1 until the walk is over.
struct ReferrerData {
    jint refCount;
    jint maxObjects;
    bool selfRef;
    ErrorCode error;
};

// Tag 1 is on the object asked about and tag 2 on each referrer found. The walk reports tagged
// objects, so references to the referrers arrive too once those are tagged, and the first test
// passes over them.
jint JNICALL cbObjectTagReferrer(jvmtiHeapReferenceKind, const jvmtiHeapReferenceInfo*, jlong, jlong, jlong,
                                 jlong* tagPtr, jlong* referrerTagPtr, jint, void* userData) {
    auto* data = static_cast<ReferrerData*>(userData);
    if (*tagPtr != 1) return JVMTI_VISIT_OBJECTS;
    // JVM TI shows a self-reference by two equal tag pointers. Setting tag 2 here would hide the
    // object from the rest of the walk, so only the flag is set and objectReferrers changes the
    // tag afterwards.
    if (referrerTagPtr == tagPtr) {
        if (!data->selfRef) {
            data->selfRef = true;
            data->refCount++;
        }
    } else if (referrerTagPtr != nullptr && *referrerTagPtr == 0) {
        *referrerTagPtr = 2;
        data->refCount++;
    } else {
        // Nothing to count: a null referrer pointer means a reference from a root and not from an
        // object, and a tag that is already set means a referrer found before.
        return JVMTI_VISIT_OBJECTS;
    }
    if (data->maxObjects != 0 && data->refCount >= data->maxObjects) return JVMTI_VISIT_ABORT;
    return JVMTI_VISIT_OBJECTS;
}

// Turns the tags left by a walk into local references, so it must run while the walk's environment
// still exists. The array and the references become the caller's.
ErrorCode objectsWithTag(jvmtiEnv* env, jlong tag, jint expected, jint* pcount, jobject** pobjects) {
    jint count = 0;
    jobject* objects = nullptr;
    jvmtiError error = JVMTI_FUNC_PTR(env, GetObjectsWithTags)(env, 1, &tag, &count, &objects, nullptr);
    if (error != JVMTI_ERROR_NONE) return error;
    // A number other than the callbacks counted, for example when an instance was collected in
    // between, is an error, and no partial list is handed out.
    if (count != expected) {
        JNIEnv* jni = getEnv();
        for (jint i = 0; i < count; ++i) JNI_FUNC_PTR(jni, DeleteLocalRef)(jni, objects[i]);
        JVMTI_FUNC_PTR(env, Deallocate)(env, reinterpret_cast<unsigned char*>(objects));
        return AGENT_ERROR_INTERNAL;
    }
    // Memory of the walk's environment works with the main one's Deallocate:
    // JVM TI memory is not tied to an environment.
    *pcount = count;
    *pobjects = objects;
    return JVMTI_ERROR_NONE;
}

}  // namespace

ErrorCode classInstanceCounts(jint classCount, jclass* classes, jlong* counts) {
    if (classes == nullptr || classCount < 1 || counts == nullptr) return AGENT_ERROR_ILLEGAL_ARGUMENT;
    // Cleared before the walk, so the caller does not read old values. The callbacks add to this
    // array directly, so after an error it may hold part of a count.
    for (jint i = 0; i < classCount; ++i) counts[i] = 0;
    HeapWalkEnv walk;
    jvmtiEnv* env = walk.get();
    if (env == nullptr) return AGENT_ERROR_INTERNAL;

    for (jint i = 0; i < classCount; ++i) {
        // A null entry keeps its place in the result with a count of 0.
        if (classes[i] == nullptr) continue;
        // Tags start at 1 because 0 means untagged to JVM TI. A class listed twice keeps the later
        // tag, so its instances are counted in the later place.
        jvmtiError error = JVMTI_FUNC_PTR(env, SetTag)(env, classes[i], i + 1);
        if (error != JVMTI_ERROR_NONE) return error;
    }
    ClassCountData data{classCount, counts, -static_cast<jlong>(classCount + 1), JVMTI_ERROR_NONE};
    jvmtiHeapCallbacks callbacks{};
    jvmtiError error;
    // The two ways differ in what they visit: IterateThroughHeap also reports unreachable objects,
    // hence the collection before it, while FollowReferences meets only reachable ones.
    if ((gdata->debugFlags & 1) != 0) {
        error = JVMTI_FUNC_PTR(jvmti(), ForceGarbageCollection)(jvmti());
        if (error != JVMTI_ERROR_NONE) return error;
        callbacks.heap_iteration_callback = cbObjectCounter;
        // The filter leaves out objects of untagged classes, so the callback hears only of
        // instances that may count.
        error = JVMTI_FUNC_PTR(env, IterateThroughHeap)(env, JVMTI_HEAP_FILTER_CLASS_UNTAGGED, nullptr, &callbacks,
                                                        &data);
    } else {
        callbacks.heap_reference_callback = cbObjectCounterFromRef;
        error = JVMTI_FUNC_PTR(env, FollowReferences)(env, JVMTI_HEAP_FILTER_CLASS_UNTAGGED, nullptr, nullptr,
                                                      &callbacks, &data);
    }
    // An error of the walk itself comes first, then the one a callback noted when it stopped.
    return error != JVMTI_ERROR_NONE ? error : data.error;
}

ErrorCode classInstances(jclass klass, jint maxInstances, jint* pcount, jobject** pinstances) {
    if (klass == nullptr) return AGENT_ERROR_INVALID_OBJECT;
    // Tested before the outputs are cleared, because the pointers to them may be null themselves.
    if (maxInstances < 0 || pcount == nullptr || pinstances == nullptr) return AGENT_ERROR_ILLEGAL_ARGUMENT;
    *pcount = 0;
    *pinstances = nullptr;
    HeapWalkEnv walk;
    jvmtiEnv* env = walk.get();
    if (env == nullptr) return AGENT_ERROR_INTERNAL;

    ClassInstancesData data{0, maxInstances, JVMTI_ERROR_NONE};
    jvmtiHeapCallbacks callbacks{};
    callbacks.heap_reference_callback = cbObjectTagInstance;
    // The klass filter matches the exact class: instances of subclasses are not reported, and an
    // interface gives none.
    jvmtiError error = JVMTI_FUNC_PTR(env, FollowReferences)(env, 0, klass, nullptr, &callbacks, &data);
    if (error != JVMTI_ERROR_NONE) return error;
    if (data.error != JVMTI_ERROR_NONE) return data.error;
    // The count in data already respects the limit: with maxInstances 10 and 50 instances, 10
    // carry tag 1 and come back.
    return objectsWithTag(env, 1, data.instCount, pcount, pinstances);
}

ErrorCode objectReferrers(jobject obj, jint maxObjects, jint* pcount, jobject** preferrers) {
    if (obj == nullptr) return AGENT_ERROR_INVALID_OBJECT;
    if (preferrers == nullptr || pcount == nullptr || maxObjects < 0) return AGENT_ERROR_ILLEGAL_ARGUMENT;
    *pcount = 0;
    *preferrers = nullptr;
    HeapWalkEnv walk;
    jvmtiEnv* env = walk.get();
    if (env == nullptr) return AGENT_ERROR_INTERNAL;

    // This is the only tagged object at the start, and the filter below leaves out untagged ones,
    // so the callback first hears only of references to it.
    jvmtiError error = JVMTI_FUNC_PTR(env, SetTag)(env, obj, 1);
    if (error != JVMTI_ERROR_NONE) return error;
    ReferrerData data{0, maxObjects, false, JVMTI_ERROR_NONE};
    jvmtiHeapCallbacks callbacks{};
    callbacks.heap_reference_callback = cbObjectTagReferrer;
    error = JVMTI_FUNC_PTR(env, FollowReferences)(env, JVMTI_HEAP_FILTER_UNTAGGED, nullptr, nullptr, &callbacks,
                                                  &data);
    if (error != JVMTI_ERROR_NONE) return error;
    if (data.error != JVMTI_ERROR_NONE) return data.error;
    if (data.selfRef) {
        // The walk is over, so the object can go from tag 1 to 2 and be gathered with the other
        // referrers. refCount already includes it.
        error = JVMTI_FUNC_PTR(env, SetTag)(env, obj, 2);
        if (error != JVMTI_ERROR_NONE) return error;
    }
    return objectsWithTag(env, 2, data.refCount, pcount, preferrers);
}

// ---- Field values and locations ----

namespace {

// The value of a field of `object`, or of `clazz` when object is null.
void writeValueOfField(JNIEnv* env, PacketOutputStream* out, jclass clazz, jobject object, jfieldID field) {
    // A null object selects the static field, so a caller that reads an instance field must rule
    // out null beforehand. Errors go into the reply and are not returned.
    char* signature = nullptr;
    ErrorCode error = fieldSignature(clazz, field, nullptr, &signature, nullptr);
    if (error != JVMTI_ERROR_NONE) {
        outStream_setError(out, errorMessages_mapToProtocol(error));
        return;
    }
    jbyte tag = static_cast<jbyte>(signature[0]);
    jvmtiDeallocate(signature);
    const bool isStatic = object == nullptr;
    if (tag == TAG_OBJECT || tag == TAG_ARRAY) {
        jobject value = isStatic ? JNI_FUNC_PTR(env, GetStaticObjectField)(env, clazz, field)
                                 : JNI_FUNC_PTR(env, GetObjectField)(env, object, field);
        // The tag follows the value and not the declaration: a field declared as Object that holds
        // a String is written with TAG_STRING.
        outStream_writeByte(out, specificTypeKey(env, value));
        outStream_writeObjectRef(env, out, value);
        // Freed for each field, so that a long list of object fields does not pile up references.
        if (value != nullptr) JNI_FUNC_PTR(env, DeleteLocalRef)(env, value);
        return;
    }
    jvalue value{};
    switch (tag) {
        case TAG_BYTE:
            value.b = isStatic ? JNI_FUNC_PTR(env, GetStaticByteField)(env, clazz, field)
                               : JNI_FUNC_PTR(env, GetByteField)(env, object, field);
            break;
        case TAG_CHAR:
            value.c = isStatic ? JNI_FUNC_PTR(env, GetStaticCharField)(env, clazz, field)
                               : JNI_FUNC_PTR(env, GetCharField)(env, object, field);
            break;
        case TAG_SHORT:
            value.s = isStatic ? JNI_FUNC_PTR(env, GetStaticShortField)(env, clazz, field)
                               : JNI_FUNC_PTR(env, GetShortField)(env, object, field);
            break;
        case TAG_INT:
            value.i = isStatic ? JNI_FUNC_PTR(env, GetStaticIntField)(env, clazz, field)
                               : JNI_FUNC_PTR(env, GetIntField)(env, object, field);
            break;
        case TAG_LONG:
            value.j = isStatic ? JNI_FUNC_PTR(env, GetStaticLongField)(env, clazz, field)
                               : JNI_FUNC_PTR(env, GetLongField)(env, object, field);
            break;
        case TAG_FLOAT:
            value.f = isStatic ? JNI_FUNC_PTR(env, GetStaticFloatField)(env, clazz, field)
                               : JNI_FUNC_PTR(env, GetFloatField)(env, object, field);
            break;
        case TAG_DOUBLE:
            value.d = isStatic ? JNI_FUNC_PTR(env, GetStaticDoubleField)(env, clazz, field)
                               : JNI_FUNC_PTR(env, GetDoubleField)(env, object, field);
            break;
        case TAG_BOOLEAN:
            value.z = isStatic ? JNI_FUNC_PTR(env, GetStaticBooleanField)(env, clazz, field)
                               : JNI_FUNC_PTR(env, GetBooleanField)(env, object, field);
            break;
        default:
            outStream_setError(out, DREM_ERROR_INTERNAL);
            return;
    }
    outStream_writeValue(env, out, tag, value);
}

}  // namespace

void writeFieldValue(JNIEnv* env, PacketOutputStream* out, jobject object, jfieldID field) {
    // The object must not be null. Its own class serves only to look up the signature; the value
    // is read through the object.
    jclass clazz = JNI_FUNC_PTR(env, GetObjectClass)(env, object);
    writeValueOfField(env, out, clazz, object, field);
    JNI_FUNC_PTR(env, DeleteLocalRef)(env, clazz);
}

void writeStaticFieldValue(JNIEnv* env, PacketOutputStream* out, jclass clazz, jfieldID field) {
    // The null object selects the static getters in writeValueOfField.
    writeValueOfField(env, out, clazz, nullptr, field);
}

// Reads a target, a count and that many field identifiers, and writes the count and one tagged
// value for each field. Returns true on every path; failures are carried in the streams.
bool sharedGetFieldValues(PacketInputStream* in, PacketOutputStream* out, bool isStatic) {
    JNIEnv* env = getEnv();
    jobject object = nullptr;
    jclass clazz = nullptr;
    if (isStatic) {
        clazz = inStream_readClassRef(env, in);
    } else {
        object = inStream_readObjectRef(env, in);
    }
    jint length = inStream_readInt(in);
    // Tested before the target, so that a packet cut short is not reported as an invalid class or
    // object.
    if (inStream_error(in) != DREM_ERROR_NONE) return true;
    // A null target would reach JNI as a null object; a count beyond the
    // data would size a local frame from the debugger's word alone.
    if (isStatic ? clazz == nullptr : object == nullptr) {
        outStream_setError(out, isStatic ? DREM_ERROR_INVALID_CLASS : DREM_ERROR_INVALID_OBJECT);
        return true;
    }
    // Each field identifier takes 8 bytes, so 24 bytes left allow at most 3 fields. Dividing what
    // is left avoids the overflow that length * 8 could have.
    if (length < 0 || length > in->left / 8) {
        outStream_setError(out, DREM_ERROR_ILLEGAL_ARGUMENT);
        return true;
    }
    LocalFrame frame(env, length + 1);
    outStream_writeInt(out, length);
    // Stops at the first field that puts an error into the reply. A length of 0 sends just the
    // count.
    for (jint i = 0; i < length && outStream_error(out) == DREM_ERROR_NONE; ++i) {
        jfieldID field = inStream_readFieldID(in);
        if (inStream_error(in) != DREM_ERROR_NONE) break;
        if (isStatic) {
            writeStaticFieldValue(env, out, clazz, field);
        } else {
            writeFieldValue(env, out, object, field);
        }
    }
    return true;
}

// Writes the type tag, class, method and location in this fixed order.
void writeCodeLocation(PacketOutputStream* out, jclass clazz, jmethodID method, jlocation location) {
    // A null class must not reach referenceTypeTag, whose JVM TI queries end the agent on an
    // error, so it gets tag 1 directly.
    outStream_writeByte(out, clazz == nullptr ? 1 : referenceTypeTag(clazz));
    outStream_writeObjectRef(getEnv(), out, clazz);
    // A method that is obsolete after a class redefinition goes out as a null identifier, while
    // the location still follows as given.
    outStream_writeMethodID(out, isMethodObsolete(method) ? nullptr : method);
    outStream_writeLocation(out, location);
}
