#include "bench.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace drembench {

const std::string kJvmHost = DREMBENCH_JVMHOST;
const std::string kLibDir = DREMBENCH_LIB_DIR;
const std::string kFixtures = DREMBENCH_FIXTURES;

Cpus cpus;

void fail(const std::string& message) { throw Failed{message}; }

std::vector<std::string> debuggeeCommand(const char* suspend, const std::vector<std::string>& program) {
    std::vector<std::string> argv = {
        kJvmHost,
        "-agentpath:" + kLibDir + "/libdrem.so=transport=netwire,server=y,suspend=" + suspend + ",address=0",
        "-Dzeph.boot.library.path=" + kLibDir, "-cp", kFixtures};
    argv.insert(argv.end(), program.begin(), program.end());
    return argv;
}

void resumeAfterStart(dremwire::Connection& c) {
    dremwire::Packet event;
    if (dremwire::Status s = c.nextEvent(event, 30s); !s) fail("no VM start event: " + s.message);
    if (event.commandSet != dremproto::Event::Composite.set) fail("the first packet is no event");
    dremwire::Packet reply;
    const dremproto::Command& resume = dremproto::VirtualMachine::Resume;
    if (dremwire::Status s = c.command(resume.set, resume.number, {}, reply, 10s); !s || reply.errorCode != 0) {
        fail("VirtualMachine Resume failed: " + s.message);
    }
}

Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    auto at = [&v](double q) {
        std::size_t rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
        return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
    };
    return {at(0.5), at(0.99)};
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

Cpus chooseCpus() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return {};
    Cpus c;
    for (int i = 0; i < CPU_SETSIZE; ++i) {
        if (!CPU_ISSET(i, &allowed)) continue;
        if (c.debugger < 0) {
            c.debugger = i;
        } else {
            c.peers = i;
            break;
        }
    }
    return c.peers < 0 ? Cpus{} : c;
}

OnCpu::OnCpu(int cpu) {
    if (cpu < 0 || ::sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    active_ = ::sched_setaffinity(0, sizeof one, &one) == 0;
}

OnCpu::~OnCpu() {
    if (active_) ::sched_setaffinity(0, sizeof saved_, &saved_);
}

void printStats(const char* what, const Stats& s) {
    std::printf("  %-28s median %8.1f us   p99 %8.1f us\n", what, s.median, s.p99);
}

PingPongServer::PingPongServer(Where where) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(listener_, 1) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        fail(std::string("ping-pong listener: ") + std::strerror(errno));
    port_ = ntohs(a.sin_port);
    if (where == Where::thread) {
        thread_ = std::thread([this] { serve(); });
        return;
    }
    child_ = ::fork();
    if (child_ < 0) fail(std::string("ping-pong: fork: ") + std::strerror(errno));
    if (child_ == 0) {
        serve();
        ::_exit(0);
    }
    ::close(listener_);
    listener_ = -1;
}

PingPongServer::~PingPongServer() {
    if (thread_.joinable()) {
        ::shutdown(listener_, SHUT_RDWR);  // wakes an accept that got no peer
        thread_.join();
        ::close(listener_);
    } else {
        ::kill(child_, SIGKILL);  // in case it never got a peer
        ::waitpid(child_, nullptr, 0);
    }
}

void PingPongServer::serve() {
    int s = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (s < 0) return;
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::uint8_t request[11];
    std::uint8_t reply[31] = {};
    reply[3] = 31;
    reply[8] = 0x80;
    for (int i = 0; i < 5; ++i) reply[11 + i * 4 + 3] = 8;
    for (;;) {
        std::size_t got = 0;
        while (got < sizeof request) {
            ssize_t n = ::recv(s, request + got, sizeof request - got, 0);
            if (n <= 0) {
                ::close(s);
                return;
            }
            got += static_cast<std::size_t>(n);
        }
        std::memcpy(reply + 4, request + 4, 4);  // the id
        if (::send(s, reply, sizeof reply, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof reply)) {
            ::close(s);
            return;
        }
    }
}

}  // namespace drembench
