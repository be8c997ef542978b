// The steps section: line steps and instruction steps over a loop and
// invocations of a trivial static method, each one a debugger's full round
// (the command, the agent's work on the thread, the event or reply), per
// second, beside the floor agent (floor/floor.cpp) doing the same work with
// raw JVM TI on the same program, measured in the same run, alternating.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "bench.h"
#include "dremwire/events.h"
#include "figures.h"

namespace drembench {
namespace {

using dremwire::Reader;
using dremwire::Writer;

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

// ---- One round, the same debugger code for the agent and the floor ----

constexpr std::uint8_t kSingleStepKind = static_cast<std::uint8_t>(dremproto::EventKind::SINGLE_STEP);

// The thread's resume, the thread stepped, its step event.
void stepOnce(dremwire::Connection& c, const std::vector<std::uint8_t>& resume, const std::string& side) {
    call(c, dremproto::ThreadReference::Resume, resume);
    dremwire::Packet event;
    if (dremwire::Status st = c.nextEvent(event, 30s); !st) fail(side + ": no step event: " + st.message);
    // The composite's first event kind, after the policy and the count.
    if (event.data.size() < 6 || event.data[5] != kSingleStepKind) fail(side + ": not a step event");
}

// InvokeMethod of a static method without arguments, single-threaded.
std::vector<std::uint8_t> invocationOf(std::uint64_t classId, std::uint64_t thread, std::uint64_t method) {
    return Writer()
        .writeReferenceTypeId(classId)
        .writeObjectId(thread)
        .writeMethodId(method)
        .writeInt(0)
        .writeInt(dremproto::invokeOptions::singleThreaded)
        .take();
}

// ---- The agent ----

// Each step: the thread resumed, the agent single-stepping it to the next
// line or bytecode, the step event back.
double agentSteps(dremproto::StepSize size, int count) {
    Attached a({"StepLoop"}, "looping");
    Stopped s = stopInLoop(a);
    a.call(dremproto::EventRequest::Set,
           dremwire::encodeEventRequest(dremproto::EventKind::SINGLE_STEP, dremproto::SuspendPolicy::EVENT_THREAD,
                                        {dremwire::Modifier::step(s.thread, size, dremproto::StepDepth::INTO)}));
    const std::vector<std::uint8_t> resume = Writer().writeObjectId(s.thread).take();
    auto oneStep = [&] { stepOnce(a.wire(), resume, "agent"); };
    timed(count / 10, oneStep);  // warm-up
    return count / timed(count, oneStep);
}

// Each invocation: the command, the thread resumed to run the method, the
// thread suspended again and the reply.
double agentInvocations(int count) {
    Attached a({"StepLoop"}, "looping");
    Stopped s = stopInLoop(a);
    const std::vector<std::uint8_t> body = invocationOf(s.classId, s.thread, a.methodNamed(s.classId, "trivial"));
    auto oneCall = [&] { a.call(dremproto::ClassType::InvokeMethod, body); };
    timed(count / 10, oneCall);  // warm-up
    return count / timed(count, oneCall);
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
        dremwire::Packet event;
        if (dremwire::Status st = floor_.accept().nextEvent(event, 30s); !st) {
            fail("floor " + mode + ": no breakpoint in StepLoop: " + st.message);
        }
        std::optional<dremwire::Composite> hit = dremwire::decodeComposite(event);
        if (!hit || hit->events.size() != 1) fail("floor " + mode + ": not the breakpoint's event");
        thread_ = hit->events[0].thread;
    }

    dremwire::Connection& wire() { return floor_.wire(); }
    std::uint64_t thread() const { return thread_; }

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
    FloorWire floor_;
    dremclient::Debuggee process_;
    std::uint64_t thread_ = 0;
};

// Each step as the agent's: the resume and its reply, the floor stepping
// the thread to the next line (linestep) or bytecode (minstep), the step
// event back.
double floorSteps(const std::string& mode, int count) {
    FloorRun run(mode);
    const std::vector<std::uint8_t> resume = Writer().writeObjectId(run.thread()).take();
    auto oneStep = [&] { stepOnce(run.wire(), resume, "floor " + mode); };
    timed(count / 10, oneStep);  // warm-up
    double seconds = timed(count, oneStep);
    run.finish();
    return count / seconds;
}

// Each invocation as the agent's: an InvokeMethod of the same size (the
// floor knows its one method), the floor calling the method on the stopped
// thread, the reply.
double floorInvocations(int count) {
    FloorRun run("invoke");
    const std::vector<std::uint8_t> body = invocationOf(0, run.thread(), 0);
    auto oneCall = [&] { call(run.wire(), dremproto::ClassType::InvokeMethod, body); };
    timed(count / 10, oneCall);  // warm-up
    double seconds = timed(count, oneCall);
    // Any other command ends the invocations: the thread's resume.
    call(run.wire(), dremproto::ThreadReference::Resume, Writer().writeObjectId(run.thread()).take());
    run.finish();
    return count / seconds;
}

}  // namespace

void stepsSection(const Options& o) {
    runFigure("line-step", o.steps,
              {{},
               [](int n) { return floorSteps("linestep", n); },
               [](int n) { return agentSteps(dremproto::StepSize::LINE, n); }});
    runFigure("min-step", o.steps,
              {{},
               [](int n) { return floorSteps("minstep", n); },
               [](int n) { return agentSteps(dremproto::StepSize::MIN, n); }});
    runFigure("invoke", o.invocations, {{}, floorInvocations, agentInvocations});
}

}  // namespace drembench
