// Frame identifiers: a frame's depth in the low 32 bits, room for any depth
// JVM TI can name, and its thread's frame epoch above them, so that every
// identifier of a thread dies when the thread really runs again or has
// frames popped.
#pragma once

#include <jni.h>

#include "util.h"

// The identifier of the frame at depth on the thread, as of now.
jlong frameID_create(jthread thread, jint depth);
// The same for many frames of one thread: its epoch, asked for once, then
// the identifier of each depth.
jlong frameID_epoch(jthread thread);
jlong frameID_fromEpoch(jlong epoch, jint depth);
jint frameID_depth(jlong frame);
// JVMTI_ERROR_NONE, or AGENT_ERROR_INVALID_FRAMEID for an identifier of
// an earlier epoch or of no depth.
[[nodiscard]] ErrorCode frameID_validate(jthread thread, jlong frame);
