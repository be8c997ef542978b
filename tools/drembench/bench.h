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

// The median of a few rounds with the lowest and highest beside it.
struct Spread {
    double median = 0;
    double low = 0;
    double high = 0;
};
Spread spread(std::vector<double> v);

// A figure that must be at most its bar: says whether it is, and a miss
// makes drembench end with status 2 once every section has run.
bool holdToBar(const std::string& figure, double value, double bar);
// The figures that missed, with their values and bars.
const std::vector<std::string>& missedBars();
// A bar missed by a figure that decides its own bars.
void noteMissedBar(const std::string& what);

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

// The two placements a figure can be measured in: every thread left to the
// scheduler, and the debugger on one CPU with the JVM (and the plain peers
// it is compared with) on another.  Left to the scheduler, a figure shows
// what a user sees on a loaded machine and swings with where each thread
// lands; pinned, it is steady.
struct CpuLayout {
    const char* name;
    Cpus cpus;
};
// Scheduler-placed first, then pinned when main chose two CPUs.
std::vector<CpuLayout> cpuLayouts();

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
// always pays that.  Batched, it reads what has arrived (up to 64 KiB) and
// answers every whole command in it with one write, the least a server of
// pipelined commands can do.
class PingPongServer {
public:
    enum class Where { thread, process };
    enum class Reads { one, batched };

    explicit PingPongServer(Where where, Reads reads = Reads::one);
    ~PingPongServer();
    PingPongServer(const PingPongServer&) = delete;
    PingPongServer& operator=(const PingPongServer&) = delete;
    std::uint16_t port() const { return port_; }

private:
    void serve(Reads reads);

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    pid_t child_ = -1;
};

// The plain side of a transfer of large values, in a process of its own as
// the agent is: each command is answered by one reply packet of the given
// size, written whole from one block.
class BulkServer {
public:
    explicit BulkServer(std::size_t replyBytes);
    ~BulkServer();
    BulkServer(const BulkServer&) = delete;
    BulkServer& operator=(const BulkServer&) = delete;
    std::uint16_t port() const { return port_; }

private:
    void serve(std::size_t replyBytes);

    int listener_ = -1;
    std::uint16_t port_ = 0;
    pid_t child_ = -1;
};

// The debugger's end of the floor agent's socket: the floor connects to it
// and speaks packets of the agent's sizes, without a handshake.  A
// dremwire connection like the agent's, so that one and the same debugger
// code drives both.
class FloorWire {
public:
    FloorWire();
    FloorWire(const FloorWire&) = delete;
    FloorWire& operator=(const FloorWire&) = delete;

    std::uint16_t port() const { return listener_.port(); }
    dremwire::Connection& accept();
    dremwire::Connection& wire() { return wire_; }
    // Closes the connection: the floor sees the end of the stream.
    void hangUp() { wire_.close(); }

private:
    dremwire::Listener listener_;
    dremwire::Connection wire_;
};

// The option that loads the floor agent in a mode, connecting to the port,
// for the class of that name; more: ",name=value" options of the mode.
std::string floorOption(const std::string& mode, std::uint16_t port, const std::string& className,
                        const std::string& more);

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
void conditionsSection(const Options& o);
// Fails the benchmark when a bar of its figures is missed.
void scaleSection(const Options& o);

}  // namespace drembench
