// The ArrayReference command set (13).
#pragma once

#include "inStream.h"
#include "outStream.h"

// Declares the handlers that report an array's length, read a run of its elements and store into
// them, each taking its arguments from the input packet and answering on the output.
bool ArrayReference_length(PacketInputStream* in, PacketOutputStream* out);
bool ArrayReference_getValues(PacketInputStream* in, PacketOutputStream* out);
bool ArrayReference_setValues(PacketInputStream* in, PacketOutputStream* out);
