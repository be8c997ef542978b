// Class tracking: class unload events, and the loaded classes by signature.
#pragma once

#include <jni.h>

#include "error_messages.h"

void classTrack_initialize(JNIEnv* env);

// A class prepared: recorded before its prepare is reported, so that a
// debugger told of it finds it by its signature.
void classTrack_prepared(JNIEnv* env, jclass klass);

// Whether the signature is one the index answers: a class or interface
// ("L...;").  Array classes come into being without a prepare event, and
// the primitive classes never have one, so those are found by a scan of
// the loaded classes.
bool classTrack_indexes(const char* signature);
// The prepared classes of that signature, in the order they were prepared,
// as local references of the caller's frame (an array the caller frees).
[[nodiscard]] ErrorCode classTrack_classesBySignature(JNIEnv* env, const char* signature, jclass** classes,
                                                      jint* count);
