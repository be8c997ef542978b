// The command loop: a session's commands, read from the transport and
// answered one at a time, in order.
#pragma once

#include <jni.h>

#include <dremTransport.h>

#include "inStream.h"
#include "outStream.h"

// Returns whether the command loop is to send the reply.
using CommandHandler = bool (*)(PacketInputStream* in, PacketOutputStream* out);
// The handler of a command (null for an unknown set or command, or one
// without handler) and the names to log; the command sets register it.
using CommandLookup = CommandHandler (*)(int commandSet, int command, const char** setName, const char** commandName);

void debugLoop_initialize(CommandLookup lookup);
// Waits for the command in progress to be answered.
void debugLoop_sync();
// Runs one command as the loop does, without the reply; whether the reply
// is to be sent.
bool debugLoop_execute(jbyte commandSet, jbyte command, PacketInputStream* in, PacketOutputStream* out);
// The transport's connection handler: serves the session on the listener
// thread until it ends, then resets the agent for the next debugger.
void debugLoop_serve(dremTransportEnv* connection);
