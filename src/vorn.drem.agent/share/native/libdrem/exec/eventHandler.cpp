#include "eventHandler.h"

#include <atomic>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "classTrack.h"
#include "commonRef.h"
#include "debugInit_session.h"
#include "debugLoop.h"
#include "signature.h"
#include "eventHelper.h"
#include "invoker.h"
#include "threadControl.h"
#include "transport.h"

struct HandlerChain {
    HandlerEntry* first DREM_GUARDED_BY(eventHandler_handlerLock) = nullptr;
};

Monitor eventHandler_callbackLock;
Monitor eventHandler_handlerLock;

namespace {

// "DREM Callback Block": held by VM death while it is reported, so that the
// callbacks that come after wait at the door.
Monitor callbackBlock;
HandlerChain chains[EI_max + 1];
jint lastRequestId DREM_GUARDED_BY(eventHandler_handlerLock) = 1;
std::atomic<jbyte> currentSessionId{0};
// The count and the flag are atomics, so that a callback needs no lock on
// its way in and out; the callback lock orders the waits for the count to
// reach 0 with the notifications that it did.
std::atomic<jint> activeCallbacks{0};
std::atomic<bool> vmDeathInProgress{false};
std::atomic<jint> callbackWaiters{0};  // threads waiting for the count to reach 0
// Of activeCallbacks, the ones of the calling thread: a method that the
// debugger invokes runs inside its thread's event callback, and may end the
// VM from there.
thread_local jint ownCallbacks = 0;
// Set once the lock and the chains exist, for the threads that reach them
// by other ways than the callbacks (class tracking's frees).
std::atomic<bool> handlersReady{false};
std::atomic<jint> gcFinishedCount{0};
std::atomic<bool> callbacksCleared{false};
bool permanentInstalled DREM_GUARDED_BY(eventHandler_handlerLock) = false;
jvmtiEventCallbacks callbacks;

// Methods whose entries (or exits) no request can take, whatever the
// thread: such an event costs its callback one look-up and nothing more,
// where a program makes millions of calls that a filter on a class lets
// few of through.  Filled under the handler lock by events that found
// nobody, emptied when a request joins the chain (one that leaves only
// makes fewer takers); read without a lock.  A method's class never
// changes, so the class filters' verdict holds as long as the chain does.
class QuietMethods {
public:
    bool has(jmethodID method) const { return slots_[slotOf(method)].load(std::memory_order_acquire) == key(method); }
    void add(jmethodID method) { slots_[slotOf(method)].store(key(method), std::memory_order_release); }
    void clear() {
        for (std::atomic<uintptr_t>& slot : slots_) slot.store(0, std::memory_order_release);
    }

private:
    static constexpr size_t kSlots = 4096;
    static uintptr_t key(jmethodID method) { return reinterpret_cast<uintptr_t>(method); }
    static size_t slotOf(jmethodID method) {
        uintptr_t k = key(method);
        return static_cast<size_t>((k >> 3) ^ (k >> 15)) & (kSlots - 1);
    }
    std::atomic<uintptr_t> slots_[kSlots]{};
};

QuietMethods quietEntries;
QuietMethods quietExits;

QuietMethods* quietMethodsOf(EventIndex ei) {
    return ei == EI_METHOD_ENTRY ? &quietEntries : ei == EI_METHOD_EXIT ? &quietExits : nullptr;
}

// The requests of the breakpoint and field chains by the place they watch:
// an event looks at its place's requests only, and a new request finds
// one at its place at once, however many the chain holds.  Newest last.
struct PlaceHash {
    size_t operator()(const Place& p) const {
        auto member = reinterpret_cast<uintptr_t>(p.member);
        return static_cast<size_t>(member * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(p.at));
    }
};
using PlaceIndex = std::unordered_map<Place, std::vector<HandlerEntry*>, PlaceHash>;

// Never destroyed: agent threads may outlive static destructors.
struct Indexes {
    PlaceIndex breakpoints;
    PlaceIndex accesses;
    PlaceIndex modifications;
    // The debugger's requests by identifier, for Clear.
    std::unordered_map<jint, HandlerEntry*> requestsById;
};
Indexes& indexes() DREM_REQUIRES(eventHandler_handlerLock) {
    static Indexes* i = new Indexes();
    return *i;
}

PlaceIndex* placeIndexOf(EventIndex ei) DREM_REQUIRES(eventHandler_handlerLock) {
    switch (ei) {
        case EI_BREAKPOINT: return &indexes().breakpoints;
        case EI_FIELD_ACCESS: return &indexes().accesses;
        case EI_FIELD_MODIFICATION: return &indexes().modifications;
        default: return nullptr;
    }
}

void indexHandler(HandlerEntry* node) DREM_REQUIRES(eventHandler_handlerLock) {
    if (node->handlerID != 0) indexes().requestsById[node->handlerID] = node;
    PlaceIndex* index = placeIndexOf(node->ei);
    if (index == nullptr) return;
    // Every request of these chains has its place: installing one without
    // it failed before it joined.
    Place place{};
    if (!eventFilter_placeOf(node, &place)) EXIT_ERROR(AGENT_ERROR_INTERNAL, "request without a place");
    (*index)[place].push_back(node);
}

void unindexHandler(HandlerEntry* node) DREM_REQUIRES(eventHandler_handlerLock) {
    if (node->handlerID != 0) indexes().requestsById.erase(node->handlerID);
    Place place{};
    PlaceIndex* index = placeIndexOf(node->ei);
    if (index == nullptr || !eventFilter_placeOf(node, &place)) return;
    auto bucket = index->find(place);
    if (bucket == index->end()) return;
    std::vector<HandlerEntry*>& nodes = bucket->second;
    for (auto n = nodes.begin(); n != nodes.end(); ++n) {
        if (*n == node) {
            nodes.erase(n);
            break;
        }
    }
    if (nodes.empty()) index->erase(bucket);
}

HandlerChain* chainOf(EventIndex ei) DREM_REQUIRES(eventHandler_handlerLock) {
    if (ei < EI_min || ei > EI_max) EXIT_ERROR(AGENT_ERROR_INVALID_EVENT_TYPE, "bad index for handler");
    return &chains[ei];
}

void insertHandler(HandlerEntry* node) DREM_REQUIRES(eventHandler_handlerLock) {
    HandlerChain* chain = chainOf(node->ei);
    if (QuietMethods* quiet = quietMethodsOf(node->ei)) quiet->clear();
    node->prev = nullptr;
    node->next = chain->first;
    if (chain->first != nullptr) chain->first->prev = node;
    chain->first = node;
    node->chain = chain;
    indexHandler(node);
}

void unlinkHandler(HandlerEntry* node) DREM_REQUIRES(eventHandler_handlerLock) {
    HandlerChain* chain = node->chain;
    if (chain == nullptr) return;
    unindexHandler(node);
    if (node->prev != nullptr) {
        node->prev->next = node->next;
    } else {
        chain->first = node->next;
    }
    if (node->next != nullptr) node->next->prev = node->prev;
    node->next = node->prev = nullptr;
    node->chain = nullptr;
}

[[nodiscard]] ErrorCode freeHandler(HandlerEntry* node) DREM_REQUIRES(eventHandler_handlerLock) {
    if (node == nullptr || node->permanent) return JVMTI_ERROR_NONE;
    unlinkHandler(node);
    ErrorCode error = eventFilter_deinstall(node);
    jvmtiDeallocate(node);
    return error;
}

// A request that leaves without a command asking (its count run out, its
// class redefined, its session over) has nobody to hear that its place in
// the VM could not be given back.
void dropHandler(HandlerEntry* node) DREM_REQUIRES(eventHandler_handlerLock) {
    static_cast<void>(freeHandler(node));
}

[[nodiscard]] ErrorCode installHandler(HandlerEntry* node, HandlerFunction func, bool external)
    DREM_REQUIRES(eventHandler_handlerLock) {
    if (func == nullptr) return AGENT_ERROR_INVALID_EVENT_TYPE;
    node->func = func;
    node->handlerID = external ? ++lastRequestId : 0;
    ErrorCode error = eventFilter_install(node);
    if (error == JVMTI_ERROR_NONE) insertHandler(node);
    return error;
}

// ---- The callback frame ----

// Every callback body runs inside one: counted, so that VM death can wait
// for the bodies in progress, and held at the door once VM death has begun.
// The count goes up before the flag is read, and the VM-death callback sets
// the flag before it reads the count (both sequentially consistent): either
// it sees the body counted and waits for it, or the body sees the flag and
// does not run.
class CallbackFrame {
public:
    CallbackFrame() {
        // Pairs with the hand-over in eventHandler_initialize, which came before the callbacks
        // were published.
        util_takeOver(&callbacks);
        activeCallbacks.fetch_add(1);
        ownCallbacks++;
        if (vmDeathInProgress.load()) {
            // It must uncount itself before it waits: cbVMDeath holds callbackBlock while it waits
            // for the count to fall, so a counted thread stopped at the door would leave both
            // waiting for ever.
            leave();
            holdUntilDeathReported();
            return;
        }
        run_ = true;
    }
    ~CallbackFrame() {
        if (!run_) return;
        leave();
        // A body that ends during VM death keeps its thread here too, so the thread does not run
        // on in Java code before the death event is out.
        if (vmDeathInProgress.load()) holdUntilDeathReported();
    }
    CallbackFrame(const CallbackFrame&) = delete;
    CallbackFrame& operator=(const CallbackFrame&) = delete;
    bool runs() const { return run_; }

private:
    static void leave() {
        ownCallbacks--;
        jint left = activeCallbacks.fetch_sub(1) - 1;
        if (left < 0) EXIT_ERROR(JVMTI_ERROR_NONE, "Problems tracking active callbacks");
        // VM death waits for the count to come down to its own thread's.
        if (vmDeathInProgress.load() || (left == 0 && callbackWaiters.load() > 0)) {
            MonitorLock lock(eventHandler_callbackLock);
            eventHandler_callbackLock.notifyAll();
        }
    }
    static void holdUntilDeathReported() { MonitorLock wait(callbackBlock); }
    bool run_ = false;
};

// Waits until no callback body runs but the ones the calling thread is
// inside of (given as own).
void waitForNoCallbacks(jint own = 0) DREM_REQUIRES(eventHandler_callbackLock) {
    callbackWaiters.fetch_add(1);
    while (activeCallbacks.load() > own) eventHandler_callbackLock.wait();
    callbackWaiters.fetch_sub(1);
}

// A failure is fatal rather than a null result, so callers with a method that may be null test it
// first, as cbException and contendedEvent do.
jclass classOfMethod(jmethodID method) {
    jclass clazz = nullptr;
    ErrorCode error = methodClass(method, &clazz);
    if (error != JVMTI_ERROR_NONE) EXIT_ERROR(error, "Can't get jclass for a methodID, invalid?");
    return clazz;
}

// The method and location of the thread's top frame, for monitor events.
void topFrameOf(EventContext* info) {
    // Depth 0 is the topmost frame. On failure both results are reset, and contendedEvent relies
    // on the null method to leave the class unset.
    if (JVMTI_FUNC_PTR(jvmti(), GetFrameLocation)(jvmti(), info->thread, 0, &info->method, &info->location) !=
        JVMTI_ERROR_NONE) {
        info->method = nullptr;
        info->location = -1;
    }
}

// ---- Reporting ----

bool stepIntoPending(const EventContext* info) { return stepControl_intoPending(info->entry); }

bool skipEventReport(const EventContext* info) {
    bool skip = false;
    if (info->ei == EI_BREAKPOINT &&
        threadControl_matchColocated(info->entry, info->clazz, info->method, info->location)) {
        LOG_MISC("Co-located breakpoint event found: %s,thread=%p,clazz=%p,method=%p,location=%d",
                 eventIndexName(info->ei), static_cast<void*>(info->thread), static_cast<void*>(info->clazz),
                 static_cast<void*>(info->method), static_cast<int>(info->location));
        skip = true;
    }
    threadControl_clearColocated(info->entry);
    return skip;
}

// A single step or method entry at a place that also has a breakpoint goes
// out together with the breakpoint.
bool deferEventReport(const EventContext* info) {
    if (info->ei == EI_SINGLE_STEP) {
        if (eventHandler_hasBreakpointAt(info->clazz, info->method, info->location)) return true;
        threadControl_saveColocated(info->entry, info->ei, info->clazz, info->method, info->location);
        return false;
    }
    if (info->ei == EI_METHOD_ENTRY && !isMethodNative(info->method)) {
        jlocation start = 0;
        jlocation end = 0;
        if (methodLocation(info->method, &start, &end) != JVMTI_ERROR_NONE) return false;
        if (eventHandler_hasBreakpointAt(info->clazz, info->method, start) || stepIntoPending(info)) {
            return true;
        }
        threadControl_saveColocated(info->entry, info->ei, info->clazz, info->method, start);
    }
    return false;
}

// The invocations the debugger asks of the event's thread while it stands
// at the event, each answered before the next is looked for.
void performInvocations(jbyte session, const EventContext* info) {
    while (invoker_perform(info->entry)) eventHelper_submitInvocationDone(session, info);
}

// Events that come in floods and that the agent itself needs nothing of:
// the thread hooks, the filters and the report do nothing with one that no
// request of its index can take.  Single steps (which pop frames waits
// for), breakpoints and thread, class and VM events always go the whole way.
bool mayBeDropped(EventIndex ei) {
    switch (ei) {
        case EI_METHOD_ENTRY:
        case EI_METHOD_EXIT:
        case EI_FIELD_ACCESS:
        case EI_FIELD_MODIFICATION:
        case EI_EXCEPTION:
        case EI_EXCEPTION_CATCH:
        case EI_FRAME_POP:
        case EI_MONITOR_CONTENDED_ENTER:
        case EI_MONITOR_CONTENDED_ENTERED:
        case EI_MONITOR_WAIT:
        case EI_MONITOR_WAITED: return true;
        // An index that is not listed takes the full path, so leaving out a new kind of event
        // costs time but loses nothing.
        default: return false;
    }
}

bool nobodyTakes(JNIEnv* env, const EventContext* info, EventClassName& className) {
    MonitorLock lock(eventHandler_handlerLock);
    bool byClass = true;
    for (HandlerEntry* node = chains[info->ei].first; node != nullptr; node = node->next) {
        if (eventFilter_mayPass(env, className, info, node)) return false;
        byClass = byClass && eventFilter_refusedByClass(env, className, info, node);
    }
    QuietMethods* quiet = quietMethodsOf(info->ei);
    if (quiet != nullptr && byClass && info->method != nullptr) quiet->add(info->method);
    return true;
}

// One request's filters and, when they pass, its handler; with the lock held.
void handleOne(JNIEnv* env, EventContext* info, HandlerEntry* node, bag* eventBag, EventClassName& className)
    DREM_REQUIRES(eventHandler_handlerLock) {
    bool shouldDelete = false;
    if (eventFilter_passes(env, className, info, node, &shouldDelete)) {
        if (node->func == nullptr) EXIT_ERROR(AGENT_ERROR_INTERNAL, "handler function NULL");
        node->func(env, info, node, eventBag);
    }
    if (shouldDelete) dropHandler(node);
}

// The requests that take the event record it into the thread's bag.
void filterAndHandle(JNIEnv* env, EventContext* info, bag* eventBag, EventClassName& className) {
    EventIndex ei = info->ei;
    {
        MonitorLock lock(eventHandler_handlerLock);
        if (PlaceIndex* index = placeIndexOf(ei)) {
            // Only the requests at the event's place can take it.  A handler
            // may free its request: the place's requests are copied first.
            auto bucket = index->find(eventFilter_placeOfEvent(info));
            if (bucket != index->end()) {
                std::vector<HandlerEntry*> nodes(bucket->second.rbegin(), bucket->second.rend());
                for (HandlerEntry* node : nodes) handleOne(env, info, node, eventBag, className);
            }
        } else {
            HandlerEntry* node = chains[ei].first;
            while (node != nullptr) {
                HandlerEntry* next = node->next;
                handleOne(env, info, node, eventBag, className);
                node = next;
            }
        }
    }
}

// The common path of every event: the quick test whether any request can
// take it, the thread's entry (found once, carried in the context), the
// requests' filters recording what they take, the report of the records.
void eventCallback(JNIEnv* env, EventContext* info) {
    jbyte session = currentSessionId;
    LOG_MISC("event_callback(): ei=%s", eventIndexName(info->ei));
    LOG_LOC("event_callback()", info->thread, info->method, info->location);
    EventClassName className(info->clazz);
    if (mayBeDropped(info->ei) && nobodyTakes(env, info, className)) return;
    jthrowable currentException = JNI_FUNC_PTR(env, ExceptionOccurred)(env);
    JNI_FUNC_PTR(env, ExceptionClear)(env);
    // Read before it is written: most events come with no collection since.
    if (gcFinishedCount.load(std::memory_order_relaxed) > 0 && gcFinishedCount.exchange(0) > 0) commonRef_compact();

    jthread thread = info->thread;
    bag* eventBag = nullptr;
    if (thread != nullptr) {
        if (debugInit_options().vthreadsSupported) {
            info->isVThread = JNI_FUNC_PTR(env, IsVirtualThread)(env, thread) == JNI_TRUE;
        }
        // A platform thread past its end event still takes its Thread
        // object's lock on the way out; the events of that report nothing.
        if (!info->isVThread && threadControl_currentHasEnded()) {
            if (currentException != nullptr) JNI_FUNC_PTR(env, Throw)(env, currentException);
            return;
        }
        eventBag = threadControl_onEventHandlerEntry(session, info, currentException);
        if (eventBag == nullptr) {
            performInvocations(session, info);
            return;
        }
    } else {
        eventBag = eventHelper_newBag();
    }

    filterAndHandle(env, info, eventBag, className);
    eventHandler_reportBag(env, info, eventBag, session);
    if (info->ei == EI_VM_DEATH) gdata->vmDead = true;

    if (thread == nullptr) {
        bagDestroyBag(eventBag);
        JNI_FUNC_PTR(env, ExceptionClear)(env);
    } else {
        JNI_FUNC_PTR(env, ExceptionClear)(env);
        threadControl_onEventHandlerExit(info, currentException);
    }
}

// ---- The callbacks ----

// An event at a place in code belongs to its method's class.
EventContext codeEvent(EventIndex ei, jthread thread, jmethodID method, jlocation location = 0) {
    // Starts from zeroed fields, so whatever a caller does not fill in is null or 0. Frame pops,
    // method entries and method exits come without a location and keep the default 0.
    EventContext info{};
    info.ei = ei;
    info.thread = thread;
    info.clazz = classOfMethod(method);
    info.method = method;
    info.location = location;
    return info;
}

void JNICALL cbSingleStep(jvmtiEnv*, JNIEnv* env, jthread thread, jmethodID method, jlocation location) {
    LOG_CB("cbSingleStep: thread=%p", static_cast<void*>(thread));
    // The pattern of the callbacks below: the frame comes first and stays in scope to the end, so
    // the context is built and handled while the body is counted. If runs() is false, VM death has
    // begun and the event is dropped.
    CallbackFrame frame;
    if (frame.runs()) {
        EventContext info = codeEvent(EI_SINGLE_STEP, thread, method, location);
        eventCallback(env, &info);
    }
    LOG_MISC("END cbSingleStep");
}

void JNICALL cbBreakpoint(jvmtiEnv*, JNIEnv* env, jthread thread, jmethodID method, jlocation location) {
    LOG_CB("cbBreakpoint: thread=%p", static_cast<void*>(thread));
    CallbackFrame frame;
    if (frame.runs()) {
        EventContext info = codeEvent(EI_BREAKPOINT, thread, method, location);
        eventCallback(env, &info);
    }
    LOG_MISC("END cbBreakpoint");
}

void JNICALL cbFramePop(jvmtiEnv*, JNIEnv* env, jthread thread, jmethodID method, jboolean) {
    LOG_CB("cbFramePop: thread=%p", static_cast<void*>(thread));
    CallbackFrame frame;
    if (frame.runs()) {
        EventContext info = codeEvent(EI_FRAME_POP, thread, method);
        eventCallback(env, &info);
    }
    LOG_MISC("END cbFramePop");
}

void JNICALL cbException(jvmtiEnv*, JNIEnv* env, jthread thread, jmethodID method, jlocation location,
                         jobject exception, jmethodID catchMethod, jlocation catchLocation) {
    LOG_CB("cbException: thread=%p", static_cast<void*>(thread));
    CallbackFrame frame;
    if (frame.runs()) {
        EventContext info = codeEvent(EI_EXCEPTION, thread, method, location);
        info.object = exception;
        // JVM TI gives a null catch method for an exception that no frame is known to catch, and
        // classOfMethod would end the agent on it.
        info.u.exception.catchClazz = catchMethod == nullptr ? nullptr : classOfMethod(catchMethod);
        info.u.exception.catchMethod = catchMethod;
        info.u.exception.catchLocation = catchLocation;
        eventCallback(env, &info);
    }
    LOG_MISC("END cbException");
}

void JNICALL cbExceptionCatch(jvmtiEnv*, JNIEnv* env, jthread thread, jmethodID method, jlocation location,
                              jobject exception) {
    LOG_CB("cbExceptionCatch: thread=%p", static_cast<void*>(thread));
    CallbackFrame frame;
    if (frame.runs()) {
        EventContext info = codeEvent(EI_EXCEPTION_CATCH, thread, method, location);
        info.object = exception;
        eventCallback(env, &info);
    }
    LOG_MISC("END cbExceptionCatch");
}

void threadEvent(JNIEnv* env, EventIndex ei, jthread thread) {
    EventContext info{};
    info.ei = ei;
    info.thread = thread;
    eventCallback(env, &info);
}

void JNICALL cbThreadStart(jvmtiEnv*, JNIEnv* env, jthread thread) {
    LOG_CB("cbThreadStart: thread=%p", static_cast<void*>(thread));
    CallbackFrame frame;
    if (frame.runs()) threadEvent(env, EI_THREAD_START, thread);
    LOG_MISC("END cbThreadStart");
}

void JNICALL cbThreadEnd(jvmtiEnv*, JNIEnv* env, jthread thread) {
    LOG_CB("cbThreadEnd: thread=%p", static_cast<void*>(thread));
    CallbackFrame frame;
    if (frame.runs()) threadEvent(env, EI_THREAD_END, thread);
    LOG_MISC("END cbThreadEnd");
}

// Virtual threads report under the platform threads' indices.
void JNICALL cbVThreadStart(jvmtiEnv*, JNIEnv* env, jthread vthread) {
    LOG_CB("cbVThreadStart: vthread=%p", static_cast<void*>(vthread));
    DREM_ASSERT_MSG(debugInit_options().vthreadsSupported, "gdata->vthreadsSupported");
    CallbackFrame frame;
    // A request for thread starts thus sees both kinds of thread. The index for virtual threads
    // serves to switch the JVM TI event on and off.
    if (frame.runs()) threadEvent(env, EI_THREAD_START, vthread);
    LOG_MISC("END cbVThreadStart");
}

void JNICALL cbVThreadEnd(jvmtiEnv*, JNIEnv* env, jthread vthread) {
    LOG_CB("cbVThreadEnd: vthread=%p", static_cast<void*>(vthread));
    DREM_ASSERT_MSG(debugInit_options().vthreadsSupported, "gdata->vthreadsSupported");
    CallbackFrame frame;
    if (frame.runs()) threadEvent(env, EI_THREAD_END, vthread);
    LOG_MISC("END cbVThreadEnd");
}

void classEvent(JNIEnv* env, EventIndex ei, jthread thread, jclass klass) {
    EventContext info{};
    info.ei = ei;
    info.thread = thread;
    // The class being loaded or prepared, not that of the code that caused it; class filters
    // compare against this one.
    info.clazz = klass;
    eventCallback(env, &info);
}

void JNICALL cbClassPrepare(jvmtiEnv*, JNIEnv* env, jthread thread, jclass klass) {
    LOG_CB("cbClassPrepare: thread=%p", static_cast<void*>(thread));
    CallbackFrame frame;
    if (frame.runs()) {
        classTrack_prepared(env, klass);
        classEvent(env, EI_CLASS_PREPARE, thread, klass);
    }
    LOG_MISC("END cbClassPrepare");
}

void JNICALL cbClassLoad(jvmtiEnv*, JNIEnv* env, jthread thread, jclass klass) {
    LOG_CB("cbClassLoad: thread=%p", static_cast<void*>(thread));
    CallbackFrame frame;
    if (frame.runs()) classEvent(env, EI_CLASS_LOAD, thread, klass);
    LOG_MISC("END cbClassLoad");
}

void JNICALL cbFieldAccess(jvmtiEnv*, JNIEnv* env, jthread thread, jmethodID method, jlocation location,
                           jclass fieldClass, jobject object, jfieldID field) {
    LOG_CB("cbFieldAccess: thread=%p", static_cast<void*>(thread));
    CallbackFrame frame;
    if (frame.runs()) {
        EventContext info = codeEvent(EI_FIELD_ACCESS, thread, method, location);
        info.object = object;
        // Kept apart from info.clazz, which is the class of the accessing code. The two differ
        // whenever one class touches another's field, and for a static field the object is null.
        info.u.fieldAccess.fieldClazz = fieldClass;
        info.u.fieldAccess.field = field;
        eventCallback(env, &info);
    }
    LOG_MISC("END cbFieldAccess");
}

void JNICALL cbFieldModification(jvmtiEnv*, JNIEnv* env, jthread thread, jmethodID method, jlocation location,
                                 jclass fieldClass, jobject object, jfieldID field, char signatureType,
                                 jvalue newValue) {
    LOG_CB("cbFieldModification: thread=%p", static_cast<void*>(thread));
    CallbackFrame frame;
    if (frame.runs()) {
        EventContext info = codeEvent(EI_FIELD_MODIFICATION, thread, method, location);
        info.object = object;
        info.u.fieldModification.fieldClazz = fieldClass;
        info.u.fieldModification.field = field;
        // Tells which member of the newValue union holds the value, for example 'I' for an int or
        // 'J' for a long.
        info.u.fieldModification.signatureType = signatureType;
        info.u.fieldModification.newValue = newValue;
        eventCallback(env, &info);
    }
    LOG_MISC("END cbFieldModification");
}

void JNICALL cbMethodEntry(jvmtiEnv*, JNIEnv* env, jthread thread, jmethodID method) {
    LOG_CB("cbMethodEntry: thread=%p", static_cast<void*>(thread));
    if (quietEntries.has(method)) return;
    CallbackFrame frame;
    if (frame.runs()) {
        EventContext info = codeEvent(EI_METHOD_ENTRY, thread, method);
        eventCallback(env, &info);
    }
    LOG_MISC("END cbMethodEntry");
}

void JNICALL cbMethodExit(jvmtiEnv*, JNIEnv* env, jthread thread, jmethodID method, jboolean byException,
                          jvalue returnValue) {
    if (byException) return;  // an exit by exception is no method exit event
    LOG_CB("cbMethodExit: thread=%p", static_cast<void*>(thread));
    if (quietExits.has(method)) return;
    CallbackFrame frame;
    if (frame.runs()) {
        EventContext info = codeEvent(EI_METHOD_EXIT, thread, method);
        info.u.methodExit.returnValue = returnValue;
        eventCallback(env, &info);
    }
    LOG_MISC("END cbMethodExit");
}

// Monitor events take the method and location from the thread's top frame.
void monitorEvent(JNIEnv* env, EventContext* info) {
    // Fills in the method and location alone; the class stays as the caller set it.
    topFrameOf(info);
    eventCallback(env, info);
}

// A contended monitor belongs to the class of the code that contends.
void contendedEvent(JNIEnv* env, EventIndex ei, jthread thread, jobject object) {
    EventContext info{};
    info.ei = ei;
    info.thread = thread;
    info.object = object;
    topFrameOf(&info);
    // With no frame to read, the class stays null and the event has no class name to match.
    if (info.method != nullptr) info.clazz = classOfMethod(info.method);
    eventCallback(env, &info);
}

void JNICALL cbMonitorContendedEnter(jvmtiEnv*, JNIEnv* env, jthread thread, jobject object) {
    LOG_CB("cbMonitorContendedEnter: thread=%p", static_cast<void*>(thread));
    CallbackFrame frame;
    if (frame.runs()) contendedEvent(env, EI_MONITOR_CONTENDED_ENTER, thread, object);
    LOG_MISC("END cbMonitorContendedEnter");
}

void JNICALL cbMonitorContendedEntered(jvmtiEnv*, JNIEnv* env, jthread thread, jobject object) {
    LOG_CB("cbMonitorContendedEntered: thread=%p", static_cast<void*>(thread));
    CallbackFrame frame;
    if (frame.runs()) contendedEvent(env, EI_MONITOR_CONTENDED_ENTERED, thread, object);
    LOG_MISC("END cbMonitorContendedEntered");
}

void JNICALL cbMonitorWait(jvmtiEnv*, JNIEnv* env, jthread thread, jobject object, jlong timeout) {
    LOG_CB("cbMonitorWait: thread=%p", static_cast<void*>(thread));
    CallbackFrame frame;
    if (frame.runs()) {
        EventContext info{};
        info.ei = EI_MONITOR_WAIT;
        info.thread = thread;
        info.object = object;
        // A wait belongs to the class of the object waited on. For a wait on a plain
        // java.lang.Object, that is the class the filters see, whatever code called wait.
        info.clazz = JNI_FUNC_PTR(env, GetObjectClass)(env, object);
        info.u.monitor.timeout = timeout;
        monitorEvent(env, &info);
    }
    LOG_MISC("END cbMonitorWait");
}

void JNICALL cbMonitorWaited(jvmtiEnv*, JNIEnv* env, jthread thread, jobject object, jboolean timedOut) {
    LOG_CB("cbMonitorWaited: thread=%p", static_cast<void*>(thread));
    CallbackFrame frame;
    if (frame.runs()) {
        EventContext info{};
        info.ei = EI_MONITOR_WAITED;
        info.thread = thread;
        info.object = object;
        info.clazz = JNI_FUNC_PTR(env, GetObjectClass)(env, object);
        info.u.monitorWaited.timedOut = timedOut;
        monitorEvent(env, &info);
    }
    LOG_MISC("END cbMonitorWaited");
}

void JNICALL cbVMInit(jvmtiEnv*, JNIEnv* env, jthread thread) {
    LOG_CB("cbVMInit");
    CallbackFrame frame;
    if (frame.runs()) threadEvent(env, EI_VM_INIT, thread);
    LOG_MISC("END cbVMInit");
}

// Only counts, because JVM TI permits no JNI calls during this event. The compaction is left to
// the next event that gets past the early return in eventCallback.
void JNICALL cbGarbageCollectionFinish(jvmtiEnv*) {
    LOG_CB("cbGarbageCollectionFinish");
    gcFinishedCount++;
    LOG_MISC("END cbGarbageCollectionFinish");
}

void JNICALL cbDataDump(jvmtiEnv*) {
    TTY_MESSAGE("Debug Agent Data Dump");
    TTY_MESSAGE("=== START DUMP ===");
    // The dump runs outside the callback frame. Listing the handlers takes handlerLock, so it
    // waits for a chain walk in progress.
    threadControl_dumpAll();
    eventHandler_dumpHandlers(true);
    TTY_MESSAGE("=== END DUMP ===");
}

void JNICALL cbVMDeath(jvmtiEnv*, JNIEnv* env) {
    LOG_CB("cbVMDeath");
    util_takeOver(&callbacks);
    callbacksCleared = true;
    std::memset(&callbacks, 0, sizeof callbacks);
    jvmtiError error = JVMTI_FUNC_PTR(jvmti(), SetEventCallbacks)(jvmti(), &callbacks, sizeof callbacks);
    if (error != JVMTI_ERROR_NONE) EXIT_ERROR(error, "Can't clear event callbacks on vm death");

    {
        MonitorLock block(callbackBlock);
        {
            MonitorLock lock(eventHandler_callbackLock);
            vmDeathInProgress = true;
            // Nothing is left to do about threads that stay suspended: the
            // VM ends with them.
            static_cast<void>(threadControl_resumeAll());
            // The callbacks this thread is inside of never end: the VM ends first.
            waitForNoCallbacks(ownCallbacks);
        }
        EventContext info{};
        info.ei = EI_VM_DEATH;
        eventCallback(env, &info);
    }

    eventHelper_syncVmDeath();
    // An accept still waiting for a debugger would hold up the exit.
    transport_stopAccepting();
    debugLoop_sync();
    LOG_MISC("END cbVMDeath");
}

// The null thread asks for the event on all threads. A failure ends the agent with the given text.
void setGlobalEvent(jvmtiEventMode mode, EventIndex ei, const char* failure) {
    ErrorCode error = threadControl_setEventNotification(mode, ei, nullptr);
    if (error != JVMTI_ERROR_NONE) EXIT_ERROR(error, failure);
}

// True when a session has nothing to switch: virtual threads are unsupported, or their events were
// turned on at the start for good. When it is false, eventHandler_connect enables those events and
// eventHandler_reset disables them.
bool keepsVirtualThreads() {
    return !debugInit_options().vthreadsSupported || debugInit_options().keepVirtualThreadsOnDisconnect;
}

}  // namespace

