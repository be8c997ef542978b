// A debuggee process started by a client tool: its standard output is read
// line by line (to find the agent's listening line) and then forwarded.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dremwire/status.h"

namespace dremclient {

namespace md {
struct Process;
}

using LineSink = std::function<void(const std::string&)>;

// Which of the process's standard streams are pipes of the client's; the
// others are the client's own.
struct Piped {
    bool input = false;
    bool errors = false;
};

class Debuggee {
public:
    Debuggee();
    Debuggee(const Debuggee&) = delete;
    Debuggee& operator=(const Debuggee&) = delete;
    // Kills the process if it still runs.
    ~Debuggee();

    // Standard output is always piped.  cwd "" keeps the current folder.
    dremwire::Status start(const std::vector<std::string>& argv, Piped piped = {}, const std::string& cwd = {});
    // The next line of its standard output; at the end of the output the
    // outcome is closed, at the deadline timeout.
    dremwire::Expected<std::string> readLine(std::chrono::milliseconds timeout);
    // From here on a thread of its own hands every line of each stream to
    // its sink, in order per stream; without a sink a stream's lines are
    // read and dropped.
    void forwardOutput(LineSink output, LineSink errors = {});
    // Waits (up to the time) until what the process has written so far has
    // reached the sinks: a suspended debuggee's output then comes before
    // what the debugger says about its stop.
    void drainOutput(std::chrono::milliseconds timeout);
    void closeInput();
    // Its exit status, kept once known; nullopt when it still runs at the deadline.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    // Ends it and waits for it.
    void kill();
    // Ends it without waiting; safe from another thread while one reads
    // its output or waits for it, which then see its end.
    void interrupt();
    bool running() const;

private:
    // Output still arriving after the grace (from children the process left)
    // is not waited for.
    void joinForwarder(std::chrono::milliseconds grace);
    // Reads what one stream has into its pending text; false at its end.
    bool take(int stream, long long timeoutMs);

    std::unique_ptr<md::Process> process_;
    std::string pending_[2];  // what the output and error streams gave past their last full line
    std::mutex delivering_;   // held while bytes taken from a pipe go to the sinks
    std::thread forwarder_;
    std::atomic<std::int64_t> stopAt_{0};
    mutable std::mutex reaping_;  // the process is signalled only while it has not been reaped
    std::optional<int> status_;
};

}  // namespace dremclient
