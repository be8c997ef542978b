#include "transport.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include <atomic>

#include "drem_md.h"
#include "util_java.h"

namespace {

// The one that carries sessions, once connected; set under listenerLock,
// read without it by the senders.
std::atomic<dremTransportEnv*> transport{nullptr};
jint transportVersion = 0;
// Made at start-up and read by VM death, which may come on any thread.
Monitor listenerLock;
// Packets of every writer leave whole, one after the other.
Monitor sendLock;
TransportConnectionHandler connectionHandler = nullptr;
// A debugger that vanishes leaves every reply and event after it to fail,
// and the reading too: that is said once per session.
std::atomic<bool> failureReported{false};
// Whether the current transport can write a packet's data in pieces, as
// its capabilities said when it was adopted.
std::atomic<bool> writesPieces{false};

// Accepts for which a thread was started and has not yet returned from
// the transport, each registered through a node in its start record;
// guarded by listenerLock.
struct PendingAccept {
    // Lets transport_stopAccepting stop the listening without looking at the rest of the start
    // record.
    dremTransportEnv* transport;
    PendingAccept* next;
};
PendingAccept* pendingAccepts DREM_GUARDED_BY(listenerLock) = nullptr;
bool acceptsCalledOff DREM_GUARDED_BY(listenerLock) = false;

// How long VM death waits for the accept threads to return from the
// transport; a transport that cannot stop an accept from another thread
// costs no more than this.
constexpr jlong kAcceptStopWaitMs = 200;

// Passed from transport_startTransport to the thread it starts, and owned by whichever of them
// holds it last. The strings are the record's own copies; the transport is borrowed and outlives
// the record. On the attach path the strings stay null and `pending` is not linked.
struct TransportInfo {
    char* name;
    dremTransportEnv* transport;
    char* address;
    jint timeout;
    char* allowedPeers;
    jint transportVersion;
    PendingAccept pending;
};

// Size of the stack buffer in transport_loadLibrary; a path that cannot be built within it ends in
// EXIT_ERROR.
constexpr size_t kLibraryPathMax = 4096;
constexpr const char* kPathTooLong =
    "One or more of the library paths supplied to drem, likely by zeph.boot.library.path, is too long.";

// The transport sizes packet buffers by what the peer says; a size the
// process cannot have must fail that read, not end the debuggee.
void* JNICALL callbackAlloc(jint numBytes) { return jvmtiTryAllocate(numBytes); }
// Pairs with callbackAlloc: both use the JVMTI allocator, so a buffer made on one side can be
// released on the other.
void JNICALL callbackFree(void* buffer) { jvmtiDeallocate(buffer); }

// Has static storage, so the address given to the library's OnLoad stays good after that call
// returns.
dremTransportCallback callbacks = {callbackAlloc, callbackFree};

// Null in gives null out, and so does a failed allocation; a caller that must tell them apart has
// to look at its own argument too, as transport_startTransport does.
char* copyString(const char* text) {
    if (text == nullptr) return nullptr;
    size_t len = std::strlen(text);
    auto* copy = static_cast<char*>(jvmtiAllocate(static_cast<jint>(len + 1)));
    if (copy != nullptr) std::memcpy(copy, text, len + 1);
    return copy;
}

// Registers an accept about to start; false when accepts are called off.
bool beginAccept(PendingAccept* node, dremTransportEnv* t) {
    MonitorLock lock(listenerLock);
    // The test and the linking share one hold of the lock. transport_stopAccepting therefore
    // either finds this node in the list or has already set the flag that refuses it.
    if (acceptsCalledOff) return false;
    node->transport = t;
    node->next = pendingAccepts;
    pendingAccepts = node;
    return true;
}

// Unregisters the accept if it is registered; whether accepts were called
// off.  `failure` says that the accept came to nothing.
bool endAccept(PendingAccept* node, bool failure) {
    MonitorLock lock(listenerLock);
    for (PendingAccept** p = &pendingAccepts; *p != nullptr; p = &(*p)->next) {
        if (*p == node) {
            *p = node->next;
            // Logged under the lock: VM death goes on, and the process may
            // end, as soon as the lock is free.
            if (acceptsCalledOff && failure) LOG_MISC("Accept called off at VM death");
            listenerLock.notifyAll();
            break;
        }
    }
    return acceptsCalledOff;
}

// Unlinks the node first, because it is part of the memory released below. For an attach record,
// or an accept already ended, that step finds nothing. The transport itself is left alone, so
// callers may go on using a pointer they copied out before.
void freeTransportInfo(TransportInfo* info) {
    if (info == nullptr) return;
    endAccept(&info->pending, true);
    jvmtiDeallocate(info->name);
    jvmtiDeallocate(info->address);
    jvmtiDeallocate(info->allowedPeers);
    jvmtiDeallocate(info);
}

// Asks the transport for its text, which arrives in the platform's encoding and is converted for
// the log. Should there be no text, or no memory for the conversion, the code is still printed,
// with UNKNOWN beside it.
void printLastError(dremTransportEnv* t, dremTransportError code) {
    char* message = nullptr;
    t->GetLastError(&message);
    char* utf8 = nullptr;
    if (message != nullptr) {
        int len = static_cast<int>(std::strlen(message));
        // Allows four UTF-8 bytes for each platform byte, plus the terminator: a message of 10
        // bytes gets a buffer of 41.
        int size = len * 4 + 1;
        utf8 = static_cast<char*>(jvmtiAllocate(size));
        if (utf8 != nullptr) md_platformToUtf8(message, len, utf8, size);
    }
    ERROR_MESSAGE("transport error %d: %s", static_cast<int>(code), utf8 == nullptr ? "UNKNOWN" : utf8);
    jvmtiDeallocate(utf8);
    jvmtiDeallocate(message);
}

}  // namespace

