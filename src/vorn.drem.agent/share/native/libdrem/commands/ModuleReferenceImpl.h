// The ModuleReference command set (18).
#pragma once

#include "inStream.h"
#include "outStream.h"

// Each function takes the command's packet stream and the stream for its reply.
bool ModuleReference_getName(PacketInputStream* in, PacketOutputStream* out);
bool ModuleReference_getClassLoader(PacketInputStream* in, PacketOutputStream* out);