// ---- Life ----

void eventHandler_initialize(jbyte sessionId) {
    activeCallbacks = 0;
    currentSessionId = sessionId;
    vmDeathInProgress = false;
    eventHandler_handlerLock.create(AgentLock::eventHandler);
    eventHandler_callbackLock.create(AgentLock::callback);
    callbackBlock.create(AgentLock::callbackBlock);
    {
        MonitorLock lock(eventHandler_handlerLock);
        lastRequestId = 1;
        for (HandlerChain& c : chains) c.first = nullptr;
    }
    handlersReady.store(true, std::memory_order_release);

    setGlobalEvent(JVMTI_ENABLE, EI_VM_INIT, "Can't enable vm init events");
    setGlobalEvent(JVMTI_ENABLE, EI_VM_DEATH, "Can't enable vm death events");
    setGlobalEvent(JVMTI_ENABLE, EI_THREAD_START, "Can't enable thread start events");
    setGlobalEvent(JVMTI_ENABLE, EI_THREAD_END, "Can't enable thread end events");
    jvmtiError error = JVMTI_FUNC_PTR(jvmti(), SetEventNotificationMode)(
        jvmti(), JVMTI_ENABLE, JVMTI_EVENT_GARBAGE_COLLECTION_FINISH, nullptr);
    if (error != JVMTI_ERROR_NONE) EXIT_ERROR(error, "Can't enable garbage collection finish events");
    if (debugInit_options().dataDumpEnabled) {
        error = JVMTI_FUNC_PTR(jvmti(), SetEventNotificationMode)(jvmti(), JVMTI_ENABLE,
                                                                  JVMTI_EVENT_DATA_DUMP_REQUEST, nullptr);
        if (error != JVMTI_ERROR_NONE) EXIT_ERROR(error, "Can't enable data dump request events");
    }
    if (debugInit_options().vthreadsSupported && debugInit_options().keepVirtualThreadsOnDisconnect) {
        setGlobalEvent(JVMTI_ENABLE, EI_VIRTUAL_THREAD_START, "Can't enable vthread start events");
        setGlobalEvent(JVMTI_ENABLE, EI_VIRTUAL_THREAD_END, "Can't enable vthread end events");
    }

    std::memset(&callbacks, 0, sizeof callbacks);
    callbacks.SingleStep = cbSingleStep;
    callbacks.Breakpoint = cbBreakpoint;
    callbacks.FramePop = cbFramePop;
    callbacks.Exception = cbException;
    callbacks.ThreadStart = cbThreadStart;
    callbacks.ThreadEnd = cbThreadEnd;
    callbacks.ClassPrepare = cbClassPrepare;
    callbacks.ClassLoad = cbClassLoad;
    callbacks.FieldAccess = cbFieldAccess;
    callbacks.FieldModification = cbFieldModification;
    callbacks.ExceptionCatch = cbExceptionCatch;
    callbacks.MethodEntry = cbMethodEntry;
    callbacks.MethodExit = cbMethodExit;
    callbacks.MonitorContendedEnter = cbMonitorContendedEnter;
    callbacks.MonitorContendedEntered = cbMonitorContendedEntered;
    callbacks.MonitorWait = cbMonitorWait;
    callbacks.MonitorWaited = cbMonitorWaited;
    callbacks.VMInit = cbVMInit;
    callbacks.VMDeath = cbVMDeath;
    callbacks.GarbageCollectionFinish = cbGarbageCollectionFinish;
    callbacks.VirtualThreadStart = cbVThreadStart;
    callbacks.VirtualThreadEnd = cbVThreadEnd;
    callbacks.DataDumpRequest = cbDataDump;
    // The virtual machine publishes the callbacks to the threads that run
    // them, and with them all set up above, in ways the thread sanitizer
    // does not see.
    util_handOver(&callbacks);
    error = JVMTI_FUNC_PTR(jvmti(), SetEventCallbacks)(jvmti(), &callbacks, sizeof callbacks);
    if (error != JVMTI_ERROR_NONE) EXIT_ERROR(error, "Can't set event callbacks");

    threadControl_adoptExistingThreads();
    eventHelper_initialize(sessionId);
}

