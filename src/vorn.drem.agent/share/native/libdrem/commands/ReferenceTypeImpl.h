// The ReferenceType command set (2).
#pragma once

#include "inStream.h"
#include "outStream.h"

bool ReferenceType_signature(PacketInputStream* in, PacketOutputStream* out);
bool ReferenceType_fields(PacketInputStream* in, PacketOutputStream* out);
bool ReferenceType_methods(PacketInputStream* in, PacketOutputStream* out);
bool ReferenceType_sourceFile(PacketInputStream* in, PacketOutputStream* out);
bool ReferenceType_signatureWithGeneric(PacketInputStream* in, PacketOutputStream* out);
bool ReferenceType_fieldsWithGeneric(PacketInputStream* in, PacketOutputStream* out);
bool ReferenceType_methodsWithGeneric(PacketInputStream* in, PacketOutputStream* out);
