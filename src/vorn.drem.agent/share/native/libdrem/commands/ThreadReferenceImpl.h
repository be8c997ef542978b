// The ThreadReference command set (11).
#pragma once

#include "inStream.h"
#include "outStream.h"

bool ThreadReference_name(PacketInputStream* in, PacketOutputStream* out);
