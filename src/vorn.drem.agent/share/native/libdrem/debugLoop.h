// The command loop and its reader thread.
#pragma once

#include <jni.h>

#include "inStream.h"
#include "outStream.h"

void debugLoop_initialize();
// Waits for the command in progress to be answered.
void debugLoop_sync();
// Runs one command as the loop does, without the reply; whether the reply
// is to be sent.
bool debugLoop_execute(jbyte commandSet, jbyte command, PacketInputStream* in, PacketOutputStream* out);
// Serves the session on the listener thread until it ends.
void debugLoop_run();
