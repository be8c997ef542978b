// The steps section: line steps over a loop and invocations of a trivial
// static method, each one a debugger's full round (the command, the
// agent's work on the thread, the event or reply), per second, beside the
// floor agent (floor/floor.cpp) doing the same work with raw JVM TI on the
// same program, measured in the same run, alternating; and, as an extra,
// in command round trips (IDSizes) of the same debuggee.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "bench.h"
#include "dremwire/events.h"

namespace drembench {
namespace {

using dremwire::Reader;
using dremwire::Writer;

constexpr int kRuns = 3;

// A run's figures: the rate, and for the agent the IDSizes round trip of
// the same debuggee, in seconds.
struct Rate {
    double perSecond = 0;
    double trip = 0;
};

// The time of a number of rounds, in seconds.
template <typename Round>
double timed(int count, Round round) {
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) round();
    return micros(Clock::now() - start) / 1e6;
}

// StepLoop's main thread stopped in its loop, by a breakpoint that is
// gone again.
struct Stopped {
    std::uint64_t thread = 0;
    std::uint64_t classId = 0;
};

// The median IDSizes round trip, in seconds.
double roundTrip(Attached& a) {
    std::vector<double> times;
    for (int i = 0; i < 2000; ++i) {
        auto start = Clock::now();
        a.call(dremproto::VirtualMachine::IDSizes);
        times.push_back(micros(Clock::now() - start));
    }
    return stats(times).median / 1e6;
}

Stopped stopInLoop(Attached& a) {
    dremwire::Packet classes =
        a.call(dremproto::VirtualMachine::ClassesForSignature, Writer().writeString("LStepLoop;").take());
    Reader found(classes.data);
    if (found.readInt() != 1) fail("StepLoop is not loaded");
    found.readByte();
    Stopped s;
    s.classId = found.readReferenceTypeId();
    std::uint64_t loop = a.methodNamed(s.classId, "loop");
    dremwire::Packet table =
        a.call(dremproto::Method::LineTable, Writer().writeReferenceTypeId(s.classId).writeMethodId(loop).take());
    Reader lines(table.data);
    lines.readLong();
    lines.readLong();
    // The loop's body: the second line of the method (its first is the
    // loop's start, which runs only once).
    if (lines.readInt() < 2) fail("StepLoop.loop has no loop body");
    lines.readLong();
    lines.readInt();
    dremwire::Location at{static_cast<std::uint8_t>(dremproto::TypeTag::CLASS), s.classId, loop,
                          static_cast<std::uint64_t>(lines.readLong())};
    std::int32_t breakpoint = Reader(a.call(dremproto::EventRequest::Set,
                                            dremwire::encodeEventRequest(dremproto::EventKind::BREAKPOINT,
                                                                         dremproto::SuspendPolicy::EVENT_THREAD,
                                                                         {dremwire::Modifier::locationOnly(at)}))
                                         .data)
                                  .readInt();
    dremwire::Packet event;
    if (dremwire::Status st = a.wire().nextEvent(event, 30s); !st) fail("no breakpoint in StepLoop: " + st.message);
    std::optional<dremwire::Composite> hit = dremwire::decodeComposite(event);
    if (!hit || hit->events.size() != 1) fail("not the breakpoint's event");
    s.thread = hit->events[0].thread;
    a.call(dremproto::EventRequest::Clear,
           Writer().writeByte(static_cast<std::uint8_t>(dremproto::EventKind::BREAKPOINT)).writeInt(breakpoint).take());
    return s;
}

// ---- The agent ----

// Each step: the thread resumed, the agent single-stepping it to the next
// line, the step event back.
Rate agentLineSteps(int count) {
    Attached a({"StepLoop"}, "looping");
    Stopped s = stopInLoop(a);
    a.call(dremproto::EventRequest::Set,
           dremwire::encodeEventRequest(
               dremproto::EventKind::SINGLE_STEP, dremproto::SuspendPolicy::EVENT_THREAD,
               {dremwire::Modifier::step(s.thread, dremproto::StepSize::LINE, dremproto::StepDepth::OVER)}));
    const std::vector<std::uint8_t> resume = Writer().writeObjectId(s.thread).take();
    auto oneStep = [&] {
        a.call(dremproto::ThreadReference::Resume, resume);
        dremwire::Packet event;
        if (dremwire::Status st = a.wire().nextEvent(event, 30s); !st) fail("no step event: " + st.message);
    };
    timed(count / 10, oneStep);  // warm-up
    double trip = roundTrip(a);
    return {count / timed(count, oneStep), trip};
}

// Each invocation: the command, the thread resumed to run the method, the
// thread suspended again and the reply from the event helper.
Rate agentInvocations(int count) {
    Attached a({"StepLoop"}, "looping");
    Stopped s = stopInLoop(a);
    const std::vector<std::uint8_t> body = Writer()
                                               .writeReferenceTypeId(s.classId)
                                               .writeObjectId(s.thread)
                                               .writeMethodId(a.methodNamed(s.classId, "trivial"))
                                               .writeInt(0)
                                               .writeInt(dremproto::invokeOptions::singleThreaded)
                                               .take();
    auto oneCall = [&] { a.call(dremproto::ClassType::InvokeMethod, body); };
    timed(count / 10, oneCall);  // warm-up
    double trip = roundTrip(a);
    return {count / timed(count, oneCall), trip};
}

// ---- The floor ----

// StepLoop with the floor agent in a mode, stopped at the breakpoint in
// its loop (the breakpoint's event taken).
class FloorRun {
public:
    explicit FloorRun(const std::string& mode) {
        std::vector<std::string> argv = {kJvmHost,
                                         floorOption(mode, floor_.port(), "StepLoop", ",method=loop,invoke=trivial"),
                                         "-cp", kFixtures, "StepLoop"};
        {
            OnCpu onPeers(cpus.peers);
            if (dremwire::Status s = process_.start(argv, {.input = true}); !s) fail(s.message);
        }
        process_.forwardOutput(nullptr);
        floor_.accept();
        if (!floor_.receive(event_, sizeof event_)) fail("floor " + mode + ": no breakpoint in StepLoop");
    }

