// An agent stand-in in the test's process: listens on loopback, takes one
// debugger, and answers each command from a table of canned handlers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dremwire/codec.h"
#include "dremwire/connection.h"

namespace fake {

struct Reply {
    enum class Action { answer, close, stall };
    Action action = Action::answer;
    std::uint16_t error = 0;
    std::vector<std::uint8_t> data;

    static Reply of(std::vector<std::uint8_t> data) { return {Action::answer, 0, std::move(data)}; }
    static Reply failing(std::uint16_t error) { return {Action::answer, error, {}}; }
    static Reply closing() { return {Action::close, 0, {}}; }
    static Reply stalling() { return {Action::stall, 0, {}}; }
};

using Handler = std::function<Reply(const dremwire::Packet&)>;

class Agent {
public:
    Agent();  // listening, with the VirtualMachine answers of a small VM
    ~Agent();

    std::uint16_t port() const { return listener_.port(); }
    void on(std::uint8_t set, std::uint8_t command, Handler handler) { handlers_[{set, command}] = std::move(handler); }
    // Serves one debugger on a thread until Dispose, a close, or the destructor.
    void start();
    void join();
    std::vector<std::pair<int, int>> received();

    static const std::vector<std::pair<std::uint64_t, std::string>> threads;
    static const std::vector<std::pair<std::uint64_t, std::string>> groups;

private:
    void serve();

    dremwire::Listener listener_;
    std::map<std::pair<int, int>, Handler> handlers_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<std::pair<int, int>> received_;
};

// The body of an object-list reply.
std::vector<std::uint8_t> idList(const std::vector<std::pair<std::uint64_t, std::string>>& objects);

}  // namespace fake
