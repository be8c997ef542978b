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

class Debuggee {
public:
    Debuggee();
    Debuggee(const Debuggee&) = delete;
    Debuggee& operator=(const Debuggee&) = delete;
    // Kills the process if it still runs.
    ~Debuggee();

    // cwd "" keeps the current folder.
    dremwire::Status start(const std::vector<std::string>& argv, bool pipeInput, const std::string& cwd = {});
    // The next line of its output; at the end of the output the outcome is
    // closed, at the deadline timeout.
    dremwire::Expected<std::string> readLine(std::chrono::milliseconds timeout);
    // From here on a thread of its own hands every line to the sink; without
    // a sink the output is read and dropped.
    void forwardOutput(LineSink sink);
    // Waits (up to the time) until what the process has written so far has
    // reached the sink: a suspended debuggee's output then comes before
    // what the debugger says about its stop.
    void drainOutput(std::chrono::milliseconds timeout);
    void closeInput();
    // Its exit status; nullopt when it still runs at the deadline.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    void kill();
    bool running() const;

private:
    // Output still arriving after the grace (from children the process left)
    // is not waited for.
    void joinForwarder(std::chrono::milliseconds grace);

    std::unique_ptr<md::Process> process_;
    std::string pending_;
    std::mutex delivering_;  // held while bytes taken from the pipe go to the sink
    std::thread forwarder_;
    std::atomic<std::int64_t> stopAt_{0};
};

}  // namespace dremclient
