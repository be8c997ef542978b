// The ArrayType command set (4).
#pragma once

#include "inStream.h"
#include "outStream.h"

bool ArrayType_newInstance(PacketInputStream* in, PacketOutputStream* out);
