// Method invocation on behalf of the debugger.
#pragma once

void invoker_initialize();
void invoker_lock();
void invoker_unlock();
