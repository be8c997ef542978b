// The ReferenceType command set (2).
#pragma once

#include "inStream.h"
#include "outStream.h"

// Handlers for commands on a class or interface, all with the same signature. Each takes its
// arguments from the first stream and puts its reply or an error in the second. The functions
// ending in WithGeneric answer like their plain namesakes but add a generic signature string after
// the ordinary one, for the type itself or for each member listed. Apart from the field values,
// which a shared reader supplies, the replies are built in the matching source file.
bool ReferenceType_signature(PacketInputStream* in, PacketOutputStream* out);
bool ReferenceType_getClassLoader(PacketInputStream* in, PacketOutputStream* out);
bool ReferenceType_modifiers(PacketInputStream* in, PacketOutputStream* out);
bool ReferenceType_fields(PacketInputStream* in, PacketOutputStream* out);
bool ReferenceType_methods(PacketInputStream* in, PacketOutputStream* out);
bool ReferenceType_getValues(PacketInputStream* in, PacketOutputStream* out);
bool ReferenceType_sourceFile(PacketInputStream* in, PacketOutputStream* out);
bool ReferenceType_nestedTypes(PacketInputStream* in, PacketOutputStream* out);
bool ReferenceType_getClassStatus(PacketInputStream* in, PacketOutputStream* out);
bool ReferenceType_interfaces(PacketInputStream* in, PacketOutputStream* out);
bool ReferenceType_classObject(PacketInputStream* in, PacketOutputStream* out);
bool ReferenceType_sourceDebugExtension(PacketInputStream* in, PacketOutputStream* out);
bool ReferenceType_signatureWithGeneric(PacketInputStream* in, PacketOutputStream* out);
bool ReferenceType_fieldsWithGeneric(PacketInputStream* in, PacketOutputStream* out);
bool ReferenceType_methodsWithGeneric(PacketInputStream* in, PacketOutputStream* out);
bool ReferenceType_instances(PacketInputStream* in, PacketOutputStream* out);
bool ReferenceType_getClassVersion(PacketInputStream* in, PacketOutputStream* out);
bool ReferenceType_getConstantPool(PacketInputStream* in, PacketOutputStream* out);
bool ReferenceType_getModule(PacketInputStream* in, PacketOutputStream* out);
