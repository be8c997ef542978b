// The command loop and its reader thread.
#pragma once

#include <jni.h>

void debugLoop_initialize();
// Waits for the command in progress to be answered.
void debugLoop_sync();
// Serves the session on the listener thread until it ends.
void debugLoop_run();
