// The event helper: the thread that writes the event packets and
// invocation replies their own threads do not (see eventHandler.h for who
// writes which), suspends threads for those reports' policies and performs
// deferred suspends, fed through a byte-bounded queue.
#pragma once

#include <jni.h>

#include "bag.h"
#include "eventHandler.h"

// "DREM Event Helper Queue Monitor": the queue, its size, the hold of
// events, the session and the mark of VM death's report.
extern Monitor eventHelper_queueLock;
// "DREM Event Helper Completion Monitor": the done flags of the commands
// their submitters wait for.
extern Monitor eventHelper_completionLock;

void eventHelper_initialize(jbyte sessionId);
void eventHelper_reset(jbyte sessionId);
bag* eventHelper_newBag();
void eventHelper_addEvent(EventContext* evinfo, jint id, jbyte suspendPolicy, bag* eventBag);
// The signature is taken over.
void eventHelper_addUnload(jint id, char* signature, bag* eventBag);
void eventHelper_addFrameEvent(jint id, jbyte suspendPolicy, EventIndex ei, jthread thread, jclass clazz,
                               jmethodID method, jlocation location, jint wantsReturnValue, jvalue returnValue,
                               bag* eventBag);
// The suspend policy applied.  The records move into the report: the bag is
// empty afterwards.  suspendFirst: a thread whose suspend waited for its
// start, suspended before the report goes out (the caller then waits).
// own: the event of the current platform thread whose records these are;
// the thread may write the report itself and, when the policy suspends
// it, returns once resumed.
jbyte eventHelper_submitBag(jbyte sessionId, bag* eventBag, jthread suspendFirst = nullptr,
                            const EventContext* own = nullptr);
// Empties a bag whose records are not to be reported, releasing what they hold.
void eventHelper_discardBag(bag* eventBag);
// The invocation of the event's thread has been performed: its reply goes
// out, by the thread itself or the helper, and the thread is suspended again.
void eventHelper_submitInvocationDone(jbyte sessionId, const EventContext* own);
void eventHelper_submitVMStart(JNIEnv* env, jbyte sessionId, jthread thread, jbyte suspendPolicy);
void eventHelper_submitSuspend(jbyte sessionId, jthread thread);
void eventHelper_hold();
void eventHelper_release();
void eventHelper_wakeCommandLoop();
void eventHelper_syncVmDeath();
// Releases the helper's VM-death monitor when the exiting thread is the helper holding it.
void exitVmDeathLockOnError();
