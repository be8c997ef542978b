// The stand-in's JVM TI function table: threads, raw monitors, classes,
// properties, tags and events.  Every function it does not provide answers
// JVMTI_ERROR_NOT_AVAILABLE (traced with WINHOST_TRACE set).
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <list>
#include <utility>
#include <vector>

#include "vm.h"

namespace winhost {
namespace {

constexpr std::size_t kJvmtiSlots = sizeof(jvmtiInterface_1_) / sizeof(void*);

// Unlike the JNI stubs this one returns, so the agent sees an error code and carries on. It
// declares just the first parameter of whatever function it replaces, which relies on a calling
// convention where the caller cleans up the arguments, as on 64-bit Windows.
template <std::size_t N>
jvmtiError JNICALL missingJvmti(jvmtiEnv*) {
    // Numbered as in the comments of jvmti.h.
    trace("JVM TI function %zu is not available", N + 1);
    return JVMTI_ERROR_NOT_AVAILABLE;
}

// Expands to one stub per slot, so that element i traces function i + 1.
template <std::size_t... I>
const std::array<void*, sizeof...(I)>& missingJvmtiStubs(std::index_sequence<I...>) {
    static const std::array<void*, sizeof...(I)> stubs{reinterpret_cast<void*>(&missingJvmti<I>)...};
    return stubs;
}

// What the stand-in grants: the capabilities the agent cannot start
// without, and object-free events for its class tracking.  The events and
// functions behind most of them are still not available.
jvmtiCapabilities potential() {
    // Starts with every bit clear; a capability not set below is one that AddCapabilities refuses.
    jvmtiCapabilities c{};
    c.can_tag_objects = 1;
    c.can_get_source_file_name = 1;
    c.can_get_line_numbers = 1;
    c.can_get_source_debug_extension = 1;
    c.can_access_local_variables = 1;
    c.can_maintain_original_method_order = 1;
    c.can_generate_single_step_events = 1;
    c.can_generate_exception_events = 1;
    c.can_generate_frame_pop_events = 1;
    c.can_generate_breakpoint_events = 1;
    c.can_suspend = 1;
    c.can_generate_method_entry_events = 1;
    c.can_generate_method_exit_events = 1;
    c.can_generate_monitor_events = 1;
    c.can_generate_garbage_collection_events = 1;
    c.can_support_virtual_threads = 1;
    c.can_generate_object_free_events = 1;
    return c;
}

template <typename T>
T* allocateArray(std::size_t n) {
    // An empty array still gets one byte, so that a count of 0 does not depend on what malloc(0)
    // returns. The block comes from malloc because Deallocate ends in std::free.
    return static_cast<T*>(std::malloc(n == 0 ? 1 : n * sizeof(T)));
}

Klass* klassOf(jclass c) {
    if (c == nullptr) return nullptr;
    Object* o = obj(c);
    // The signature is checked first, so a thread or string passed as a class gives null and the
    // callers answer JVMTI_ERROR_INVALID_CLASS.
    return o->klass->signature == "Ljava/lang/Class;" ? o->mirrorOf : nullptr;
}

const Method* methodOf(jmethodID m) { return reinterpret_cast<const Method*>(m); }

// Accepts null, which is not a group.
bool isGroup(const Object* o) { return o != nullptr && o->klass->signature == "Ljava/lang/ThreadGroup;"; }

// ---- Memory, versions, capabilities, environments ----

jvmtiError JNICALL Allocate(jvmtiEnv*, jlong size, unsigned char** mem) {
    if (mem == nullptr) return JVMTI_ERROR_NULL_POINTER;
    if (size < 0) return JVMTI_ERROR_ILLEGAL_ARGUMENT;
    // JVM TI defines a size of 0 as success with a null pointer, and Deallocate accepts that null
    // because std::free does.
    if (size == 0) {
        *mem = nullptr;
        return JVMTI_ERROR_NONE;
    }
    *mem = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(size)));
    return *mem == nullptr ? JVMTI_ERROR_OUT_OF_MEMORY : JVMTI_ERROR_NONE;
}

