// Child processes as the client needs them: started with a pipe on standard
// output (and optionally standard input), read with a deadline, waited for
// with a deadline, killed.  unix/ and windows/ implement all of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dremclient::md {

struct Process {
    std::intptr_t pid = -1;
    std::intptr_t output = -1;  // read end of the child's standard output
    std::intptr_t input = -1;   // write end of its standard input, when piped
};

// cwd "" keeps the current folder.
bool spawn(const std::vector<std::string>& argv, bool pipeInput, const std::string& cwd, Process& out,
           std::string& error);

enum class Read { data, end, timeout, failed };
// timeoutMs < 0: no limit.
Read readSome(Process& p, char* buffer, std::size_t size, std::size_t& got, long long timeoutMs, std::string& error);

// Whether output (or its end) can be read within the time.
bool outputReady(Process& p, long long timeoutMs);
// Bytes in the output pipe not read yet.
std::size_t outputPending(Process& p);

void closeInput(Process& p);
void closeOutput(Process& p);

// false when it is still running at the deadline; status is the exit code,
// or 128 + the signal that ended it.
bool waitExit(Process& p, long long timeoutMs, int& status);
void kill(Process& p);

}  // namespace dremclient::md
