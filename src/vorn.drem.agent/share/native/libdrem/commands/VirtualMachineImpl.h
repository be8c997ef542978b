// The VirtualMachine command set (1).
#pragma once

#include "inStream.h"
#include "outStream.h"

// Declares the handlers for command set 1, one function per command. Each has the same signature
// as CommandHandler, so its address can stand directly in a dispatch table. A handler reads its
// arguments from in, writes its answer to out, and returns whether the command loop is to send the
// reply. The declarations follow the order of the kVirtualMachine tables, where position gives the
// command number: VirtualMachine_version is 1 and VirtualMachine_allModules is 22. A command's
// number comes from its table row, so reordering these lines alone changes nothing.
bool VirtualMachine_version(PacketInputStream* in, PacketOutputStream* out);
bool VirtualMachine_classesForSignature(PacketInputStream* in, PacketOutputStream* out);
bool VirtualMachine_allClasses(PacketInputStream* in, PacketOutputStream* out);
bool VirtualMachine_getAllThreads(PacketInputStream* in, PacketOutputStream* out);
bool VirtualMachine_topLevelThreadGroups(PacketInputStream* in, PacketOutputStream* out);
bool VirtualMachine_dispose(PacketInputStream* in, PacketOutputStream* out);
bool VirtualMachine_idSizes(PacketInputStream* in, PacketOutputStream* out);
bool VirtualMachine_suspend(PacketInputStream* in, PacketOutputStream* out);
bool VirtualMachine_resume(PacketInputStream* in, PacketOutputStream* out);
bool VirtualMachine_exit(PacketInputStream* in, PacketOutputStream* out);
bool VirtualMachine_createString(PacketInputStream* in, PacketOutputStream* out);
bool VirtualMachine_capabilities(PacketInputStream* in, PacketOutputStream* out);
bool VirtualMachine_classPaths(PacketInputStream* in, PacketOutputStream* out);
bool VirtualMachine_disposeObjects(PacketInputStream* in, PacketOutputStream* out);
bool VirtualMachine_holdEvents(PacketInputStream* in, PacketOutputStream* out);
bool VirtualMachine_releaseEvents(PacketInputStream* in, PacketOutputStream* out);
bool VirtualMachine_capabilitiesNew(PacketInputStream* in, PacketOutputStream* out);
bool VirtualMachine_redefineClasses(PacketInputStream* in, PacketOutputStream* out);
bool VirtualMachine_setDefaultStratum(PacketInputStream* in, PacketOutputStream* out);
bool VirtualMachine_allClassesWithGeneric(PacketInputStream* in, PacketOutputStream* out);
bool VirtualMachine_instanceCounts(PacketInputStream* in, PacketOutputStream* out);
bool VirtualMachine_allModules(PacketInputStream* in, PacketOutputStream* out);
