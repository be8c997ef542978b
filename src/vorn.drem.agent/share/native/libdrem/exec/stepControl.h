// Single stepping.
#pragma once

void stepControl_initialize();
void stepControl_lock();
void stepControl_unlock();
