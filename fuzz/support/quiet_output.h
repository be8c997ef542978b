// The agent prints every option it refuses and every malformed string to
// standard error, and a fuzzer hands it millions of them: a long run wrote
// gigabytes of log.  Inside the fuzz targets the agent's standard error
// stream goes to the null device.  What the fuzzer must still show is not
// written through that stream: libFuzzer keeps the stream it took at start,
// the sanitizers write to the descriptor, and so does fuzz::fail.
#pragma once

#include <cstdio>

namespace fuzz {

inline void silenceAgentOutput() {
    static const bool silenced = [] {
        std::FILE* sink = std::fopen("/dev/null", "w");
        if (sink == nullptr) {
            return false;
        }
        // glibc's stderr is a variable; the agent reads it at each message.
        stderr = sink;
        return true;
    }();
    (void)silenced;
}

}  // namespace fuzz
