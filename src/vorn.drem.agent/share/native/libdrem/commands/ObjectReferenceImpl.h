// The ObjectReference command set (9).
#pragma once

#include "inStream.h"
#include "outStream.h"

// Handlers for commands on a single object, sharing one signature so that they can be called
// alike. Arguments are taken from the first stream in packet order, and the reply or an error code
// goes to the second.
bool ObjectReference_referenceType(PacketInputStream* in, PacketOutputStream* out);
bool ObjectReference_getValues(PacketInputStream* in, PacketOutputStream* out);
bool ObjectReference_setValues(PacketInputStream* in, PacketOutputStream* out);
bool ObjectReference_monitorInfo(PacketInputStream* in, PacketOutputStream* out);
bool ObjectReference_invokeInstance(PacketInputStream* in, PacketOutputStream* out);
bool ObjectReference_disableCollection(PacketInputStream* in, PacketOutputStream* out);
bool ObjectReference_enableCollection(PacketInputStream* in, PacketOutputStream* out);
bool ObjectReference_isCollected(PacketInputStream* in, PacketOutputStream* out);
bool ObjectReference_referringObjects(PacketInputStream* in, PacketOutputStream* out);
