// Thread control: the agent's table of application threads and its own threads.
#pragma once

#include <jni.h>

#include "bag.h"
#include "eventHandler.h"

void threadControl_initialize();
void threadControl_reset();

ErrorCode threadControl_addAgentThread(jthread thread);
ErrorCode threadControl_removeAgentThread(jthread thread);
bool threadControl_isAgentThread(jthread thread);
// GetCurrentThread; null on any error.  A local reference.
jthread threadControl_current();

// Event-thread hooks around each callback.
bag* threadControl_onEventHandlerEntry(jbyte sessionId, EventContext* evinfo, jobject currentException);
void threadControl_onEventHandlerExit(EventIndex ei, jthread thread, bag* eventBag, jobject currentException);
// An interrupt consumed by an agent wait; delivered again at handler exit.
void threadControl_setInterruptPending(jthread thread);
