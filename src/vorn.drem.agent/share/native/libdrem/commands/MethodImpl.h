// The Method command set (6); the Field set (8) has no commands.
#pragma once

#include "inStream.h"
#include "outStream.h"

bool Method_lineTable(PacketInputStream* in, PacketOutputStream* out);
bool Method_variableTable(PacketInputStream* in, PacketOutputStream* out);
bool Method_bytecodes(PacketInputStream* in, PacketOutputStream* out);
bool Method_isObsolete(PacketInputStream* in, PacketOutputStream* out);
bool Method_variableTableWithGenerics(PacketInputStream* in, PacketOutputStream* out);
