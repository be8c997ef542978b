// Child processes as the client needs them: started with a pipe on standard
// output (and optionally on standard error and standard input), read with a
// deadline, waited for with a deadline, killed.  unix/ and windows/
// implement all of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dremclient::md {

// The streams of the child that the client reads.
enum class Stream { output, errors };

struct Process {
    std::intptr_t pid = -1;
    std::intptr_t output = -1;  // read end of the child's standard output
    std::intptr_t errors = -1;  // read end of its standard error, when piped
    std::intptr_t input = -1;   // write end of its standard input, when piped
};

// cwd "" keeps the current folder.  Standard error not piped is the client's.
bool spawn(const std::vector<std::string>& argv, bool pipeInput, bool pipeErrors, const std::string& cwd, Process& out,
           std::string& error);

enum class Read { data, end, timeout, failed };
// timeoutMs < 0: no limit.
Read readSome(Process& p, Stream s, char* buffer, std::size_t size, std::size_t& got, long long timeoutMs,
              std::string& error);

// The streams (bit 1 output, bit 2 errors) whose data or end can be read
// within the time; a closed stream is not waited for.  0 at the deadline.
unsigned ready(Process& p, long long timeoutMs);
constexpr unsigned outputBit = 1, errorsBit = 2;
// Bytes in the pipes not read yet.
std::size_t pending(Process& p);

void closeInput(Process& p);
void close(Process& p, Stream s);

// false when it is still running at the deadline; status is the exit code,
// or 128 + the signal that ended it.
bool waitExit(Process& p, long long timeoutMs, int& status);
// Asks the system to end it at once, without waiting.
void signalEnd(Process& p);

}  // namespace dremclient::md
