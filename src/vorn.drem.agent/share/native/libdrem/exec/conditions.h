// The conditions of the vorn extension: the session's table of defined
// conditions (the command thread's alone), their binding to the Conditional
// filters of event requests, the check of a condition against the place of
// a request, and the evaluation on the event thread.
//
// An evaluation reads frame 0 of the current thread through JVM TI and
// objects through JNI's field and array readers; it calls no Java code,
// makes no Java object, takes no lock and stores nothing.  A request's
// filter holds its condition itself: disposing of a condition, or the end
// of the session, takes it from the table, and the last request that holds
// it lets it go.
#pragma once

#include <jni.h>

#include <cstdint>
#include <span>
#include <string>

#include "util.h"

struct EventContext;
struct ConditionUse;

// The handler lock (eventHandler.h), under which the filters run.
extern Monitor eventHandler_handlerLock;

// ---- The command thread ----

// The condition's new identifier (never 0), or the protocol's error with
// nothing defined; the reason is kept for conditions_lastError.
DremError conditions_define(JNIEnv* env, std::span<const std::uint8_t> bytes, jint* id);
void conditions_dispose(jint id);
// Why the last definition or request check was refused: the byte offset in
// the encoding (-1 for none) and the text ("" when it was not refused).
void conditions_lastError(jint* offset, std::string* text);
// Records a refusal that the command thread answers for the extension.
void conditions_refuse(jint offset, std::string text);
// The session's end: no identifier names a condition any more.
void conditions_reset();

// ---- The filters ----

// The binding of a filter to the condition the identifier names, or null
// when it names none (the filter then passes every event).
ConditionUse* conditions_bind(jint id);
void conditions_release(ConditionUse* use);
// At EventRequest Set, for a request at a known place: the condition's
// reads against the method's locals there (TYPE_MISMATCH, INVALID_SLOT, or
// ILLEGAL_ARGUMENT for `this` of a static method, the reason recorded).
// Slots that the variable table does not show live there, or a method
// without a table, leave the condition unable to complete at that place.
[[nodiscard]] ErrorCode conditions_checkPlace(ConditionUse* use, jmethodID method, jlocation location)
    DREM_REQUIRES(eventHandler_handlerLock);
// On the event thread, with the handler lock held (it guards the binding's
// note of the last place checked): false only when the condition evaluated
// to false.
bool conditions_passes(JNIEnv* env, const EventContext* evinfo, ConditionUse* use)
    DREM_REQUIRES(eventHandler_handlerLock);