void* transport_loadLibrary(const char* name) {
    char holder[kLibraryPathMax];
    char err[512];
    void* handle = nullptr;
    // With static linking the entry points are in the running program, so its own handle is tried
    // before a separate library is looked for.
    if (md_isStaticallyLinked()) {
        handle = md_loadRunningProgram(err, sizeof err);
    } else {
        if (!md_buildLibraryName(holder, sizeof holder, javaRuntime().propBootLibraryPath, name)) {
            EXIT_ERROR(JVMTI_ERROR_INVALID_LOCATION, kPathTooLong);
        }
        // An empty result means that no file was found under the boot path; the plain name is then
        // tried below.
        if (holder[0] != '\0') handle = md_loadLibrary(holder, err, sizeof err);
    }
    if (handle == nullptr) {
        if (!md_buildPlainLibraryName(holder, sizeof holder, name)) {
            EXIT_ERROR(JVMTI_ERROR_INVALID_LOCATION, kPathTooLong);
        }
        handle = md_loadLibrary(holder, err, sizeof err);
    }
    // By now `err` holds the text of the last attempt, the one by plain name.
    if (handle == nullptr) LOG_MISC("transport library %s: %s", name, err);
    return handle;
}

namespace {

// Fills in the record's transport and version on success. Failures to find the library or its
// entry point give TRANSPORT_LOAD, while a library that was found but refused to start gives
// TRANSPORT_INIT.
DremError loadTransport(const char* name, TransportInfo* info) {
    if (name == nullptr || *name == '\0') {
        ERROR_MESSAGE("library name is empty");
        return DremError::TRANSPORT_LOAD;
    }
    if (info == nullptr) {
        ERROR_MESSAGE("internal error: info should not be NULL");
        return DremError::TRANSPORT_LOAD;
    }
    if (javaRuntime().propBootLibraryPath == nullptr) {
        ERROR_MESSAGE("Java property zeph.boot.library.path is not set");
        return DremError::TRANSPORT_LOAD;
    }
    void* handle = transport_loadLibrary(name);
    if (handle == nullptr) {
        ERROR_MESSAGE("transport library not found: %s", name);
        return DremError::TRANSPORT_LOAD;
    }
    auto onLoad = reinterpret_cast<dremTransport_OnLoad_t>(md_findLibraryEntry(handle, "dremTransport_OnLoad"));
    if (onLoad == nullptr) {
        ERROR_MESSAGE("transport library missing onLoad entry: %s", name);
        return DremError::TRANSPORT_LOAD;
    }
    JNIEnv* env = getEnv();
    JavaVM* vm = nullptr;
    if (env == nullptr || JNI_FUNC_PTR(env, GetJavaVM)(env, &vm) != JNI_OK) return DremError::TRANSPORT_LOAD;

    // Newest first, so that 1.0 is settled for only when the library refuses 1.1.
    constexpr jint kVersions[] = {DREMTRANSPORT_VERSION_1_1, DREMTRANSPORT_VERSION_1_0};
    for (jint version : kVersions) {
        dremTransportEnv* t = nullptr;
        jint rc = onLoad(vm, &callbacks, version, &t);
        // A version mismatch is the one result that leads to another try; success and the other
        // errors all leave the function from this pass.
        if (rc == JNI_EVERSION) continue;
        switch (rc) {
            case JNI_OK:
                info->transport = t;
                info->transportVersion = version;
                // The record is freed early in the new thread, so the version is also kept where a
                // later start can read it.
                transportVersion = version;
                return DremError::NONE;
            case JNI_ENOMEM:
                ERROR_MESSAGE("insufficient memory to complete initialization");
                break;
            case JNI_EEXIST:
                ERROR_MESSAGE("transport doesn't support multiple environments");
                break;
            default:
                ERROR_MESSAGE("unrecognized error %d from transport", static_cast<int>(rc));
                break;
        }
        return DremError::TRANSPORT_INIT;
    }
    ERROR_MESSAGE("transport doesn't recognize all supported versions: { 1_1, 1_0 }");
    return DremError::TRANSPORT_INIT;
}

void connectionInitiated(dremTransportEnv* t) {
    if (connectionHandler != nullptr) connectionHandler(t);
}

// Gives the lock back before the caller goes into Accept. Holding it through that wait would block
// transport_stopAccepting, which needs it to call the accept off.
bool acceptsCalledOffNow() {
    MonitorLock lock(listenerLock);
    return acceptsCalledOff;
}

// Waits for one debugger, then serves it on this same thread. A failed accept ends quietly if
// accepts were called off, and otherwise ends the process through EXIT_ERROR.
void JNICALL acceptThread(jvmtiEnv*, JNIEnv* env, void* arg) {
    auto* info = static_cast<TransportInfo*>(arg);
    // Copied out because the record is freed before the transport is last used.
    dremTransportEnv* t = info->transport;
    LOG_MISC("Begin accept thread");
    // Once called off, the transport has stopped listening, so an Accept
    // begun after the test fails at once.
    dremTransportError rc = DREMTRANSPORT_ERROR_ILLEGAL_STATE;
    // An accept called off between the test and this call is covered by its node, which was linked
    // before the thread was started.
    if (!acceptsCalledOffNow()) rc = t->Accept(info->timeout, 0);
    // The virtual machine is going away: nobody came, and that is no error.
    if (endAccept(&info->pending, rc != DREMTRANSPORT_ERROR_NONE) && rc != DREMTRANSPORT_ERROR_NONE) {
        // Both conditions are needed to get here: a connection that came in just as accepts were
        // called off is still served below.
        freeTransportInfo(info);
        return;
    }
    // The wait is over whether or not a debugger came, so the address is no longer advertised.
    setAgentPropertyValue(env, "zeph.drem.listenerAddress", "");
    freeTransportInfo(info);
    if (rc != DREMTRANSPORT_ERROR_NONE) {
        printLastError(t, rc);
        t->StopListening();
        EXIT_ERROR(JVMTI_ERROR_NONE, "could not connect, timeout or fatal error");
    }
    // Listening ends before the session begins, because the handler may not return until the
    // session is over.
    t->StopListening();
    connectionInitiated(t);
    LOG_MISC("End accept thread");
}

// The connection was already made by transport_startTransport on its caller's thread, so that a
// failure could be returned. What remains is to free the record and run the session.
void JNICALL attachThread(jvmtiEnv*, JNIEnv*, void* arg) {
    auto* info = static_cast<TransportInfo*>(arg);
    dremTransportEnv* t = info->transport;
    freeTransportInfo(info);
    LOG_MISC("Begin attach thread");
    connectionInitiated(t);
    LOG_MISC("End attach thread");
}

DremError launch(const char* command, const char* name, const char* address) {
    // Each piece in the platform encoding, for the platform to quote.
    const char* pieces[] = {command, name, address};
    char* platform[3] = {};
    bool converted = true;
    for (int i = 0; i < 3 && converted; ++i) {
        int len = static_cast<int>(std::strlen(pieces[i]));
        int size = len * 3 + 3;
        platform[i] = static_cast<char*>(jvmtiAllocate(size));
        converted = platform[i] != nullptr;
        if (converted) md_utf8ToPlatform(pieces[i], len, platform[i], size);
    }
    bool started = converted && md_launch(platform[0], platform[1], platform[2]);
    for (char* p : platform) jvmtiDeallocate(p);
    if (!converted) return DremError::OUT_OF_MEMORY;
    return started ? DremError::NONE : DremError::TRANSPORT_INIT;
}

// "DREM Transport Listener: " and the transport name; the caller frees it.
char* listenerThreadName(const char* name) {
    constexpr const char* kPrefix = "DREM Transport Listener: ";
    size_t len = std::strlen(kPrefix) + std::strlen(name);
    auto* threadName = static_cast<char*>(jvmtiAllocate(static_cast<jint>(len + 1)));
    if (threadName != nullptr) std::snprintf(threadName, len + 1, "%s%s", kPrefix, name);
    return threadName;
}

// Takes over `info` whatever happens: the new thread frees it on success, this function on
// failure. Callers must not touch the record afterwards.
DremError spawnListener(jvmtiStartFunction func, TransportInfo* info, const char* name) {
    char* threadName = listenerThreadName(name);
    if (threadName == nullptr) {
        freeTransportInfo(info);
        return DremError::OUT_OF_MEMORY;
    }
    ErrorCode error = spawnNewThread(func, info, threadName);
    jvmtiDeallocate(threadName);
    if (error != JVMTI_ERROR_NONE) freeTransportInfo(info);
    return errorMessages_mapToProtocol(error);
}

}  // namespace