    FloorListener& floor() { return floor_; }
    std::uint8_t* event() { return event_; }

    // Hangs up, which ends the floor's stepping, and closes StepLoop's
    // input, which ends StepLoop.
    void finish() {
        floor_.hangUp();
        process_.closeInput();
        std::optional<int> status = process_.wait(30s);
        if (!status) fail("StepLoop with the floor agent did not end");
        if (*status != 0) fail("StepLoop with the floor agent ended with status " + std::to_string(*status));
    }

private:
    FloorListener floor_;
    dremclient::Debuggee process_;
    std::uint8_t event_[kEventPacket] = {};
};

constexpr std::uint8_t kSingleStepKind = static_cast<std::uint8_t>(dremproto::EventKind::SINGLE_STEP);

// Each step as the agent's: the resume and its reply, the floor stepping
// the thread to the next line, the step event back.
double floorLineSteps(int count) {
    FloorRun run("linestep");
    std::int32_t id = 1;
    auto oneStep = [&] {
        if (!run.floor().resume(run.event(), id++) || !run.floor().receive(run.event(), kEventPacket)) {
            fail("floor linestep: the stepping ended");
        }
        if (run.event()[16] != kSingleStepKind) fail("floor linestep: not a step event");
    };
    timed(count / 10, oneStep);  // warm-up
    double seconds = timed(count, oneStep);
    run.finish();
    return count / seconds;
}

// Each invocation as the agent's: a command of an InvokeMethod's size, the
// floor calling the method on the stopped thread, the reply.
double floorInvocations(int count) {
    FloorRun run("invoke");
    const std::vector<std::uint8_t> thread(run.event() + 21, run.event() + 29);
    std::int32_t id = 1;
    auto oneCall = [&] {
        dremwire::Packet command;
        command.id = id++;
        command.commandSet = dremproto::ClassType::InvokeMethod.set;
        command.command = dremproto::ClassType::InvokeMethod.number;
        command.data = Writer()
                           .writeReferenceTypeId(0)
                           .writeBytes(thread)
                           .writeMethodId(0)
                           .writeInt(0)
                           .writeInt(dremproto::invokeOptions::singleThreaded)
                           .take();
        std::vector<std::uint8_t> bytes = dremwire::encodePacket(command);
        run.floor().send(bytes.data(), bytes.size());
        std::uint8_t reply[11 + 5 + 9];
        if (!run.floor().receive(reply, sizeof reply)) fail("floor invoke: no reply");
        if (reply[11] != 'I') fail("floor invoke: not an int result");
    };
    timed(count / 10, oneCall);  // warm-up
    double seconds = timed(count, oneCall);
    // Any other command ends the invocations: the thread's resume.
    if (!run.floor().resume(run.event(), id)) fail("floor invoke: no reply to the resume");
    run.finish();
    return count / seconds;
}

void printFigures(const char* what, const char* unit, int count, const std::vector<Rate>& agent,
                  const std::vector<double>& floor) {
    std::vector<double> rates, trips;
    for (const Rate& r : agent) {
        rates.push_back(r.perSecond);
        trips.push_back(r.trip);
    }
    double a = stats(rates).median, f = stats(floor).median, trip = stats(trips).median;
    std::printf("%s: %d per run, %d runs each, alternating, medians:\n", what, count, kRuns);
    std::printf("  agent  %9.0f %s/s  (%6.1f us each, %.2f IDSizes round trips of %.1f us)\n", a, unit, 1e6 / a,
                1 / a / trip, trip * 1e6);
    std::printf("  floor  %9.0f %s/s  (%6.1f us each)\n", f, unit, 1e6 / f);
    std::printf("  ratio agent / floor throughput %.2f  (aim: at least 0.5)\n", a / f);
}

}  // namespace

void stepsSection(const Options& o) {
    OnCpu onDebugger(cpus.debugger);
    // A first run of each warms the file cache and the class data archive.
    floorLineSteps(o.steps / 10);
    agentLineSteps(o.steps / 10);
    std::vector<Rate> agent;
    std::vector<double> floor;
    for (int i = 0; i < kRuns; ++i) {
        floor.push_back(floorLineSteps(o.steps));
        agent.push_back(agentLineSteps(o.steps));
    }
    printFigures("Line steps over a loop (the resume, the thread stepped to the next line, its step event back)",
                 "steps", o.steps, agent, floor);

    agent.clear();
    floor.clear();
    floorInvocations(o.invocations / 10);
    for (int i = 0; i < kRuns; ++i) {
        floor.push_back(floorInvocations(o.invocations));
        agent.push_back(agentInvocations(o.invocations));
    }
    printFigures("Invocations of a trivial static method (the command, the call on the stopped thread, the reply)",
                 "calls", o.invocations, agent, floor);
}

}  // namespace drembench
