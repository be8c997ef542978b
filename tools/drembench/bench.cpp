/*
 * Starts the JVM programs and plain socket servers that the benchmark compares, and turns the
 * measured times into medians, ratios and missed bars. A debugged program goes through Attached,
 * which launches it suspended, opens a session and resumes it, while runFixture times whole runs
 * without a debugger. Errors are thrown as Failed by fail(), so destructors on the way out end the
 * child processes. The chosen CPU pair and the list of missed bars are shared by the whole
 * process, and the CPUs must be chosen before anything reads them.
 */
#include "bench.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

#include "dremclient/debuggee.h"
#include "dremclient/report.h"

namespace drembench {

// The four paths are fixed at build time through preprocessor definitions.
const std::string kJvmHost = DREMBENCH_JVMHOST;
const std::string kLibDir = DREMBENCH_LIB_DIR;
const std::string kFixtures = DREMBENCH_FIXTURES;
const std::string kFloor = DREMBENCH_FLOOR;

Cpus cpus;

void fail(const std::string& message) { throw Failed{message}; }

// Port 0 lets the system pick a free one, which the agent reports in its listening line.
// agentOptions is appended directly after "address=0", so it has to begin with a comma. The
// program's words come last, because a JVM takes what follows the class name as the program's own
// arguments.
std::vector<std::string> debuggeeCommand(const char* suspend, const std::vector<std::string>& program,
                                         const std::string& agentOptions) {
    std::vector<std::string> argv = {kJvmHost,
                                     "-agentpath:" + kLibDir + "/libdrem.so=transport=netwire,server=y,suspend=" +
                                         suspend + ",address=0" + agentOptions,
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
    // The error code is looked at only if the exchange itself succeeded; otherwise there is no
    // reply to judge.
    if (dremwire::Status s = c.command(resume.set, resume.number, {}, reply, 10s); !s || reply.errorCode != 0) {
        fail("VirtualMachine Resume failed: " + s.message);
    }
}

// Picks values by nearest rank, without interpolating: the rank is q times the count, rounded up,
// and is counted from 1. For four values the median is the second (0.5 * 4 = 2) and p99 the fourth
// (3.96 rounds up to 4). v must hold at least one value, because an empty one has no valid rank.
Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    auto at = [&v](double q) {
        std::size_t rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
        return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
    };
    return {at(0.5), at(0.99)};
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Unlike stats(), this accepts an empty vector and returns zeros for it. After sorting, the ends
// are the lowest and highest value.
Spread spread(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    return {stats(v).median, v.front(), v.back()};
}

namespace {
// Filled by holdToBar and noteMissedBar and read through missedBars. No lock guards it, so figures
// must be recorded from one thread at a time.
std::vector<std::string> misses;
}

bool holdToBar(const std::string& figure, double value, double bar) {
    bool held = value <= bar;
    if (!held) {
        char text[64];
        std::snprintf(text, sizeof text, ": %.2f, bar %.2f", value, bar);
        misses.push_back(figure + text);
    }
    return held;
}

const std::vector<std::string>& missedBars() { return misses; }

void noteMissedBar(const std::string& what) { misses.push_back(what); }

// Takes the two lowest CPUs this thread may use: with 2, 3 and 6 allowed, the debugger gets 2 and
// the peers get 3. Call it before pinning, because a thread already held to one CPU finds no
// second.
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
    // With a single CPU the pair is useless, so both fields go back to -1 and nothing is pinned.
    return c.peers < 0 ? Cpus{} : c;
}

// The pair is copied at the time of the call, so a list made before main has chosen lacks the
// pinned layout.
std::vector<CpuLayout> cpuLayouts() {
    std::vector<CpuLayout> l = {{"scheduler-placed", Cpus{}}};
    if (cpus.peers >= 0) l.push_back({"pinned", cpus});
    return l;
}

// A negative CPU, or a failure to read or set the affinity, leaves active_ false; the thread then
// stays where it was and the destructor does nothing. Callers can thus pass cpus.peers without
// checking it.
OnCpu::OnCpu(int cpu) {
    if (cpu < 0 || ::sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    active_ = ::sched_setaffinity(0, sizeof one, &one) == 0;
}

// Restores the affinity of the thread that runs the destructor, so the object must be destroyed on
// the thread that made it.
OnCpu::~OnCpu() {
    if (active_) ::sched_setaffinity(0, sizeof saved_, &saved_);
}

struct Run {
    // Wall time from just before the launch until the process has been waited for, so JVM start
    // and shutdown are included.
    double seconds = 0;
    long long workMs = -1;  // as the fixture measured itself
    std::string checksum;
};

// What a fixture runs under: nothing, the floor agent with the debug
// agent's capabilities and nothing else, or the agent (listening,
// suspend=n, nobody connecting).
enum class Load { none, floor, agent };

// Runs a fixture that ends with a line "<Name>: ... checksum <c>, <n> ms".
Run runFixture(const std::vector<std::string>& program, Load load) {
    const bool withAgent = load == Load::agent;
    std::vector<std::string> argv = withAgent ? debuggeeCommand("n", program) : program;
    if (!withAgent) argv.insert(argv.begin(), {kJvmHost, "-cp", kFixtures});
    // The option goes in right after the JVM host, ahead of -cp, since JVM options must come
    // before the class name.
    if (load == Load::floor) argv.insert(argv.begin() + 1, "-agentpath:" + kFloor + "=mode=idle");
    const std::string prefix = program.front() + ": ";

    // The lock and the lines are declared before the debuggee, so they are destroyed after it. The
    // output callback refers to both and must not outlive them when fail() leaves early.
    std::mutex lock;
    std::vector<std::string> lines;
    dremclient::Debuggee d;
    auto start = Clock::now();
    if (dremwire::Status s = d.start(argv); !s) fail(s.message);
    d.forwardOutput([&](const std::string& l) {
        std::lock_guard<std::mutex> g(lock);
        lines.push_back(l);
    });
    std::optional<int> status = d.wait(300s);
    if (!status) fail(program.front() + " still ran after 300 s");
    auto end = Clock::now();
    // A nonzero exit is fatal, because the time of a run that broke off says nothing about
    // overhead.
    if (*status != 0) fail(program.front() + " ended with status " + std::to_string(*status));

    Run r;
    r.seconds = std::chrono::duration<double>(end - start).count();
    bool listened = false;
    std::lock_guard<std::mutex> g(lock);
    for (const std::string& l : lines) {
        if (dremclient::parseListeningLine(l)) listened = true;
        if (l.starts_with(prefix)) {
            // In "Foo: checksum 1a2b, 345 ms", skipping the nine characters of "checksum " and
            // stopping at the next comma gives "1a2b". The last ", " stands before the time, where
            // from_chars reads 345 and stops at the space. If no number follows, workMs stays -1.
            auto c = l.find("checksum ");
            auto comma = l.find(',', c);
            auto ms = l.rfind(", ");
            if (c != std::string::npos && comma != std::string::npos) r.checksum = l.substr(c + 9, comma - c - 9);
            if (ms != std::string::npos) std::from_chars(l.data() + ms + 2, l.data() + l.size(), r.workMs);
        }
    }
    // Without this check, a run in which the agent never came up would be counted as a measurement
    // of the agent.
    if (withAgent && !listened) fail("the agent did not report listening in the " + program.front() + " run");
    if (r.checksum.empty()) fail(program.front() + " printed no result");
    return r;
}

// Each round runs all three loads in turn, so a machine that slows down or speeds up over time
// affects them alike. runs must be at least 1, since stats() needs a value for every load.
void overheadFigure(const std::vector<std::string>& program, int runs, const char* aim) {
    constexpr Load kLoads[] = {Load::none, Load::floor, Load::agent};
    std::vector<double> wall[3], work[3];
    std::string checksum;
    runFixture(program, Load::none);  // warms the file cache and CDS archive
    for (int i = 0; i < runs; ++i) {
        for (int l = 0; l < 3; ++l) {
            Run r = runFixture(program, kLoads[l]);
            if (checksum.empty()) checksum = r.checksum;
            // The first checksum becomes the reference. Equal checksums show that the loads were
            // timed on the same result.
            if (r.checksum != checksum) fail(program.front() + "'s checksum changed between runs");
            wall[l].push_back(r.seconds);
            work[l].push_back(static_cast<double>(r.workMs));
        }
    }
    double none = stats(wall[0]).median, floor = stats(wall[1]).median, agent = stats(wall[2]).median;
    std::string shown;
    for (const std::string& word : program) shown += (shown.empty() ? "" : " ") + word;
    std::printf("%s, %d runs each, alternating, medians:\n", shown.c_str(), runs);
    std::printf("  wall time without agent %.3f s, with agent (suspend=n, nobody connected) %.3f s\n", none, agent);
    // The ratio is also printed as a percentage: 1.05 s with the agent against 1.00 s without
    // gives 1.0500 and +5.00 %.
    std::printf("  ratio with / without %.4f  (%+.2f %%; aim: %s)\n", agent / none, (agent / none - 1) * 100, aim);
    std::printf(
        "  the floor agent with the same capabilities and nothing else %.3f s: ratio agent / floor %.4f "
        "(%+.2f %%)\n",
        floor, agent / floor, (agent / floor - 1) * 100);
    double wNone = stats(work[0]).median, wFloor = stats(work[1]).median, wAgent = stats(work[2]).median;
    std::printf(
        "  the fixture's own work time: %.0f ms without, %.0f ms with the floor, %.0f ms with the agent, "
        "ratio with / without %.4f\n",
        wNone, wFloor, wAgent, wAgent / wNone);
}

Attached::Attached(const std::vector<std::string>& program, const std::string& untilLine,
                   const std::string& agentOptions) {
    {
        // The pinning covers only the launch. The new process inherits the peers' CPU, and the
        // calling thread gets its own affinity back when the block ends.
        OnCpu onPeers(cpus.peers);
        if (dremwire::Status s = debuggee_.start(debuggeeCommand("y", program, agentOptions), {.input = true}); !s)
            fail(s.message);
    }
    auto address = dremclient::waitListening(debuggee_, 30s, nullptr);
    if (!address) fail(address.status().message);
    if (dremwire::Status s = session_.open(address->host, address->port); !s) fail(s.message);
    if (auto sizes = session_.idSizes(); !sizes) fail(sizes.status().message);
    // The program was started suspended and prints nothing of its own until resumed, so the wait
    // for untilLine has to come after this.
    resumeAfterStart(wire());
    while (!untilLine.empty()) {
        auto line = debuggee_.readLine(60s);
        if (!line) fail(program.front() + " never printed \"" + untilLine + "\": " + line.status().message);
        // The whole line must match, not just a part. The 60 s limit applies to each line read,
        // not to the wait as a whole.
        if (*line == untilLine) break;
    }
    debuggee_.forwardOutput(nullptr);
}

Attached::~Attached() {
    // A session already gone has nothing to dispose of.
    static_cast<void>(session_.dispose());
    // Closing the input lets a program that reads until the end of its input finish by itself; one
    // still running after 30 s is killed.
    debuggee_.closeInput();
    if (!debuggee_.wait(30s)) debuggee_.kill();
}

// Two kinds of failure are told apart: a command that got no reply reports the connection's
// message, and a reply with an error code reports that error's name.
dremwire::Packet call(dremwire::Connection& c, const dremproto::Command& command,
                      const std::vector<std::uint8_t>& data) {
    dremwire::Packet reply;
    const std::string name = std::string(command.setName) + "." + std::string(command.name);
    if (dremwire::Status s = c.command(command.set, command.number, data, reply, 60s); !s)
        fail(name + ": " + s.message);
    if (reply.errorCode != 0) {
        fail(name + " answered " + std::string(dremproto::errorName(static_cast<dremproto::Error>(reply.errorCode))));
    }
    return reply;
}

// Compares names only, so for an overloaded method the first one listed is returned.
std::uint64_t methodNamed(dremwire::Connection& c, std::uint64_t classId, const std::string& name) {
    auto methods = dremclient::Session(c, 60s).methods(classId);
    if (!methods) fail(methods.status().message);
    for (const dremclient::Member& m : *methods) {
        if (m.name == name) return m.id;
    }
    fail("no method " + name + " in the class");
}

dremwire::Packet Attached::call(const dremproto::Command& c, const std::vector<std::uint8_t>& data) {
    // The qualified name is needed: inside the class, a plain call would find this member instead
    // of the free function.
    return drembench::call(wire(), c, data);
}

std::uint64_t Attached::methodNamed(std::uint64_t classId, const std::string& name) {
    return drembench::methodNamed(wire(), classId, name);
}

// Listening starts here, so port() can go into the floor agent's option before that agent is
// launched. accept() is then called once it runs.
FloorWire::FloorWire() {
    if (dremwire::Status s = listener_.listen(); !s) fail("floor listener: " + s.message);
}

dremwire::Connection& FloorWire::accept() {
    if (dremwire::Status s = listener_.accept(wire_, 30s, false); !s) {
        fail("the floor agent did not connect: " + s.message);
    }
    return wire_;
}

// The class is written as a JVM type signature, so className uses slashes: mode m, port 5000,
// class a/B and more ",n=1" give "mode=m,port=5000,class=La/B;,n=1" after the path.
std::string floorOption(const std::string& mode, std::uint16_t port, const std::string& className,
                        const std::string& more) {
    return "-agentpath:" + kFloor + "=mode=" + mode + ",port=" + std::to_string(port) + ",class=L" + className + ";" +
           more;
}

void printStats(const char* what, const Stats& s) {
    std::printf("  %-28s median %8.1f us   p99 %8.1f us\n", what, s.median, s.p99);
}

// The address leaves the port at 0, so the system chooses one and getsockname reads it back. The
// socket is listening before the thread or process starts, so a client may connect as soon as the
// constructor returns, even if accept4 has not been reached yet.
PingPongServer::PingPongServer(Where where, Reads reads) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        fail(std::string("ping-pong listener: ") + std::strerror(errno));
    port_ = ntohs(a.sin_port);
    if (where == Where::thread) {
        thread_ = std::thread([this, reads] { serve(reads); });
        return;
    }
    child_ = ::fork();
    if (child_ < 0) fail(std::string("ping-pong: fork: ") + std::strerror(errno));
    // The child never returns into the caller's code. _exit also skips exit handlers and the
    // flushing of stdio buffers copied from the parent, which would print their contents twice.
    if (child_ == 0) {
        serve(reads);
        ::_exit(0);
    }
    ::close(listener_);
    listener_ = -1;
}

// A joinable thread tells the two kinds of server apart. If a peer is connected to the thread, the
// join lasts until that peer closes its end, so hang up before destroying the server.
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

void PingPongServer::serve(Reads reads) {
    // One connection is served, and the server ends with it.
    int s = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (s < 0) return;
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    constexpr std::size_t kRequest = 11, kReply = 31;
    // The reply is prepared once: its length in byte 3, the low byte of a big-endian number, the
    // reply flag in byte 8, and after the 11-byte header five big-endian four-byte values of 8,
    // whose low bytes fall at offsets 14, 18, 22, 26 and 30.
    std::uint8_t reply[kReply] = {};
    reply[3] = kReply;
    reply[8] = 0x80;
    for (int i = 0; i < 5; ++i) reply[11 + i * 4 + 3] = 8;
    // One command at a time reads exactly one; batched, as much as came.
    const std::size_t readSize = reads == Reads::one ? kRequest : 64 * 1024;
    // At most 10 bytes of an unfinished command are carried over, so the extra kRequest leaves
    // room for a full read behind them.
    std::vector<std::uint8_t> in(readSize + kRequest), out;
    std::size_t got = 0;
    for (;;) {
        // In single mode only the missing bytes are asked for: after 4 of 11, the next read takes
        // at most 7. The count cannot reach 0, because a complete command is consumed before the
        // next read.
        ssize_t n = ::recv(s, in.data() + got, readSize - (reads == Reads::one ? got : 0), 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
        // With 25 bytes in hand, two commands are whole and get 62 bytes of reply; the remaining 3
        // move to the front and wait for the rest of their command.
        std::size_t whole = got / kRequest;
        if (whole == 0) continue;
        out.resize(whole * kReply);
        for (std::size_t i = 0; i < whole; ++i) {
            std::memcpy(out.data() + i * kReply, reply, kReply);
            std::memcpy(out.data() + i * kReply + 4, in.data() + i * kRequest + 4, 4);  // the id
        }
        std::memmove(in.data(), in.data() + whole * kRequest, got - whole * kRequest);
        got -= whole * kRequest;
        // MSG_NOSIGNAL turns a write to a closed peer into an error, which ends the loop, instead
        // of a SIGPIPE that would end the process.
        if (::send(s, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) break;
    }
    ::close(s);
}

// replyBytes counts the whole packet and must be at least 11, because serve() writes the header
// into the first 11 bytes of the reply.
BulkServer::BulkServer(std::size_t replyBytes) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(listener_, 1) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        fail(std::string("bulk listener: ") + std::strerror(errno));
    }
    port_ = ntohs(a.sin_port);
    // Held across the fork so that the child inherits the peers' CPU; the parent's own affinity
    // returns when the constructor ends.
    OnCpu onPeers(cpus.peers);
    child_ = ::fork();
    if (child_ < 0) fail(std::string("bulk server: fork: ") + std::strerror(errno));
    if (child_ == 0) {
        serve(replyBytes);
        ::_exit(0);
    }
    ::close(listener_);
}

// The child may be blocked waiting for a peer or a command, so it is killed, then waited for so
// that no zombie remains.
BulkServer::~BulkServer() {
    ::kill(child_, SIGKILL);
    ::waitpid(child_, nullptr, 0);
}

void BulkServer::serve(std::size_t replyBytes) {
    int s = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (s < 0) return;
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<std::uint8_t> reply(replyBytes, 0x61);
    auto length = static_cast<std::uint32_t>(replyBytes);
    // Stores the length with its highest byte first: 1000 becomes 0, 0, 3, 232.
    for (int i = 0; i < 4; ++i) reply[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
    reply[8] = 0x80;
    reply[9] = 0;
    reply[10] = 0;
    std::uint8_t request[11 + 8];
    for (;;) {
        std::size_t got = 0;
        // TCP may deliver a header in pieces, so reading goes on until all 11 bytes are there.
        while (got < 11) {
            ssize_t n = ::recv(s, request + got, 11 - got, 0);
            if (n <= 0) return;
            got += static_cast<std::size_t>(n);
        }
        // A command's data is read and dropped: every command gets the same reply.
        std::uint32_t more =
            (static_cast<std::uint32_t>(request[0]) << 24 | request[1] << 16 | request[2] << 8 | request[3]) - 11;
        // The data is read in pieces of at most 8 bytes, the room behind the header. It has to be
        // drained completely, or the next header would be read from the middle of it.
        while (more > 0) {
            ssize_t n = ::recv(s, request + 11, std::min<std::size_t>(more, 8), 0);
            if (n <= 0) return;
            more -= static_cast<std::uint32_t>(n);
        }
        // The id is the only part of the reply that changes between commands; it lets the client
        // match the answer to its request.
        std::memcpy(reply.data() + 4, request + 4, 4);
        // A large reply may be accepted by the socket in parts, so sending resumes from the first
        // byte not yet taken.
        for (std::size_t sent = 0; sent < reply.size();) {
            ssize_t n = ::send(s, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }
}

}  // namespace drembench