void transport_initialize(TransportConnectionHandler onConnection) {
    transport = nullptr;
    connectionHandler = onConnection;
    listenerLock.create(AgentLock::transportListener);
    sendLock.create(AgentLock::transportSend);
}

bool transport_adopt(dremTransportEnv* t) {
    MonitorLock lock(listenerLock);
    dremTransportEnv* current = transport.load();
    if (current != nullptr && current != t) {
        t->Close();
        DREM_ASSERT(JNI_FALSE);
        return false;
    }
    transport = t;
    failureReported = false;
    dremTransportCapabilities caps{};
    writesPieces = t->functions->GetCapabilities != nullptr &&
                   t->GetCapabilities(&caps) == DREMTRANSPORT_ERROR_NONE && caps.can_write_pieces != 0;
    listenerLock.notifyAll();
    return true;
}

DremError transport_startTransport(bool isServer, const char* name, const char* address, jint timeout,
                                   const char* allowedPeers) {
    auto* info = static_cast<TransportInfo*>(jvmtiAllocate(sizeof(TransportInfo)));
    if (info == nullptr) return DremError::OUT_OF_MEMORY;
    *info = TransportInfo{};
    // A transport that has been adopted before is used again, and loading is skipped; `name` then
    // no longer chooses the library.
    info->transport = transport.load();
    info->transportVersion = transportVersion;
    if (info->transport == nullptr) {
        DremError error = loadTransport(name, info);
        if (error != DremError::NONE) {
            freeTransportInfo(info);
            return error;
        }
    }
    dremTransportEnv* t = info->transport;

    if (!isServer) {
        // Connects on the calling thread, so a failure comes back to the caller as TRANSPORT_INIT.
        dremTransportError rc = t->Attach(address, timeout, 0);
        if (rc != DREMTRANSPORT_ERROR_NONE) {
            printLastError(t, rc);
            freeTransportInfo(info);
            return DremError::TRANSPORT_INIT;
        }
        return spawnListener(attachThread, info, name);
    }

    info->name = copyString(name);
    info->address = copyString(address);
    info->timeout = timeout;
    // A null copy counts as out of memory only where the source was not null.
    if ((name != nullptr && info->name == nullptr) || (address != nullptr && info->address == nullptr)) {
        freeTransportInfo(info);
        return DremError::OUT_OF_MEMORY;
    }
    if (info->transportVersion == DREMTRANSPORT_VERSION_1_0) {
        // Refused rather than ignored: listening anyway would let in peers that the caller meant
        // to keep out.
        if (allowedPeers != nullptr) {
            ERROR_MESSAGE("Allow parameter is specified but transport doesn't support it");
            freeTransportInfo(info);
            return DremError::TRANSPORT_INIT;
        }
    } else {
        if (allowedPeers != nullptr) {
            info->allowedPeers = copyString(allowedPeers);
            if (info->allowedPeers == nullptr) {
                freeTransportInfo(info);
                return DremError::OUT_OF_MEMORY;
            }
        }
        // Version 1.1 is configured even without a peer list; the pointer is then null.
        dremTransportConfiguration config{info->allowedPeers, nullptr};
        dremTransportError rc = t->SetConfiguration(&config);
        if (rc != DREMTRANSPORT_ERROR_NONE) {
            printLastError(t, rc);
            freeTransportInfo(info);
            return DremError::TRANSPORT_INIT;
        }
    }

    char* actualAddress = nullptr;
    // The address in use may differ from the one asked for, for instance when the transport picks
    // a port, so the property, the launch and the message below use the returned one.
    dremTransportError rc = t->StartListening(address, &actualAddress);
    if (rc != DREMTRANSPORT_ERROR_NONE) {
        printLastError(t, rc);
        freeTransportInfo(info);
        return DremError::TRANSPORT_INIT;
    }

    {
        const char* actual = actualAddress == nullptr ? "" : actualAddress;
        size_t len = std::strlen(name) + 1 + std::strlen(actual);
        auto* property = static_cast<char*>(jvmtiAllocate(static_cast<jint>(len + 1)));
        // Without memory the property is merely left unset, and listening goes on.
        if (property != nullptr) {
            std::snprintf(property, len + 1, "%s:%s", name, actual);
            setAgentPropertyValue(getEnv(), "zeph.drem.listenerAddress", property);
            jvmtiDeallocate(property);
        }
    }

    // Registered before the thread exists, so that VM death also counts an accept that has not yet
    // begun. If the thread cannot be started, spawnListener frees the record and thereby unlinks
    // it.
    if (!beginAccept(&info->pending, t)) {
        // VM death came first: nobody is to be waited for any more.
        t->StopListening();
        freeTransportInfo(info);
        jvmtiDeallocate(actualAddress);
        return DremError::NONE;
    }
    // From here the record belongs to the thread and may already be gone, so the rest uses the
    // arguments and `actualAddress`.
    DremError error = spawnListener(acceptThread, info, name);
    if (error == DremError::NONE) {
        // A command to launch takes the place of the message; it is started after listening has
        // begun, so the launched program can connect.
        if (const char* command = debugInit_options().launchOnInit) {
            error = launch(command, name, actualAddress == nullptr ? "" : actualAddress);
        } else if (!debugInit_options().quietMode) {
            TTY_MESSAGE("Listening for transport %s at address: %s", name,
                        actualAddress == nullptr ? "" : actualAddress);
        }
    }
    jvmtiDeallocate(actualAddress);
    return error;
}

