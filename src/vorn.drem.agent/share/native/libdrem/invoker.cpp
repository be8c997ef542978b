/*
 * Wraps one raw monitor, which invoker_initialize must create before the first lock or unlock.
 */
#include "invoker.h"

#include "util.h"

namespace {
jrawMonitorID invokerLock = nullptr;
}

void invoker_initialize() { invokerLock = debugMonitorCreate("DREM Invocation Lock"); }

void invoker_lock() { debugMonitorEnter(invokerLock); }

void invoker_unlock() { debugMonitorExit(invokerLock); }
