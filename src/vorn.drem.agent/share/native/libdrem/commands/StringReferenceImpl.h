// The StringReference command set (10).
#pragma once

#include "inStream.h"
#include "outStream.h"

bool StringReference_value(PacketInputStream* in, PacketOutputStream* out);
