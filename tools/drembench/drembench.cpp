// drembench: round trips of IDSizes against the agent next to a plain
// loopback TCP ping-pong of the same packet sizes, the time of AllClasses,
// and the wall-time cost of an idle agent in a CPU-bound program.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dremclient/debuggee.h"
#include "dremclient/report.h"
#include "dremclient/session.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kJvmHost = DREMBENCH_JVMHOST;
const std::string kLibDir = DREMBENCH_LIB_DIR;
const std::string kFixtures = DREMBENCH_FIXTURES;

struct Options {
    int roundTrips = 20000;
    int pipelined = 10000;
    int warmup = 2000;
    int allClassesRuns = 10;
    int overheadRuns = 5;
    int cpuRounds = 100;
    bool pin = true;
};

// Thrown to main, so that the debuggees' handles end them on the way.
struct Failed {
    std::string message;
};

[[noreturn]] void fail(const std::string& message) { throw Failed{message}; }

std::vector<std::string> debuggeeCommand(const char* suspend, const std::vector<std::string>& program) {
    std::vector<std::string> argv = {
        kJvmHost,
        "-agentpath:" + kLibDir + "/libdrem.so=transport=netwire,server=y,suspend=" + suspend + ",address=0",
        "-Dzeph.boot.library.path=" + kLibDir, "-cp", kFixtures};
    argv.insert(argv.end(), program.begin(), program.end());
    return argv;
}

struct Stats {
    double median = 0;
    double p99 = 0;
};

Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    auto at = [&v](double q) {
        std::size_t rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
        return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
    };
    return {at(0.5), at(0.99)};
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Where each side of a round trip runs.  Left to the scheduler, a peer that
// happens to share the debugger's CPU answers without a cross-CPU wake-up
// and one that does not pays it, which swings a figure fourfold from one run
// to the next on a virtual machine.  So the debugger runs on one CPU, and
// every peer it is compared with (the agent's JVM, the ping-pong servers)
// on another: each round trip pays the same two wake-ups.
struct Cpus {
    int debugger = -1;
    int peers = -1;
};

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

Cpus cpus;

// The calling thread runs on one CPU while this lives, and what it starts
// (threads, processes) inherits that.
class OnCpu {
public:
    explicit OnCpu(int cpu) {
        if (cpu < 0 || ::sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        active_ = ::sched_setaffinity(0, sizeof one, &one) == 0;
    }
    ~OnCpu() {
        if (active_) ::sched_setaffinity(0, sizeof saved_, &saved_);
    }
    OnCpu(const OnCpu&) = delete;
    OnCpu& operator=(const OnCpu&) = delete;

private:
    cpu_set_t saved_;
    bool active_ = false;
};

// The plain side of the comparison: blocking reads of one 11-byte command,
// one write of a 31-byte reply, nothing else.  On a thread of this process,
// or in a process of its own as the agent is: waking a thread of another
// process can cost more than waking one of the same process, and the agent
// always pays that.
class PingPongServer {
public:
    enum class Where { thread, process };

