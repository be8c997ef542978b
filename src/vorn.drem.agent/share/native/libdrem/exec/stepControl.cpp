#include "stepControl.h"

#include "util.h"

namespace {
jrawMonitorID stepLock = nullptr;
}

void stepControl_initialize() { stepLock = debugMonitorCreate(AgentLock::step); }

void stepControl_lock() { debugMonitorEnter(stepLock); }

void stepControl_unlock() { debugMonitorExit(stepLock); }
