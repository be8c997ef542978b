// The object reference table: object identifiers for the wire.
#pragma once

#include <jni.h>

#include "error_messages.h"

class Monitor;

void commonRef_initialize();
void commonRef_reset(JNIEnv* env);
// 0 when the table cannot take the object.  Each call counts one more use.
jlong commonRef_refToID(JNIEnv* env, jobject ref);
// A new local reference in the caller's current frame, or null when
// unknown or collected.  No global reference is made: a lookup costs a
// table slot and a local reference.
jobject commonRef_idToRef(JNIEnv* env, jlong id);
void commonRef_idToRef_delete(JNIEnv* env, jobject ref);
// commonRef_idToRef of each of `count` identifiers, under one hold of the
// table's lock and with the slots of all of them asked for before the
// first is read: refs[i] is a local reference, or null (identifier 0,
// unknown or collected).  The caller makes room for `count` local
// references.
void commonRef_idsToRefs(JNIEnv* env, const jlong* ids, jint count, jobject* refs);
void commonRef_release(JNIEnv* env, jlong id);
void commonRef_releaseMultiple(JNIEnv* env, jlong id, jint refCount);
[[nodiscard]] ErrorCode commonRef_pin(jlong id);
[[nodiscard]] ErrorCode commonRef_unpin(jlong id);
void commonRef_pinAll();
void commonRef_unpinAll();
void commonRef_compact();
// The table's lock, for the suspend path that holds it while it suspends
// threads (none of them may hold it then).
Monitor& commonRef_lock();
// For tests and the data dump: live nodes; nodes that live in the table of
// scattered survivors rather than in the chunks of their identifiers; and
// the memory the table holds, in use or kept for reuse.
jint commonRef_nodeCount();
jint commonRef_scatteredCount();
jlong commonRef_heldBytes();