    explicit PingPongServer(Where where) {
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
    ~PingPongServer() {
        if (thread_.joinable()) {
            ::shutdown(listener_, SHUT_RDWR);  // wakes an accept that got no peer
            thread_.join();
            ::close(listener_);
        } else {
            ::kill(child_, SIGKILL);  // in case it never got a peer
            ::waitpid(child_, nullptr, 0);
        }
    }
    std::uint16_t port() const { return port_; }

private:
    void serve() {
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

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    pid_t child_ = -1;
};

// One IDSizes exchange as the debugger sees it: the same call for both peers.
double roundTrip(dremwire::Connection& c, const char* peer) {
    dremwire::Packet reply;
    auto start = Clock::now();
    dremwire::Status s = c.command(dremclient::cmd::idSizes.set, dremclient::cmd::idSizes.number, {}, reply, 10s);
    auto end = Clock::now();
    if (!s) fail(std::string(peer) + ": IDSizes: " + s.message);
    if (reply.errorCode != 0 || reply.data.size() != 20)
        fail(std::string(peer) + ": IDSizes: unexpected reply (error " + std::to_string(reply.errorCode) + ", " +
             std::to_string(reply.data.size()) + " bytes)");
    return micros(end - start);
}

void printStats(const char* what, const Stats& s) {
    std::printf("  %-28s median %8.1f us   p99 %8.1f us\n", what, s.median, s.p99);
}

void roundTrips(const Options& o, dremclient::Session& agent) {
    using Where = PingPongServer::Where;
    std::optional<OnCpu> onPeers(std::in_place, cpus.peers);
    PingPongServer threadServer(Where::thread), processServer(Where::process);
    onPeers.reset();
    dremwire::Connection sameProcess, ownProcess;
    if (dremwire::Status s = sameProcess.connectRaw("", threadServer.port()); !s) fail("ping-pong: " + s.message);
    if (dremwire::Status s = ownProcess.connectRaw("", processServer.port()); !s) fail("ping-pong: " + s.message);

    for (int i = 0; i < o.warmup; ++i) {
        roundTrip(agent.connection(), "agent");
        roundTrip(sameProcess, "ping-pong");
        roundTrip(ownProcess, "ping-pong");
    }
    // Blocks of each in turn, so that all see the same state of the machine.
    std::vector<double> agentTimes, threadTimes, processTimes;
    constexpr int kBlock = 500;
    while (static_cast<int>(agentTimes.size()) < o.roundTrips) {
        int n = std::min(kBlock, o.roundTrips - static_cast<int>(agentTimes.size()));
        for (int i = 0; i < n; ++i) agentTimes.push_back(roundTrip(agent.connection(), "agent"));
        for (int i = 0; i < n; ++i) threadTimes.push_back(roundTrip(sameProcess, "ping-pong"));
        for (int i = 0; i < n; ++i) processTimes.push_back(roundTrip(ownProcess, "ping-pong"));
    }
    sameProcess.close();
    ownProcess.close();

    Stats a = stats(agentTimes), t = stats(threadTimes), p = stats(processTimes);
    std::printf("Round trips: %d each, request 11 bytes, reply 31 bytes, in alternating blocks of %d\n",
                o.roundTrips, kBlock);
    printStats("IDSizes against the agent:", a);
    printStats("ping-pong, server thread:", t);
    printStats("ping-pong, server process:", p);
    std::printf("  %-28s median %8.2f      p99 %8.2f      (aim: median at most 1.25, p99 at most 3)\n",
                "ratio agent / thread:", a.median / t.median, a.p99 / t.p99);
    std::printf("  %-28s median %8.2f      p99 %8.2f\n", "ratio agent / process:", a.median / p.median,
                a.p99 / p.p99);
}

// N commands sent back to back, then all N replies read: the time from the
// first send to the last reply.
double pipelinedBurst(dremwire::Connection& c, int n, const char* peer) {
    dremwire::Packet command;
    command.commandSet = dremclient::cmd::idSizes.set;
    command.command = dremclient::cmd::idSizes.number;
    std::vector<std::uint8_t> burst;
    for (int i = 0; i < n; ++i) {
        command.id = 1000000 + i;
        std::vector<std::uint8_t> bytes = dremwire::encodePacket(command);
        burst.insert(burst.end(), bytes.begin(), bytes.end());
    }
    auto start = Clock::now();
    std::thread writer([&] {
        if (dremwire::Status s = c.sendRaw(burst); !s) fail(std::string(peer) + ": pipelined send: " + s.message);
    });
    for (int i = 0; i < n; ++i) {
        dremwire::Packet reply;
        if (dremwire::Status s = c.readPacket(reply, 30s); !s) fail(std::string(peer) + ": pipelined: " + s.message);
        if (reply.id != 1000000 + i) fail(std::string(peer) + ": pipelined replies out of order");
    }
    auto end = Clock::now();
    writer.join();
    return micros(end - start);
}

void pipelined(const Options& o, dremclient::Session& agent) {
    std::optional<OnCpu> onPeers(std::in_place, cpus.peers);
    PingPongServer server(PingPongServer::Where::process);
    onPeers.reset();
    dremwire::Connection plain;
    if (dremwire::Status s = plain.connectRaw("", server.port()); !s) fail("ping-pong: " + s.message);
    pipelinedBurst(agent.connection(), o.pipelined / 10, "agent");
    pipelinedBurst(plain, o.pipelined / 10, "ping-pong");
    std::vector<double> agentTimes, plainTimes;
    for (int i = 0; i < 5; ++i) {
        agentTimes.push_back(pipelinedBurst(agent.connection(), o.pipelined, "agent"));
        plainTimes.push_back(pipelinedBurst(plain, o.pipelined, "ping-pong"));
    }
    plain.close();
    double a = stats(agentTimes).median, p = stats(plainTimes).median;
    std::printf("Pipelined: %d IDSizes sent back to back, then their replies, median of 5 bursts\n", o.pipelined);
    std::printf("  agent %.1f ms, plain TCP %.1f ms, ratio %.2f\n", a / 1000, p / 1000, a / p);
}

void allClasses(const Options& o, dremclient::Session& agent) {
    std::vector<double> times;
    std::size_t count = 0;
    for (int i = 0; i < o.allClassesRuns; ++i) {
        std::vector<dremclient::ClassInfo> classes;
        auto start = Clock::now();
        dremclient::Error e = agent.allClasses(classes);
        auto end = Clock::now();
        if (e) fail(e.message);
        times.push_back(micros(end - start) / 1000.0);
        count = classes.size();
    }
    double first = times.front();
    Stats s = stats(times);
    std::printf("AllClasses: %zu classes loaded; first call %.2f ms, median of %d calls %.2f ms\n", count, first,
                o.allClassesRuns, s.median);
}

struct Run {
    double seconds = 0;
    long long workMs = -1;  // as the fixture measured itself
    std::string checksum;
};

Run runCpuBound(const Options& o, bool withAgent) {
    std::vector<std::string> program = {"CpuBound", std::to_string(o.cpuRounds)};
    std::vector<std::string> argv = withAgent ? debuggeeCommand("n", program) : program;
    if (!withAgent) argv.insert(argv.begin(), {kJvmHost, "-cp", kFixtures});

    std::mutex lock;
    std::vector<std::string> lines;
    dremclient::Debuggee d;
    std::string error;
    auto start = Clock::now();
    if (!d.start(argv, false, error)) fail(error);
    d.forwardOutput([&](const std::string& l) {
        std::lock_guard<std::mutex> g(lock);
        lines.push_back(l);
    });
    int status = 0;
    if (!d.wait(300s, status)) fail("CpuBound still ran after 300 s");
    auto end = Clock::now();
    if (status != 0) fail("CpuBound ended with status " + std::to_string(status));

    Run r;
    r.seconds = std::chrono::duration<double>(end - start).count();
    bool listened = false;
    std::lock_guard<std::mutex> g(lock);
    for (const std::string& l : lines) {
        dremclient::Address ignored;
        if (dremclient::parseListeningLine(l, ignored)) listened = true;
        if (l.starts_with("CpuBound: ")) {
            auto c = l.find("checksum ");
            auto comma = l.find(',', c);
            auto ms = l.rfind(", ");
            if (c != std::string::npos && comma != std::string::npos) r.checksum = l.substr(c + 9, comma - c - 9);
            if (ms != std::string::npos) std::from_chars(l.data() + ms + 2, l.data() + l.size(), r.workMs);
        }
    }
    if (withAgent && !listened) fail("the agent did not report listening in the CpuBound run");
    if (r.checksum.empty()) fail("CpuBound printed no result");
    return r;
}

void overhead(const Options& o) {
    std::vector<double> without, with, workWithout, workWith;
    std::string checksum;
    runCpuBound(o, false);  // warms the file cache and CDS archive
    for (int i = 0; i < o.overheadRuns; ++i) {
        for (bool agent : {false, true}) {
            Run r = runCpuBound(o, agent);
            if (checksum.empty()) checksum = r.checksum;
            if (r.checksum != checksum) fail("CpuBound's checksum changed between runs");
            (agent ? with : without).push_back(r.seconds);
            (agent ? workWith : workWithout).push_back(static_cast<double>(r.workMs));
        }
    }
    double a = stats(with).median, b = stats(without).median;
    std::printf("CpuBound (%d rounds), %d runs each, alternating, medians:\n", o.cpuRounds, o.overheadRuns);
    std::printf("  wall time without agent %.3f s, with agent (suspend=n, nobody connected) %.3f s\n", b, a);
    std::printf("  ratio with / without %.4f  (%+.2f %%; aim: at most +2 %%)\n", a / b, (a / b - 1) * 100);
    double wa = stats(workWith).median, wb = stats(workWithout).median;
    std::printf("  the fixture's own work time: %.0f ms without, %.0f ms with, ratio %.4f\n", wb, wa, wa / wb);
}

bool parseInt(std::string_view text, int& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() && out > 0;
}

constexpr const char* kUsage =
    "usage: drembench [--round-trips N] [--overhead-runs N] [--cpu-rounds N] [--no-pin]\n"
    "  --round-trips    IDSizes commands and plain ping-pongs measured (default 20000)\n"
    "  --overhead-runs  CpuBound runs with and without the agent (default 5 each)\n"
    "  --cpu-rounds     CpuBound's amount of work (default 100)\n"
    "  --no-pin         leave the round trips' CPUs to the scheduler\n";

}  // namespace

int run(const Options& o);

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--no-pin") {
            o.pin = false;
            continue;
        }
        int* target = a == "--round-trips"     ? &o.roundTrips
                      : a == "--overhead-runs" ? &o.overheadRuns
                      : a == "--cpu-rounds"    ? &o.cpuRounds
                                               : nullptr;
        if (target == nullptr || i + 1 >= argc || !parseInt(argv[++i], *target)) {
            std::cerr << kUsage;
            return 1;
        }
    }
    try {
        return run(o);
    } catch (const Failed& f) {
        std::fflush(stdout);
        std::cerr << "drembench: " << f.message << std::endl;
        return 1;
    }
}

