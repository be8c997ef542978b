#include "eventHelper.h"

#include <atomic>
#include <cstring>
#include <thread>

#include "eventHandler.h"
#include "invoker.h"
#include "outStream.h"
#include "signature.h"
#include "threadControl.h"
#include "util_java.h"
#include "util_wire.h"

namespace {

// ---- Records ----

enum class RecordKind : jint { event, unload, frame };

struct EventRecord {
    jbyte suspendPolicy;
    jint id;
    EventContext info;  // every object in it a global reference
};

struct UnloadRecord {
    char* signature;
    jint id;
};

struct FrameRecord {
    jbyte suspendPolicy;
    jint id;
    EventIndex ei;
    jthread thread;
    jclass clazz;
    jmethodID method;
    jlocation location;
    char typeKey;  // 0: no return value asked for
    jvalue returnValue;
};

struct Record {
    RecordKind kind;
    union {
        EventRecord event;
        UnloadRecord unload;
        FrameRecord frame;
    } u;
};

bool holdsObjectValue(char typeKey) { return typeKey == TAG_OBJECT || typeKey == TAG_ARRAY; }

// The objects an event context names, each visited by its slot.
template <typename Visit>
void forEachObject(EventContext& info, Visit visit) {
    visit(info.thread);
    visit(info.clazz);
    visit(info.object);
    switch (info.ei) {
        case EI_EXCEPTION: visit(info.u.exception.catchClazz); break;
        case EI_FIELD_ACCESS: visit(info.u.fieldAccess.fieldClazz); break;
        case EI_FIELD_MODIFICATION:
            visit(info.u.fieldModification.fieldClazz);
            if (holdsObjectValue(info.u.fieldModification.signatureType)) {
                visit(info.u.fieldModification.newValue.l);
            }
            break;
        default: break;
    }
}

void releaseRecord(JNIEnv* env, Record* record) {
    switch (record->kind) {
        case RecordKind::event:
            forEachObject(record->u.event.info, [env](auto& o) { dropGlobal(env, o); });
            break;
        case RecordKind::unload:
            jvmtiDeallocate(record->u.unload.signature);
            record->u.unload.signature = nullptr;
            break;
        case RecordKind::frame: {
            FrameRecord& f = record->u.frame;
            dropGlobal(env, f.thread);
            dropGlobal(env, f.clazz);
            if (holdsObjectValue(f.typeKey)) dropGlobal(env, f.returnValue.l);
            f.thread = nullptr;
            f.clazz = nullptr;
            break;
        }
    }
}

Record* addRecord(bag* eventBag, RecordKind kind) {
    auto* record = static_cast<Record*>(bagAdd(eventBag));
    if (record == nullptr) EXIT_ERROR(AGENT_ERROR_OUT_OF_MEMORY, "bagAdd(eventBag)");
    record->kind = kind;
    return record;
}

// ---- Helper commands ----

}  // namespace

Monitor eventHelper_queueLock;
Monitor eventHelper_completionLock;

