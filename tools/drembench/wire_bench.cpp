// The wire section: the agent's command round trip beside a plain loopback
// TCP ping-pong of the same packet sizes and commands sent back to back
// beside plain TCP servers, each scheduler-placed and pinned; the time of
// AllClasses, and the wall-time cost of an idle agent in a CPU-bound
// program.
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
    // Both checks come after the second clock reading, so neither they nor the building of their
    // messages counts towards the time. The reply's packet is also made before the clock starts.
    dremwire::Packet reply;
    auto start = Clock::now();
    dremwire::Status s = c.command(dremclient::cmd::idSizes.set, dremclient::cmd::idSizes.number, {}, reply, 10s);
    auto end = Clock::now();
    if (!s) fail(std::string(peer) + ": IDSizes: " + s.message);
    // An IDSizes reply is five 4-byte sizes, hence 20 bytes. The ping-pong servers are held to the
    // same shape, so a peer that answers with less data cannot pass as a faster one.
    if (reply.errorCode != 0 || reply.data.size() != 20)
        fail(std::string(peer) + ": IDSizes: unexpected reply (error " + std::to_string(reply.errorCode) + ", " +
             std::to_string(reply.data.size()) + " bytes)");
    return micros(end - start);
}

// The round trip is held to its bars where the figure is steady: pinned,
// or scheduler-placed when nothing can be pinned.
void roundTrips(const Options& o, dremclient::Session& agent, const CpuLayout& layout, bool heldToBars) {
    using Where = PingPongServer::Where;
    // The optional ends the placement at reset(), ahead of the connections and the measuring. The
    // servers are thus created under the peers' placement, while the rounds run under the one the
    // caller set for this thread.
    std::optional<OnCpu> onPeers(std::in_place, layout.cpus.peers);
    PingPongServer threadServer(Where::thread), processServer(Where::process);
    onPeers.reset();
    dremwire::Connection sameProcess, ownProcess;
    if (dremwire::Status s = sameProcess.connectRaw("", threadServer.port()); !s) fail("ping-pong: " + s.message);
    if (dremwire::Status s = ownProcess.connectRaw("", processServer.port()); !s) fail("ping-pong: " + s.message);

    // These rounds throw their times away and touch all three connections, so that no peer enters
    // the measured blocks cold.
    for (int i = 0; i < o.warmup; ++i) {
        roundTrip(agent.connection(), "agent");
        roundTrip(sameProcess, "ping-pong");
        roundTrip(ownProcess, "ping-pong");
    }
    // Blocks of each in turn, so that all see the same state of the machine.
    std::vector<double> agentTimes, threadTimes, processTimes;
    constexpr int kBlock = 500;
    // Each pass adds the same n to all three lists, so the size of agentTimes stands for the
    // others too. The last block is cut to what remains: 1200 round trips run as blocks of 500,
    // 500 and 200.
    while (static_cast<int>(agentTimes.size()) < o.roundTrips) {
        int n = std::min(kBlock, o.roundTrips - static_cast<int>(agentTimes.size()));
        for (int i = 0; i < n; ++i) agentTimes.push_back(roundTrip(agent.connection(), "agent"));
        for (int i = 0; i < n; ++i) threadTimes.push_back(roundTrip(sameProcess, "ping-pong"));
        for (int i = 0; i < n; ++i) processTimes.push_back(roundTrip(ownProcess, "ping-pong"));
    }
    sameProcess.close();
    ownProcess.close();

    Stats a = stats(agentTimes), t = stats(threadTimes), p = stats(processTimes);
    // The sizes are the 11-byte packet header alone for the request, and the header plus the 20
    // bytes of data that roundTrip() insists on for the reply.
    std::printf("Round trips, %s: %d each, request 11 bytes, reply 31 bytes, in alternating blocks of %d\n",
                layout.name, o.roundTrips, kBlock);
    printStats("IDSizes against the agent:", a);
    printStats("ping-pong, server thread:", t);
    printStats("ping-pong, server process:", p);
    // This ratio is printed for comparison only; the bars below apply to the ratio against the
    // server process.
    std::printf("  %-28s median %8.2f      p99 %8.2f\n", "ratio agent / thread:", a.median / t.median,
                a.p99 / t.p99);
    // The server in a process of its own pays the agent's wake-ups: the floor.
    double median = a.median / p.median, p99 = a.p99 / p.p99;
    std::printf("  %-28s median %8.2f      p99 %8.2f", "ratio agent / process:", median, p99);
    // Returning here keeps holdToBar() from being called at all, so an unpinned figure is shown
    // beside the bars but not judged by them.
    if (!heldToBars) {
        std::printf("      (bars where pinned: median 1.10, p99 1.20)\n");
        return;
    }
    const std::string figure = std::string("round trip, ") + layout.name;
    bool held = holdToBar(figure + ", median / floor", median, 1.1);
    // The call stands left of the && so that the p99 is still put to its bar when the median has
    // already missed.
    held = holdToBar(figure + ", p99 / floor", p99, 1.2) && held;
    std::printf("      (bars: median 1.10, p99 1.20: %s)\n", held ? "held" : "MISSED");
}