int run(const Options& o) {
    std::printf("drembench: agent %s/libdrem.so, JVM host %s\n", kLibDir.c_str(), kJvmHost.c_str());
    if (o.pin) cpus = chooseCpus();
    if (cpus.peers >= 0) {
        std::printf("The debugger on CPU %d, the agent's JVM and the ping-pong servers on CPU %d\n", cpus.debugger,
                    cpus.peers);
    }
    std::optional<OnCpu> onDebugger(std::in_place, cpus.debugger);

    {
        dremclient::Debuggee debuggee;
        std::string error;
        std::optional<OnCpu> onPeers(std::in_place, cpus.peers);
        if (!debuggee.start(debuggeeCommand("y", {"Sample", "--until-stdin-closes"}), true, error)) fail(error);
        onPeers.reset();
        dremclient::Address address;
        if (!dremclient::waitListening(debuggee, 30s, nullptr, address, error)) fail(error);
        debuggee.forwardOutput(nullptr);

        dremclient::Session agent(10s);
        if (dremclient::Error e = agent.open(address.host, address.port)) fail(e.message);
        dremwire::IdSizes sizes;
        if (dremclient::Error e = agent.idSizes(sizes)) fail(e.message);

        roundTrips(o, agent);
        pipelined(o, agent);
        allClasses(o, agent);

        if (dremclient::Error e = agent.dispose()) fail(e.message);
        debuggee.closeInput();
        int status = 0;
        if (!debuggee.wait(30s, status)) fail("the debuggee did not end after the session");
        if (status != 0) fail("the debuggee ended with status " + std::to_string(status));
    }
    std::fflush(stdout);
    onDebugger.reset();
    overhead(o);
    return 0;
}
