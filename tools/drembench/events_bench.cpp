// The events section: a breakpoint hit, its event packet, the debugger's
// resume and the thread going on, as cycles per second; and method entry
// events under a class filter that lets one call in a hundred through, as
// the time they add to each call.  Both beside the floor agent
// (floor/floor.cpp), which does the same event work with raw JVM TI
// callbacks and one socket, measured in the same run, alternating.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bench.h"
#include "dremclient/debuggee.h"
#include "dremclient/report.h"
#include "dremwire/events.h"

namespace drembench {
namespace {

constexpr int kHits = 20000;
constexpr int kCalls = 2000000;
constexpr int kRuns = 3;
constexpr char kLoad[] = "EventLoad";

// The fixture's own line: "<what> <n> <nanoseconds> <sum>".
struct Loop {
    long long nanos = -1;
};

// Starts the program with the given JVM options, keeps its output for the
// loop's line and fails on a non-zero status.
class Program {
public:
    explicit Program(std::vector<std::string> jvmOptions, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {kJvmHost};
        argv.insert(argv.end(), jvmOptions.begin(), jvmOptions.end());
        argv.insert(argv.end(), {"-Dzeph.boot.library.path=" + kLibDir, "-cp", kFixtures, kLoad});
        argv.insert(argv.end(), args.begin(), args.end());
        OnCpu onPeers(cpus.peers);
        if (dremwire::Status s = process_.start(argv); !s) fail(s.message);
    }

    // The agent's address, from its listening line.
    dremclient::Address listening() {
        auto address = dremclient::waitListening(process_, 30s, nullptr);
        if (!address) fail(address.status().message);
        return *address;
    }

