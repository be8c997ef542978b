// The StackFrame command set (16).
#pragma once

#include "inStream.h"
#include "outStream.h"

// The StackFrame handlers share one shape: the request is read from in, the reply goes to out, and
// a bool comes back.
bool StackFrame_getValues(PacketInputStream* in, PacketOutputStream* out);
bool StackFrame_setValues(PacketInputStream* in, PacketOutputStream* out);
bool StackFrame_thisObject(PacketInputStream* in, PacketOutputStream* out);
bool StackFrame_popFrames(PacketInputStream* in, PacketOutputStream* out);
