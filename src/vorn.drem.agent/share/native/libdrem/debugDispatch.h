// The command dispatch table: command sets and commands with their names.
#pragma once

#include "inStream.h"
#include "outStream.h"

// Returns whether the command loop is to send the reply.
using CommandHandler = bool (*)(PacketInputStream* in, PacketOutputStream* out);

void debugDispatch_initialize();
// Null for an unknown set or command, or a command without handler; the
// names are always given.
CommandHandler debugDispatch_getHandler(int commandSet, int command, const char** setName, const char** commandName);
