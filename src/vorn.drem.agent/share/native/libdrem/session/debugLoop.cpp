#include "debugLoop.h"

#include "debugInit_session.h"
#include "transport.h"
#include "util.h"

namespace {

// Held around each command, so that VM death waits for the one in progress.
Monitor vmDeathLock;
CommandLookup lookupCommand = nullptr;

bool isCommand(const dremCmdPacket& cmd, const dremproto::Command& which) {
    return cmd.cmdSet == which.set && cmd.cmd == which.number;
}

// Dispose ends the session, and so does an exit that could be read (it ends
// the process, or, after the virtual machine's death, nothing is left to
// serve).  A malformed exit was answered with its error and the debugger
// may go on.
bool endsSession(const dremCmdPacket& cmd, const PacketInputStream& in) {
    return isCommand(cmd, dremproto::VirtualMachine::Dispose) ||
           (isCommand(cmd, dremproto::VirtualMachine::DoExit) && in.error == DremError::NONE);
}

CommandHandler handlerOf(jbyte commandSet, jbyte command, const char** setName, const char** commandName) {
    if (lookupCommand == nullptr) {
        *setName = "<Invalid CommandSet>";
        *commandName = "<Unknown Command>";
        return nullptr;
    }
    return lookupCommand(commandSet, command, setName, commandName);
}

// The next command of the session, or false when the session's input has
// ended: a failed read, the end of the stream, or a packet that is not a
// command (the protocol has the debugger send only commands).
bool readCommand(dremPacket* packet) {
    *packet = dremPacket{};
    if (transport_receivePacket(packet) != 0 || packet->type.cmd.len == 0) return false;
    const dremCmdPacket& cmd = packet->type.cmd;
    if (cmd.flags != 0) {
        ERROR_MESSAGE("Received dremPacket with flags != 0x%d (actual=0x%x) when a dremCmdPacket was expected.", 0,
                      static_cast<unsigned>(static_cast<int>(cmd.flags)));
        jvmtiDeallocate(cmd.data);
        return false;
    }
    return true;
}

}  // namespace

void debugLoop_initialize(CommandLookup lookup) {
    lookupCommand = lookup;
    if (!vmDeathLock.exists()) vmDeathLock.create(AgentLock::vmDeath);
}

void debugLoop_sync() { MonitorLock wait(vmDeathLock); }

bool debugLoop_execute(jbyte commandSet, jbyte command, PacketInputStream* in, PacketOutputStream* out) {
    const char* setName;
    const char* commandName;
    CommandHandler handler = handlerOf(commandSet, command, &setName, &commandName);
    LOG_MISC("Command set %s(%d), command %s(%d)", setName, commandSet & 0xFF, commandName, command & 0xFF);
    if (handler == nullptr) {
        outStream_setError(out, DremError::NOT_IMPLEMENTED);
    } else if (gdata->vmDead && commandSet != dremproto::VirtualMachine::Version.set) {
        outStream_setError(out, DremError::VM_DEAD);
    } else if (inStream_error(in) != DremError::NONE) {
        // The stream could not be set up; the reply says why.
    } else {
        return handler(in, out);
    }
    return true;
}

// Each command runs on the thread that read it, so a reply goes out without
// a hand-off between threads.  No command waits for the debugger's next
// packet, so nothing is lost by not reading while one runs: commands are
// answered strictly one after the other either way.  Commands sent back to
// back cost no system call each: the transport reads them through its
// buffer, and may keep a reply written here while the next command is at
// hand, to send it with the replies behind it (netwire does; it sends what
// it keeps before this thread would wait for input, ahead of any packet of
// the event helper, and at the close that ends the loop).
void debugLoop_serve(dremTransportEnv* connection) {
    debugInit_waitInitComplete();
    if (!transport_adopt(connection)) return;
    JNIEnv* env = getEnv();
    debugInit_connectModules();

    LOG_MISC("Begin reader thread");
    dremPacket packet{};
    bool shouldListen = true;
    while (shouldListen && readCommand(&packet)) {
        const dremCmdPacket cmd = packet.type.cmd;
        PacketInputStream in(packet);
        PacketOutputStream out;
        {
            MonitorLock lock(vmDeathLock);
            outStream_initReply(&out, inStream_id(&in));
            if (debugLoop_execute(cmd.cmdSet, cmd.cmd, &in, &out)) {
                if (inStream_error(&in) != DremError::NONE) outStream_setError(&out, inStream_error(&in));
                outStream_sendReply(&out);
            }
        }
        shouldListen = !endsSession(cmd, in);
    }
    LOG_MISC("End reader thread");

    // Closing first also cuts off events still on their way out.
    transport_close();
    if (!gdata->vmDead) debugInit_reset(env);
}