namespace {

enum class CommandKind : jint { eventsReport = 1, invocationDone, vmStartReport, deferredSuspend };

struct HelperCommand {
    CommandKind kind;
    bool done DREM_GUARDED_BY(eventHelper_completionLock);
    bool waiting;
    jbyte sessionId;
    HelperCommand* next;
    union {
        struct {
            jbyte suspendPolicy;
            jint count;
            jthread suspendFirst;  // global reference or null
            // The event thread made the policy's suspension itself and found
            // events held before it could write the packet.
            bool suspended;
        } report;
        struct {
            jbyte suspendPolicy;
            jthread thread;
        } vmStart;
        struct {
            jthread thread;
        } threadOnly;  // invocation done, deferred suspend
    } u;
    Record records[1];  // an events report's records, the rest following
};

jint commandSize(const HelperCommand* command) {
    jint size = static_cast<jint>(sizeof(HelperCommand));
    if (command->kind == CommandKind::eventsReport && command->u.report.count > 1) {
        size += (command->u.report.count - 1) * static_cast<jint>(sizeof(Record));
    }
    return size;
}

HelperCommand* newCommand(CommandKind kind, jint recordCount, const char* failure) {
    jint size = static_cast<jint>(sizeof(HelperCommand));
    if (recordCount > 1) size += (recordCount - 1) * static_cast<jint>(sizeof(Record));
    auto* command = static_cast<HelperCommand*>(jvmtiAllocate(size));
    if (command == nullptr) EXIT_ERROR(AGENT_ERROR_OUT_OF_MEMORY, failure);
    std::memset(static_cast<void*>(command), 0, static_cast<size_t>(size));
    command->kind = kind;
    return command;
}

void freeCommand(HelperCommand* command) {
    JNIEnv* env = getEnv();
    switch (command->kind) {
        case CommandKind::eventsReport:
            for (jint i = 0; i < command->u.report.count; ++i) releaseRecord(env, &command->records[i]);
            dropGlobal(env, command->u.report.suspendFirst);
            break;
        case CommandKind::vmStartReport: dropGlobal(env, command->u.vmStart.thread); break;
        case CommandKind::invocationDone:
        case CommandKind::deferredSuspend: dropGlobal(env, command->u.threadOnly.thread); break;
    }
    jvmtiDeallocate(command);
}

constexpr jint kMaxQueueSize = 50 * 1024;

// "DREM Event Block CommandLoop Monitor": the block after a suspend-all report.
Monitor blockLock;
// "DREM VM_DEATH CommandLoop Monitor": held by the helper around each
// command it handles, so that VM death waits for the one in progress.
Monitor vmDeathLock;
HelperCommand* head DREM_GUARDED_BY(eventHelper_queueLock) = nullptr;
HelperCommand* tail DREM_GUARDED_BY(eventHelper_queueLock) = nullptr;
jint currentQueueSize DREM_GUARDED_BY(eventHelper_queueLock) = 0;
bool holdEvents DREM_GUARDED_BY(eventHelper_queueLock) = false;
bool vmDeathReported DREM_GUARDED_BY(eventHelper_queueLock) = false;
jbyte currentSessionId DREM_GUARDED_BY(eventHelper_queueLock) = 0;
// A dequeued command is being handled.
bool helperBusy DREM_GUARDED_BY(eventHelper_queueLock) = false;
// Event threads past their suspension that write their own reports, for
// HoldEvents to wait for.  Raised under the queue lock while events are not
// held, lowered without: a resume may wait for such a thread's suspension
// with the queue's lock held.  A thread on its way to its suspension is not
// counted: a suspension of every thread may meet it at a lock, and only a
// command can resume it; it finds events held once it gets there.
std::atomic<jint> directWriting{0};
bool blockCommandLoop DREM_GUARDED_BY(blockLock) = false;
std::atomic<bool> loopInVmDeathLock{false};
thread_local bool onHelperThread = false;

void completeCommand(HelperCommand* command) {
    if (command->waiting) {
        MonitorLock lock(eventHelper_completionLock);
        command->done = true;
        LOG_MISC("completeCommand(): HelperCommand done waiting");
        eventHelper_completionLock.notifyAll();
    } else {
        freeCommand(command);
    }
}

// The command comes zeroed from newCommand, not done.  mayWaitForRoom false:
// the command goes in over the budget, for a thread that must not wait
// while events are held, since only the command loop can release them: the
// command loop itself, or a thread that has counted its own suspension (a
// resume of it waits for that suspension).  Each has one such command at a
// time.
void enqueueCommand(HelperCommand* command, bool wait, bool reportingVMDeath, bool mayWaitForRoom = true) {
    command->waiting = wait;
    jint size = commandSize(command);
    {
        MonitorLock lock(eventHelper_queueLock);
        // A report larger than the whole budget (hundreds of requests at
        // one place) goes in once the queue is empty: waiting for room it
        // can never have would hang its thread for good.
        while (mayWaitForRoom && head != nullptr && currentQueueSize + size > kMaxQueueSize) {
            eventHelper_queueLock.wait();
        }
        LOG_MISC("enqueueCommand(): HelperCommand being processed");
        if (vmDeathReported) {
            // Nothing goes out after VM death; the reporter does not wait.
            freeCommand(command);
            return;
        }
        currentQueueSize += size;
        if (tail == nullptr) {
            head = command;
        } else {
            tail->next = command;
        }
        tail = command;
        if (reportingVMDeath) vmDeathReported = true;
        eventHelper_queueLock.notifyAll();
    }
    if (!wait) return;
    {
        MonitorLock lock(eventHelper_completionLock);
        while (!command->done) {
            LOG_MISC("enqueueCommand(): HelperCommand wait");
            eventHelper_completionLock.wait();
        }
    }
    freeCommand(command);
}

HelperCommand* dequeueCommand() {
    MonitorLock lock(eventHelper_queueLock);
    for (;;) {
        while (holdEvents || head == nullptr) eventHelper_queueLock.wait();
        HelperCommand* command = head;
        head = command->next;
        if (head == nullptr) tail = nullptr;
        command->next = nullptr;
        LOG_MISC("dequeueCommand(): command being dequeued");
        currentQueueSize -= commandSize(command);
        helperBusy = true;
        eventHelper_queueLock.notifyAll();
        // An invocation's end is always handled: its thread's invoke state
        // must be cleared for whichever debugger comes next (the invoker
        // sends no reply to the next one).
        bool stale = command->sessionId != currentSessionId && command->kind != CommandKind::invocationDone;
        if (gdata->vmDead || stale) {
            LOG_MISC("dequeueCommand(): command session removal");
            completeCommand(command);
            helperBusy = false;
            continue;
        }
        return command;
    }
}

// ---- Writing events ----

void writeThread(JNIEnv* env, PacketOutputStream* out, jthread thread) { outStream_writeObjectRef(env, out, thread); }

void writeTaggedObject(JNIEnv* env, PacketOutputStream* out, jobject object) {
    outStream_writeByte(out, specificTypeKey(env, object));
    outStream_writeObjectRef(env, out, object);
}

void writeClassEvent(JNIEnv* env, PacketOutputStream* out, const EventContext& info) {
    char* signature = nullptr;
    ErrorCode error = classSignature(info.clazz, &signature, nullptr);
    if (error != JVMTI_ERROR_NONE) EXIT_ERROR(error, "signature");
    JvmtiString owned(signature);
    writeThread(env, out, info.thread);
    outStream_writeByte(out, referenceTypeTag(info.clazz));
    outStream_writeObjectRef(env, out, info.clazz);
    outStream_writeString(out, signature);
    outStream_writeInt(out, mapClassStatus(classStatus(info.clazz)));
}

void writeMonitorLocation(JNIEnv* env, PacketOutputStream* out, const EventContext& info) {
    jclass declaring = nullptr;
    if (info.method != nullptr && methodClass(info.method, &declaring) != JVMTI_ERROR_NONE) declaring = nullptr;
    LocalRef<jclass> owned(env, declaring);
    writeCodeLocation(out, declaring, info.method, info.location);
}

void writeEventRecord(JNIEnv* env, PacketOutputStream* out, const EventRecord& record) {
    const EventContext& info = record.info;
    if (info.ei == EI_VIRTUAL_THREAD_START || info.ei == EI_VIRTUAL_THREAD_END) {
        EXIT_ERROR(AGENT_ERROR_INVALID_EVENT_TYPE, "should be THREAD_START or THREAD_END");
    }
    outStream_writeByte(out, eventIndex2wireKind(info.ei));
    outStream_writeInt(out, record.id);
    switch (info.ei) {
        case EI_SINGLE_STEP:
        case EI_BREAKPOINT:
            writeThread(env, out, info.thread);
            writeCodeLocation(out, info.clazz, info.method, info.location);
            break;
        case EI_EXCEPTION:
            writeThread(env, out, info.thread);
            writeCodeLocation(out, info.clazz, info.method, info.location);
            writeTaggedObject(env, out, info.object);
            writeCodeLocation(out, info.u.exception.catchClazz, info.u.exception.catchMethod,
                              info.u.exception.catchLocation);
            break;
        case EI_THREAD_START:
        case EI_THREAD_END: writeThread(env, out, info.thread); break;
        case EI_CLASS_PREPARE:
        case EI_CLASS_LOAD: writeClassEvent(env, out, info); break;
        case EI_FIELD_ACCESS:
        case EI_FIELD_MODIFICATION:
            writeThread(env, out, info.thread);
            writeCodeLocation(out, info.clazz, info.method, info.location);
            outStream_writeByte(out, referenceTypeTag(info.u.fieldAccess.fieldClazz));
            outStream_writeObjectRef(env, out, info.u.fieldAccess.fieldClazz);
            outStream_writeFieldID(out, info.u.fieldAccess.fieldClazz, info.u.fieldAccess.field);
            writeTaggedObject(env, out, info.object);
            if (info.ei == EI_FIELD_MODIFICATION) {
                outStream_writeValue(env, out, static_cast<jbyte>(info.u.fieldModification.signatureType),
                                     info.u.fieldModification.newValue);
            }
            break;
        case EI_MONITOR_CONTENDED_ENTER:
        case EI_MONITOR_CONTENDED_ENTERED:
            writeThread(env, out, info.thread);
            writeTaggedObject(env, out, info.object);
            writeCodeLocation(out, info.clazz, info.method, info.location);
            break;
        case EI_MONITOR_WAIT:
            writeThread(env, out, info.thread);
            writeTaggedObject(env, out, info.object);
            writeMonitorLocation(env, out, info);
            outStream_writeLong(out, info.u.monitor.timeout);
            break;
        case EI_MONITOR_WAITED:
            writeThread(env, out, info.thread);
            writeTaggedObject(env, out, info.object);
            writeMonitorLocation(env, out, info);
            outStream_writeBoolean(out, info.u.monitorWaited.timedOut);
            break;
        case EI_VM_DEATH: break;
        default: EXIT_ERROR(AGENT_ERROR_INVALID_EVENT_TYPE, "unknown event index");
    }
}

void writeFrameRecord(JNIEnv* env, PacketOutputStream* out, const FrameRecord& record) {
    using dremproto::EventKind;
    EventKind kind = record.ei == EI_METHOD_ENTRY  ? EventKind::METHOD_ENTRY
                     : record.typeKey != 0         ? EventKind::METHOD_EXIT_WITH_RETURN_VALUE
                                                   : EventKind::METHOD_EXIT;
    outStream_writeByte(out, static_cast<jbyte>(kind));
    outStream_writeInt(out, record.id);
    writeThread(env, out, record.thread);
    writeCodeLocation(out, record.clazz, record.method, record.location);
    if (kind == EventKind::METHOD_EXIT_WITH_RETURN_VALUE) {
        outStream_writeValue(env, out, static_cast<jbyte>(record.typeKey), record.returnValue);
    }
}

jthread threadOfRecord(const Record& record) {
    switch (record.kind) {
        case RecordKind::event: return record.u.event.info.thread;
        case RecordKind::frame: return record.u.frame.thread;
        case RecordKind::unload: return nullptr;
    }
    return nullptr;
}

// One composite event packet of the records.
void sendReport(JNIEnv* env, jbyte policy, const Record* records, jint count) {
    PacketOutputStream out;
    outStream_initCommand(&out, outStream_nextCommandId(), 0, dremproto::Event::Composite.set,
                          dremproto::Event::Composite.number);
    outStream_writeByte(&out, policy);
    outStream_writeInt(&out, count);
    for (jint i = 0; i < count; ++i) {
        const Record& record = records[i];
        switch (record.kind) {
            case RecordKind::event: writeEventRecord(env, &out, record.u.event); break;
            case RecordKind::unload:
                outStream_writeByte(&out, static_cast<jbyte>(dremproto::EventKind::CLASS_UNLOAD));
                outStream_writeInt(&out, record.u.unload.id);
                outStream_writeString(&out, record.u.unload.signature);
                break;
            case RecordKind::frame: writeFrameRecord(env, &out, record.u.frame); break;
        }
    }
    outStream_sendCommand(&out);
}

bool sessionIsCurrent(jbyte sessionId) {
    MonitorLock lock(eventHelper_queueLock);
    return sessionId == currentSessionId;
}

// A reset changes the session before thread control resumes everything,
// under the handler lock: checking the session under that lock keeps a
// suspension from landing after the reset has resumed all, where nobody
// would ever resume it.  False when the session is over.
template <typename Suspend>
bool suspendInSession(jbyte sessionId, Suspend suspend) {
    EventHandlerLock lock;
    bool current = sessionIsCurrent(sessionId);
    if (current) suspend();
    return current;
}

// A thread that cannot be suspended (it has ended, say) is reported all the
// same, as it would be had it ended a moment later.
bool suspendForPolicy(jbyte sessionId, jbyte policy, jthread thread) {
    return suspendInSession(sessionId, [policy, thread] {
        if (policy == DREM_SUSPEND_POLICY_ALL || thread == nullptr) {
            static_cast<void>(threadControl_suspendAll());
        } else {
            static_cast<void>(threadControl_suspendThread(thread, false));
        }
    });
}

// A suspend that had to wait for its thread's start; one that fails leaves
// the count where the failure put it.
void deferredSuspend(jbyte sessionId, jthread thread) {
    suspendInSession(sessionId, [thread] { static_cast<void>(threadControl_suspendThread(thread, true)); });
}

// ---- Reports the event thread writes itself ----

// The helper's path costs the event thread two hand-offs and the helper's
// wake-up; a thread that reports while the helper has nothing of its own
// to say writes the packet itself.  It may when nothing is queued or being
// written by the helper (its own earlier reports go out first), events are
// not held, no suspend-all report waits for a resume, the VM's death is not
// reported and the session is the one the event belongs to.  While one is
// written, HoldEvents waits for it (beginWriting).
bool beginDirect(jbyte sessionId) {
    MonitorLock lock(eventHelper_queueLock);
    if (holdEvents || head != nullptr || helperBusy || vmDeathReported || sessionId != currentSessionId) return false;
    {
        MonitorLock block(blockLock);
        if (blockCommandLoop) return false;
    }
    return true;
}

// False when events have been held since beginDirect: the report waits in
// the queue for their release instead.
bool beginWriting() {
    MonitorLock lock(eventHelper_queueLock);
    if (holdEvents) return false;
    directWriting++;
    return true;
}

void endWriting() { directWriting.fetch_sub(1); }

// The suspension of a report the event thread writes itself, before the
// packet goes out; false when the session is over (nothing suspended).
// selfSuspend: the thread is to suspend itself once the packet is out.
bool suspendForOwnReport(jbyte sessionId, jbyte policy, const EventContext* own, bool* selfSuspend) {
    *selfSuspend = false;
    if (policy == DREM_SUSPEND_POLICY_NONE) return sessionIsCurrent(sessionId);
    invoker_makeStateInvokable(threadControl_entryInvoke(own->entry));
    ThreadEntry* entry = own->entry;
    return suspendInSession(sessionId, [policy, entry, selfSuspend] {
        *selfSuspend = threadControl_suspendForOwnReport(entry, policy == DREM_SUSPEND_POLICY_ALL);
    });
}

void handleReportEvents(JNIEnv* env, HelperCommand* command) {
    if (command->u.report.suspendFirst != nullptr) deferredSuspend(command->sessionId, command->u.report.suspendFirst);
    jbyte policy = command->u.report.suspendPolicy;
    if (policy != DREM_SUSPEND_POLICY_NONE && !command->u.report.suspended) {
        jthread thread = nullptr;
        for (jint i = 0; i < command->u.report.count && thread == nullptr; ++i) {
            thread = threadOfRecord(command->records[i]);
        }
        if (thread != nullptr) invoker_makeInvokable(thread);
        if (!suspendForPolicy(command->sessionId, policy, thread)) {
            // Nothing was suspended for a report of a session that is over:
            // the block set for it would wait for a resume that the next
            // debugger has no reason to send.
            if (policy == DREM_SUSPEND_POLICY_ALL) eventHelper_wakeCommandLoop();
            return;
        }
    }
    sendReport(env, policy, command->records, command->u.report.count);
}

void handleVMStart(JNIEnv* env, HelperCommand* command) {
    jbyte policy = command->u.vmStart.suspendPolicy;
    jthread thread = command->u.vmStart.thread;
    if (policy != DREM_SUSPEND_POLICY_NONE && !suspendForPolicy(command->sessionId, policy, thread)) return;
    PacketOutputStream out;
    outStream_initCommand(&out, outStream_nextCommandId(), 0, dremproto::Event::Composite.set,
                          dremproto::Event::Composite.number);
    outStream_writeByte(&out, policy);
    outStream_writeInt(&out, 1);
    outStream_writeByte(&out, static_cast<jbyte>(dremproto::EventKind::VM_START));
    outStream_writeInt(&out, 0);
    writeThread(env, &out, thread);
    outStream_sendCommand(&out);
}

void handleCommand(JNIEnv* env, HelperCommand* command) {
    switch (command->kind) {
        case CommandKind::eventsReport: handleReportEvents(env, command); break;
        case CommandKind::invocationDone: invoker_complete(command->u.threadOnly.thread); break;
        case CommandKind::vmStartReport: handleVMStart(env, command); break;
        case CommandKind::deferredSuspend: deferredSuspend(command->sessionId, command->u.threadOnly.thread); break;
        default: EXIT_ERROR(AGENT_ERROR_INVALID_EVENT_TYPE, "Event Helper Command");
    }
}

void setBlock() {
    MonitorLock lock(blockLock);
    blockCommandLoop = true;
}

// After a report that suspended everything, nothing more goes out until
// the debugger resumes something.
void waitUntilUnblocked() {
    MonitorLock lock(blockLock);
    while (blockCommandLoop) blockLock.wait();
}

void JNICALL commandLoop(jvmtiEnv*, JNIEnv* env, void*) {
    LOG_MISC("Begin command loop thread");
    onHelperThread = true;
    for (;;) {
        // A suspend-all report, the helper's or an event thread's own,
        // holds back what follows until the debugger resumes something.
        waitUntilUnblocked();
        HelperCommand* command = dequeueCommand();
        bool block = command->kind == CommandKind::eventsReport &&
                     command->u.report.suspendPolicy == DREM_SUSPEND_POLICY_ALL;
        if (block) setBlock();
        {
            MonitorLock lock(vmDeathLock);
            loopInVmDeathLock = true;
            if (!gdata->vmDead) {
                LOG_MISC("commandLoop(): command being handled");
                handleCommand(env, command);
            }
            completeCommand(command);
            loopInVmDeathLock = false;
        }
        {
            MonitorLock lock(eventHelper_queueLock);
            helperBusy = false;
        }
    }
}

}  // namespace

