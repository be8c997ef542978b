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

}  // namespace

void wireSection(const Options& o) {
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
        resumeAfterStart(agent.connection());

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
}

}  // namespace drembench
