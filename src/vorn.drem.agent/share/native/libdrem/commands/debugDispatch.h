// The command dispatch table: the handler of every command the agent
// answers, beside the protocol's names of sets and commands.
#pragma once

#include "debugLoop.h"

// Null for an unknown set or command, or a command without handler; the
// names are always given.
CommandHandler debugDispatch_getHandler(int commandSet, int command, const char** setName, const char** commandName);
