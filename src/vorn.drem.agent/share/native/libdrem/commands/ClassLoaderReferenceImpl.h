// The ClassLoaderReference command set (14).
#pragma once

#include "inStream.h"
#include "outStream.h"

bool ClassLoaderReference_visibleClasses(PacketInputStream* in, PacketOutputStream* out);
