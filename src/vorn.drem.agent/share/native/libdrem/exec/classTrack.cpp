#include "classTrack.h"

// Unloads are reported once event requests exist; nothing to track before.
void classTrack_initialize(JNIEnv*) {}
