#include "debugLoop.h"

#include <dremTransport.h>

#include <atomic>
#include <chrono>

#include "debugDispatch.h"
#include "debugInit.h"
#include "eventHandler.h"
#include "inStream.h"
#include "outStream.h"
#include "transport.h"
#include "util.h"

namespace {

struct PacketList {
    dremPacket packet;
    PacketList* next;
};

jrawMonitorID vmDeathLock = nullptr;
jrawMonitorID cmdQueueLock = nullptr;
// The queue and the flags are guarded by cmdQueueLock; `ready` mirrors "an
// entry or the error flag is there" so that the listener can look without
// taking the monitor.
PacketList* cmdQueue = nullptr;
PacketList* cmdQueueTail = nullptr;
bool transportError = false;
bool listenerWaiting = false;
std::atomic<bool> ready{false};

constexpr int kVirtualMachineSet = 1;
constexpr int kDisposeCommand = 6;
constexpr int kExitCommand = 10;

// A debugger sends its next command as soon as it has read a reply, and most
// commands come in such runs.  A listener asleep on the monitor needs a
// futex wake-up and a scheduling delay for each (about 50 us from queueing
// to taking the command in loopback runs, against under 2 us while it
// looks), so it looks at the queue for about one loopback round trip before
// it waits.  Outside such runs this costs at most that much CPU per reply.
constexpr auto kSpinBeforeWait = std::chrono::microseconds(100);

bool endsSession(const dremCmdPacket& cmd) {
    return cmd.cmdSet == kVirtualMachineSet && (cmd.cmd == kDisposeCommand || cmd.cmd == kExitCommand);
}

void enqueue(const dremPacket& packet) {
    auto* node = static_cast<PacketList*>(jvmtiAllocate(sizeof(PacketList)));
    if (node == nullptr) EXIT_ERROR(AGENT_ERROR_OUT_OF_MEMORY, "packet list");
    node->packet = packet;
    node->next = nullptr;
    MonitorLock lock(cmdQueueLock);
    if (cmdQueue == nullptr) {
        cmdQueue = node;
    } else {
        cmdQueueTail->next = node;
    }
    cmdQueueTail = node;
    ready.store(true, std::memory_order_release);
    if (listenerWaiting) debugMonitorNotify(cmdQueueLock);
}

void spinUntilReady() {
    auto until = std::chrono::steady_clock::now() + kSpinBeforeWait;
    // Reading the clock paces the loop; no pause instruction is needed.
    while (!ready.load(std::memory_order_acquire)) {
        if (std::chrono::steady_clock::now() >= until) return;
    }
}

// False when the error flag is set and the queue is drained.
bool dequeue(dremPacket* packet) {
    spinUntilReady();
    PacketList* node = nullptr;
    {
        MonitorLock lock(cmdQueueLock);
        while (!transportError && cmdQueue == nullptr) {
            listenerWaiting = true;
            debugMonitorWait(cmdQueueLock);
            listenerWaiting = false;
        }
        if (cmdQueue != nullptr) {
            node = cmdQueue;
            cmdQueue = node->next;
            if (cmdQueue == nullptr) cmdQueueTail = nullptr;
        }
        ready.store(cmdQueue != nullptr || transportError, std::memory_order_relaxed);
    }
    if (node == nullptr) return false;
    *packet = node->packet;
    jvmtiDeallocate(node);
    return true;
}

void JNICALL reader(jvmtiEnv*, JNIEnv*, void*) {
    LOG_MISC("Begin reader thread");
    bool failed = false;
    while (true) {
        dremPacket packet{};
        if (transport_receivePacket(&packet) != 0 || packet.type.cmd.len == 0) {
            failed = true;
            break;
        }
        const dremCmdPacket& cmd = packet.type.cmd;
        if (cmd.flags != 0) {
            ERROR_MESSAGE("Received dremPacket with flags != 0x%d (actual=0x%x) when a dremCmdPacket was expected.",
                          0, static_cast<unsigned>(static_cast<int>(cmd.flags)));
            jvmtiDeallocate(cmd.data);
            failed = true;
            break;
        }
        if (logMessages_test(LOG_MISC)) {
            const char* setName;
            const char* commandName;
            debugDispatch_getHandler(cmd.cmdSet, cmd.cmd, &setName, &commandName);
            LOG_MISC("Command set %s(%d), command %s(%d)", setName, cmd.cmdSet & 0xFF, commandName, cmd.cmd & 0xFF);
        }
        bool last = endsSession(cmd);
        enqueue(packet);
        if (last) break;
    }
    if (failed) {
        MonitorLock lock(cmdQueueLock);
        transportError = true;
        ready.store(true, std::memory_order_release);
        debugMonitorNotify(cmdQueueLock);
    }
    LOG_MISC("End reader thread");
}

}  // namespace

void debugLoop_initialize() { vmDeathLock = debugMonitorCreate("DREM VM_DEATH Lock"); }

void debugLoop_sync() {
    debugMonitorEnter(vmDeathLock);
    debugMonitorExit(vmDeathLock);
}

bool debugLoop_execute(jbyte commandSet, jbyte command, PacketInputStream* in, PacketOutputStream* out) {
    const char* setName;
    const char* commandName;
    CommandHandler handler = debugDispatch_getHandler(commandSet, command, &setName, &commandName);
    LOG_MISC("Command set %s(%d), command %s(%d)", setName, commandSet & 0xFF, commandName, command & 0xFF);
    if (handler == nullptr) {
        outStream_setError(out, DREM_ERROR_NOT_IMPLEMENTED);
    } else if (gdata->vmDead && commandSet != kVirtualMachineSet) {
        outStream_setError(out, DREM_ERROR_VM_DEAD);
    } else if (inStream_error(in) != DREM_ERROR_NONE) {
        // The stream could not be set up; the reply says why.
    } else {
        return handler(in, out);
    }
    return true;
}

void debugLoop_run() {
    JNIEnv* env = getEnv();
    cmdQueue = nullptr;
    cmdQueueTail = nullptr;
    if (cmdQueueLock == nullptr) cmdQueueLock = debugMonitorCreate("DREM Command Queue Lock");
    transportError = false;
    listenerWaiting = false;
    ready.store(false);

    ErrorCode spawned = spawnNewThread(reader, nullptr, "DREM Command Reader");
    if (spawned != JVMTI_ERROR_NONE) EXIT_ERROR(spawned, "Can't start the command reader");
    eventHandler_connect();

    bool shouldListen = true;
    dremPacket packet{};
    while (shouldListen && dequeue(&packet)) {
        const dremCmdPacket cmd = packet.type.cmd;
        if ((cmd.flags & DREMTRANSPORT_FLAGS_REPLY) != 0) {
            jvmtiDeallocate(cmd.data);
            continue;
        }
        PacketInputStream in;
        PacketOutputStream out;
        {
            MonitorLock lock(vmDeathLock);
            inStream_init(&in, packet);
            outStream_initReply(&out, inStream_id(&in));
            if (debugLoop_execute(cmd.cmdSet, cmd.cmd, &in, &out)) {
                if (inStream_error(&in) != DREM_ERROR_NONE) outStream_setError(&out, inStream_error(&in));
                outStream_sendReply(&out);
            }
        }
        inStream_destroy(&in);
        outStream_destroy(&out);
        shouldListen = !endsSession(cmd);
    }

    // Closing first also cuts off events still on their way out.
    transport_close();
    if (!gdata->vmDead) debugInit_reset(env);
}