// N commands sent back to back, then all N replies read: the time from the
// first send to the last reply.
double pipelinedBurst(dremwire::Connection& c, int n, const char* peer) {
    dremwire::Packet command;
    command.commandSet = dremclient::cmd::idSizes.set;
    command.command = dremclient::cmd::idSizes.number;
    std::vector<std::uint8_t> burst;
    for (int i = 0; i < n; ++i) {
        // The ids count up from a known start, so the reply read at position i must carry 1000000
        // + i; this is how a lost or reordered reply is noticed.
        command.id = 1000000 + i;
        std::vector<std::uint8_t> bytes = dremwire::encodePacket(command);
        burst.insert(burst.end(), bytes.begin(), bytes.end());
    }
    auto start = Clock::now();
    dremwire::Status sent;
    // The burst is sent from a second thread so that replies are read while commands still go out.
    // With one thread doing both, a large burst could fill the socket buffers both ways: the peer
    // blocked on writing replies, this side blocked on sending.
    std::thread writer([&] { sent = c.sendRaw(burst); });
    std::string failure;
    // A failure is noted and ends the loop instead of being reported on the spot, because the
    // writer has to be joined first: it uses burst and sent, which are locals here.
    for (int i = 0; i < n && failure.empty(); ++i) {
        dremwire::Packet reply;
        if (dremwire::Status s = c.readPacket(reply, 30s); !s) {
            failure = "pipelined: " + s.message;
        } else if (reply.id != 1000000 + i) {
            failure = "pipelined replies out of order";
        } else if (reply.errorCode != 0 || reply.data.size() != 20) {
            failure = "pipelined: unexpected reply (error " + std::to_string(reply.errorCode) + ", " +
                      std::to_string(reply.data.size()) + " bytes)";
        }
    }
    auto end = Clock::now();
    writer.join();
    // Reading sent is sound only after the join. A failed send is reported ahead of a failed read,
    // since missing replies would follow from it.
    if (!sent) fail(std::string(peer) + ": pipelined send: " + sent.message);
    if (!failure.empty()) fail(std::string(peer) + ": " + failure);
    return micros(end - start);
}

void printBurst(const char* peer, const Spread& s) {
    std::printf("  %-38s %8.2f ms  (%.2f to %.2f)\n", peer, s.median / 1000, s.low / 1000, s.high / 1000);
}

