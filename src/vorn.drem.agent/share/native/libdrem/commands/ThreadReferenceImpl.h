// The ThreadReference command set (11).
#pragma once

#include "inStream.h"
#include "outStream.h"

// Handlers for commands on one thread, which they read first from in. Failures found while
// answering are set on out; the return value does not report them.
bool ThreadReference_name(PacketInputStream* in, PacketOutputStream* out);
bool ThreadReference_suspend(PacketInputStream* in, PacketOutputStream* out);
bool ThreadReference_resume(PacketInputStream* in, PacketOutputStream* out);
bool ThreadReference_status(PacketInputStream* in, PacketOutputStream* out);
bool ThreadReference_threadGroup(PacketInputStream* in, PacketOutputStream* out);
// The request holds the thread, the start depth and the length, where -1 asks for the rest of the
// stack.
bool ThreadReference_frames(PacketInputStream* in, PacketOutputStream* out);
bool ThreadReference_frameCount(PacketInputStream* in, PacketOutputStream* out);
bool ThreadReference_ownedMonitors(PacketInputStream* in, PacketOutputStream* out);
bool ThreadReference_currentContendedMonitor(PacketInputStream* in, PacketOutputStream* out);
bool ThreadReference_stop(PacketInputStream* in, PacketOutputStream* out);
bool ThreadReference_interrupt(PacketInputStream* in, PacketOutputStream* out);
bool ThreadReference_suspendCount(PacketInputStream* in, PacketOutputStream* out);
bool ThreadReference_ownedMonitorsWithStackDepth(PacketInputStream* in, PacketOutputStream* out);
// The request holds the thread, a tag byte and then a value as wide as the tag says.
bool ThreadReference_forceEarlyReturn(PacketInputStream* in, PacketOutputStream* out);
bool ThreadReference_isVirtual(PacketInputStream* in, PacketOutputStream* out);
