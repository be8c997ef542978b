// Event helper thread and event reporting.
#pragma once

#include <jni.h>

#include "bag.h"
#include "eventHandler.h"

void eventHelper_initialize(jbyte sessionId);
void eventHelper_reset(jbyte sessionId);
bag* eventHelper_newBag();
void eventHelper_addEvent(EventContext* evinfo, jint id, jbyte suspendPolicy, bag* eventBag);
// The suspend policy applied.
jbyte eventHelper_submitBag(jbyte sessionId, bag* eventBag);
void eventHelper_submitVMStart(JNIEnv* env, jbyte sessionId, jthread thread, jbyte suspendPolicy);
void eventHelper_lock();
void eventHelper_unlock();
void eventHelper_syncVmDeath();
// Releases the helper's VM-death monitor when the exiting thread is the helper holding it.
void exitVmDeathLockOnError();
