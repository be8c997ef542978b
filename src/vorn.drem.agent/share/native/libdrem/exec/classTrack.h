// Class tracking, for class unload events.
#pragma once

#include <jni.h>

void classTrack_initialize(JNIEnv* env);
