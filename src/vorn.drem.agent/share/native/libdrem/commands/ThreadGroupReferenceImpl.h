// The ThreadGroupReference command set (12).
#pragma once

#include "inStream.h"
#include "outStream.h"

// Handlers that take a thread group reference from in and put its data or an error into out.
bool ThreadGroupReference_name(PacketInputStream* in, PacketOutputStream* out);
bool ThreadGroupReference_parent(PacketInputStream* in, PacketOutputStream* out);
bool ThreadGroupReference_children(PacketInputStream* in, PacketOutputStream* out);
