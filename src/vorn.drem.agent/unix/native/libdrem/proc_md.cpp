// Process facts on the Linux host build.
#include <sys/syscall.h>
#include <unistd.h>

#include "drem_md.h"

int md_processId() { return static_cast<int>(getpid()); }

int md_threadId() { return static_cast<int>(syscall(SYS_gettid)); }

void md_sleepSeconds(int seconds) { sleep(static_cast<unsigned>(seconds)); }