// ---- Life ----

void eventHelper_initialize(jbyte sessionId) {
    eventHelper_queueLock.create(AgentLock::helperQueue);
    eventHelper_completionLock.create(AgentLock::helperCompletion);
    blockLock.create(AgentLock::helperBlock);
    vmDeathLock.create(AgentLock::helperVmDeath);
    {
        MonitorLock lock(eventHelper_queueLock);
        head = tail = nullptr;
        currentQueueSize = 0;
        holdEvents = false;
        vmDeathReported = false;
        currentSessionId = sessionId;
    }
    {
        MonitorLock lock(blockLock);
        blockCommandLoop = false;
    }
    ErrorCode error = spawnNewThread(commandLoop, nullptr, "DREM Event Helper Thread");
    if (error != JVMTI_ERROR_NONE) EXIT_ERROR(error, "Can't start the event helper thread");
}

void eventHelper_reset(jbyte sessionId) {
    {
        MonitorLock lock(eventHelper_queueLock);
        currentSessionId = sessionId;
        holdEvents = false;
        eventHelper_queueLock.notifyAll();
    }
    eventHelper_wakeCommandLoop();
}

void eventHelper_hold() {
    {
        MonitorLock lock(eventHelper_queueLock);
        holdEvents = true;
        eventHelper_queueLock.notifyAll();
    }
    // The reply to HoldEvents goes out after the reports already being
    // written, each a packet's write from its end.
    while (directWriting.load() > 0) std::this_thread::yield();
}

