#include "threadControl.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <unordered_map>
#include <vector>
#include <thread>

#include "commonRef.h"
#include "eventHelper.h"

struct ThreadList {
    ThreadEntry* first DREM_GUARDED_BY(threadControl_lock) = nullptr;
};

Monitor threadControl_lock;

namespace {

// Once this many are registered, threadControl_addAgentThread refuses more with
// AGENT_ERROR_OUT_OF_MEMORY.
constexpr int kMaxAgentThreads = 10;

// All of it guarded by the thread lock.
ThreadList runningThreads;
ThreadList runningVThreads;
ThreadList otherThreads;
jint numRunningVThreads DREM_GUARDED_BY(threadControl_lock) = 0;
jint suspendAllCount DREM_GUARDED_BY(threadControl_lock) = 0;
jthread agentThreads[kMaxAgentThreads] DREM_GUARDED_BY(threadControl_lock);
int agentThreadCount DREM_GUARDED_BY(threadControl_lock) = 0;

// Every entry by the identity hash of its thread, for the walks over all
// threads: finding an entry by a thread reference through JVM TI costs time
// in proportion to the number of threads (the reference is checked against
// the VM's list of them), which made suspending all threads quadratic.
std::unordered_multimap<jint, ThreadEntry*>* entriesByIdentity DREM_PT_GUARDED_BY(threadControl_lock) = nullptr;

jint identityOf(jthread thread) {
    jint hash = 0;
    if (JVMTI_FUNC_PTR(jvmti(), GetObjectHashCode)(jvmti(), thread, &hash) != JVMTI_ERROR_NONE) hash = 0;
    return hash;
}

// Per-thread event modes set before their thread had started.
struct DeferredMode {
    EventIndex ei;
    jvmtiEventMode mode;
    jthread thread;  // global reference
    DeferredMode* next;
};
DeferredMode* deferredModes DREM_GUARDED_BY(threadControl_lock) = nullptr;
DeferredMode* deferredModesTail DREM_GUARDED_BY(threadControl_lock) = nullptr;

// Frame epochs come from one counter for the whole process, so that an
// epoch never comes back: not for an entry made again for the same thread,
// nor in a later session.  Virtual threads that only a suspend of all
// threads holds have no entry; they share untrackedEpoch, renewed whenever
// they are all resumed.
std::atomic<jlong> epochSource{0};
jlong untrackedEpoch DREM_GUARDED_BY(threadControl_lock) = 0;

// fetch_add gives the value before the addition, so the first epoch handed out is 1, and 0 is not
// an epoch that any entry gets.
jlong nextEpoch() { return epochSource.fetch_add(1) + 1; }

bool vthreadsSupported() { return debugInit_options().vthreadsSupported; }

// ---- Lists ----

void removeFromList(ThreadList* list, ThreadEntry* node) DREM_REQUIRES(threadControl_lock) {
    if (node->prev != nullptr) {
        node->prev->next = node->next;
    } else {
        list->first = node->next;
    }
    if (node->next != nullptr) node->next->prev = node->prev;
    node->next = node->prev = nullptr;
    node->ownerList = nullptr;
    if (list == &runningVThreads) numRunningVThreads--;
}

void addToList(ThreadList* list, ThreadEntry* node) DREM_REQUIRES(threadControl_lock) {
    node->prev = nullptr;
    node->next = list->first;
    if (list->first != nullptr) list->first->prev = node;
    list->first = node;
    node->ownerList = list;
    if (list == &runningVThreads) numRunningVThreads++;
}

// The thread-local storage of a thread past its end event: no entry, and
// none to be made.
char endedMark;
ThreadEntry* const kEnded = reinterpret_cast<ThreadEntry*>(&endedMark);

ThreadEntry* nonTlsSearch(JNIEnv* env, ThreadList* list, jthread thread) DREM_REQUIRES(threadControl_lock) {
    for (ThreadEntry* n = list->first; n != nullptr; n = n->next) {
        if (JNI_FUNC_PTR(env, IsSameObject)(env, n->thread, thread)) return n;
    }
    return nullptr;
}

// Past the VM's death (a thread on its way out of a dying VM) there is no
// storage left, and nothing to keep in it.
void setTls(jthread thread, ThreadEntry* node) {
    jvmtiError error = JVMTI_FUNC_PTR(jvmti(), SetThreadLocalStorage)(jvmti(), thread, node);
    if (error == JVMTI_ERROR_THREAD_NOT_ALIVE && node == nullptr) return;
    if (error != JVMTI_ERROR_NONE && error != JVMTI_ERROR_THREAD_NOT_ALIVE && error != JVMTI_ERROR_WRONG_PHASE) {
        EXIT_ERROR(error, "cannot set thread local storage");
    }
}

// The entry of a thread on any list, found without JVM TI's look-up of the
// thread.
ThreadEntry* entryByIdentity(JNIEnv* env, jthread thread) DREM_REQUIRES(threadControl_lock) {
    auto [first, last] = entriesByIdentity->equal_range(identityOf(thread));
    for (auto e = first; e != last; ++e) {
        if (JNI_FUNC_PTR(env, IsSameObject)(env, e->second->thread, thread)) return e->second;
    }
    return nullptr;
}

// list null: any list.  own: the thread is the current one, a platform
// thread, whose storage JVM TI reads directly.  Any other reference is
// found by its identity hash: JVM TI would first hold off virtual threads'
// mounts and check the reference against its list of every thread, which
// costs more than the rest of an event's bookkeeping and grows with the
// number of threads.
ThreadEntry* findThread(JNIEnv* env, ThreadList* list, jthread thread, bool own = false)
    DREM_REQUIRES(threadControl_lock) {
    ThreadEntry* node = nullptr;
    if (own) {
        void* tls = nullptr;
        jvmtiError error = JVMTI_FUNC_PTR(jvmti(), GetThreadLocalStorage)(jvmti(), nullptr, &tls);
        if (error != JVMTI_ERROR_NONE && error != JVMTI_ERROR_THREAD_NOT_ALIVE && error != JVMTI_ERROR_WRONG_PHASE) {
            EXIT_ERROR(error, "cannot get thread local storage");
        }
        node = tls == kEnded ? nullptr : static_cast<ThreadEntry*>(tls);
    }
    if (node == nullptr) {
        if (eventHandler_callbacksCleared()) {
            // The VM is dying: JVM TI answers no more, the lists do.
            for (ThreadList* l : {&otherThreads, &runningThreads, &runningVThreads}) {
                if (node == nullptr && (list == nullptr || list == l)) node = nonTlsSearch(env, l, thread);
            }
        } else {
            node = entryByIdentity(env, thread);
        }
    }
    if (node != nullptr && list != nullptr && node->ownerList != list) return nullptr;
    return node;
}

bool isVirtual(JNIEnv* env, jthread thread) { return JNI_FUNC_PTR(env, IsVirtualThread)(env, thread) == JNI_TRUE; }

ThreadEntry* findRunning(JNIEnv* env, jthread thread, bool own = false) DREM_REQUIRES(threadControl_lock) {
    if (own) return findThread(env, &runningThreads, thread, true);
    return findThread(env, isVirtual(env, thread) ? &runningVThreads : &runningThreads, thread);
}

bool isAgentThreadLocked(JNIEnv* env, jthread thread) DREM_REQUIRES(threadControl_lock) {
    for (int i = 0; i < agentThreadCount; ++i) {
        if (JNI_FUNC_PTR(env, IsSameObject)(env, agentThreads[i], thread)) return true;
    }
    return false;
}

jint vthreadState(jthread thread) {
    jint state = 0;
    jvmtiError error = JVMTI_FUNC_PTR(jvmti(), GetThreadState)(jvmti(), thread, &state);
    if (error == JVMTI_ERROR_WRONG_PHASE) return 0;  // the VM has died: nothing runs any more
    if (error != JVMTI_ERROR_NONE) EXIT_ERROR(error, "getting vthread state");
    return state;
}

ThreadEntry* newThreadEntry(JNIEnv* env, ThreadList* list, jthread thread) DREM_REQUIRES(threadControl_lock);

ThreadEntry* addThreadEntry(JNIEnv* env, ThreadList* list, jthread thread, bool own = false)
    DREM_REQUIRES(threadControl_lock) {
    if (ThreadEntry* found = findThread(env, list, thread, own)) return found;
    return newThreadEntry(env, list, thread);
}

// A thread known to have no entry yet.
ThreadEntry* newThreadEntry(JNIEnv* env, ThreadList* list, jthread thread) DREM_REQUIRES(threadControl_lock) {
    auto* node = static_cast<ThreadEntry*>(jvmtiAllocate(sizeof(ThreadEntry)));
    if (node == nullptr) EXIT_ERROR(AGENT_ERROR_OUT_OF_MEMORY, "thread table entry");
    std::memset(static_cast<void*>(node), 0, sizeof(ThreadEntry));
    node->eventBag = eventHelper_newBag();
    node->thread = static_cast<jthread>(JNI_FUNC_PTR(env, NewGlobalRef)(env, thread));
    if (node->eventBag == nullptr || node->thread == nullptr) {
        EXIT_ERROR(AGENT_ERROR_OUT_OF_MEMORY, "thread table entry");
    }
    ThreadList* dest = list;
    if (list == &runningVThreads) {
        jint state = vthreadState(thread);
        if ((state & JVMTI_THREAD_STATE_ALIVE) == 0) dest = &otherThreads;
        if (suspendAllCount > 0) {
            node->suspendCount = suspendAllCount;
            if (state == 0) node->suspendOnStart = true;
        }
        if (state != 0) node->hasStarted = true;
    } else if (isAgentThreadLocked(env, thread)) {
        node->isAgentThread = true;
    } else if (suspendAllCount > 0) {
        node->suspendOnStart = true;
        node->suspendCount = suspendAllCount;
    }
    node->eventIndexInProgress = static_cast<EventIndex>(0);
    node->singleStepMode = JVMTI_DISABLE;
    node->is_vthread = list == &runningVThreads;
    // A virtual thread that a suspend of all threads holds keeps the frames
    // it had while untracked.
    node->frameEpoch = node->is_vthread && suspendAllCount > 0 ? untrackedEpoch : nextEpoch();
    addToList(dest, node);
    if (dest != &otherThreads) setTls(node->thread, node);
    node->identity = identityOf(node->thread);
    entriesByIdentity->emplace(node->identity, node);
    return node;
}

[[nodiscard]] ErrorCode removeAgentThreadLocked(JNIEnv* env, jthread thread) DREM_REQUIRES(threadControl_lock);

void freeEntry(JNIEnv* env, ThreadEntry* node)
    DREM_REQUIRES(eventHandler_handlerLock, stepControl_lock, threadControl_lock) {
    auto [first, last] = entriesByIdentity->equal_range(node->identity);
    for (auto e = first; e != last; ++e) {
        if (e->second == node) {
            entriesByIdentity->erase(e);
            break;
        }
    }
    stepControl_clearRequest(node->thread, &node->stepRequest);
    // An agent thread may have left the registry already.
    if (node->isAgentThread) static_cast<void>(removeAgentThreadLocked(env, node->thread));
    if (node->ownerList != &otherThreads) setTls(node->thread, nullptr);
    if (node->colocatedEvent.clazz != nullptr) JNI_FUNC_PTR(env, DeleteGlobalRef)(env, node->colocatedEvent.clazz);
    if (node->pendingStopThrowable != nullptr) JNI_FUNC_PTR(env, DeleteGlobalRef)(env, node->pendingStopThrowable);
    JNI_FUNC_PTR(env, DeleteGlobalRef)(env, node->thread);
    bagDestroyBag(node->eventBag);
    jvmtiDeallocate(node);
}

void removeAndFree(JNIEnv* env, ThreadEntry* node)
    DREM_REQUIRES(eventHandler_handlerLock, stepControl_lock, threadControl_lock) {
    // A step's notifications are switched off while the entry is still on
    // its list: off it, the thread would look unstarted and the switches
    // would wait, for a start that never comes, holding the thread.
    stepControl_clearRequest(node->thread, &node->stepRequest);
    removeFromList(node->ownerList, node);
    freeEntry(env, node);
}

[[nodiscard]] ErrorCode removeAgentThreadLocked(JNIEnv* env, jthread thread) DREM_REQUIRES(threadControl_lock) {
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

// Entries left on otherThreads with nothing to remember.
void dropUncountedOthers(JNIEnv* env) DREM_REQUIRES(eventHandler_handlerLock, stepControl_lock, threadControl_lock) {
    ThreadEntry* n = otherThreads.first;
    while (n != nullptr) {
        ThreadEntry* next = n->next;
        if (n->suspendCount == 0) removeAndFree(env, n);
        n = next;
    }
}

// ---- The agent's own real suspensions ----

// A thread that reports its own event counts its suspension, writes the
// packet and then suspends itself, but first waits a moment for the
// debugger's resume: a resume that comes while it waits spares it the
// suspension, and the thread goes on without the virtual machine suspending
// it and waking it again, the slowest hand-offs of an event's round trip.
enum SelfSuspension : int {
    kNoSelfSuspension = 0,
    kSelfSuspensionCounted,    // on its way: a resume may still spare it
    kSelfSuspending,           // suspending itself: only ResumeThread undoes it
    kSelfSuspensionSparing,    // resumed first: let go once the resume leaves its locks
    kSelfSuspensionSpared,     // let go: it goes on, and says so here
};
// About a debugger's round trip on loopback, and a few of them.
constexpr auto kSpareWait = std::chrono::microseconds(200);

std::atomic_ref<int> selfSuspension(ThreadEntry* node) { return std::atomic_ref<int>(node->selfSuspension); }
std::atomic_ref<bool> selfSuspensionWanted(ThreadEntry* node) {
    return std::atomic_ref<bool>(node->selfSuspensionWanted);
}

bool onWayToSelfSuspension(ThreadEntry* node) {
    int stage = selfSuspension(node).load();
    return stage == kSelfSuspensionCounted || stage == kSelfSuspending;
}

// The resume of a count that the thread's own report took, when it comes
// before the thread commits to suspending itself: it then does not, and
// there is nothing for JVM TI to resume.
// The thread is let go only once the resume has left the suspend locks
// (and its reply is written, where the command holds it): its next event
// needs both at once.
thread_local std::vector<ThreadEntry*> spared;
thread_local bool sparedHeld = false;

bool spareSelfSuspension(ThreadEntry* node) {
    int expected = kSelfSuspensionCounted;
    if (!selfSuspension(node).compare_exchange_strong(expected, kSelfSuspensionSparing)) return false;
    spared.push_back(node);
    return true;
}

void letSparedGo() {
    for (ThreadEntry* node : spared) selfSuspension(node).store(kSelfSuspensionSpared);
    spared.clear();
}

}  // namespace

void threadControl_holdSpared(bool hold) { sparedHeld = hold; }

void threadControl_letSparedGo() { letSparedGo(); }

namespace {

// A thread that counted its own suspension reaches it only after its
// packet is out (and, where it waits for a resume to spare it, a little
// later); the JVM TI calls that need it suspended (or resume it) wait that
// long, and tell it not to wait.  On its way there it takes the reference
// table's lock and the transport's, and no other: the waiter may hold any
// lock but those.
void awaitSelfSuspension(ThreadEntry* node) {
    if (!onWayToSelfSuspension(node)) return;
    selfSuspensionWanted(node).store(true);
    while (onWayToSelfSuspension(node)) {
        jint state = 0;
        if (JVMTI_FUNC_PTR(jvmti(), GetThreadState)(jvmti(), node->thread, &state) != JVMTI_ERROR_NONE ||
            (state & JVMTI_THREAD_STATE_SUSPENDED) != 0 || (state & JVMTI_THREAD_STATE_ALIVE) == 0) {
            return;
        }
        std::this_thread::yield();
    }
}

// The thread suspends itself later: counted now, with nothing to do for
// JVM TI but its own call.
void countOwnSuspension(ThreadEntry* node) DREM_REQUIRES(threadControl_lock) {
    if (node->isAgentThread) return;
    if (node->suspendCount == 0 && !node->suspendOnStart) {
        node->toBeResumed = true;
        selfSuspensionWanted(node).store(false);
        selfSuspension(node).store(kSelfSuspensionCounted);
    }
    node->suspendCount++;
}

[[nodiscard]] ErrorCode suspendEntry(ThreadEntry* node) DREM_REQUIRES(threadControl_lock) {
    LOG_MISC("thread=%p suspended", static_cast<void*>(node->thread));
    jvmtiError error = JVMTI_FUNC_PTR(jvmti(), SuspendThread)(jvmti(), node->thread);
    DREM_ASSERT(error != JVMTI_ERROR_THREAD_SUSPENDED);
    if (error == JVMTI_ERROR_NONE) node->toBeResumed = true;
    return error;
}

[[nodiscard]] ErrorCode resumeEntry(ThreadEntry* node) DREM_REQUIRES(threadControl_lock) {
    if (node->isAgentThread || node->suspendCount <= 0) return JVMTI_ERROR_NONE;
    node->suspendCount--;
    threadControl_lock.notifyAll();
    if (node->suspendCount == 0 && node->toBeResumed) {
        DREM_ASSERT(!node->suspendOnStart);
        if (spareSelfSuspension(node)) {
            LOG_MISC("thread=%p resumed before it suspended itself", static_cast<void*>(node->thread));
            threadControl_renewFrameEpoch(node);
            node->toBeResumed = false;
            return JVMTI_ERROR_NONE;
        }
        LOG_MISC("thread=%p resumed", static_cast<void*>(node->thread));
        jvmtiError error = JVMTI_FUNC_PTR(jvmti(), ResumeThread)(jvmti(), node->thread);
        // Mostly the thread has suspended itself long since; when it is
        // still on its way there, the resume waits for it.
        if (error == JVMTI_ERROR_THREAD_NOT_SUSPENDED && onWayToSelfSuspension(node)) {
            awaitSelfSuspension(node);
            error = JVMTI_FUNC_PTR(jvmti(), ResumeThread)(jvmti(), node->thread);
        }
        selfSuspension(node).store(kNoSelfSuspension);
        threadControl_renewFrameEpoch(node);
        node->toBeResumed = false;
        if (error == JVMTI_ERROR_THREAD_NOT_ALIVE && !node->hasStarted) error = JVMTI_ERROR_NONE;
        return error;
    }
    return JVMTI_ERROR_NONE;
}

// Suspending takes every lock an event callback might hold, in the lock
// order, so that no application thread is suspended while it holds one.
// Callers that hold some of them already take them again.
class DREM_SCOPED_CAPABILITY SuspendLocks {
public:
    SuspendLocks()
        DREM_ACQUIRE(eventHandler_callbackLock, eventHandler_handlerLock, stepControl_lock, invoker_lock,
                     eventHelper_queueLock, eventHelper_completionLock, threadControl_lock, commonRef_lock()) {
        eventHandler_callbackLock.enter();
        eventHandler_handlerLock.enter();
        stepControl_lock.enter();
        invoker_lock.enter();
        eventHelper_queueLock.enter();
        eventHelper_completionLock.enter();
        threadControl_lock.enter();
        commonRef_lock().enter();
    }
    ~SuspendLocks() DREM_RELEASE() {
        commonRef_lock().exit();
        threadControl_lock.exit();
        eventHelper_completionLock.exit();
        eventHelper_queueLock.exit();
        invoker_lock.exit();
        stepControl_lock.exit();
        eventHandler_handlerLock.exit();
        eventHandler_callbackLock.exit();
    }
    SuspendLocks(const SuspendLocks&) = delete;
    SuspendLocks& operator=(const SuspendLocks&) = delete;
};

// What a resume, and the reset, hold: the entries they drop take their
// steps with them.
class DREM_SCOPED_CAPABILITY ResumeLocks {
public:
    ResumeLocks()
        DREM_ACQUIRE(eventHandler_callbackLock, eventHandler_handlerLock, stepControl_lock, threadControl_lock) {
        eventHandler_callbackLock.enter();
        eventHandler_handlerLock.enter();
        stepControl_lock.enter();
        threadControl_lock.enter();
    }
    ~ResumeLocks() DREM_RELEASE() {
        threadControl_lock.exit();
        stepControl_lock.exit();
        eventHandler_handlerLock.exit();
        eventHandler_callbackLock.exit();
        if (!sparedHeld) letSparedGo();
    }
    ResumeLocks(const ResumeLocks&) = delete;
    ResumeLocks& operator=(const ResumeLocks&) = delete;
};

[[nodiscard]] ErrorCode suspendOne(JNIEnv* env, jthread thread, bool deferred) DREM_REQUIRES(threadControl_lock) {
    ThreadEntry* node = findRunning(env, thread);
    if (node == nullptr) {
        node = addThreadEntry(env, isVirtual(env, thread) ? &runningVThreads : &otherThreads, thread);
    }
    if (node->isAgentThread) return JVMTI_ERROR_NONE;
    ErrorCode error = JVMTI_ERROR_NONE;
    if (!deferred) {
        if (node->suspendOnStart) {
            node->suspendCount++;
            return JVMTI_ERROR_NONE;
        }
        if (node->suspendCount == 0) {
            error = suspendEntry(node);
            if (error == JVMTI_ERROR_THREAD_NOT_ALIVE) {
                node->suspendOnStart = true;
                error = JVMTI_ERROR_NONE;
            }
        }
        if (error == JVMTI_ERROR_NONE) node->suspendCount++;
    } else {
        // Once only: an event report of the thread and its bare deferred
        // suspend may both carry it.
        if (!node->suspendOnStart) return JVMTI_ERROR_NONE;
        if (node->suspendCount > 0) {
            error = suspendEntry(node);
            if (error != JVMTI_ERROR_NONE) node->suspendCount--;
        }
        node->suspendOnStart = false;
    }
    threadControl_lock.notifyAll();
    return error;
}

// The live platform threads, suspended with one request for those that the
// agent has not suspended already; self, when given, is the current thread,
// which only counts its suspension (it suspends itself later).
[[nodiscard]] ErrorCode suspendThreadList(JNIEnv* env, jint count, jthread* threads, jthread self) DREM_REQUIRES(threadControl_lock) {
    JvmtiPtr<jthread> request(static_cast<jthread*>(jvmtiAllocate(count * static_cast<jint>(sizeof(jthread)))));
    if (count > 0 && request == nullptr) EXIT_ERROR(AGENT_ERROR_OUT_OF_MEMORY, "request list");
    std::vector<ThreadEntry*> entries;
    entries.reserve(static_cast<size_t>(count));
    jint requested = 0;
    for (jint i = 0; i < count; ++i) {
        ThreadEntry* node = entryByIdentity(env, threads[i]);
        if (node == nullptr) node = newThreadEntry(env, &otherThreads, threads[i]);
        if (node->isAgentThread) continue;
        if (self != nullptr && JNI_FUNC_PTR(env, IsSameObject)(env, threads[i], self)) {
            countOwnSuspension(node);
            continue;
        }
        if (node->suspendOnStart || node->suspendCount > 0) {
            node->suspendCount++;
            continue;
        }
        request.get()[requested++] = threads[i];
        entries.push_back(node);
    }
    ErrorCode error = JVMTI_ERROR_NONE;
    if (requested > 0) {
        JvmtiPtr<jvmtiError> results(
            static_cast<jvmtiError*>(jvmtiAllocate(requested * static_cast<jint>(sizeof(jvmtiError)))));
        if (results == nullptr) EXIT_ERROR(AGENT_ERROR_OUT_OF_MEMORY, "suspend list results");
        error = JVMTI_FUNC_PTR(jvmti(), SuspendThreadList)(jvmti(), requested, request.get(), results.get());
        for (jint i = 0; i < requested; ++i) {
            ThreadEntry* node = entries[static_cast<size_t>(i)];
            LOG_MISC("thread=%p suspended as part of list", static_cast<void*>(node->thread));
            switch (results.get()[i]) {
                case JVMTI_ERROR_NONE:
                    node->toBeResumed = true;
                    node->suspendCount++;
                    break;
                case JVMTI_ERROR_THREAD_SUSPENDED: node->suspendCount++; break;
                case JVMTI_ERROR_THREAD_NOT_ALIVE:
                    node->suspendOnStart = true;
                    node->suspendCount++;
                    break;
                default: break;
            }
        }
    }
    threadControl_lock.notifyAll();
    return error;
}

bool isAmong(JNIEnv* env, jthread thread, jint count, jthread* threads) {
    for (jint i = 0; i < count; ++i) {
        if (JNI_FUNC_PTR(env, IsSameObject)(env, threads[i], thread)) return true;
    }
    return false;
}

// Both running lists resumed with one request for the threads whose last
// count this is.  vthreadsResumed: the virtual machine's resume of all
// virtual threads has just resumed every tracked one held by this count
// alone, which then only counts down.
[[nodiscard]] ErrorCode resumeRunningLists(JNIEnv* env, bool vthreadsResumed) DREM_REQUIRES(threadControl_lock) {
    (void)env;
    ThreadList* lists[] = {&runningThreads, &runningVThreads};
    std::vector<ThreadEntry*> entries;
    std::vector<jthread> request;
    for (ThreadList* list : lists) {
        for (ThreadEntry* n = list->first; n != nullptr; n = n->next) {
            if (n->isAgentThread) continue;
            if (n->suspendCount > 1) {
                n->suspendCount--;
            } else if (n->suspendCount == 1 && n->suspendOnStart) {
                n->suspendCount--;  // it was never really suspended
            } else if (n->suspendCount == 1 && vthreadsResumed && list == &runningVThreads) {
                n->suspendCount--;
                n->toBeResumed = false;
                threadControl_renewFrameEpoch(n);
            } else if (n->suspendCount == 1 && n->toBeResumed && spareSelfSuspension(n)) {
                n->suspendCount--;
                n->toBeResumed = false;
                threadControl_renewFrameEpoch(n);
            } else if (n->suspendCount == 1 && n->toBeResumed) {
                awaitSelfSuspension(n);
                selfSuspension(n).store(kNoSelfSuspension);
                entries.push_back(n);
                request.push_back(n->thread);
            }
        }
    }
    if (request.empty()) {
        threadControl_lock.notifyAll();
        return JVMTI_ERROR_NONE;
    }
    auto requested = static_cast<jint>(request.size());
    JvmtiPtr<jvmtiError> results(
        static_cast<jvmtiError*>(jvmtiAllocate(requested * static_cast<jint>(sizeof(jvmtiError)))));
    if (results == nullptr) EXIT_ERROR(AGENT_ERROR_OUT_OF_MEMORY, "resume list");
    ErrorCode error = JVMTI_FUNC_PTR(jvmti(), ResumeThreadList)(jvmti(), requested, request.data(), results.get());
    for (ThreadEntry* node : entries) {
        LOG_MISC("thread=%p resumed as part of list", static_cast<void*>(node->thread));
        node->suspendCount--;
        node->toBeResumed = false;
        threadControl_renewFrameEpoch(node);
    }
    threadControl_lock.notifyAll();
    return error;
}

// The hook given to util in threadControl_initialize. It leaves an interrupt pending for an
// application thread, while the agent's own threads are passed over. The local reference is
// deleted at once, as an agent thread may not return to Java code that would release it.
void waitInterrupted() {
    JNIEnv* env = getEnv();
    jthread current = threadControl_current();
    if (current == nullptr) return;
    if (!threadControl_isAgentThread(current)) threadControl_setInterruptPending(current);
    JNI_FUNC_PTR(env, DeleteLocalRef)(env, current);
}

void freeDeferredModes(JNIEnv* env) DREM_REQUIRES(threadControl_lock) {
    while (deferredModes != nullptr) {
        DeferredMode* next = deferredModes->next;
        JNI_FUNC_PTR(env, DeleteGlobalRef)(env, deferredModes->thread);
        jvmtiDeallocate(deferredModes);
        deferredModes = next;
    }
    deferredModesTail = nullptr;
}

[[nodiscard]] ErrorCode applyMode(JNIEnv* env, ThreadEntry* node, jvmtiEventMode mode, EventIndex ei)
    DREM_REQUIRES(threadControl_lock) {
    if (ei == EI_SINGLE_STEP) node->singleStepMode = mode;
    (void)env;
    return JVMTI_FUNC_PTR(jvmti(), SetEventNotificationMode)(jvmti(), mode, eventIndex2jvmti(ei), node->thread);
}

}  // namespace

// ---- Start-up and reset ----

void threadControl_initialize() {
    threadControl_lock.create(AgentLock::thread);
    MonitorLock lock(threadControl_lock);
    if (entriesByIdentity == nullptr) entriesByIdentity = new std::unordered_multimap<jint, ThreadEntry*>();
    runningThreads = ThreadList{};
    runningVThreads = ThreadList{};
    otherThreads = ThreadList{};
    numRunningVThreads = 0;
    suspendAllCount = 0;
    agentThreadCount = 0;
    deferredModes = deferredModesTail = nullptr;
    untrackedEpoch = nextEpoch();
    util_setThreadHooks(ThreadHooks{threadControl_addAgentThread, threadControl_removeAgentThread, waitInterrupted});
}

void threadControl_adoptExistingThreads() {
    JNIEnv* env = getEnv();
    MonitorLock lock(threadControl_lock);
    LocalFrame frame(env, 1);
    jint count = 0;
    jthread* threads = nullptr;
    if (allThreads(&threads, &count) != JVMTI_ERROR_NONE) EXIT_ERROR(AGENT_ERROR_OUT_OF_MEMORY, "thread table");
    JvmtiPtr<jthread> owned(threads);
    for (jint i = 0; i < count; ++i) {
        ThreadEntry* node = addThreadEntry(env, &runningThreads, threads[i]);
        node->hasStarted = true;
    }
}

void threadControl_reset() {
    JNIEnv* env = getEnv();
    {
        ResumeLocks locks;
        if (vthreadsSupported() && suspendAllCount > 0) {
            jvmtiError error = JVMTI_FUNC_PTR(jvmti(), ResumeAllVirtualThreads)(jvmti(), 0, nullptr);
            if (error != JVMTI_ERROR_NONE) EXIT_ERROR(error, "cannot resume all virtual threads");
            untrackedEpoch = nextEpoch();
        }
        for (ThreadList* list : {&runningThreads, &otherThreads, &runningVThreads}) {
            for (ThreadEntry* n = list->first; n != nullptr; n = n->next) {
                if (n->toBeResumed) {
                    LOG_MISC("thread=%p resumed", static_cast<void*>(n->thread));
                    if (!spareSelfSuspension(n)) {
                        awaitSelfSuspension(n);
                        selfSuspension(n).store(kNoSelfSuspension);
                        JVMTI_FUNC_PTR(jvmti(), ResumeThread)(jvmti(), n->thread);
                    }
                    threadControl_renewFrameEpoch(n);
                }
                stepControl_clearRequest(n->thread, &n->stepRequest);
                n->suspendCount = 0;
                n->toBeResumed = false;
                n->suspendOnStart = false;
            }
        }
        dropUncountedOthers(env);
        DREM_ASSERT_MSG(otherThreads.first == nullptr, "otherThreads.first == NULL");
        freeDeferredModes(env);
        suspendAllCount = 0;
        threadControl_lock.notifyAll();
    }
    // Before the wait for callbacks: a spared thread waits in one.
    letSparedGo();
    if (debugInit_options().keepVirtualThreadsOnDisconnect) return;
    eventHandler_waitForActiveCallbacks();
    MonitorLocks locks(eventHandler_handlerLock, stepControl_lock, threadControl_lock);
    while (runningVThreads.first != nullptr) removeAndFree(env, runningVThreads.first);
}

// ---- Suspend and resume ----

ErrorCode threadControl_suspendThread(jthread thread, bool deferred) {
    JNIEnv* env = getEnv();
    LOG_LOC("threadControl_suspendThread()", thread, nullptr, 0);
    // The caller may go on to ask JVM TI for what only a suspended thread
    // answers.  Waited for before the suspend locks: the thread needs the
    // reference table's to finish its packet.
    if (!deferred) threadControl_awaitSuspension(thread);
    SuspendLocks locks;
    return suspendOne(env, thread, deferred);
}

ErrorCode threadControl_resumeThread(jthread thread, bool unblock) {
    JNIEnv* env = getEnv();
    LOG_LOC("threadControl_resumeThread()", thread, nullptr, 0);
    ErrorCode error = JVMTI_ERROR_NONE;
    {
        ResumeLocks locks;
        if (ThreadEntry* node = findThread(env, nullptr, thread)) error = resumeEntry(node);
        dropUncountedOthers(env);
    }
    if (unblock) eventHelper_wakeCommandLoop();
    return error;
}

// With the suspend locks held; self as for suspendThreadList.
[[nodiscard]] ErrorCode suspendAllLocked(JNIEnv* env, jthread self) DREM_REQUIRES(threadControl_lock) {
    ErrorCode error = JVMTI_ERROR_NONE;
    {
        LocalFrame frame(env, 1);
        if (vthreadsSupported()) {
            if (suspendAllCount == 0) {
                jvmtiError e = JVMTI_FUNC_PTR(jvmti(), SuspendAllVirtualThreads)(jvmti(), 0, nullptr);
                if (e != JVMTI_ERROR_NONE) EXIT_ERROR(e, "cannot suspend all virtual threads");
                threadControl_lock.notifyAll();
            }
            for (ThreadEntry* n = runningVThreads.first; n != nullptr; n = n->next) {
                n->toBeResumed = true;
                n->suspendCount++;
            }
        }
        jint count = 0;
        jthread* threads = nullptr;
        error = allThreads(&threads, &count);
        if (error != JVMTI_ERROR_NONE) {
            error = AGENT_ERROR_OUT_OF_MEMORY;
        } else {
            JvmtiPtr<jthread> owned(threads);
            error = suspendThreadList(env, count, threads, self);
            if (error == JVMTI_ERROR_NONE) {
                for (ThreadEntry* n = otherThreads.first; n != nullptr && error == JVMTI_ERROR_NONE; n = n->next) {
                    if (!isAmong(env, n->thread, count, threads)) error = suspendOne(env, n->thread, false);
                }
            }
            if (error == JVMTI_ERROR_NONE) {
                commonRef_pinAll();
                suspendAllCount++;
            }
        }
    }
    return error;
}

ErrorCode threadControl_suspendAll() {
    LOG_MISC("threadControl_suspendAll()");
    SuspendLocks locks;
    return suspendAllLocked(getEnv(), nullptr);
}

bool threadControl_suspendForOwnReport(ThreadEntry* own, bool all) {
    if (!all) {
        // Only counted: no thread is suspended here, so the locks that keep
        // threads from being suspended while they hold them are not needed.
        MonitorLock lock(threadControl_lock);
        countOwnSuspension(own);
        threadControl_lock.notifyAll();
        return onWayToSelfSuspension(own);
    }
    SuspendLocks locks;
    // A failure leaves the threads as they were; the report goes out all
    // the same, as the helper's does.
    static_cast<void>(suspendAllLocked(getEnv(), own->thread));
    return onWayToSelfSuspension(own);
}

void threadControl_suspendSelf(ThreadEntry* own) {
    std::atomic_ref<int> stage = selfSuspension(own);
    // Yielding, so that on a CPU of its own the thread that reads the
    // resume gets it.
    auto until = std::chrono::steady_clock::now() + kSpareWait;
    for (unsigned i = 1; stage.load() == kSelfSuspensionCounted && !selfSuspensionWanted(own).load(); ++i) {
        if (i % 16 == 0 && std::chrono::steady_clock::now() >= until) break;
        std::this_thread::yield();
    }
    int expected = kSelfSuspensionCounted;
    if (!stage.compare_exchange_strong(expected, kSelfSuspending)) {
        while (stage.load() == kSelfSuspensionSparing) std::this_thread::yield();
        LOG_MISC("thread=%p spared its suspension", static_cast<void*>(own->thread));
        stage.store(kNoSelfSuspension);
        return;
    }
    LOG_MISC("thread=%p suspends itself", static_cast<void*>(own->thread));
    jvmtiError error = JVMTI_FUNC_PTR(jvmti(), SuspendThread)(jvmti(), own->thread);
    // Nobody else suspends a thread that counted its own suspension, so
    // this does not fail; were it to, a resume must not wait for it.  A
    // resume may be waiting with the table's lock held: the stage is the
    // thread's own, and atomic.
    if (error != JVMTI_ERROR_NONE) stage.store(kNoSelfSuspension);
}

void threadControl_awaitSuspension(jthread thread) {
    JNIEnv* env = getEnv();
    MonitorLock lock(threadControl_lock);
    if (ThreadEntry* node = findThread(env, nullptr, thread)) awaitSelfSuspension(node);
}

ErrorCode threadControl_resumeAll() {
    JNIEnv* env = getEnv();
    LOG_MISC("threadControl_resumeAll()");
    ErrorCode error = JVMTI_ERROR_NONE;
    {
        ResumeLocks locks;
        bool vthreadsResumed = vthreadsSupported() && suspendAllCount == 1;
        if (vthreadsResumed) {
            // The tracked virtual threads that stay suspended are those held
            // by more than this suspension; the rest go with the untracked
            // ones, in one call however many there are.
            std::vector<jthread> exclude;
            for (ThreadEntry* e = runningVThreads.first; e != nullptr; e = e->next) {
                DREM_ASSERT(e->is_vthread);
                if (e->suspendCount > 1) exclude.push_back(e->thread);
            }
            jvmtiError e = JVMTI_FUNC_PTR(jvmti(), ResumeAllVirtualThreads)(
                jvmti(), static_cast<jint>(exclude.size()), exclude.empty() ? nullptr : exclude.data());
            if (e != JVMTI_ERROR_NONE) EXIT_ERROR(e, "cannot resume all virtual threads");
            untrackedEpoch = nextEpoch();
            threadControl_lock.notifyAll();
        }
        error = resumeRunningLists(env, vthreadsResumed);
        if (error == JVMTI_ERROR_NONE && otherThreads.first != nullptr) {
            for (ThreadEntry* n = otherThreads.first; n != nullptr && error == JVMTI_ERROR_NONE; n = n->next) {
                error = resumeEntry(n);
            }
            dropUncountedOthers(env);
        }
        if (suspendAllCount > 0) {
            commonRef_unpinAll();
            suspendAllCount--;
        }
    }
    eventHelper_wakeCommandLoop();
    return error;
}

ErrorCode threadControl_debuggerSuspendCount(jthread thread, jint* count) {
    JNIEnv* env = getEnv();
    MonitorLock lock(threadControl_lock);
    ThreadEntry* node = findRunning(env, thread);
    if (node == nullptr) node = findThread(env, &otherThreads, thread);
    if (node != nullptr) {
        // Commands ask for the count before they ask JVM TI what only a
        // suspended thread answers.
        if (node->suspendCount > 0) awaitSelfSuspension(node);
        *count = node->suspendCount;
    } else if (isVirtual(env, thread)) {
        *count = vthreadState(thread) != 0 ? suspendAllCount : 0;
    } else {
        *count = 0;
    }
    return JVMTI_ERROR_NONE;
}

ErrorCode threadControl_applicationThreadStatus(jthread thread, jint* threadStatus, jint* suspendStatus) {
    JNIEnv* env = getEnv();
    MonitorLock lock(threadControl_lock);
    // A thread that counted its own suspension is suspended as far as any
    // debugger can tell.
    if (ThreadEntry* node = findRunning(env, thread)) awaitSelfSuspension(node);
    jint state = 0;
    jvmtiError error = JVMTI_FUNC_PTR(jvmti(), GetThreadState)(jvmti(), thread, &state);
    *threadStatus = mapThreadStatus(state);
    *suspendStatus = mapSuspendStatus(state);
    if (error == JVMTI_ERROR_NONE) {
        ThreadEntry* node = findRunning(env, thread);
        if (node != nullptr && node->eventIndexInProgress != 0) *threadStatus = dremproto::threadStatus::running;
    }
    return error;
}

jthread* threadControl_trackedVThreads(jint* count) {
    JNIEnv* env = getEnv();
    MonitorLock lock(threadControl_lock);
    jint counted = 0;
    for (ThreadEntry* n = runningVThreads.first; n != nullptr; n = n->next) counted++;
    DREM_ASSERT_MSG(counted == numRunningVThreads, "countedVThreads == numRunningVThreads");
    *count = numRunningVThreads;
    if (numRunningVThreads == 0) return nullptr;
    auto* threads = static_cast<jthread*>(jvmtiTryAllocate(numRunningVThreads * static_cast<jint>(sizeof(jthread))));
    if (threads == nullptr) return nullptr;
    jint i = 0;
    for (ThreadEntry* n = runningVThreads.first; n != nullptr; n = n->next) {
        threads[i++] = static_cast<jthread>(JNI_FUNC_PTR(env, NewLocalRef)(env, n->thread));
    }
    return threads;
}

// ---- Per-thread event modes ----

ErrorCode threadControl_setEventNotification(jvmtiEventMode mode, EventIndex ei, jthread thread) {
    if (thread == nullptr) {
        return JVMTI_FUNC_PTR(jvmti(), SetEventNotificationMode)(jvmti(), mode, eventIndex2jvmti(ei), nullptr);
    }
    JNIEnv* env = getEnv();
    MonitorLock lock(threadControl_lock);
    ThreadEntry* node = findRunning(env, thread);
    if (node != nullptr && node->hasStarted) return applyMode(env, node, mode, ei);
    auto* pending = static_cast<DeferredMode*>(jvmtiTryAllocate(sizeof(DeferredMode)));
    if (pending == nullptr) return AGENT_ERROR_OUT_OF_MEMORY;
    pending->thread = static_cast<jthread>(JNI_FUNC_PTR(env, NewGlobalRef)(env, thread));
    if (pending->thread == nullptr) {
        jvmtiDeallocate(pending);
        return AGENT_ERROR_OUT_OF_MEMORY;
    }
    pending->ei = ei;
    pending->mode = mode;
    pending->next = nullptr;
    if (deferredModesTail != nullptr) {
        deferredModesTail->next = pending;
    } else {
        deferredModes = pending;
    }
    deferredModesTail = pending;
    return JVMTI_ERROR_NONE;
}

// Applies and removes the thread's queued modes, oldest first, leaving those of other threads in
// order. It changes the queue without taking threadLock, so the caller must hold it.
void threadControl_applyPendingModes(JNIEnv* env, ThreadEntry* node) {
    DeferredMode* previous = nullptr;
    DeferredMode* m = deferredModes;
    while (m != nullptr) {
        DeferredMode* next = m->next;
        if (JNI_FUNC_PTR(env, IsSameObject)(env, m->thread, node->thread)) {
            ErrorCode error = applyMode(env, node, m->mode, m->ei);
            if (error != JVMTI_ERROR_NONE) {
                EXIT_ERROR(error, "cannot process deferred thread event notifications at thread start");
            }
            if (previous != nullptr) {
                previous->next = next;
            } else {
                deferredModes = next;
            }
            // Removing the last element moves the tail back to its predecessor. If it was the only
            // one, both head and tail become null.
            if (deferredModesTail == m) deferredModesTail = previous;
            JNI_FUNC_PTR(env, DeleteGlobalRef)(env, m->thread);
            jvmtiDeallocate(m);
        } else {
            previous = m;
        }
        m = next;
    }
}

jvmtiEventMode threadControl_singleStepMode(jthread thread) {
    JNIEnv* env = getEnv();
    MonitorLock lock(threadControl_lock);
    ThreadEntry* node = findRunning(env, thread);
    return node == nullptr ? JVMTI_DISABLE : node->singleStepMode;
}

jlong threadControl_frameEpoch(jthread thread) {
    JNIEnv* env = getEnv();
    MonitorLock lock(threadControl_lock);
    ThreadEntry* node = findThread(env, nullptr, thread);
    return node == nullptr ? untrackedEpoch : node->frameEpoch;
}

// ---- Co-located events ----

void threadControl_saveColocated(ThreadEntry* node, EventIndex ei, jclass clazz, jmethodID method,
                                 jlocation location) {
    JNIEnv* env = getEnv();
    if (node->colocatedEvent.clazz != nullptr) JNI_FUNC_PTR(env, DeleteGlobalRef)(env, node->colocatedEvent.clazz);
    node->colocatedEvent.ei = ei;
    node->colocatedEvent.clazz = clazz == nullptr ? nullptr : static_cast<jclass>(JNI_FUNC_PTR(env, NewGlobalRef)(env, clazz));
    node->colocatedEvent.method = method;
    node->colocatedEvent.location = location;
}

bool threadControl_matchColocated(ThreadEntry* node, jclass clazz, jmethodID method, jlocation location) {
    JNIEnv* env = getEnv();
    if (node->colocatedEvent.ei == 0) return false;
    return node->colocatedEvent.method == method && node->colocatedEvent.location == location &&
           JNI_FUNC_PTR(env, IsSameObject)(env, node->colocatedEvent.clazz, clazz);
}

void threadControl_clearColocated(ThreadEntry* node) {
    JNIEnv* env = getEnv();
    node->colocatedEvent.ei = static_cast<EventIndex>(0);
    if (node->colocatedEvent.clazz != nullptr) {
        JNI_FUNC_PTR(env, DeleteGlobalRef)(env, node->colocatedEvent.clazz);
        node->colocatedEvent.clazz = nullptr;
    }
}

void threadControl_abandonInvokes() {
    MonitorLocks locks(invoker_lock, threadControl_lock);
    for (ThreadList* list : {&runningThreads, &runningVThreads}) {
        for (ThreadEntry* n = list->first; n != nullptr; n = n->next) invoker_abandon(&n->invokeRequest);
    }
}

// ---- The agent's own threads ----

ErrorCode threadControl_addAgentThread(jthread thread) {
    JNIEnv* env = getEnv();
    MonitorLock lock(threadControl_lock);
    if (agentThreadCount >= kMaxAgentThreads) return AGENT_ERROR_OUT_OF_MEMORY;
    jthread ref = static_cast<jthread>(JNI_FUNC_PTR(env, NewGlobalRef)(env, thread));
    if (ref == nullptr) return AGENT_ERROR_OUT_OF_MEMORY;
    agentThreads[agentThreadCount++] = ref;
    return JVMTI_ERROR_NONE;
}

ErrorCode threadControl_removeAgentThread(jthread thread) {
    JNIEnv* env = getEnv();
    MonitorLock lock(threadControl_lock);
    return removeAgentThreadLocked(env, thread);
}

bool threadControl_entryIsAgentThread(const ThreadEntry* entry) { return entry->isAgentThread; }

StepState* threadControl_entryStep(ThreadEntry* entry) { return &entry->stepRequest; }

InvokeState* threadControl_entryInvoke(ThreadEntry* entry) { return &entry->invokeRequest; }

bool threadControl_isAgentThread(jthread thread) {
    JNIEnv* env = getEnv();
    MonitorLock lock(threadControl_lock);
    return isAgentThreadLocked(env, thread);
}

// Returns a new local reference, which the caller should delete if it runs for long, as
// waitInterrupted does. Null when there is no JVM TI environment or the call fails.
jthread threadControl_current() {
    jthread thread = nullptr;
    jvmtiEnv* env = jvmti();
    if (env == nullptr || JVMTI_FUNC_PTR(env, GetCurrentThread)(env, &thread) != JVMTI_ERROR_NONE) return nullptr;
    return thread;
}

void threadControl_dumpAll() {
    MonitorLock lock(threadControl_lock);
    TTY_MESSAGE("suspendAllCount: %d", suspendAllCount);
    const std::pair<const char*, ThreadList*> lists[] = {
        {"Dumping runningThreads:", &runningThreads},
        {"\nDumping runningVThreads:", &runningVThreads},
        {"\nDumping otherThreads:", &otherThreads},
    };
    for (auto [title, list] : lists) {
        TTY_MESSAGE("%s", title);
        for (ThreadEntry* n = list->first; n != nullptr; n = n->next) {
            if (n->isAgentThread) continue;
            TTY_MESSAGE("Thread: node = %p, jthread = %p", static_cast<void*>(n), static_cast<void*>(n->thread));
            TTY_MESSAGE("\tsuspendCount: %d", n->suspendCount);
        }
    }
}

// ---- For the hooks and the work passed in ----

ThreadEntry* threadControl_findEntry(JNIEnv* env, jthread thread, bool own) {
    return findThread(env, nullptr, thread, own);
}

ThreadEntry* threadControl_findRunningEntry(JNIEnv* env, jthread thread, bool own) {
    return findRunning(env, thread, own);
}

ThreadEntry* threadControl_enterRunning(JNIEnv* env, jthread thread, bool isVThread, bool own, ThreadEntry* known) {
    if (known != nullptr && known->ownerList != &otherThreads) return known;
    ThreadEntry* node = known != nullptr ? known : findThread(env, &otherThreads, thread, own);
    if (node != nullptr) {
        ThreadList* dest = node->is_vthread ? &runningVThreads : &runningThreads;
        DREM_ASSERT_MSG(findThread(env, dest, node->thread) == nullptr, "findThread(dest, node->thread) == NULL");
        removeFromList(&otherThreads, node);
        addToList(dest, node);
        setTls(node->thread, node);
        return node;
    }
    return addThreadEntry(env, isVThread ? &runningVThreads : &runningThreads, thread, own);
}

void threadControl_dropEndedEntry(JNIEnv* env, ThreadEntry* node, jthread thread) {
    removeAndFree(env, node);
    setTls(thread, kEnded);
}

bool threadControl_currentHasEnded() {
    void* tls = nullptr;
    return JVMTI_FUNC_PTR(jvmti(), GetThreadLocalStorage)(jvmti(), nullptr, &tls) == JVMTI_ERROR_NONE && tls == kEnded;
}

void threadControl_renewFrameEpoch(ThreadEntry* node) { node->frameEpoch = nextEpoch(); }