jvmtiError JNICALL Deallocate(jvmtiEnv*, unsigned char* mem) {
    std::free(mem);
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL GetVersionNumber(jvmtiEnv*, jint* version) {
    *version = JVMTI_VERSION;
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL GetPhase(jvmtiEnv*, jvmtiPhase* phase) {
    *phase = vm().phase;
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL GetPotentialCapabilities(jvmtiEnv*, jvmtiCapabilities* out) {
    *out = potential();
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL AddCapabilities(jvmtiEnv* env, const jvmtiCapabilities* wanted) {
    jvmtiCapabilities have = potential();
    const auto* w = reinterpret_cast<const unsigned char*>(wanted);
    const auto* p = reinterpret_cast<const unsigned char*>(&have);
    // The capabilities are bit fields, so they are compared as raw bytes. With w = 0x05 and p =
    // 0x01, w & ~p is 0x04: one bit is wanted that is not on offer. The whole request is checked
    // before the second loop grants anything, so a refusal leaves the environment as it was.
    for (std::size_t i = 0; i < sizeof(jvmtiCapabilities); ++i) {
        if ((w[i] & ~p[i]) != 0) return JVMTI_ERROR_NOT_AVAILABLE;
    }
    auto* mine = reinterpret_cast<unsigned char*>(&self(env)->capabilities);
    // Adds to what the environment already has; asking again for a held capability changes
    // nothing.
    for (std::size_t i = 0; i < sizeof(jvmtiCapabilities); ++i) mine[i] |= w[i];
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL RelinquishCapabilities(jvmtiEnv* env, const jvmtiCapabilities* dropped) {
    const auto* d = reinterpret_cast<const unsigned char*>(dropped);
    auto* mine = reinterpret_cast<unsigned char*>(&self(env)->capabilities);
    // Keeps the bits that are not dropped: 0x07 with 0x02 dropped leaves 0x05. Dropping one that
    // is not held has no effect.
    for (std::size_t i = 0; i < sizeof(jvmtiCapabilities); ++i) mine[i] &= static_cast<unsigned char>(~d[i]);
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL GetCapabilities(jvmtiEnv* env, jvmtiCapabilities* out) {
    *out = self(env)->capabilities;
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL DisposeEnvironment(jvmtiEnv* env) {
    VmLock lock;
    Jvmti* e = self(env);
    // The environment is marked and its tags are forgotten, but the object is neither freed nor
    // taken out of vm().envs here. Code that walks that list has to look at the flag.
    e->disposed = true;
    e->tags.clear();
    return JVMTI_ERROR_NONE;
}

// ---- Events ----

jvmtiError JNICALL SetEventCallbacks(jvmtiEnv* env, const jvmtiEventCallbacks* callbacks, jint size) {
    if (size < 0) return JVMTI_ERROR_ILLEGAL_ARGUMENT;
    VmLock lock;
    // Null callbacks leave this table empty, which removes all earlier ones.
    jvmtiEventCallbacks table{};
    if (callbacks != nullptr) {
        // An agent built against a smaller struct passes a smaller size, and the callbacks beyond
        // it stay null. A larger size is cut to what this table can hold.
        std::memcpy(&table, callbacks, std::min(static_cast<std::size_t>(size), sizeof table));
    }
    self(env)->callbacks = table;
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL SetEventNotificationMode(jvmtiEnv* env, jvmtiEventMode mode, jvmtiEvent event, jthread thread,
                                            ...) {
    // The event number indexes globalEvents below, so the range has to be checked before that.
    if (event < JVMTI_MIN_EVENT_TYPE_VAL || event > JVMTI_MAX_EVENT_TYPE_VAL) return JVMTI_ERROR_INVALID_EVENT_TYPE;
    if (mode != JVMTI_ENABLE && mode != JVMTI_DISABLE) return JVMTI_ERROR_ILLEGAL_ARGUMENT;
    VmLock lock;
    Jvmti* e = self(env);
    bool on = mode == JVMTI_ENABLE;
    // A null thread means the switch for all threads. It is stored apart from the per-thread
    // switches, so changing one kind leaves the other as it was.
    if (thread == nullptr) {
        e->globalEvents[event] = on;
        return JVMTI_ERROR_NONE;
    }
    HostThread* t = vm_threadOf(thread);
    if (t == nullptr) return JVMTI_ERROR_INVALID_THREAD;
    // Checked under the lock, along with the lookup, so the thread's state cannot be changed by
    // another holder of VmLock before the switch is stored.
    if (!t->alive) return JVMTI_ERROR_THREAD_NOT_ALIVE;
    e->threadEvents[{t, static_cast<int>(event)}] = on;
    return JVMTI_ERROR_NONE;
}

// ---- Threads ----

jvmtiError JNICALL GetCurrentThread(jvmtiEnv*, jthread* out) {
    HostThread* t = vm_currentThread();
    // Native threads that the VM does not know have no thread object to return.
    if (t == nullptr) return JVMTI_ERROR_UNATTACHED_THREAD;
    *out = static_cast<jthread>(ref(t->object));
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL GetAllThreads(jvmtiEnv*, jint* count, jthread** threads) {
    VmLock lock;
    std::vector<jthread> alive;
    for (HostThread* t : vm().threads) {
        // The list can hold threads that have ended, so its size is not the count to report.
        if (t->alive) alive.push_back(static_cast<jthread>(ref(t->object)));
    }
    *threads = allocateArray<jthread>(alive.size());
    std::copy(alive.begin(), alive.end(), *threads);
    *count = static_cast<jint>(alive.size());
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL GetThreadState(jvmtiEnv*, jthread thread, jint* state) {
    VmLock lock;
    HostThread* t = vm_threadOf(thread);
    // No host thread has two meanings: the object is a thread not yet started, or it is no thread
    // at all. The class of the object tells them apart.
    if (t == nullptr) {
        // A thread object that was never started.
        if (thread != nullptr && obj(thread)->klass->signature == "Ljava/lang/Thread;") {
            *state = 0;
            // With neither the alive nor the terminated bit set, 0 is how JVM TI describes a new
            // thread.
            return JVMTI_ERROR_NONE;
        }
        return JVMTI_ERROR_INVALID_THREAD;
    }
    *state = vm_threadState(t);
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL GetThreadInfo(jvmtiEnv*, jthread thread, jvmtiThreadInfo* info) {
    // Null stands for the calling thread. If that thread is unknown to the VM, o stays null and
    // the next line refuses the call.
    Object* o = thread == nullptr ? (vm_currentThread() ? vm_currentThread()->object : nullptr) : obj(thread);
    if (o == nullptr || o->klass->signature != "Ljava/lang/Thread;") return JVMTI_ERROR_INVALID_THREAD;
    // A copy for the agent, which has to release it with Deallocate.
    info->name = jvmti_copy(o->name);
    // A thread object that was not started has no host thread and reports normal priority; the
    // maximum is reserved for agent threads.
    info->priority = (o->thread != nullptr && o->thread->agent) ? JVMTI_THREAD_MAX_PRIORITY : JVMTI_THREAD_NORM_PRIORITY;
    info->is_daemon = o->daemon ? JNI_TRUE : JNI_FALSE;
    info->thread_group = static_cast<jthreadGroup>(ref(o->group));
    info->context_class_loader = nullptr;
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL SuspendThread(jvmtiEnv*, jthread thread) {
    bool self = false;
    {
        VmLock lock;
        HostThread* t = vm_threadOf(thread);
        if (t == nullptr) return JVMTI_ERROR_INVALID_THREAD;
        if (!t->alive) return JVMTI_ERROR_THREAD_NOT_ALIVE;
        // Suspensions are not counted: a second one is refused, and one resume undoes the first.
        if (t->suspended) return JVMTI_ERROR_THREAD_SUSPENDED;
        t->suspended = true;
        self = t == vm_currentThread();
    }
    // Stopping itself has to wait until VmLock is released, because ResumeThread needs that lock
    // to clear the flag. The thread is already marked by then, so a resume that comes in between
    // is not lost.
    if (self) vm_safepoint();
    return JVMTI_ERROR_NONE;
}

// Expects the caller to hold VmLock, which lets ResumeThreadList handle its whole list under one
// lock.
jvmtiError resumeLocked(HostThread* t) {
    if (t == nullptr) return JVMTI_ERROR_INVALID_THREAD;
    if (!t->alive) return JVMTI_ERROR_THREAD_NOT_ALIVE;
    if (!t->suspended) return JVMTI_ERROR_THREAD_NOT_SUSPENDED;
    t->suspended = false;
    // The flag is cleared before the wake-up and under the lock, so a woken thread that checks it
    // again finds it already false.
    WakeAllConditionVariable(&t->resumed);
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL ResumeThread(jvmtiEnv*, jthread thread) {
    VmLock lock;
    return resumeLocked(vm_threadOf(thread));
}

jvmtiError JNICALL SuspendThreadList(jvmtiEnv*, jint count, const jthread* list, jvmtiError* results) {
    if (count < 0) return JVMTI_ERROR_ILLEGAL_ARGUMENT;
    if (list == nullptr || results == nullptr) return JVMTI_ERROR_NULL_POINTER;
    bool self = false;
    {
        VmLock lock;
        for (jint i = 0; i < count; ++i) {
            HostThread* t = vm_threadOf(list[i]);
            // A null entry is refused here explicitly, as a list has to name its threads.
            if (list[i] == nullptr || t == nullptr) {
                results[i] = JVMTI_ERROR_INVALID_THREAD;
            } else if (!t->alive) {
                results[i] = JVMTI_ERROR_THREAD_NOT_ALIVE;
            } else if (t->suspended) {
                // Also the answer for a thread listed twice: its first entry gets
                // JVMTI_ERROR_NONE, its second this error.
                results[i] = JVMTI_ERROR_THREAD_SUSPENDED;
            } else {
                t->suspended = true;
                results[i] = JVMTI_ERROR_NONE;
                // Remembers the caller instead of stopping it in the loop, where the later entries
                // would stay unmarked and VmLock would stay held.
                self = self || t == vm_currentThread();
            }
        }
    }
    // The caller among them stops last, once the others are marked.
    if (self) vm_safepoint();
    // Success means that the list was processed; what happened to each thread is in results.
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL ResumeThreadList(jvmtiEnv*, jint count, const jthread* list, jvmtiError* results) {
    if (count < 0) return JVMTI_ERROR_ILLEGAL_ARGUMENT;
    if (list == nullptr || results == nullptr) return JVMTI_ERROR_NULL_POINTER;
    VmLock lock;
    for (jint i = 0; i < count; ++i) {
        // One bad entry does not stop the others. A thread listed twice is resumed by the first
        // entry, and the second gets JVMTI_ERROR_THREAD_NOT_SUSPENDED.
        results[i] = list[i] == nullptr ? JVMTI_ERROR_INVALID_THREAD : resumeLocked(vm_threadOf(list[i]));
    }
    return JVMTI_ERROR_NONE;
}

// There are no virtual threads here.
jvmtiError JNICALL SuspendAllVirtualThreads(jvmtiEnv*, jint, const jthread*) { return JVMTI_ERROR_NONE; }
jvmtiError JNICALL ResumeAllVirtualThreads(jvmtiEnv*, jint, const jthread*) { return JVMTI_ERROR_NONE; }

jvmtiError JNICALL RunAgentThread(jvmtiEnv* env, jthread thread, jvmtiStartFunction proc, const void* arg,
                                  jint priority) {
    if (proc == nullptr) return JVMTI_ERROR_NULL_POINTER;
    // The priority is checked against both limits, each allowed, but it is not passed on to the
    // new thread.
    if (priority < JVMTI_THREAD_MIN_PRIORITY || priority > JVMTI_THREAD_MAX_PRIORITY) {
        return JVMTI_ERROR_INVALID_PRIORITY;
    }
    // Null does not mean the current thread here: the agent must supply a thread object for the
    // new thread to run as.
    if (thread == nullptr || obj(thread)->klass->signature != "Ljava/lang/Thread;") return JVMTI_ERROR_INVALID_THREAD;
    return vm_startAgentThread(self(env), obj(thread), proc, arg);
}

jvmtiError JNICALL SetThreadLocalStorage(jvmtiEnv* env, jthread thread, const void* data) {
    VmLock lock;
    HostThread* t = vm_threadOf(thread);
    if (t == nullptr) return JVMTI_ERROR_INVALID_THREAD;
    if (!t->alive) return JVMTI_ERROR_THREAD_NOT_ALIVE;
    // Keyed by thread within one environment, so two environments can store different data for the
    // same thread. Storing null reads back the same as having stored nothing.
    self(env)->localStorage[t] = data;
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL GetThreadLocalStorage(jvmtiEnv* env, jthread thread, void** data) {
    VmLock lock;
    HostThread* t = vm_threadOf(thread);
    if (t == nullptr) return JVMTI_ERROR_INVALID_THREAD;
    if (!t->alive) return JVMTI_ERROR_THREAD_NOT_ALIVE;
    auto& storage = self(env)->localStorage;
    // Uses find and not the index operator, so that reading does not add an entry for a thread
    // without data.
    auto it = storage.find(t);
    *data = it == storage.end() ? nullptr : const_cast<void*>(it->second);
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL GetTopThreadGroups(jvmtiEnv*, jint* count, jthreadGroup** groups) {
    *groups = allocateArray<jthreadGroup>(1);
    (*groups)[0] = static_cast<jthreadGroup>(ref(vm().systemGroup));
    *count = 1;
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL GetThreadGroupInfo(jvmtiEnv*, jthreadGroup group, jvmtiThreadGroupInfo* info) {
    Object* g = obj(group);
    if (!isGroup(g)) return JVMTI_ERROR_INVALID_THREAD_GROUP;
    // The group field of a group object is its parent; in a thread object the same field is the
    // group the thread belongs to.
    info->parent = static_cast<jthreadGroup>(ref(g->group));
    info->name = jvmti_copy(g->name);
    info->max_priority = JVMTI_THREAD_MAX_PRIORITY;
    info->is_daemon = JNI_FALSE;
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL GetThreadGroupChildren(jvmtiEnv*, jthreadGroup group, jint* threadCount, jthread** threads,
                                          jint* groupCount, jthreadGroup** groups) {
    Object* g = obj(group);
    if (!isGroup(g)) return JVMTI_ERROR_INVALID_THREAD_GROUP;
    VmLock lock;
    // Direct members only: a thread in a subgroup is found by asking for that subgroup.
    std::vector<jthread> members;
    for (HostThread* t : vm().threads) {
        if (t->alive && t->object->group == g) members.push_back(static_cast<jthread>(ref(t->object)));
    }
    std::vector<jthreadGroup> children;
    for (Object* candidate : {vm().systemGroup, vm().mainGroup}) {
        if (candidate->group == g) children.push_back(static_cast<jthreadGroup>(ref(candidate)));
    }
    *threads = allocateArray<jthread>(members.size());
    std::copy(members.begin(), members.end(), *threads);
    *threadCount = static_cast<jint>(members.size());
    *groups = allocateArray<jthreadGroup>(children.size());
    std::copy(children.begin(), children.end(), *groups);
    *groupCount = static_cast<jint>(children.size());
    return JVMTI_ERROR_NONE;
}

// ---- Raw monitors: a Windows lock with an owner and an entry count ----

struct RawMonitor {
    std::string name;
    // Guards the fields below and is held inside the functions, not between an enter and its exit.
    // Owning the monitor is recorded in owner and entries, which is what lets it span calls.
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE free = CONDITION_VARIABLE_INIT;      // the owner left
    CONDITION_VARIABLE notified = CONDITION_VARIABLE_INIT;  // a waiter was picked
    // A Windows thread id; 0, which no thread has, marks the monitor as free.
    DWORD owner = 0;
    // How many exits the owner still owes; 0 while the monitor is free.
    jint entries = 0;
    // The flags are locals of the waiting calls, so a pointer has to leave this list before its
    // RawMonitorWait returns.
    std::list<bool*> waiters;  // in arrival order; each flag is set when notified
};

RawMonitor* monitorOf(jrawMonitorID m) { return reinterpret_cast<RawMonitor*>(m); }

// Releases the internal lock on every return path of the monitor functions. Copying is ruled out
// because a second destructor would release the lock twice.
class Held {
public:
    explicit Held(RawMonitor* m) : m_(m) { AcquireSRWLockExclusive(&m_->lock); }
    ~Held() { ReleaseSRWLockExclusive(&m_->lock); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

private:
    RawMonitor* m_;
};

jvmtiError JNICALL CreateRawMonitor(jvmtiEnv*, const char* name, jrawMonitorID* out) {
    if (name == nullptr || out == nullptr) return JVMTI_ERROR_NULL_POINTER;
    // The monitor is owned through its id from here on, until DestroyRawMonitor deletes it.
    auto* m = new RawMonitor;
    m->name = name;
    *out = reinterpret_cast<jrawMonitorID>(m);
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL DestroyRawMonitor(jvmtiEnv*, jrawMonitorID id) {
    RawMonitor* m = monitorOf(id);
    if (m == nullptr) return JVMTI_ERROR_INVALID_MONITOR;
    {
        // The inner scope ends before the delete, as the destructor of held would otherwise use a
        // lock that no longer exists.
        Held held(m);
        // A free monitor can be destroyed by any thread, an owned one by its owner, however many
        // entries are open.
        if (m->owner != 0 && m->owner != GetCurrentThreadId()) return JVMTI_ERROR_NOT_MONITOR_OWNER;
    }
    delete m;
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL RawMonitorEnter(jvmtiEnv*, jrawMonitorID id) {
    RawMonitor* m = monitorOf(id);
    if (m == nullptr) return JVMTI_ERROR_INVALID_MONITOR;
    DWORD me = GetCurrentThreadId();
    Held held(m);
    while (m->owner != 0 && m->owner != me) SleepConditionVariableSRW(&m->free, &m->lock, INFINITE, 0);
    // Reached when the monitor is free or already the caller's. Entering twice therefore does not
    // block; it raises entries to 2 and takes two exits to undo.
    m->owner = me;
    ++m->entries;
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL RawMonitorExit(jvmtiEnv*, jrawMonitorID id) {
    RawMonitor* m = monitorOf(id);
    if (m == nullptr) return JVMTI_ERROR_INVALID_MONITOR;
    Held held(m);
    if (m->owner != GetCurrentThreadId()) return JVMTI_ERROR_NOT_MONITOR_OWNER;
    // Only the last exit gives the monitor up: from 2 entries the first exit leaves 1 and the same
    // owner.
    if (--m->entries == 0) {
        m->owner = 0;
        // One thread is enough, as only one can take the monitor. If another gets in first, the
        // woken one sees an owner and sleeps again.
        WakeConditionVariable(&m->free);
    }
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL RawMonitorWait(jvmtiEnv*, jrawMonitorID id, jlong millis) {
    RawMonitor* m = monitorOf(id);
    if (m == nullptr) return JVMTI_ERROR_INVALID_MONITOR;
    DWORD me = GetCurrentThreadId();
    Held held(m);
    if (m->owner != me) return JVMTI_ERROR_NOT_MONITOR_OWNER;
    // Waiting gives up all entries at once, whatever the depth, and the count is put back at the
    // end: a thread three levels deep returns three levels deep.
    jint entries = m->entries;
    m->owner = 0;
    m->entries = 0;
    WakeConditionVariable(&m->free);

    bool picked = false;
    // Appended at the end, while notify takes from the front, so the longest waiter is picked
    // first. The iterator stays valid when other waiters leave the list.
    auto self = m->waiters.insert(m->waiters.end(), &picked);
    // Zero or a negative time waits without limit, shown by a deadline of 0. A fixed end time
    // keeps early wake-ups from stretching the wait: with 500 ms from tick 10000 the end is 10500,
    // and a thread woken at 10200 for another waiter sleeps for 300 more.
    ULONGLONG deadline = millis > 0 ? GetTickCount64() + static_cast<ULONGLONG>(millis) : 0;
    while (!picked) {
        DWORD wait = INFINITE;
        if (deadline != 0) {
            ULONGLONG now = GetTickCount64();
            if (now >= deadline) break;
            wait = static_cast<DWORD>(deadline - now);
        }
        // Gives up the internal lock while asleep and holds it again on return, so picked is read
        // and written only under that lock.
        SleepConditionVariableSRW(&m->notified, &m->lock, wait, 0);
    }
    // After a notify the entry has already been removed and the iterator is dead. After a timeout
    // it must be erased here, or a later notify would write to a local that is gone.
    if (!picked) m->waiters.erase(self);

    while (m->owner != 0) SleepConditionVariableSRW(&m->free, &m->lock, INFINITE, 0);
    // The monitor is taken back in both cases, notified or timed out, so the caller owns it again
    // and still owes its exits.
    m->owner = me;
    m->entries = entries;
    return JVMTI_ERROR_NONE;
}

jvmtiError notify(jrawMonitorID id, bool all) {
    RawMonitor* m = monitorOf(id);
    if (m == nullptr) return JVMTI_ERROR_INVALID_MONITOR;
    Held held(m);
    // Only the owner may notify. The waiters it picks cannot return before it has left the
    // monitor, since they wait for the owner field to become 0 first.
    if (m->owner != GetCurrentThreadId()) return JVMTI_ERROR_NOT_MONITOR_OWNER;
    // With no one waiting nothing is recorded, so a notify that comes before the wait is not seen
    // by it.
    while (!m->waiters.empty()) {
        *m->waiters.front() = true;
        // Taking the waiter off the list makes the next notify pick a different one, even if this
        // one has not woken yet.
        m->waiters.pop_front();
        if (!all) break;
    }
    // A condition variable cannot wake a chosen thread, so all are woken even for a single notify,
    // and those whose flag is still false go back to sleep. Waking just one could reach a thread
    // that was not picked.
    WakeAllConditionVariable(&m->notified);
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL RawMonitorNotify(jvmtiEnv*, jrawMonitorID id) { return notify(id, false); }
jvmtiError JNICALL RawMonitorNotifyAll(jvmtiEnv*, jrawMonitorID id) { return notify(id, true); }

// ---- Classes and methods ----

jvmtiError JNICALL GetLoadedClasses(jvmtiEnv*, jint* count, jclass** classes) {
    auto& all = vm().classes;
    *classes = allocateArray<jclass>(all.size());
    std::size_t i = 0;
    for (Klass& k : all) (*classes)[i++] = static_cast<jclass>(ref(k.mirror));
    *count = static_cast<jint>(all.size());
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL GetClassSignature(jvmtiEnv*, jclass c, char** signature, char** generic) {
    Klass* k = klassOf(c);
    if (k == nullptr) return JVMTI_ERROR_INVALID_CLASS;
    // A null output pointer means that the agent does not want that part.
    if (signature != nullptr) *signature = jvmti_copy(k->signature);
    // There are no generic signatures here, which JVM TI reports as null.
    if (generic != nullptr) *generic = nullptr;
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL GetClassStatus(jvmtiEnv*, jclass c, jint* status) {
    Klass* k = klassOf(c);
    if (k == nullptr) return JVMTI_ERROR_INVALID_CLASS;
    *status = k->status;
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL GetClassModifiers(jvmtiEnv*, jclass c, jint* modifiers) {
    Klass* k = klassOf(c);
    if (k == nullptr) return JVMTI_ERROR_INVALID_CLASS;
    constexpr jint kPublic = 0x0001, kFinal = 0x0010, kInterface = 0x0200, kAbstract = 0x0400;
    *modifiers = kPublic | (k->isInterface ? kInterface | kAbstract : 0) | (k->isArray ? kFinal | kAbstract : 0);
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL IsInterface(jvmtiEnv*, jclass c, jboolean* out) {
    Klass* k = klassOf(c);
    if (k == nullptr) return JVMTI_ERROR_INVALID_CLASS;
    *out = k->isInterface ? JNI_TRUE : JNI_FALSE;
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL IsArrayClass(jvmtiEnv*, jclass c, jboolean* out) {
    Klass* k = klassOf(c);
    if (k == nullptr) return JVMTI_ERROR_INVALID_CLASS;
    *out = k->isArray ? JNI_TRUE : JNI_FALSE;
    return JVMTI_ERROR_NONE;
}

// Every class of the stand-in is the boot loader's.
jvmtiError JNICALL GetClassLoader(jvmtiEnv*, jclass c, jobject* loader) {
    // The class is still checked, so that a bad handle gets an error and not the null that stands
    // for the boot loader.
    if (klassOf(c) == nullptr) return JVMTI_ERROR_INVALID_CLASS;
    *loader = nullptr;
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL GetMethodName(jvmtiEnv*, jmethodID id, char** name, char** signature, char** generic) {
    const Method* m = methodOf(id);
    if (m == nullptr) return JVMTI_ERROR_INVALID_METHODID;
    // Each string is a separate copy that the agent has to release.
    if (name != nullptr) *name = jvmti_copy(m->name);
    if (signature != nullptr) *signature = jvmti_copy(m->signature);
    if (generic != nullptr) *generic = nullptr;
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL GetMethodDeclaringClass(jvmtiEnv*, jmethodID id, jclass* out) {
    const Method* m = methodOf(id);
    if (m == nullptr) return JVMTI_ERROR_INVALID_METHODID;
    *out = static_cast<jclass>(ref(m->holder->mirror));
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL GetMethodModifiers(jvmtiEnv*, jmethodID id, jint* modifiers) {
    const Method* m = methodOf(id);
    if (m == nullptr) return JVMTI_ERROR_INVALID_METHODID;
    *modifiers = 0x0001 | (m->isStatic ? 0x0008 : 0);
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL IsMethodObsolete(jvmtiEnv*, jmethodID id, jboolean* out) {
    // Class redefinition is not served by this table, so a valid method stays current.
    if (methodOf(id) == nullptr) return JVMTI_ERROR_INVALID_METHODID;
    *out = JNI_FALSE;
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL IsMethodNative(jvmtiEnv*, jmethodID id, jboolean* out) {
    if (methodOf(id) == nullptr) return JVMTI_ERROR_INVALID_METHODID;
    *out = JNI_FALSE;
    return JVMTI_ERROR_NONE;
}

// ---- Properties and tags ----

jvmtiError JNICALL GetSystemProperty(jvmtiEnv*, const char* name, char** value) {
    if (name == nullptr || value == nullptr) return JVMTI_ERROR_NULL_POINTER;
    VmLock lock;
    auto it = vm().systemProperties.find(name);
    // An unknown name is an error here, not an empty value.
    if (it == vm().systemProperties.end()) return JVMTI_ERROR_NOT_AVAILABLE;
    *value = jvmti_copy(it->second);
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL GetSystemProperties(jvmtiEnv*, jint* count, char*** names) {
    VmLock lock;
    auto& all = vm().systemProperties;
    *names = allocateArray<char*>(all.size());
    std::size_t i = 0;
    // Names only; the agent asks for a value with GetSystemProperty. Each name is a block of its
    // own, to be released in addition to the array.
    for (const auto& [name, value] : all) (*names)[i++] = jvmti_copy(name);
    *count = static_cast<jint>(all.size());
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL SetTag(jvmtiEnv* env, jobject object, jlong tag) {
    if (object == nullptr) return JVMTI_ERROR_INVALID_OBJECT;
    VmLock lock;
    auto& tags = self(env)->tags;
    // A tag of 0 means untagged in JVM TI, so it removes the entry and no stored tag is ever 0.
    if (tag == 0) {
        tags.erase(obj(object));
    } else {
        // Keyed by object within this environment, so other environments do not see the tag. An
        // earlier tag is overwritten.
        tags[obj(object)] = tag;
    }
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL GetTag(jvmtiEnv* env, jobject object, jlong* tag) {
    if (object == nullptr) return JVMTI_ERROR_INVALID_OBJECT;
    VmLock lock;
    auto& tags = self(env)->tags;
    // Uses find, so asking about an untagged object adds no entry; it reads as 0.
    auto it = tags.find(obj(object));
    *tag = it == tags.end() ? 0 : it->second;
    return JVMTI_ERROR_NONE;
}

jvmtiInterface_1_ makeJvmti() {
    jvmtiInterface_1_ t{};
    auto* slots = reinterpret_cast<void**>(&t);
    const auto& stubs = missingJvmtiStubs(std::make_index_sequence<kJvmtiSlots>{});
    // Every slot gets a stub, the reserved ones included. The assignments must follow, since each
    // replaces the stub in its slot.
    for (std::size_t i = 0; i < kJvmtiSlots; ++i) slots[i] = stubs[i];
    t.Allocate = Allocate;
    t.Deallocate = Deallocate;
    t.GetVersionNumber = GetVersionNumber;
    t.GetPhase = GetPhase;
    t.GetPotentialCapabilities = GetPotentialCapabilities;
    t.AddCapabilities = AddCapabilities;
    t.RelinquishCapabilities = RelinquishCapabilities;
    t.GetCapabilities = GetCapabilities;
    t.DisposeEnvironment = DisposeEnvironment;
    t.SetEventCallbacks = SetEventCallbacks;
    t.SetEventNotificationMode = SetEventNotificationMode;
    t.GetCurrentThread = GetCurrentThread;
    t.GetAllThreads = GetAllThreads;
    t.GetThreadState = GetThreadState;
    t.GetThreadInfo = GetThreadInfo;
    t.SuspendThread = SuspendThread;
    t.ResumeThread = ResumeThread;
    t.SuspendThreadList = SuspendThreadList;
    t.ResumeThreadList = ResumeThreadList;
    t.SuspendAllVirtualThreads = SuspendAllVirtualThreads;
    t.ResumeAllVirtualThreads = ResumeAllVirtualThreads;
    t.RunAgentThread = RunAgentThread;
    t.SetThreadLocalStorage = SetThreadLocalStorage;
    t.GetThreadLocalStorage = GetThreadLocalStorage;
    t.GetTopThreadGroups = GetTopThreadGroups;
    t.GetThreadGroupInfo = GetThreadGroupInfo;
    t.GetThreadGroupChildren = GetThreadGroupChildren;
    t.CreateRawMonitor = CreateRawMonitor;
    t.DestroyRawMonitor = DestroyRawMonitor;
    t.RawMonitorEnter = RawMonitorEnter;
    t.RawMonitorExit = RawMonitorExit;
    t.RawMonitorWait = RawMonitorWait;
    t.RawMonitorNotify = RawMonitorNotify;
    t.RawMonitorNotifyAll = RawMonitorNotifyAll;
    t.GetLoadedClasses = GetLoadedClasses;
    t.GetClassSignature = GetClassSignature;
    t.GetClassStatus = GetClassStatus;
    t.GetClassModifiers = GetClassModifiers;
    t.IsInterface = IsInterface;
    t.IsArrayClass = IsArrayClass;
    t.GetClassLoader = GetClassLoader;
    t.GetMethodName = GetMethodName;
    t.GetMethodDeclaringClass = GetMethodDeclaringClass;
    t.GetMethodModifiers = GetMethodModifiers;
    t.IsMethodObsolete = IsMethodObsolete;
    t.IsMethodNative = IsMethodNative;
    t.GetSystemProperty = GetSystemProperty;
    t.GetSystemProperties = GetSystemProperties;
    t.SetTag = SetTag;
    t.GetTag = GetTag;
    return t;
}

}  // namespace

// One constant table serves all environments; what differs between them is kept in their Jvmti
// objects.
const jvmtiInterface_1_* jvmti_functions() {
    static const jvmtiInterface_1_ table = makeJvmti();
    return &table;
}

Jvmti* jvmti_create() {
    auto* env = new Jvmti;
    env->header.base.functions = jvmti_functions();
    // The agent holds only a pointer to the header's base, and this back pointer leads from there
    // to the whole environment.
    env->header.self = env;
    // Taken just for the list: until it is added there, no other thread can reach the new
    // environment. It has to be complete by then, functions and back pointer included.
    VmLock lock;
    vm().envs.push_back(env);
    return env;
}

}  // namespace winhost
