// The events section: a breakpoint hit, its event packet, the debugger's
// resume and the thread going on, as cycles per second, under a policy that
// suspends the event thread and under one that suspends all; and method
// entry events under a class filter (a class, a pattern) that lets one call
// in a million through, as the time they add to each call.  Each beside the
// floor agent (floor/floor.cpp), which does the same event work with raw
// JVM TI callbacks and one socket, measured in the same run, alternating.
#include <charconv>
#include <cstdio>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "bench.h"
#include "dremclient/debuggee.h"
#include "dremclient/report.h"
#include "dremwire/events.h"
#include "figures.h"

namespace drembench {
namespace {

constexpr int kHits = 20000;
constexpr int kSuspendAllHits = 10000;
constexpr int kCalls = 4000000;
constexpr char kLoad[] = "EventLoad";
constexpr char kMatched[] = "EventLoad$Matched";
// The same class as a pattern: a suffix match.
constexpr char kMatchedPattern[] = "*$Matched";

// The events a run of "calls n" reports: the call before the clock and one
// in a million of the loop's.
int matchedCalls(int calls) { return 1 + (calls + 999999) / 1000000; }

// The fixture's own line: "<what> <n> <nanoseconds> <sum>".
struct Loop {
    // Negative until a line has been parsed, which finish() takes as no result.
    long long nanos = -1;
};

// Starts the program with the given JVM options, keeps its output for the
// loop's line and fails on a non-zero status.
class Program {
public:
    explicit Program(std::vector<std::string> jvmOptions, const std::vector<std::string>& args) : what_(args.front()) {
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
        const std::string prefix = what_ + " ";
        for (const std::string& l : lines) {
            if (!l.starts_with(prefix)) continue;
            std::size_t first = l.find(' ');
            std::size_t second = l.find(' ', first + 1);
            if (second == std::string::npos) continue;
            std::size_t third = l.find(' ', second + 1);
            std::from_chars(l.data() + second + 1, l.data() + (third == std::string::npos ? l.size() : third),
                            loop.nanos);
        }
        if (loop.nanos < 0) fail("EventLoad printed no time");
        return loop;
    }

private:
    std::string what_;
    dremclient::Debuggee process_;
};

double perSecond(int count, const Loop& loop) { return count / (static_cast<double>(loop.nanos) / 1e9); }

double perCall(int calls, const Loop& loop) { return static_cast<double>(loop.nanos) / calls; }

void check(const dremwire::Status& s, const char* side, const char* what) {
    if (!s) fail(std::string(side) + ": " + what + ": " + s.message);
}

void expectEvents(const char* side, int seen, int expected, const char* what) {
    if (seen != expected) {
        fail(std::string(side) + ": " + std::to_string(seen) + " " + what + " events where " +
             std::to_string(expected) + " were due");
    }
}

std::vector<std::uint8_t> resumeOf(std::uint64_t thread) { return dremwire::Writer().writeObjectId(thread).take(); }

// The events until the debuggee's end (the agent's VM death, the end of the
// floor's stream), each passed to the handler; their count.  The same
// debugger code for both sides.
template <typename Handle>
int eventsUntilEnd(dremwire::Connection& c, const char* side, Handle handle) {
    int seen = 0;
    for (;;) {
        dremwire::Packet event;
        dremwire::Status s = c.nextEvent(event, 60s);
        if (s.outcome == dremwire::Outcome::closed) return seen;
        check(s, side, "the next event");
        std::optional<dremwire::Composite> e = dremwire::decodeComposite(event);
        if (!e || e->events.empty()) fail(std::string(side) + ": a bad event packet");
        if (e->events[0].kind == dremproto::EventKind::VM_DEATH) return seen;
        ++seen;
        handle(*e);
    }
}

// The debugger's answer to a breakpoint event under the policy: the event
// thread's resume, or the VM's.
void answer(dremwire::Connection& c, dremproto::SuspendPolicy policy, const dremwire::Composite& e) {
    if (policy == dremproto::SuspendPolicy::ALL) {
        call(c, dremproto::VirtualMachine::Resume, {});
    } else {
        call(c, dremproto::ThreadReference::Resume, resumeOf(e.events[0].thread));
    }
}

// The floor's mode for a policy.
const char* floorBreakpointMode(dremproto::SuspendPolicy policy) {
    return policy == dremproto::SuspendPolicy::ALL ? "breakpointall" : "breakpoint";
}

// ---- Breakpoint cycles ----

double floorHits(dremproto::SuspendPolicy policy, int hits) {
    FloorWire floor;
    Program program({floorOption(floorBreakpointMode(policy), floor.port(), kLoad, ",method=hit")},
                    {"hits", std::to_string(hits)});
    dremwire::Connection& c = floor.accept();
    int seen = eventsUntilEnd(c, "floor", [&](const dremwire::Composite& e) { answer(c, policy, e); });
    Loop loop = program.finish();
    expectEvents("floor", seen, hits, "breakpoint");
    return perSecond(hits, loop);
}

// The agent at the prepare of the class of that name, its thread suspended
// there; the class and the thread.
struct Prepared {
    std::uint64_t classId = 0;
    std::uint64_t thread = 0;
};

Prepared toPrepare(dremwire::Connection& c, const std::string& className) {
    dremwire::Packet start;
    check(c.nextEvent(start, 30s), "agent", "VM start");
    using dremwire::Modifier;
    call(c, dremproto::EventRequest::Set,
         dremwire::encodeEventRequest(dremproto::EventKind::CLASS_PREPARE, dremproto::SuspendPolicy::EVENT_THREAD,
                                      {Modifier::classMatch(className)}));
    call(c, dremproto::VirtualMachine::Resume, {});
    dremwire::Packet event;
    check(c.nextEvent(event, 30s), "agent", "class prepare");
    std::optional<dremwire::Composite> prepared = dremwire::decodeComposite(event);
    if (!prepared || prepared->events.size() != 1) fail("agent: no prepare event");
    return {prepared->events[0].typeId, prepared->events[0].thread};
}

// The agent's program started with suspend=y and a debugger's connection
// to it.
struct AgentRun {
    explicit AgentRun(const std::vector<std::string>& args)
        : program({"-agentpath:" + kLibDir + "/libdrem.so=transport=netwire,server=y,suspend=y,address=0"}, args) {
        dremclient::Address address = program.listening();
        check(wire.connect(address.host, address.port, 30s), "agent", "connect");
    }

