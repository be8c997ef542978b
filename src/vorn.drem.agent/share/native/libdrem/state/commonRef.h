// The object reference table: object identifiers for the wire.
#pragma once

#include <jni.h>

#include "error_messages.h"

void commonRef_initialize();
void commonRef_reset(JNIEnv* env);
// 0 when the table cannot take the object.  Each call counts one more use.
jlong commonRef_refToID(JNIEnv* env, jobject ref);
// A new global reference (the caller deletes it), or null when unknown or collected.
jobject commonRef_idToRef(JNIEnv* env, jlong id);
void commonRef_idToRef_delete(JNIEnv* env, jobject ref);
void commonRef_release(JNIEnv* env, jlong id);
void commonRef_releaseMultiple(JNIEnv* env, jlong id, jint refCount);
[[nodiscard]] ErrorCode commonRef_pin(jlong id);
[[nodiscard]] ErrorCode commonRef_unpin(jlong id);
void commonRef_pinAll();
void commonRef_unpinAll();
void commonRef_compact();
void commonRef_lock();
void commonRef_unlock();
// For tests and the data dump.
jint commonRef_bucketCount();
jint commonRef_nodeCount();