void eventHandler_connect() {
    MonitorLock lock(eventHandler_handlerLock);
    if (!keepsVirtualThreads()) {
        setGlobalEvent(JVMTI_ENABLE, EI_VIRTUAL_THREAD_START, "Can't enable vthread start events");
        setGlobalEvent(JVMTI_ENABLE, EI_VIRTUAL_THREAD_END, "Can't enable vthread end events");
    }
    // VM death is reported to every debugger, asked or not, through one
    // handler that stays across sessions.
    if (!permanentInstalled) {
        standardHandlers_installPermanent();
        permanentInstalled = true;
    }
}

void eventHandler_reset(jbyte sessionId) {
    MonitorLock lock(eventHandler_handlerLock);
    threadControl_abandonInvokes();
    if (!keepsVirtualThreads()) {
        struct Disable {
            EventIndex ei;
            const char* failure;
        };
        for (Disable d : {Disable{EI_VIRTUAL_THREAD_START, "Can't disable vthread start events"},
                          Disable{EI_VIRTUAL_THREAD_END, "Can't disable vthread end events"}}) {
            ErrorCode error = threadControl_setEventNotification(JVMTI_DISABLE, d.ei, nullptr);
            if (error != JVMTI_ERROR_NONE && !(error == JVMTI_ERROR_WRONG_PHASE && gdata->vmDead)) {
                EXIT_ERROR(error, d.failure);
            }
        }
    }
    eventHelper_reset(sessionId);
    for (jint ei = EI_min; ei <= EI_max; ++ei) {
        HandlerEntry* node = chains[ei].first;
        while (node != nullptr) {
            HandlerEntry* next = node->next;
            dropHandler(node);
            node = next;
        }
    }
    lastRequestId = 1;
    currentSessionId = sessionId;
}

