#include "invoker.h"

#include "util.h"

namespace {
jrawMonitorID invokerLock = nullptr;
}

void invoker_initialize() { invokerLock = debugMonitorCreate(AgentLock::invoker); }

void invoker_lock() { debugMonitorEnter(invokerLock); }

void invoker_unlock() { debugMonitorExit(invokerLock); }
