#include "debugInit_session.h"

#include <atomic>

#include "transport.h"
#include "util.h"

namespace {

std::span<const AgentModule> modules;
std::atomic<jbyte> sessionNumber{0};
std::atomic<bool> initCompleteFlag{false};
Monitor initMonitor;

}  // namespace

void debugInit_setModules(std::span<const AgentModule> table) { modules = table; }

void debugInit_initializeModules(JNIEnv* env, size_t first, size_t count) {
    // The second bound cuts off a range that runs past the table: with 5 rows, first 3 and count
    // 10 visit rows 3 and 4.
    for (size_t i = first; i < first + count && i < modules.size(); ++i) {
        if (modules[i].initialize != nullptr) modules[i].initialize(env, sessionNumber);
    }
}

void debugInit_connectModules() {
    for (const AgentModule& m : modules) {
        if (m.connect != nullptr) m.connect();
    }
}

void debugInit_initializeSession() {
    sessionNumber = 0;
    initCompleteFlag = false;
    if (!initMonitor.exists()) initMonitor.create(AgentLock::initialization);
}

jbyte debugInit_sessionNumber() { return sessionNumber; }

bool debugInit_isInitComplete() { return initCompleteFlag; }

void debugInit_waitInitComplete() {
    MonitorLock lock(initMonitor);
    while (!initCompleteFlag) initMonitor.wait();
}

void debugInit_signalInitComplete() {
    LOG_MISC("signal initialization complete");
    MonitorLock lock(initMonitor);
    initCompleteFlag = true;
    initMonitor.notifyAll();
}

TransportsStarted debugInit_startTransports() {
    TransportsStarted result;
    const DebugOptions& options = debugInit_options();
    bagEnumerateOver(
        options.transports,
        [](void* item, void* arg) {
            auto* entry = static_cast<TransportEntry*>(item);
            auto* res = static_cast<TransportsStarted*>(arg);
            LOG_MISC("Begin startTransport");
            DremError error = transport_startTransport(debugInit_options().isServer, entry->name, entry->address,
                                                       entry->timeout, entry->allow);
            if (error != DremError::NONE) {
                ERROR_MESSAGE("DREM Transport %s failed to initialize, %s(%d)", entry->name,
                              errorMessages_protocolErrorName(error), static_cast<int>(error));
                res->lastError = error;
            } else {
                res->started++;
            }
            LOG_MISC("End startTransport");
            return true;
        },
        &result);
    return result;
}

void debugInit_reset(JNIEnv* env) {
    LOG_MISC("debugInit_reset() beginning");
    // The sum is an int; after session 127 the cast wraps to -128.
    jbyte session = static_cast<jbyte>(sessionNumber + 1);
    sessionNumber = session;
    initCompleteFlag = false;
    for (size_t i = modules.size(); i-- > 0;) {
        if (modules[i].reset != nullptr) modules[i].reset(env, session);
    }
    if (debugInit_options().isServer) {
        debugInit_startTransports();
        // debugLoop_serve blocks on this flag before it adopts a connection, so the signal must
        // precede the wait for one.
        debugInit_signalInitComplete();
        transport_waitForConnection();
    } else {
        debugInit_signalInitComplete();
    }
    LOG_MISC("debugInit_reset() completed.");
}