void eventHandler_waitForActiveCallbacks() {
    MonitorLock lock(eventHandler_callbackLock);
    waitForNoCallbacks();
}

bool eventHandler_callbacksCleared() { return callbacksCleared; }

// ---- Handlers ----

HandlerEntry* eventHandler_newEntry(jint filterCount, EventIndex ei, jbyte suspendPolicy) {
    // The entry comes back zeroed: on no chain, with handlerID 0 and not permanent, until the
    // caller and installHandler fill it in.
    HandlerEntry* node = eventFilter_allocEntry(filterCount);
    if (node == nullptr) return nullptr;
    node->ei = ei;
    node->suspendPolicy = suspendPolicy;
    return node;
}

jint eventHandler_nextRequestId() {
    MonitorLock lock(eventHandler_handlerLock);
    return ++lastRequestId;
}

ErrorCode eventHandler_installRequest(HandlerEntry* node, jint* requestId) {
    MonitorLock lock(eventHandler_handlerLock);
    ErrorCode error = installHandler(node, standardHandlers_handlerFor(node->ei), true);
    if (error == JVMTI_ERROR_NONE) *requestId = node->handlerID;
    return error;
}

HandlerEntry* eventHandler_createInternalForThread(EventIndex ei, HandlerFunction func, jthread thread) {
    HandlerEntry* node = eventHandler_newEntry(1, ei, DREM_SUSPEND_POLICY_NONE);
    if (node == nullptr) return nullptr;
    ErrorCode error = eventFilter_addThreadOnly(node, 0, thread);
    if (error == JVMTI_ERROR_NONE) error = installHandler(node, func, false);
    if (error != JVMTI_ERROR_NONE) {
        // Refused before it joined its chain: nothing of the VM's to undo.
        static_cast<void>(freeHandler(node));
        return nullptr;
    }
    return node;
}