void eventHelper_release() {
    MonitorLock lock(eventHelper_queueLock);
    holdEvents = false;
    eventHelper_queueLock.notifyAll();
}

void eventHelper_wakeCommandLoop() {
    MonitorLock lock(blockLock);
    blockCommandLoop = false;
    blockLock.notifyAll();
}

void eventHelper_syncVmDeath() { MonitorLock wait(vmDeathLock); }

void exitVmDeathLockOnError() {
    if (!onHelperThread || !loopInVmDeathLock) return;
    loopInVmDeathLock = false;
    jvmtiError error = JVMTI_FUNC_PTR(jvmti(), RawMonitorExit)(jvmti(), vmDeathLock.id());
    if (error != JVMTI_ERROR_NONE) {
        LOG_ERROR("exitVmDeathLockOnError: error in JVMTI %s: %d\n", "RawMonitorExit", static_cast<int>(error));
    }
}

// ---- Recording ----

bag* eventHelper_newBag() {
    bag* eventBag = bagCreateBag(sizeof(Record), 5);
    if (eventBag == nullptr) EXIT_ERROR(AGENT_ERROR_OUT_OF_MEMORY, "Can't allocate event bag");
    return eventBag;
}

void eventHelper_addEvent(EventContext* evinfo, jint id, jbyte suspendPolicy, bag* eventBag) {
    JNIEnv* env = getEnv();
    Record* record = addRecord(eventBag, RecordKind::event);
    record->u.event.suspendPolicy = suspendPolicy;
    record->u.event.id = id;
    record->u.event.info = *evinfo;
    JNI_FUNC_PTR(env, ExceptionClear)(env);
    forEachObject(record->u.event.info, [env](auto& o) { o = globalOf(env, o); });
    if (JNI_FUNC_PTR(env, ExceptionCheck)(env)) EXIT_ERROR(AGENT_ERROR_INVALID_EVENT_TYPE, "ExceptionOccurred");
}

