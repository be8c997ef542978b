// What every section of drembench shares: failure, timing, statistics,
// CPU placement, the debuggee's command line, the plain ping-pong peer
// that round trips are compared with and the debugger's end of the floor
// agent.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "dremclient/debuggee.h"
#include "dremclient/session.h"
#include "dremwire/connection.h"

namespace drembench {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

extern const std::string kJvmHost;
extern const std::string kLibDir;
extern const std::string kFixtures;
extern const std::string kFloor;  // the floor agent, floor/floor.cpp

struct Options {
    int roundTrips = 20000;
    int pipelined = 10000;
    int warmup = 2000;
    int allClassesRuns = 10;
    int overheadRuns = 5;
    int cpuRounds = 100;
    int steps = 20000;
    int invocations = 10000;
    bool pin = true;
    std::vector<std::string> scaleFigures;  // the scale section's figures to run; empty: all
};

// Thrown to main, so that the debuggees' handles end them on the way.
struct Failed {
    std::string message;
};
[[noreturn]] void fail(const std::string& message);

// The JVM host with the agent listening on a free port, then the program.
std::vector<std::string> debuggeeCommand(const char* suspend, const std::vector<std::string>& program,
                                         const std::string& agentOptions = "");

// The wall time of a whole run of a fixture program with the agent
// (listening with suspend=n, nobody connecting) against without it,
// alternating, as medians and their ratio.  The fixture ends with a line
// "<Name>: ... checksum <c>, <n> ms" of its own measure.
void overheadFigure(const std::vector<std::string>& program, int runs, const char* aim);

// Takes the VM start event of a debuggee started with suspend=y and
// resumes it, as a debugger does first.
void resumeAfterStart(dremwire::Connection& c);

struct Stats {
    double median = 0;
    double p99 = 0;
};
Stats stats(std::vector<double> v);
double micros(Clock::duration d);
void printStats(const char* what, const Stats& s);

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
Cpus chooseCpus();
extern Cpus cpus;  // chosen once by main; -1: not pinned

// The calling thread runs on one CPU while this lives, and what it starts
// (threads, processes) inherits that.
class OnCpu {
public:
    explicit OnCpu(int cpu);
    ~OnCpu();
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

    explicit PingPongServer(Where where);
    ~PingPongServer();
    PingPongServer(const PingPongServer&) = delete;
    PingPongServer& operator=(const PingPongServer&) = delete;
    std::uint16_t port() const { return port_; }

private:
    void serve();

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    pid_t child_ = -1;
};

// The debugger's end of the floor agent's socket: the floor connects to it
// and speaks packets of the agent's sizes, without a handshake.
class FloorListener {
public:
    FloorListener();
    ~FloorListener();
    FloorListener(const FloorListener&) = delete;
    FloorListener& operator=(const FloorListener&) = delete;

    std::uint16_t port() const { return port_; }
    void accept();
    // False at the end of the stream.
    bool receive(std::uint8_t* data, std::size_t n);
    void send(const std::uint8_t* data, std::size_t n);
    // The ThreadReference Resume of the thread of an event packet and its
    // reply; false at the end of the stream.
    bool resume(const std::uint8_t* event, std::int32_t id);
    // Closes the connection: the floor sees the end of the stream.
    void hangUp();

private:
    int listener_ = -1;
    int peer_ = -1;
    std::uint16_t port_ = 0;
};

// The option that loads the floor agent in a mode, connecting to the port,
// for the class of that name; more: ",name=value" options of the mode.
std::string floorOption(const std::string& mode, std::uint16_t port, const std::string& className,
                        const std::string& more);

// The floor's and the agent's event packet of one event with a thread and a
// location (a breakpoint, a single step, a method entry).
constexpr std::size_t kEventPacket = 54;

// The reply of one command on that connection, failing the benchmark on
// any error.
dremwire::Packet call(dremwire::Connection& c, const dremproto::Command& command,
                      const std::vector<std::uint8_t>& data = {});
// The method of that name in the class, failing the benchmark without one.
std::uint64_t methodNamed(dremwire::Connection& c, std::uint64_t classId, const std::string& name);

// A debuggee started with suspend=y on the peers' CPU, and a debugger's
// session with it past the VM start event: the start of most sections.
// Ends the session and the debuggee (closing its input) when it goes.
class Attached {
public:
    // untilLine: a line of the program's output to wait for once resumed
    // ("" for none).
    explicit Attached(const std::vector<std::string>& program, const std::string& untilLine = "",
                      const std::string& agentOptions = "");
    ~Attached();
    Attached(const Attached&) = delete;
    Attached& operator=(const Attached&) = delete;

    dremclient::Session& session() { return session_; }
    dremwire::Connection& wire() { return session_.connection(); }
    dremclient::Debuggee& debuggee() { return debuggee_; }
    // The reply of one command, failing the benchmark on any error.
    dremwire::Packet call(const dremproto::Command& c, const std::vector<std::uint8_t>& data = {});
    std::uint64_t methodNamed(std::uint64_t classId, const std::string& name);

private:
    dremclient::Debuggee debuggee_;
    dremclient::Session session_{30s};
};

// A section of the benchmark: one group of figures, printed as it runs.
struct Section {
    const char* name;
    const char* what;
    void (*run)(const Options&);
};

// The sections, each in its own source file.
void wireSection(const Options& o);
void threadsSection(const Options& o);
void inspectSection(const Options& o);
void eventsSection(const Options& o);
void stepsSection(const Options& o);
// Fails the benchmark when a bar of its figures is missed.
void scaleSection(const Options& o);

}  // namespace drembench