HandlerEntry* eventHandler_createPermanent(EventIndex ei, HandlerFunction func) {
    HandlerEntry* node = eventHandler_newEntry(0, ei, DREM_SUSPEND_POLICY_NONE);
    if (node == nullptr) return nullptr;
    // Having no filters, the entry takes each event of its index. The mark is set before the
    // install, so the entry is never on a chain without it.
    node->permanent = true;
    if (installHandler(node, func, false) != JVMTI_ERROR_NONE) {
        // Deallocated directly, because freeHandler returns early for an entry marked permanent
        // and would leave the memory behind.
        jvmtiDeallocate(node);
        return nullptr;
    }
    return node;
}

ErrorCode eventHandler_free(HandlerEntry* node) {
    MonitorLock lock(eventHandler_handlerLock);
    return freeHandler(node);
}

// For callers that already hold handlerLock.
ErrorCode eventHandler_freeLocked(HandlerEntry* node) { return freeHandler(node); }

ErrorCode eventHandler_freeRequests(EventIndex ei) {
    MonitorLock lock(eventHandler_handlerLock);
    HandlerEntry* node = chainOf(ei)->first;
    while (node != nullptr) {
        HandlerEntry* next = node->next;
        if (node->handlerID != 0) {
            ErrorCode error = freeHandler(node);
            if (error != JVMTI_ERROR_NONE) return error;
        }
        node = next;
    }
    return JVMTI_ERROR_NONE;
}

