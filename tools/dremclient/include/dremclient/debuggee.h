// A debuggee process started by a client tool: its standard output is read
// line by line (to find the agent's listening line) and then forwarded.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
    bool start(const std::vector<std::string>& argv, bool pipeInput, std::string& error, const std::string& cwd = {});
    enum class Line { line, end, timeout, failed };
    Line readLine(std::string& line, std::chrono::milliseconds timeout, std::string& error);
    // From here on a thread of its own hands every line to the sink; without
    // a sink the output is read and dropped.
    void forwardOutput(LineSink sink);
    void closeInput();
    // false when it still runs at the deadline.
    bool wait(std::chrono::milliseconds timeout, int& status);
    void kill();
    bool running() const;

private:
    // Output still arriving after the grace (from children the process left)
    // is not waited for.
    void joinForwarder(std::chrono::milliseconds grace);

    std::unique_ptr<md::Process> process_;
    std::string pending_;
    std::thread forwarder_;
    std::atomic<std::int64_t> stopAt_{0};
};

}  // namespace dremclient
