// Process facts on Windows.
#include <windows.h>

#include "drem_md.h"

int md_processId() { return static_cast<int>(GetCurrentProcessId()); }

int md_threadId() { return static_cast<int>(GetCurrentThreadId()); }

// Sleep counts in milliseconds, so 2 seconds become 2000.
void md_sleepSeconds(int seconds) { Sleep(static_cast<DWORD>(seconds) * 1000); }

// The C runtime's heap is the process heap, which every thread shares: memory
// a session frees is there for the next one.
void md_releaseFreeMemory() {}