ErrorCode eventHandler_freeRequest(EventIndex ei, jint handlerID) {
    MonitorLock lock(eventHandler_handlerLock);
    chainOf(ei);  // a bad index ends the agent, as it always did
    auto found = indexes().requestsById.find(handlerID);
    if (found == indexes().requestsById.end() || found->second->ei != ei) return JVMTI_ERROR_NONE;
    return freeHandler(found->second);
}

void eventHandler_dropClassBreakpoints(JNIEnv* env, jclass clazz) {
    MonitorLock lock(eventHandler_handlerLock);
    HandlerEntry* node = chains[EI_BREAKPOINT].first;
    while (node != nullptr) {
        HandlerEntry* next = node->next;
        if (eventFilter_inClass(env, clazz, node)) dropHandler(node);
        node = next;
    }
}

bool eventHandler_hasBreakpointAt(jclass clazz, jmethodID method, jlocation location) {
    Location where{clazz, method, location};
    MonitorLock lock(eventHandler_handlerLock);
    return eventHandler_anyHandlerAt(
        EI_BREAKPOINT, Place{method, location},
        [](HandlerEntry* node, void* arg) { return eventFilter_matchesLocation(node, *static_cast<Location*>(arg)); },
        &where);
}

bool eventHandler_anyHandlerMatches(EventIndex ei, HandlerMatcher matcher, void* arg) {
    if (matcher == nullptr) EXIT_ERROR(AGENT_ERROR_INTERNAL, "iterator function NULL");
    for (HandlerEntry* node = chainOf(ei)->first; node != nullptr; node = node->next) {
        if (matcher(node, arg)) return true;
    }
    return false;
}

