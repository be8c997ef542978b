// The ClassObjectReference command set (17).
#pragma once

#include "inStream.h"
#include "outStream.h"

bool ClassObjectReference_reflectedType(PacketInputStream* in, PacketOutputStream* out);
