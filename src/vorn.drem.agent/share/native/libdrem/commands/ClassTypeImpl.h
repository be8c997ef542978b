// The ClassType command set (3).  InvokeMethod and NewInstance are the
// shared invoke reader of the invoker.
#pragma once

#include "inStream.h"
#include "outStream.h"

bool ClassType_superclass(PacketInputStream* in, PacketOutputStream* out);
bool ClassType_setValues(PacketInputStream* in, PacketOutputStream* out);
