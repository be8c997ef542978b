// The wire section: the agent's command round trip beside a plain loopback
// TCP ping-pong of the same packet sizes, commands sent back to back, the
// time of AllClasses, and the wall-time cost of an idle agent in a
// CPU-bound program.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "dremclient/debuggee.h"
#include "dremclient/report.h"
#include "dremclient/session.h"

namespace drembench {
namespace {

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
    dremwire::Status sent;
    std::thread writer([&] { sent = c.sendRaw(burst); });
    std::string failure;
    for (int i = 0; i < n && failure.empty(); ++i) {
        dremwire::Packet reply;
        if (dremwire::Status s = c.readPacket(reply, 30s); !s) {
            failure = "pipelined: " + s.message;
        } else if (reply.id != 1000000 + i) {
            failure = "pipelined replies out of order";
        }
    }
    auto end = Clock::now();
    writer.join();
    if (!sent) fail(std::string(peer) + ": pipelined send: " + sent.message);
    if (!failure.empty()) fail(std::string(peer) + ": " + failure);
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
        auto start = Clock::now();
        auto classes = agent.allClasses();
        auto end = Clock::now();
        if (!classes) fail(classes.status().message);
        times.push_back(micros(end - start) / 1000.0);
        count = classes->size();
    }
    double first = times.front();
    Stats s = stats(times);
    std::printf("AllClasses: %zu classes loaded; first call %.2f ms, median of %d calls %.2f ms\n", count, first,
                o.allClassesRuns, s.median);
}

void overhead(const Options& o) {
    overheadFigure({"CpuBound", std::to_string(o.cpuRounds)}, o.overheadRuns, "at most +2 %");
}

}  // namespace

void wireSection(const Options& o) {
    std::optional<OnCpu> onDebugger(std::in_place, cpus.debugger);
    {
        dremclient::Debuggee debuggee;
        std::optional<OnCpu> onPeers(std::in_place, cpus.peers);
        if (dremwire::Status s = debuggee.start(debuggeeCommand("y", {"Sample", "--until-stdin-closes"}), {.input = true});
            !s)
            fail(s.message);
        onPeers.reset();
        auto address = dremclient::waitListening(debuggee, 30s, nullptr);
        if (!address) fail(address.status().message);
        debuggee.forwardOutput(nullptr);

        dremclient::Session agent(10s);
        if (dremwire::Status s = agent.open(address->host, address->port); !s) fail(s.message);
        if (auto sizes = agent.idSizes(); !sizes) fail(sizes.status().message);
        resumeAfterStart(agent.connection());

        roundTrips(o, agent);
        pipelined(o, agent);
        allClasses(o, agent);

        if (dremwire::Status s = agent.dispose(); !s) fail(s.message);
        debuggee.closeInput();
        std::optional<int> status = debuggee.wait(30s);
        if (!status) fail("the debuggee did not end after the session");
        if (*status != 0) fail("the debuggee ended with status " + std::to_string(*status));
    }
    std::fflush(stdout);
    onDebugger.reset();
    overhead(o);
}

}  // namespace drembench