bool eventHandler_anyHandlerAt(EventIndex ei, const Place& place, HandlerMatcher matcher, void* arg) {
    PlaceIndex* index = placeIndexOf(ei);
    if (index == nullptr) return eventHandler_anyHandlerMatches(ei, matcher, arg);
    auto bucket = index->find(place);
    if (bucket == index->end()) return false;
    for (HandlerEntry* node : bucket->second) {
        if (matcher(node, arg)) return true;
    }
    return false;
}

void eventHandler_reportUnloadedClass(char* signature, JNIEnv* env) {
    // Called from the class tracker's ObjectFree callback, on a thread of
    // the virtual machine's own outside the callback frame: the set-up
    // comes with the callbacks all the same.
    util_takeOver(&callbacks);
    JvmtiString owned(signature);
    // Class tracking starts before the handlers exist: a class freed in
    // between has no request to go to.
    if (!handlersReady.load(std::memory_order_acquire)) return;
    bag* eventBag = eventHelper_newBag();
    DREM_ASSERT(eventBag != nullptr);
    size_t len = std::strlen(signature);
    JvmtiString className(static_cast<char*>(jvmtiAllocate(static_cast<jint>(len + 1))));
    std::memcpy(className.get(), signature, len + 1);
    convertSignatureToClassname(className.get());
    {
        MonitorLock lock(eventHandler_handlerLock);
        HandlerEntry* node = chains[EI_CLASS_UNLOAD].first;
        while (node != nullptr) {
            HandlerEntry* next = node->next;
            bool shouldDelete = false;
            if (eventFilter_unloadPasses(env, className.get(), node, &shouldDelete)) {
                auto* copy = static_cast<char*>(jvmtiAllocate(static_cast<jint>(len + 1)));
                std::memcpy(copy, signature, len + 1);
                eventHelper_addUnload(node->handlerID, copy, eventBag);
            }
            if (shouldDelete) dropHandler(node);
            node = next;
        }
    }
    if (bagSize(eventBag) > 0 && debugInit_isInitComplete()) {
        eventHelper_submitBag(currentSessionId, eventBag);
    } else {
        eventHelper_discardBag(eventBag);
    }
    bagDestroyBag(eventBag);
}