void transport_stopAccepting() {
    if (!listenerLock.exists()) return;
    MonitorLock lock(listenerLock);
    acceptsCalledOff = true;
    for (PendingAccept* p = pendingAccepts; p != nullptr; p = p->next) p->transport->StopListening();
    // Bounded, and counted from the start: a notify for another reason
    // must not stretch it.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAcceptStopWaitMs);
    while (pendingAccepts != nullptr) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            LOG_MISC("An accept thread did not stop at VM death");
            break;
        }
        listenerLock.timedWait(left.count());
    }
}

void transport_waitForConnection() {
    if (!debugInit_options().suspendOnInit) return;
    MonitorLock lock(listenerLock);
    while (transport.load() == nullptr) listenerLock.wait();
}

bool transport_is_open() {
    dremTransportEnv* t = transport.load();
    return t != nullptr && t->IsOpen() == JNI_TRUE;
}

// The pointer stays set, so later sends find a closed transport and return 0, and a later start
// can use the transport again.
void transport_close() {
    if (dremTransportEnv* t = transport.load()) t->Close();
}

// Withdraws the advertised address, then stops listening and closes the connection. `transport` is
// kept for the next start.
void transport_reset() {
    dremTransportEnv* t = transport.load();
    if (t == nullptr) return;
    setAgentPropertyValue(getEnv(), "zeph.drem.listenerAddress", "");
    t->StopListening();
    t->Close();
}

