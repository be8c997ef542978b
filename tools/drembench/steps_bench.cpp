// The steps section: line steps over a loop and invocations of a trivial
// static method, each one a debugger's full round (the command, the
// agent's work on the thread, the event or reply), per second, and in
// command round trips (IDSizes) of the same debuggee, timed alongside.
#include <cstdio>
#include <string>
#include <vector>

#include "bench.h"
#include "dremwire/events.h"

namespace drembench {
namespace {

using dremwire::Reader;
using dremwire::Writer;

// StepLoop's main thread stopped in its loop, by a breakpoint that is
// gone again.
struct Stopped {
    std::uint64_t thread = 0;
    std::uint64_t classId = 0;
};

std::uint64_t methodNamed(Attached& a, std::uint64_t classId, const std::string& name) {
    dremwire::Packet reply = a.call(dremproto::ReferenceType::Methods, Writer().writeReferenceTypeId(classId).take());
    Reader r(reply.data);
    for (std::int32_t n = r.readInt(); n > 0; --n) {
        std::uint64_t id = r.readMethodId();
        std::string found = r.readString();
        r.readString();
        r.readInt();
        if (found == name) return id;
    }
    fail("StepLoop has no method " + name);
}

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

void printRate(const char* what, int count, double seconds, double trip) {
    std::printf("  %s: %d in %.2f s, %.0f per second, %.2f IDSizes round trips each (IDSizes %.1f us)\n", what, count,
                seconds, count / seconds, seconds / count / trip, trip * 1e6);
}

Stopped stopInLoop(Attached& a) {
    dremwire::Packet classes =
        a.call(dremproto::VirtualMachine::ClassesForSignature, Writer().writeString("LStepLoop;").take());
    Reader found(classes.data);
    if (found.readInt() != 1) fail("StepLoop is not loaded");
    found.readByte();
    Stopped s;
    s.classId = found.readReferenceTypeId();
    std::uint64_t loop = methodNamed(a, s.classId, "loop");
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

// Each step: the thread resumed, the agent single-stepping it to the next
// line, the step event back.
void lineSteps(int count) {
    OnCpu onDebugger(cpus.debugger);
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
    for (int i = 0; i < count / 10; ++i) oneStep();  // warm-up
    double trip = roundTrip(a);
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) oneStep();
    double seconds = micros(Clock::now() - start) / 1e6;
    printRate("line steps over a loop", count, seconds, trip);
}

// Each invocation: the command, the thread resumed to run the method, the
// thread suspended again and the reply from the event helper.
void invocations(int count) {
    OnCpu onDebugger(cpus.debugger);
    Attached a({"StepLoop"}, "looping");
    Stopped s = stopInLoop(a);
    const std::vector<std::uint8_t> body = Writer()
                                               .writeReferenceTypeId(s.classId)
                                               .writeObjectId(s.thread)
                                               .writeMethodId(methodNamed(a, s.classId, "trivial"))
                                               .writeInt(0)
                                               .writeInt(dremproto::invokeOptions::singleThreaded)
                                               .take();
    for (int i = 0; i < count / 10; ++i) a.call(dremproto::ClassType::InvokeMethod, body);  // warm-up
    double trip = roundTrip(a);
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) a.call(dremproto::ClassType::InvokeMethod, body);
    double seconds = micros(Clock::now() - start) / 1e6;
    printRate("invocations of a trivial static method", count, seconds, trip);
}

}  // namespace

void stepsSection(const Options& o) {
    lineSteps(o.steps);
    invocations(o.invocations);
}

}  // namespace drembench