void eventHelper_addUnload(jint id, char* signature, bag* eventBag) {
    Record* record = addRecord(eventBag, RecordKind::unload);
    record->u.unload.signature = signature;
    record->u.unload.id = id;
}

void eventHelper_addFrameEvent(jint id, jbyte suspendPolicy, EventIndex ei, jthread thread, jclass clazz,
                               jmethodID method, jlocation location, jint wantsReturnValue, jvalue returnValue,
                               bag* eventBag) {
    JNIEnv* env = getEnv();
    Record* record = addRecord(eventBag, RecordKind::frame);
    FrameRecord& f = record->u.frame;
    f.suspendPolicy = suspendPolicy;
    f.id = id;
    f.ei = ei;
    f.thread = globalOf(env, thread);
    f.clazz = globalOf(env, clazz);
    f.method = method;
    f.location = location;
    f.typeKey = 0;
    f.returnValue = jvalue{};
    if (wantsReturnValue != 0) {
        char typeKey = 0;
        ErrorCode error = methodReturnType(method, &typeKey);
        DREM_ASSERT(error == JVMTI_ERROR_NONE);
        if (error == JVMTI_ERROR_NONE) {
            f.typeKey = typeKey;
            f.returnValue = returnValue;
            if (holdsObjectValue(typeKey)) f.returnValue.l = globalOf(env, returnValue.l);
        }
    }
}

