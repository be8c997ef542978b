// What the launcher library's operations share between its portable part
// and the platform's TREL_Launch.
#pragma once

#include <string>
#include <vector>

#include "trel.h"

namespace trel {

struct State {
    unsigned char flag1 = 0;
    unsigned char flag2 = 0;
    std::vector<std::string> texts;    // the texts the records point into
    std::vector<TREL_StdArg> records;
    std::vector<void*> allocations;    // in order, for the trace
    std::vector<std::string> calls;    // every operation called, in order
};

State& state();

// "#n" for the n-th allocation of TREL_MemAlloc, "?" for anything else.
std::string allocationName(const void* p);

std::vector<std::string> splitCommandLine(const char* line);

}  // namespace trel
