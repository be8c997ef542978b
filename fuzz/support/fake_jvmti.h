// A JVM TI environment that can only allocate and free, for targets that
// run the agent's parsers without a virtual machine.  It counts the blocks
// it has handed out, so that a target can check that each input gives back
// all it took.
#pragma once

#include <jvmti.h>

#include <cstdlib>

#include "quiet_output.h"
#include "util.h"

namespace fuzz {

inline long& liveBlocks() {
    static long live = 0;
    return live;
}

inline jvmtiError JNICALL fakeAllocate(jvmtiEnv*, jlong size, unsigned char** mem) {
    if (size < 0) return JVMTI_ERROR_ILLEGAL_ARGUMENT;
    *mem = static_cast<unsigned char*>(std::malloc(size == 0 ? 1 : static_cast<std::size_t>(size)));
    if (*mem == nullptr) return JVMTI_ERROR_OUT_OF_MEMORY;
    ++liveBlocks();
    return JVMTI_ERROR_NONE;
}

inline jvmtiError JNICALL fakeDeallocate(jvmtiEnv*, unsigned char* mem) {
    if (mem != nullptr) {
        std::free(mem);
        --liveBlocks();
    }
    return JVMTI_ERROR_NONE;
}

// Installs the environment as the agent's, once, and silences the agent's
// messages (quiet_output.h).
inline void useFakeJvmti() {
    silenceAgentOutput();
    static jvmtiInterface_1_ functions = [] {
        jvmtiInterface_1_ f{};
        f.Allocate = fakeAllocate;
        f.Deallocate = fakeDeallocate;
        return f;
    }();
    static _jvmtiEnv env{&functions};
    static bool done = false;
    if (!done) {
        util_resetGlobalData(nullptr, &env);
        done = true;
    }
}

}  // namespace fuzz
