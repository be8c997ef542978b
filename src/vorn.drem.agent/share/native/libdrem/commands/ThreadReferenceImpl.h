// The ThreadReference command set (11).
#pragma once

#include "inStream.h"
#include "outStream.h"

bool ThreadReference_name(PacketInputStream* in, PacketOutputStream* out);
bool ThreadReference_suspend(PacketInputStream* in, PacketOutputStream* out);
bool ThreadReference_resume(PacketInputStream* in, PacketOutputStream* out);
bool ThreadReference_suspendCount(PacketInputStream* in, PacketOutputStream* out);