void eventHandler_reportBag(JNIEnv*, const EventContext* info, bag* eventBag, jbyte sessionId) {
    jthread thread = info->thread;
    // A suspend that waited for the thread's start goes with the report, so
    // that the event goes out at once and the thread is held before anyone
    // can act on it; without a report it goes alone.
    jthread heldThread = info->heldFromStart ? thread : nullptr;
    if (bagSize(eventBag) < 1 || !debugInit_isInitComplete()) {
        if (heldThread != nullptr) eventHelper_submitSuspend(sessionId, heldThread);
        return;
    }
    if (thread != nullptr) {
        if (skipEventReport(info)) {
            LOG_MISC("event report being skipped: ei=%s,thread=%p,clazz=%p,method=%p,location=%d",
                     eventIndexName(info->ei), static_cast<void*>(thread), static_cast<void*>(info->clazz),
                     static_cast<void*>(info->method), static_cast<int>(info->location));
            eventHelper_discardBag(eventBag);
            if (heldThread != nullptr) eventHelper_submitSuspend(sessionId, heldThread);
            return;
        }
        if (deferEventReport(info)) {  // goes out with the thread's next event
            if (heldThread != nullptr) eventHelper_submitSuspend(sessionId, heldThread);
            return;
        }
    }
    // A platform thread may write its own report; a virtual thread leaves
    // it to the helper, since it is not suspended the same way.
    const EventContext* own = thread != nullptr && !info->isVThread && info->entry != nullptr ? info : nullptr;
    jbyte policy = eventHelper_submitBag(sessionId, eventBag, heldThread, own);
    if (thread != nullptr && policy != DREM_SUSPEND_POLICY_NONE) performInvocations(sessionId, info);
}

void eventHandler_dumpHandlers(bool dumpPermanent) {
    MonitorLock lock(eventHandler_handlerLock);
    for (jint ei = EI_min; ei <= EI_max; ++ei) {
        if (chains[ei].first == nullptr) continue;
        TTY_MESSAGE("\nHandlers for %s(%d)", eventIndexName(ei), static_cast<int>(ei));
        for (HandlerEntry* node = chains[ei].first; node != nullptr; node = node->next) {
            if (node->permanent && !dumpPermanent) continue;
            TTY_MESSAGE("node(%p) handlerID(%d) suspendPolicy(%d) permanent(%d)", static_cast<void*>(node),
                        node->handlerID, node->suspendPolicy, node->permanent);
            eventFilter_dump(node);
        }
    }
}