    Program program;
    dremwire::Connection wire;
};

double agentHits(dremproto::SuspendPolicy policy, int hits) {
    AgentRun run({"hits", std::to_string(hits)});
    dremwire::Connection& c = run.wire;
    Prepared p = toPrepare(c, kLoad);
    std::uint64_t hit = methodNamed(c, p.classId, "hit");
    dremwire::Location at{static_cast<std::uint8_t>(dremproto::TypeTag::CLASS), p.classId, hit, 0};
    call(
        c, dremproto::EventRequest::Set,
        dremwire::encodeEventRequest(dremproto::EventKind::BREAKPOINT, policy, {dremwire::Modifier::locationOnly(at)}));
    call(c, dremproto::ThreadReference::Resume, resumeOf(p.thread));
    int seen = eventsUntilEnd(c, "agent", [&](const dremwire::Composite& e) { answer(c, policy, e); });
    Loop loop = run.program.finish();
    expectEvents("agent", seen, hits, "breakpoint");
    return perSecond(hits, loop);
}

// ---- Method entries under a class filter ----

double plainCalls(int calls) {
    Program program({}, {"calls", std::to_string(calls)});
    return perCall(calls, program.finish());
}

// The floor in classonly or classmatch mode, its entries enabled at
// Matched's prepare as the agent's request is set there.
double floorCalls(const char* mode, int calls) {
    FloorWire floor;
    Program program({floorOption(mode, floor.port(), kMatched, std::string(",match=") + kMatchedPattern)},
                    {"calls", std::to_string(calls)});
    int seen = eventsUntilEnd(floor.accept(), "floor", [](const dremwire::Composite&) {});
    Loop loop = program.finish();
    expectEvents("floor", seen, matchedCalls(calls), "method entry");
    return perCall(calls, loop);
}

// The agent's method entry request, set while the thread is suspended at
// Matched's prepare: ClassOnly of that class, or ClassMatch of a pattern.
double agentCalls(bool byPattern, int calls) {
    AgentRun run({"calls", std::to_string(calls)});
    dremwire::Connection& c = run.wire;
    Prepared p = toPrepare(c, kMatched);
    dremwire::Modifier filter =
        byPattern ? dremwire::Modifier::classMatch(kMatchedPattern) : dremwire::Modifier::classOnly(p.classId);
    call(c, dremproto::EventRequest::Set,
         dremwire::encodeEventRequest(dremproto::EventKind::METHOD_ENTRY, dremproto::SuspendPolicy::NONE, {filter}));
    call(c, dremproto::ThreadReference::Resume, resumeOf(p.thread));
    int seen = eventsUntilEnd(c, "agent", [](const dremwire::Composite&) {});
    Loop loop = run.program.finish();
    expectEvents("agent", seen, matchedCalls(calls), "method entry");
    return perCall(calls, loop);
}

}  // namespace

// ---- Breakpoints by the ten thousand ----

constexpr int kManyBreakpoints = 10000;
constexpr int kScaleHits = 5000;

// The line starts of Wide's four big methods: some 10,400 places.
std::vector<dremwire::Location> widePlaces(dremwire::Connection& c, std::uint64_t wide) {
    std::vector<dremwire::Location> places;
    dremclient::Session session(c, 60s);
    for (const char* m : {"a", "b", "c", "d"}) {
        std::uint64_t method = methodNamed(c, wide, m);
        auto table = session.lineTable(wide, method);
        if (!table) fail("agent: no line table of Wide." + std::string(m) + ": " + table.status().message);
        for (const auto& line : table->lines) {
            places.push_back({static_cast<std::uint8_t>(dremproto::TypeTag::CLASS), wide, method, line.index});
        }
    }
    return places;
}

std::vector<std::uint8_t> breakpointAt(const dremwire::Location& at, dremproto::SuspendPolicy policy) {
    return dremwire::encodeEventRequest(dremproto::EventKind::BREAKPOINT, policy, {dremwire::Modifier::locationOnly(at)});
}

// Breakpoint cycles with `unrelated` breakpoints set in Wide that are never
// hit; with them all set, the time of a Set among the first hundred and the
// last hundred.
struct WideRun {
    double hitsPerSecond = 0;
    double firstSets = 0;  // us a Set, the first hundred
    double lastSets = 0;   // us a Set, the last hundred
};

WideRun agentWideHits(int unrelated, int hits) {
    AgentRun run({"wide", std::to_string(hits)});
    dremwire::Connection& c = run.wire;
    Prepared p = toPrepare(c, kLoad);
    call(c, dremproto::EventRequest::Set,
         dremwire::encodeEventRequest(dremproto::EventKind::CLASS_PREPARE, dremproto::SuspendPolicy::EVENT_THREAD,
                                      {dremwire::Modifier::classMatch("Wide")}));
    call(c, dremproto::ThreadReference::Resume, resumeOf(p.thread));
    dremwire::Packet event;
    check(c.nextEvent(event, 30s), "agent", "Wide's prepare");
    std::optional<dremwire::Composite> prepared = dremwire::decodeComposite(event);
    if (!prepared || prepared->events.size() != 1) fail("agent: no prepare event of Wide");
    std::vector<dremwire::Location> places = widePlaces(c, prepared->events[0].typeId);
    if (static_cast<int>(places.size()) < unrelated) fail("agent: Wide has too few lines");
    WideRun result;
    std::vector<double> sets;
    for (int i = 0; i < unrelated; ++i) {
        auto start = Clock::now();
        call(c, dremproto::EventRequest::Set, breakpointAt(places[static_cast<size_t>(i)], dremproto::SuspendPolicy::NONE));
        sets.push_back(micros(Clock::now() - start));
    }
    if (sets.size() >= 200) {
        auto mean = [](auto first, auto last) { return std::accumulate(first, last, 0.0) / static_cast<double>(last - first); };
        result.firstSets = mean(sets.begin(), sets.begin() + 100);
        result.lastSets = mean(sets.end() - 100, sets.end());
    }
    std::uint64_t hit = methodNamed(c, p.classId, "hit");
    dremwire::Location at{static_cast<std::uint8_t>(dremproto::TypeTag::CLASS), p.classId, hit, 0};
    call(c, dremproto::EventRequest::Set, breakpointAt(at, dremproto::SuspendPolicy::EVENT_THREAD));
    call(c, dremproto::ThreadReference::Resume, resumeOf(prepared->events[0].thread));
    int seen = eventsUntilEnd(c, "agent", [&](const dremwire::Composite& e) {
        call(c, dremproto::ThreadReference::Resume, resumeOf(e.events[0].thread));
    });
    Loop loop = run.program.finish();
    expectEvents("agent", seen, hits, "breakpoint");
    result.hitsPerSecond = perSecond(hits, loop);
    return result;
}

// The VM's own growth of a Set: the floor sets a breakpoint at every line of
// Wide with JVM TI alone; the time of its last hundred Sets over its first.
double floorSetGrowth() {
    FloorWire floor;
    std::vector<std::string> argv = {kJvmHost, floorOption("breakpointsets", floor.port(), "Wide", ""),
                                     "-cp", kFixtures, kLoad, "wide", "1"};
    dremclient::Debuggee program;
    {
        OnCpu onPeers(cpus.peers);
        if (dremwire::Status s = program.start(argv); !s) fail(s.message);
    }
    floor.accept();
    for (;;) {
        auto line = program.readLine(120s);
        if (!line) fail("floor: no breakpoint sets line: " + line.status().message);
        double n = 0, first = 0, last = 0;
        if (std::sscanf(line->c_str(), "breakpoint sets %lf %lf %lf", &n, &first, &last) == 3) {
            floor.hangUp();
            if (!program.wait(60s)) program.kill();
            return last / first;
        }
    }
}

// A Set and a hit cost the same with one breakpoint and with ten thousand:
// a hit's growth, agent against agent; a Set's growth beside the VM's own
// (a Set is one JVM TI call, whose cost the VM lets grow with the number of
// breakpoints), medians of rounds.
void breakpointsAtScale() {
    std::vector<double> hitGrowth, setGrowth, vmSetGrowth;
    for (int round = 0; round < selection.rounds; ++round) {
        WideRun one = agentWideHits(0, kScaleHits);
        WideRun many = agentWideHits(kManyBreakpoints, kScaleHits);
        hitGrowth.push_back(one.hitsPerSecond / many.hitsPerSecond);
        setGrowth.push_back(many.lastSets / many.firstSets);
        vmSetGrowth.push_back(floorSetGrowth());
    }
    Stats hit = stats(hitGrowth), set = stats(setGrowth), vmSet = stats(vmSetGrowth);
    std::printf("Breakpoints by the ten thousand, %d rounds, medians:\n", selection.rounds);
    std::printf("  a hit with %d unrelated breakpoints set costs %.2fx a hit with none beside it (bar <= 1.20)\n",
                kManyBreakpoints, hit.median);
    std::printf("  the last hundred of %d Sets cost %.2fx the first hundred; the VM's own SetBreakpoint grows %.2fx\n"
                "  (bar: the agent's growth at most 1.20x the VM's)\n",
                kManyBreakpoints, set.median, vmSet.median);
    if (selection.bars) {
        holdToBar("breakpoints: hit growth at 10,000", hit.median, 1.2);
        holdToBar("breakpoints: Set growth to 10,000, over the VM's", set.median / vmSet.median, 1.2);
    }
}

void eventsSection(const Options&) {
    if (figureSelected("breakpoints-scale")) breakpointsAtScale();
    using dremproto::SuspendPolicy;
    runFigure("bp-thread", kHits,
              {{},
               [](int n) { return floorHits(SuspendPolicy::EVENT_THREAD, n); },
               [](int n) { return agentHits(SuspendPolicy::EVENT_THREAD, n); }});
    runFigure("bp-all", kSuspendAllHits,
              {{},
               [](int n) { return floorHits(SuspendPolicy::ALL, n); },
               [](int n) { return agentHits(SuspendPolicy::ALL, n); }});
    runFigure(
        "entry-classonly", kCalls,
        {plainCalls, [](int n) { return floorCalls("classonly", n); }, [](int n) { return agentCalls(false, n); }});
    runFigure(
        "entry-classmatch", kCalls,
        {plainCalls, [](int n) { return floorCalls("classmatch", n); }, [](int n) { return agentCalls(true, n); }});
}

}  // namespace drembench