// The records of the bag, written by the event thread itself: the policy's
// suspension made, the packet sent, the thread suspended if it asked for
// that.  False, with nothing done, when the helper must report them.
bool reportDirect(JNIEnv* env, jbyte sessionId, bag* eventBag, jbyte policy, const EventContext* own) {
    if (!beginDirect(sessionId)) return false;
    jint count = bagSize(eventBag);
    const Record* records = static_cast<const Record*>(bagItemAt(eventBag, 0));
    bool selfSuspend = false;
    bool queued = false;
    if (suspendForOwnReport(sessionId, policy, own, &selfSuspend)) {
        if (beginWriting()) {
            if (policy == DREM_SUSPEND_POLICY_ALL) setBlock();
            sendReport(env, policy, records, count);
            endWriting();
        } else {
            HelperCommand* command = newCommand(CommandKind::eventsReport, count, "HelperCommand");
            command->sessionId = sessionId;
            for (jint i = 0; i < count; ++i) command->records[i] = records[i];
            command->u.report.count = count;
            command->u.report.suspendPolicy = policy;
            command->u.report.suspended = true;
            bagDeleteAll(eventBag);  // the report owns what the records hold
            enqueueCommand(command, false, false, false);
            queued = true;
        }
    }
    if (!queued) eventHelper_discardBag(eventBag);
    if (selfSuspend) threadControl_suspendSelf(own->entry);
    return true;
}