// Rounds of one burst each in turn: the ratio of each round is taken
// between bursts that saw the same state of the machine.
void pipelined(const Options& o, dremclient::Session& agent, const CpuLayout& layout) {
    using Where = PingPongServer::Where;
    using Reads = PingPongServer::Reads;
    std::optional<OnCpu> onPeers(std::in_place, layout.cpus.peers);
    PingPongServer oneServer(Where::process), batchingServer(Where::process, Reads::batched);
    onPeers.reset();
    dremwire::Connection plain, batching;
    if (dremwire::Status s = plain.connectRaw("", oneServer.port()); !s) fail("ping-pong: " + s.message);
    if (dremwire::Status s = batching.connectRaw("", batchingServer.port()); !s) fail("ping-pong: " + s.message);
    // A tenth of the burst to each peer as warm-up, with the times dropped.
    pipelinedBurst(agent.connection(), o.pipelined / 10, "agent");
    pipelinedBurst(plain, o.pipelined / 10, "ping-pong");
    pipelinedBurst(batching, o.pipelined / 10, "batching ping-pong");
    std::vector<double> agentTimes, plainTimes, batchingTimes, ratios, batchingRatios;
    constexpr int kRounds = 7;
    for (int i = 0; i < kRounds; ++i) {
        agentTimes.push_back(pipelinedBurst(agent.connection(), o.pipelined, "agent"));
        plainTimes.push_back(pipelinedBurst(plain, o.pipelined, "ping-pong"));
        batchingTimes.push_back(pipelinedBurst(batching, o.pipelined, "batching ping-pong"));
        // The median is later taken over these ratios, not over the times. With agent times 12,
        // 20, 11 and plain times 10, 20, 10 the ratios are 1.2, 1.0, 1.1 and their median 1.1,
        // while the medians of the times would give 12 / 10 = 1.2.
        ratios.push_back(agentTimes.back() / plainTimes.back());
        batchingRatios.push_back(agentTimes.back() / batchingTimes.back());
    }
    plain.close();
    batching.close();
    std::printf("Pipelined, %s: %d IDSizes sent back to back, then their replies; %d rounds, median (lowest to "
                "highest)\n",
                layout.name, o.pipelined, kRounds);
    printBurst("agent", spread(agentTimes));
    printBurst("plain TCP, a system call per packet:", spread(plainTimes));
    printBurst("plain TCP, batched:", spread(batchingTimes));
    Spread r = spread(ratios), b = spread(batchingRatios);
    bool held = holdToBar(std::string("pipelined, ") + layout.name + ", agent / plain TCP", r.median, 1.2);
    std::printf("  %-38s %8.2f     (%.2f to %.2f; bar 1.20: %s)\n", "ratio agent / plain TCP:", r.median, r.low,
                r.high, held ? "held" : "MISSED");
    std::printf("  %-38s %8.2f     (%.2f to %.2f; no bar)\n", "ratio agent / batched plain TCP:", b.median, b.low,
                b.high);
}

void allClasses(const Options& o, dremclient::Session& agent) {
    std::vector<double> times;
    std::size_t count = 0;
    // At least one run is needed, as times.front() below has no meaning on an empty list. The
    // class count printed is that of the last run.
    for (int i = 0; i < o.allClassesRuns; ++i) {
        auto start = Clock::now();
        auto classes = agent.allClasses();
        auto end = Clock::now();
        if (!classes) fail(classes.status().message);
        times.push_back(micros(end - start) / 1000.0);
        count = classes->size();
    }
    // The first call is shown by itself but also stays among the times the median is taken from.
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
    const std::vector<CpuLayout> all = cpuLayouts();
    for (const CpuLayout& layout : all) {
        // This placement lasts for the whole pass, whereas the peers' one below covers only the
        // start of the debuggee.
        std::optional<OnCpu> onDebugger(std::in_place, layout.cpus.debugger);
        dremclient::Debuggee debuggee;
        std::optional<OnCpu> onPeers(std::in_place, layout.cpus.peers);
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

        // Comparing addresses works because layout is a reference into all; a copy would never
        // match.
        bool last = &layout == &all.back();
        // With peers at -1 and 2 in two layouts, only the second is held to the bars; a single
        // layout is held to them even at -1.
        roundTrips(o, agent, layout, layout.cpus.peers >= 0 || all.size() == 1);
        pipelined(o, agent, layout);
        if (last) allClasses(o, agent);

        // The session is disposed of before the input is closed, and it is the closed input that
        // lets Sample end. The pass then demands an exit within 30 seconds and status 0, so a
        // debuggee harmed by the session fails the run.
        if (dremwire::Status s = agent.dispose(); !s) fail(s.message);
        debuggee.closeInput();
        std::optional<int> status = debuggee.wait(30s);
        if (!status) fail("the debuggee did not end after the session");
        if (*status != 0) fail("the debuggee ended with status " + std::to_string(*status));
        // Output to a pipe or file is buffered, so flushing here lets a finished layout's figures
        // out even if a later one fails.
        std::fflush(stdout);
    }
    // Run after the loop, when the last debuggee has ended and the loop's placement is gone.
    overhead(o);
}

}  // namespace drembench
