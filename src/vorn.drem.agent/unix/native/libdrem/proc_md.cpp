// Process facts on the Linux host build.
#include <malloc.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "drem_md.h"

int md_processId() { return static_cast<int>(getpid()); }

int md_threadId() { return static_cast<int>(syscall(SYS_gettid)); }

void md_sleepSeconds(int seconds) { sleep(static_cast<unsigned>(seconds)); }

void md_releaseFreeMemory() { malloc_trim(0); }