namespace {

bool currentIsAgentThread() {
    LocalRef<jthread> current(getEnv(), threadControl_current());
    return current && threadControl_isAgentThread(current.get());
}

}  // namespace

jbyte eventHelper_submitBag(jbyte sessionId, bag* eventBag, jthread suspendFirst, const EventContext* own) {
    jint count = bagSize(eventBag);
    if (count == 0) return DREM_SUSPEND_POLICY_NONE;
    jbyte policy = DREM_SUSPEND_POLICY_NONE;
    bool reportsDeath = false;
    for (jint i = 0; i < count; ++i) {
        const Record* record = static_cast<const Record*>(bagItemAt(eventBag, i));
        jbyte recordPolicy = record->kind == RecordKind::event   ? record->u.event.suspendPolicy
                             : record->kind == RecordKind::frame ? record->u.frame.suspendPolicy
                                                                 : DREM_SUSPEND_POLICY_NONE;
        if (recordPolicy > policy) policy = recordPolicy;
        if (record->kind == RecordKind::event && record->u.event.info.ei == EI_VM_DEATH) reportsDeath = true;
    }
    if (own != nullptr && suspendFirst == nullptr && !reportsDeath &&
        reportDirect(getEnv(), sessionId, eventBag, policy, own)) {
        return policy;
    }
    HelperCommand* command = newCommand(CommandKind::eventsReport, count, "HelperCommand");
    command->sessionId = sessionId;
    for (jint i = 0; i < count; ++i) command->records[i] = *static_cast<const Record*>(bagItemAt(eventBag, i));
    command->u.report.count = count;
    command->u.report.suspendPolicy = policy;
    if (suspendFirst != nullptr) command->u.report.suspendFirst = globalOf(getEnv(), suspendFirst);
    bagDeleteAll(eventBag);  // the report owns what the records hold
    bool wait = policy != DREM_SUSPEND_POLICY_NONE || reportsDeath || suspendFirst != nullptr;
    // One of the agent's own threads (a class it prepares is reported
    // without it) does not wait for the helper, nor for room in its queue:
    // the helper may hold the report while events are held, or wait for a
    // resume after a report that suspended every thread, which the command
    // thread would then never read.
    bool agentThread = own == nullptr && !reportsDeath && currentIsAgentThread();
    if (agentThread) wait = false;
    enqueueCommand(command, wait, reportsDeath, !agentThread);
    return policy;
}

