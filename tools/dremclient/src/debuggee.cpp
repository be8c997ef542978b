#include "dremclient/debuggee.h"

#include <memory>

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

bool Debuggee::start(const std::vector<std::string>& argv, bool pipeInput, std::string& error, const std::string& cwd) {
    return md::spawn(argv, pipeInput, cwd, *process_, error);
}

bool Debuggee::running() const { return process_->pid != -1; }

Debuggee::Line Debuggee::readLine(std::string& line, std::chrono::milliseconds timeout, std::string& error) {
    auto end = Clock::now() + timeout;
    for (;;) {
        auto nl = pending_.find('\n');
        if (nl != std::string::npos) {
            line = pending_.substr(0, nl);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            pending_.erase(0, nl + 1);
            return Line::line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) return Line::timeout;
        char buffer[4096];
        std::size_t got = 0;
        switch (md::readSome(*process_, buffer, sizeof buffer, got, left, error)) {
        case md::Read::data:
            pending_.append(buffer, got);
            break;
        case md::Read::end:
            md::closeOutput(*process_);
            if (pending_.empty()) return Line::end;
            line = std::move(pending_);
            pending_.clear();
            return Line::line;
        case md::Read::timeout:
            return Line::timeout;
        case md::Read::failed:
            return Line::failed;
        }
    }
}

void Debuggee::forwardOutput(LineSink sink) {
    joinForwarder(std::chrono::milliseconds(0));
    stopAt_ = Clock::time_point::max().time_since_epoch().count();
    forwarder_ = std::thread([this, sink = std::move(sink)] {
        std::string line, error;
        for (;;) {
            Line got = readLine(line, std::chrono::milliseconds(50), error);
            if (got == Line::line) {
                if (sink) sink(line);
            } else if (got != Line::timeout || Clock::now().time_since_epoch().count() >= stopAt_) {
                break;
            }
        }
    });
}

void Debuggee::joinForwarder(std::chrono::milliseconds grace) {
    if (!forwarder_.joinable()) return;
    stopAt_ = (Clock::now() + grace).time_since_epoch().count();
    forwarder_.join();
}

void Debuggee::closeInput() { md::closeInput(*process_); }

bool Debuggee::wait(std::chrono::milliseconds timeout, int& status) {
    if (!md::waitExit(*process_, timeout.count(), status)) return false;
    joinForwarder(std::chrono::milliseconds(1000));
    return true;
}

void Debuggee::kill() {
    if (process_->pid != -1) md::kill(*process_);
}

}  // namespace dremclient