    Loop finish() {
        std::mutex lock;
        std::vector<std::string> lines;
        process_.forwardOutput([&](const std::string& l) {
            std::lock_guard<std::mutex> g(lock);
            lines.push_back(l);
        });
        std::optional<int> status = process_.wait(300s);
        if (!status) fail("EventLoad still ran after 300 s");
        if (*status != 0) fail("EventLoad ended with status " + std::to_string(*status));
        Loop loop;
        std::lock_guard<std::mutex> g(lock);
        for (const std::string& l : lines) {
            std::size_t first = l.find(' ');
            std::size_t second = first == std::string::npos ? first : l.find(' ', first + 1);
            if (second == std::string::npos) continue;
            std::size_t third = l.find(' ', second + 1);
            std::from_chars(l.data() + second + 1, l.data() + (third == std::string::npos ? l.size() : third),
                            loop.nanos);
        }
        if (loop.nanos < 0) fail("EventLoad printed no time");
        return loop;
    }

private:
    dremclient::Debuggee process_;
};

// ---- Breakpoint cycles ----

double floorHits(int hits) {
    FloorListener floor;
    Program program({floorOption("breakpoint", floor.port(), kLoad, ",method=hit")}, {"hits", std::to_string(hits)});
    floor.accept();
    std::uint8_t event[kEventPacket];
    int seen = 0;
    for (std::int32_t id = 1; floor.receive(event, sizeof event); ++id) {
        ++seen;
        if (!floor.resume(event, id)) break;
    }
    Loop loop = program.finish();
    if (seen != hits)
        fail("floor: " + std::to_string(seen) + " breakpoint events for " + std::to_string(hits) + " hits");
    return hits / (static_cast<double>(loop.nanos) / 1e9);
}

void check(const dremwire::Status& s, const char* what) {
    if (!s) fail(std::string("agent: ") + what + ": " + s.message);
}

// The agent at the prepare of EventLoad, its thread suspended there; the
// class and the thread.
struct Prepared {
    std::uint64_t classId = 0;
    std::uint64_t thread = 0;
};

Prepared toPrepare(dremwire::Connection& c) {
    dremwire::Packet start;
    check(c.nextEvent(start, 30s), "VM start");
    using dremwire::Modifier;
    call(c, dremproto::EventRequest::Set,
         dremwire::encodeEventRequest(dremproto::EventKind::CLASS_PREPARE, dremproto::SuspendPolicy::EVENT_THREAD,
                                      {Modifier::classMatch(kLoad)}));
    call(c, dremproto::VirtualMachine::Resume, {});
    dremwire::Packet event;
    check(c.nextEvent(event, 30s), "class prepare");
    std::optional<dremwire::Composite> prepared = dremwire::decodeComposite(event);
    if (!prepared || prepared->events.size() != 1) fail("agent: no prepare event");
    return {prepared->events[0].typeId, prepared->events[0].thread};
}

std::vector<std::uint8_t> resumeOf(std::uint64_t thread) { return dremwire::Writer().writeObjectId(thread).take(); }

double agentHits(int hits) {
    Program program({"-agentpath:" + kLibDir + "/libdrem.so=transport=netwire,server=y,suspend=y,address=0"},
                    {"hits", std::to_string(hits)});
    dremclient::Address address = program.listening();
    dremwire::Connection c;
    check(c.connect(address.host, address.port, 30s), "connect");
    Prepared p = toPrepare(c);
    std::uint64_t hit = methodNamed(c, p.classId, "hit");
    dremwire::Location at{static_cast<std::uint8_t>(dremproto::TypeTag::CLASS), p.classId, hit, 0};
    call(c, dremproto::EventRequest::Set,
         dremwire::encodeEventRequest(dremproto::EventKind::BREAKPOINT, dremproto::SuspendPolicy::EVENT_THREAD,
                                      {dremwire::Modifier::locationOnly(at)}));
    call(c, dremproto::ThreadReference::Resume, resumeOf(p.thread));
    int seen = 0;
    for (;;) {
        dremwire::Packet event;
        check(c.nextEvent(event, 30s), "breakpoint event");
        std::optional<dremwire::Composite> e = dremwire::decodeComposite(event);
        if (!e || e->events.empty()) fail("agent: a bad event packet");
        if (e->events[0].kind == dremproto::EventKind::VM_DEATH) break;
        ++seen;
        call(c, dremproto::ThreadReference::Resume, resumeOf(e->events[0].thread));
    }
    Loop loop = program.finish();
    if (seen != hits)
        fail("agent: " + std::to_string(seen) + " breakpoint events for " + std::to_string(hits) + " hits");
    return hits / (static_cast<double>(loop.nanos) / 1e9);
}

// ---- Method entries under a class filter ----

double plainCalls(int calls) {
    Program program({}, {"calls", std::to_string(calls)});
    return static_cast<double>(program.finish().nanos) / calls;
}

double floorCalls(int calls) {
    FloorListener floor;
    Program program({floorOption("methodentry", floor.port(), kLoad, std::string(",match=L") + kLoad + "$Matched;")},
                    {"calls", std::to_string(calls)});
    floor.accept();
    std::uint8_t event[kEventPacket];
    int seen = 0;
    while (floor.receive(event, sizeof event)) ++seen;
    Loop loop = program.finish();
    if (seen != calls / 100) fail("floor: " + std::to_string(seen) + " method entry events");
    return static_cast<double>(loop.nanos) / calls;
}

double agentCalls(int calls) {
    Program program({"-agentpath:" + kLibDir + "/libdrem.so=transport=netwire,server=y,suspend=y,address=0"},
                    {"calls", std::to_string(calls)});
    dremclient::Address address = program.listening();
    dremwire::Connection c;
    check(c.connect(address.host, address.port, 30s), "connect");
    Prepared p = toPrepare(c);
    call(c, dremproto::EventRequest::Set,
         dremwire::encodeEventRequest(dremproto::EventKind::METHOD_ENTRY, dremproto::SuspendPolicy::NONE,
                                      {dremwire::Modifier::classMatch(std::string(kLoad) + "$Matched")}));
    call(c, dremproto::ThreadReference::Resume, resumeOf(p.thread));
    int seen = 0;
    for (;;) {
        dremwire::Packet event;
        check(c.nextEvent(event, 60s), "method entry event");
        std::optional<dremwire::Composite> e = dremwire::decodeComposite(event);
        if (!e || e->events.empty()) fail("agent: a bad event packet");
        if (e->events[0].kind == dremproto::EventKind::VM_DEATH) break;
        ++seen;
    }
    Loop loop = program.finish();
    if (seen != calls / 100) fail("agent: " + std::to_string(seen) + " method entry events");
    return static_cast<double>(loop.nanos) / calls;
}

}  // namespace

void eventsSection(const Options&) {
    OnCpu onDebugger(cpus.debugger);
    // A first run of each warms the file cache and the class data archive.
    floorHits(kHits / 10);
    agentHits(kHits / 10);
    std::vector<double> agent, floor;
    for (int i = 0; i < kRuns; ++i) {
        floor.push_back(floorHits(kHits));
        agent.push_back(agentHits(kHits));
    }
    double a = stats(agent).median, f = stats(floor).median;
    std::printf(
        "Breakpoint cycles (hit, event packet, the debugger's resume, the thread goes on): %d hits per run,\n"
        "%d runs each, alternating, medians of the fixture's own loop time:\n",
        kHits, kRuns);
    std::printf("  agent  %9.0f hits/s  (%6.1f us per cycle)\n", a, 1e6 / a);
    std::printf("  floor  %9.0f hits/s  (%6.1f us per cycle)\n", f, 1e6 / f);
    std::printf("  ratio agent / floor throughput %.2f  (aim: at least 0.5)\n", a / f);

    std::vector<double> none, floorEntries, agentEntries;
    plainCalls(kCalls / 10);
    for (int i = 0; i < kRuns; ++i) {
        none.push_back(plainCalls(kCalls));
        floorEntries.push_back(floorCalls(kCalls));
        agentEntries.push_back(agentCalls(kCalls));
    }
    double n = stats(none).median, fe = stats(floorEntries).median, ae = stats(agentEntries).median;
    std::printf(
        "Method entries under a class filter that takes 1 call in 100: %d calls per run, %d runs each,\n"
        "medians of the fixture's own loop time per call:\n",
        kCalls, kRuns);
    std::printf("  no agent  %8.1f ns per call\n", n);
    std::printf("  floor     %8.1f ns per call, %+8.1f ns over none\n", fe, fe - n);
    std::printf("  agent     %8.1f ns per call, %+8.1f ns over none\n", ae, ae - n);
    std::printf("  ratio agent / floor, time added per call %.2f  (aim: at most 2); whole time per call %.2f\n",
                (ae - n) / (fe - n), ae / fe);
}

}  // namespace drembench