void eventHelper_discardBag(bag* eventBag) {
    JNIEnv* env = getEnv();
    for (jint i = 0; i < bagSize(eventBag); ++i) releaseRecord(env, static_cast<Record*>(bagItemAt(eventBag, i)));
    bagDeleteAll(eventBag);
}

void eventHelper_submitInvocationDone(jbyte sessionId, const EventContext* own) {
    // The invoking platform thread answers itself when the helper has
    // nothing before it to send.
    if (!own->isVThread && beginDirect(sessionId)) {
        bool selfSuspend = invoker_complete(own->thread, own->entry);
        if (selfSuspend) threadControl_suspendSelf(own->entry);
        return;
    }
    HelperCommand* command = newCommand(CommandKind::invocationDone, 0, "HelperCommand");
    command->sessionId = sessionId;
    command->u.threadOnly.thread = globalOf(getEnv(), own->thread);
    enqueueCommand(command, true, false);
}

void eventHelper_submitVMStart(JNIEnv* env, jbyte sessionId, jthread thread, jbyte suspendPolicy) {
    HelperCommand* command = newCommand(CommandKind::vmStartReport, 0, "HelperCommmand");
    command->sessionId = sessionId;
    command->u.vmStart.suspendPolicy = suspendPolicy;
    command->u.vmStart.thread = globalOf(env, thread);
    enqueueCommand(command, true, false);
}

void eventHelper_submitSuspend(jbyte sessionId, jthread thread) {
    HelperCommand* command = newCommand(CommandKind::deferredSuspend, 0, "HelperCommmand");
    command->sessionId = sessionId;
    command->u.threadOnly.thread = globalOf(getEnv(), thread);
    enqueueCommand(command, true, false);
}
