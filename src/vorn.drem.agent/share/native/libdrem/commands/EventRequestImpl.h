// The EventRequest command set (15).
#pragma once

#include "inStream.h"
#include "outStream.h"

// Declares the handlers that install an event request, clear one by its kind and identifier, and
// clear all breakpoint requests at once.
bool EventRequest_set(PacketInputStream* in, PacketOutputStream* out);
bool EventRequest_clear(PacketInputStream* in, PacketOutputStream* out);
bool EventRequest_clearAllBreakpoints(PacketInputStream* in, PacketOutputStream* out);
