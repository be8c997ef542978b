#include "dremclient/debuggee.h"

#include <memory>
#include <utility>

#include "process_md.h"

namespace dremclient {

using Clock = std::chrono::steady_clock;

Debuggee::Debuggee() : process_(std::make_unique<md::Process>()) {}

Debuggee::~Debuggee() {
    kill();
    joinForwarder(std::chrono::milliseconds(0));
    md::closeInput(*process_);
    md::closeOutput(*process_);
}

dremwire::Status Debuggee::start(const std::vector<std::string>& argv, bool pipeInput, const std::string& cwd) {
    std::string error;
    if (!md::spawn(argv, pipeInput, cwd, *process_, error)) return {dremwire::Outcome::failed, error};
    return {};
}

bool Debuggee::running() const { return process_->pid != -1; }

dremwire::Expected<std::string> Debuggee::readLine(std::chrono::milliseconds timeout) {
    using dremwire::Outcome;
    auto end = Clock::now() + timeout;
    for (;;) {
        auto nl = pending_.find('\n');
        if (nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            pending_.erase(0, nl + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) return dremwire::Status{Outcome::timeout, "no line in time"};
        char buffer[4096];
        std::size_t got = 0;
        std::string error;
        switch (md::readSome(*process_, buffer, sizeof buffer, got, left, error)) {
            case md::Read::data: pending_.append(buffer, got); break;
            case md::Read::end:
                md::closeOutput(*process_);
                if (pending_.empty()) return dremwire::Status{Outcome::closed, "the output ended"};
                return std::exchange(pending_, {});
            case md::Read::timeout: return dremwire::Status{Outcome::timeout, "no line in time"};
            case md::Read::failed: return dremwire::Status{Outcome::failed, error};
        }
    }
}

void Debuggee::forwardOutput(LineSink sink) {
    joinForwarder(std::chrono::milliseconds(0));
    stopAt_ = Clock::time_point::max().time_since_epoch().count();
    forwarder_ = std::thread([this, sink = std::move(sink)] {
        auto deliver = [this, &sink](bool all) {
            for (auto nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n')) {
                std::string line = pending_.substr(0, nl);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                pending_.erase(0, nl + 1);
                if (sink) sink(line);
            }
            if (all && !pending_.empty() && sink) sink(std::exchange(pending_, {}));
        };
        {
            std::lock_guard<std::mutex> g(delivering_);
            deliver(false);
        }
        std::string error;
        for (;;) {
            if (!md::outputReady(*process_, 50)) {
                if (Clock::now().time_since_epoch().count() >= stopAt_) break;
                continue;
            }
            // What is read is handed on before the lock goes, so that a
            // drain sees either bytes in the pipe or the lock held.
            std::lock_guard<std::mutex> g(delivering_);
            char buffer[4096];
            std::size_t got = 0;
            md::Read r = md::readSome(*process_, buffer, sizeof buffer, got, 0, error);
            if (r == md::Read::timeout) continue;
            if (r == md::Read::data) {
                pending_.append(buffer, got);
                deliver(false);
                continue;
            }
            md::closeOutput(*process_);
            deliver(true);
            break;
        }
    });
}

void Debuggee::drainOutput(std::chrono::milliseconds timeout) {
    if (!forwarder_.joinable()) return;
    auto end = Clock::now() + timeout;
    for (;;) {
        {
            std::lock_guard<std::mutex> g(delivering_);
            if (md::outputPending(*process_) == 0) return;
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
    int status = 0;
    if (!md::waitExit(*process_, timeout.count(), status)) return std::nullopt;
    joinForwarder(std::chrono::milliseconds(1000));
    return status;
}

void Debuggee::kill() {
    if (process_->pid != -1) md::kill(*process_);
}

}  // namespace dremclient