// Needs a connection adopted beforehand, as the pointer is used without a test.
jint transport_receivePacket(dremPacket* packet) {
    dremTransportEnv* t = transport.load();
    dremTransportError rc = t->ReadPacket(packet);
    if (rc == DREMTRANSPORT_ERROR_NONE) return 0;
    // A read that failed because the connection was closed is an ordinary end: the caller sees
    // length 0 and no error is printed.
    if (!t->IsOpen()) {
        packet->type.cmd.len = 0;
        return 0;
    }
    // The exchange sets the flag and yields its old value in one step, so of several threads that
    // fail together one prints.
    if (!failureReported.exchange(true)) printLastError(t, rc);
    return -1;
}

bool transport_takesPieces() { return writesPieces.load(); }

jint transport_sendPacketInPieces(const dremPacket* packet, dremPacketPieces* pieces) {
    dremPacket inPieces = *packet;
    inPieces.type.cmd.flags = static_cast<jbyte>(inPieces.type.cmd.flags | DREMTRANSPORT_FLAGS_PIECES);
    inPieces.type.cmd.data = reinterpret_cast<jbyte*>(pieces);
    return transport_sendPacket(&inPieces);
}

jint transport_sendPacket(const dremPacket* packet) {
    dremTransportEnv* t = transport.load();
    if (t == nullptr || !t->IsOpen()) return 0;
    dremTransportError rc;
    {
        // One packet is written at a time; without this, replies and events from different threads
        // could be mixed on the wire.
        MonitorLock lock(sendLock);
        rc = t->WritePacket(packet);
    }
    if (rc != DREMTRANSPORT_ERROR_NONE) {
        // A failed write on a connection closed meanwhile is not printed, yet still returns -1.
        if (t->IsOpen() && !failureReported.exchange(true)) printLastError(t, rc);
        return -1;
    }
    return 0;
}
