#include "dremclient/debuggee.h"

#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "process_md.h"

namespace dremclient {

using Clock = std::chrono::steady_clock;
using dremwire::Outcome;

namespace {

constexpr md::Stream kStreams[] = {md::Stream::output, md::Stream::errors};
constexpr unsigned kBits[] = {md::outputBit, md::errorsBit};

// The full lines at the front of text, taken from it.
std::vector<std::string> takeLines(std::string& text) {
    std::vector<std::string> lines;
    for (auto nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n')) {
        std::string line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        text.erase(0, nl + 1);
        lines.push_back(std::move(line));
    }
    return lines;
}

}  // namespace

Debuggee::Debuggee() : process_(std::make_unique<md::Process>()) {}

Debuggee::~Debuggee() {
    kill();
    joinForwarder(std::chrono::milliseconds(0));
    md::closeInput(*process_);
    for (md::Stream s : kStreams) md::close(*process_, s);
}

dremwire::Status Debuggee::start(const std::vector<std::string>& argv, Piped piped, const std::string& cwd) {
    std::string error;
    std::lock_guard<std::mutex> g(reaping_);
    if (!md::spawn(argv, piped.input, piped.errors, cwd, *process_, error)) return {Outcome::failed, error};
    return {};
}

bool Debuggee::running() const {
    std::lock_guard<std::mutex> g(reaping_);
    return process_->pid != -1 && !status_;
}

bool Debuggee::take(int stream, long long timeoutMs) {
    char buffer[4096];
    std::size_t got = 0;
    std::string error;
    md::Read r = md::readSome(*process_, kStreams[stream], buffer, sizeof buffer, got, timeoutMs, error);
    if (r == md::Read::data) pending_[stream].append(buffer, got);
    if (r == md::Read::end || r == md::Read::failed) {
        md::close(*process_, kStreams[stream]);
        return false;
    }
    return true;
}

dremwire::Expected<std::string> Debuggee::readLine(std::chrono::milliseconds timeout) {
    auto end = Clock::now() + timeout;
    for (;;) {
        auto nl = pending_[0].find('\n');
        if (nl != std::string::npos) {
            std::string line = pending_[0].substr(0, nl);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            pending_[0].erase(0, nl + 1);
            return line;
        }
        if (process_->output < 0) {
            if (pending_[0].empty()) return dremwire::Status{Outcome::closed, "the output ended"};
            return std::exchange(pending_[0], {});
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) return dremwire::Status{Outcome::timeout, "no line in time"};
        unsigned ready = md::ready(*process_, left);
        // Standard error is kept for the forwarder meanwhile: a full pipe would stop the process.
        if (ready & md::errorsBit) take(1, 0);
        if (ready & md::outputBit) take(0, 0);
    }
}

void Debuggee::forwardOutput(LineSink output, LineSink errors) {
    joinForwarder(std::chrono::milliseconds(0));
    stopAt_ = Clock::time_point::max().time_since_epoch().count();
    forwarder_ = std::thread([this, sinks = std::array<LineSink, 2>{std::move(output), std::move(errors)}] {
        auto deliver = [this, &sinks](int stream, bool all) {
            for (std::string& line : takeLines(pending_[stream])) {
                if (sinks[stream]) sinks[stream](line);
            }
            if (all && !pending_[stream].empty() && sinks[stream]) sinks[stream](std::exchange(pending_[stream], {}));
        };
        {
            std::lock_guard<std::mutex> g(delivering_);
            // What readLine kept; all of a stream that has ended.
            deliver(0, process_->output < 0);
            deliver(1, process_->errors < 0);
        }
        for (;;) {
            if (process_->output < 0 && process_->errors < 0) break;
            unsigned ready = md::ready(*process_, 50);
            if (ready == 0) {
                if (Clock::now().time_since_epoch().count() >= stopAt_) break;
                continue;
            }
            // What is read is handed on before the lock goes, so that a
            // drain sees either bytes in a pipe or the lock held.
            std::lock_guard<std::mutex> g(delivering_);
            for (int stream : {0, 1}) {
                if ((ready & kBits[stream]) == 0) continue;
                bool open = take(stream, 0);
                deliver(stream, !open);
            }
        }
        std::lock_guard<std::mutex> g(delivering_);
        for (int stream : {0, 1}) deliver(stream, true);
    });
}

void Debuggee::drainOutput(std::chrono::milliseconds timeout) {
    if (!forwarder_.joinable()) return;
    auto end = Clock::now() + timeout;
    for (;;) {
        {
            std::lock_guard<std::mutex> g(delivering_);
            if (md::pending(*process_) == 0) return;
        }
        if (Clock::now() >= end) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void Debuggee::joinForwarder(std::chrono::milliseconds grace) {
    if (!forwarder_.joinable()) return;
    stopAt_ = (Clock::now() + grace).time_since_epoch().count();
    forwarder_.join();
}

void Debuggee::closeInput() { md::closeInput(*process_); }

std::optional<int> Debuggee::wait(std::chrono::milliseconds timeout) {
    auto end = Clock::now() + timeout;
    for (;;) {
        {
            std::lock_guard<std::mutex> g(reaping_);
            int status = 0;
            if (!status_ && md::waitExit(*process_, 0, status)) status_ = status;
            if (status_) break;
        }
        if (Clock::now() >= end) return std::nullopt;
        // A short sleep: benchmark wall times are measured through this wait.
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    joinForwarder(std::chrono::milliseconds(1000));
    return status_;
}

void Debuggee::kill() {
    std::lock_guard<std::mutex> g(reaping_);
    if (status_ || process_->pid == -1) return;
    md::signalEnd(*process_);
    int status = 0;
    if (md::waitExit(*process_, -1, status)) status_ = status;
}

void Debuggee::interrupt() {
    std::lock_guard<std::mutex> g(reaping_);
    if (!status_) md::signalEnd(*process_);
}

}  // namespace dremclient
