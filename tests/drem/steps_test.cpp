// Step requests end to end: a debugger stops the Steps fixture at a marked
// line, steps by line and by instruction, into, over and out, and checks
// every location the agent reports against the fixture's source and
// bytecodes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "debuggee.h"
#include "debugger.h"
#include "malformed.h"

namespace {

using namespace std::chrono_literals;
using namespace drem_test;
using proto::EventKind;
using proto::StepDepth;
using proto::StepSize;
using proto::SuspendPolicy;

constexpr char kSource[] = "Steps.java";

// A debuggee per test, started with the arguments the test chooses.
class Stepping : public WireTest {
protected:
    void SetUp() override {}
    DebuggeeSetup setup() const override { return setup_; }
    bool resumesAtStart() const override { return false; }

    void start(const std::string& mainClass, const std::vector<std::string>& args,
               const std::string& agent = DREM_LIBRARY) {
        setup_ = DebuggeeSetup{
            agent, "transport=netwire,server=y,suspend=y,address=0", mainClass, args, probeJvmOptions(), 0};
        WireTest::SetUp();
    }

    // The source line of a reported location, from its method's line table.
    std::int32_t lineAt(Debugger& d, const Location& at) {
        return lineOf(d.lineTable(at.classId, at.methodId), at.index);
    }

    // Resumes the thread and takes the step event of that request.
    std::optional<Event> nextStep(Debugger& d, std::uint64_t thread, std::int32_t request) {
        d.resume(thread);
        std::optional<Event> e = d.nextOf(EventKind::SINGLE_STEP);
        if (e) {
            EXPECT_EQ(e->requestId, request);
            EXPECT_EQ(e->thread, thread);
        }
        return e;
    }

    // One step of a request made for it and cleared after it, as a
    // debugger's step command does.
    std::optional<Event> stepOnce(Debugger& d, std::uint64_t thread, StepSize size, StepDepth depth,
                                  const std::vector<Modifier>& more = {}) {
        std::int32_t request = d.step(thread, size, depth, more);
        std::optional<Event> e = nextStep(d, thread, request);
        d.clear(EventKind::SINGLE_STEP, request);
        return e;
    }

    void expectAt(Debugger& d, const std::optional<Event>& e, std::uint64_t methodId, const char* marker,
                  const char* file = kSource) {
        ASSERT_TRUE(e) << "no step to @" << marker;
        EXPECT_EQ(e->location.methodId, methodId) << "@" << marker;
        EXPECT_EQ(lineAt(d, e->location), fixtureLine(file, marker)) << "@" << marker;
    }

    // Lets the fixture run to its end once the debugger has done its part.
    void finish(Debugger& d) {
        d.resumeAll();
        std::string line;
        EXPECT_TRUE(debuggee_->waitForLine("^steps done", line)) << debuggee_->err();
        EXPECT_TRUE(d.nextOf(EventKind::VM_DEATH));
        EXPECT_EQ(debuggee_->wait(), 0) << debuggee_->err();
    }

    DebuggeeSetup setup_;
};

TEST_F(Stepping, OverEveryLineOfAMethodInSourceOrder) {
    ASSERT_NO_FATAL_FAILURE(start("Steps", {"lines"}));
    if (IsSkipped()) return;
    Debugger d(wire_);
    std::optional<Stop> s = d.runTo("Steps", kSource, "lines", "lines1");
    ASSERT_TRUE(s);
    d.clear(EventKind::BREAKPOINT, s->request);
    // One request for all of them: each completed step measures the next
    // from where it stopped.
    std::int32_t step = d.step(s->thread, StepSize::LINE, StepDepth::OVER);
    for (const char* marker :
         {"lines2", "lines3", "lines4", "lines5", "lines6", "lines5", "lines6", "lines5", "lines7", "linesEnd"}) {
        ASSERT_NO_FATAL_FAILURE(expectAt(d, nextStep(d, s->thread, step), s->methodId, marker));
    }
    // Past the method's end the step completes in its caller.
    std::optional<Event> out = nextStep(d, s->thread, step);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->location.methodId, d.methodId(s->classId, "main"));
    d.clear(EventKind::SINGLE_STEP, step);
    finish(d);
}

TEST_F(Stepping, IntoACallAndOutOfIt) {
    ASSERT_NO_FATAL_FAILURE(start("Steps", {"calls"}));
    if (IsSkipped()) return;
    Debugger d(wire_);
    std::optional<Stop> s = d.runTo("Steps", kSource, "calls", "callTwice");
    ASSERT_TRUE(s);
    std::uint64_t twice = d.methodId(s->classId, "twice");
    std::optional<Event> in = stepOnce(d, s->thread, StepSize::LINE, StepDepth::INTO);
    ASSERT_NO_FATAL_FAILURE(expectAt(d, in, twice, "twiceBody"));
    EXPECT_EQ(in->location.index, 0u) << "the callee's first instruction";
    // Out lands in the caller on the rest of the calling line.
    ASSERT_NO_FATAL_FAILURE(
        expectAt(d, stepOnce(d, s->thread, StepSize::LINE, StepDepth::OUT), s->methodId, "callTwice"));
    ASSERT_NO_FATAL_FAILURE(
        expectAt(d, stepOnce(d, s->thread, StepSize::LINE, StepDepth::OVER), s->methodId, "afterTwice"));
    finish(d);
}

TEST_F(Stepping, OverACallThatThrowsStopsAtTheHandler) {
    ASSERT_NO_FATAL_FAILURE(start("Steps", {"throwing"}));
    if (IsSkipped()) return;
    Debugger d(wire_);
    std::optional<Stop> s = d.runTo("Steps", kSource, "throwing", "callThrower");
    ASSERT_TRUE(s);
    ASSERT_NO_FATAL_FAILURE(
        expectAt(d, stepOnce(d, s->thread, StepSize::LINE, StepDepth::OVER), s->methodId, "catchThrower"));
    ASSERT_NO_FATAL_FAILURE(
        expectAt(d, stepOnce(d, s->thread, StepSize::LINE, StepDepth::OVER), s->methodId, "caughtThrower"));
    finish(d);
}

TEST_F(Stepping, OutOfAFramePoppedByAnException) {
    ASSERT_NO_FATAL_FAILURE(start("Steps", {"outByException"}));
    if (IsSkipped()) return;
    Debugger d(wire_);
    std::optional<Stop> s = d.runTo("Steps", kSource, "deep", "deepBody");
    ASSERT_TRUE(s);
    std::uint64_t caller = d.methodId(s->classId, "outByException");
    ASSERT_NO_FATAL_FAILURE(expectAt(d, stepOnce(d, s->thread, StepSize::LINE, StepDepth::OUT), caller, "catchDeep"));
    finish(d);
}

// The request leaves out skip.*: a call into it is stepped over, unless it
// calls back into allowed code, where the step stops.
TEST_F(Stepping, IntoAnExcludedClassGoesOnToAnAllowedLocation) {
    ASSERT_NO_FATAL_FAILURE(start("Steps", {"excluded"}));
    if (IsSkipped()) return;
    Debugger d(wire_);
    std::optional<Stop> s = d.runTo("Steps", kSource, "excluded", "callPlain");
    ASSERT_TRUE(s);
    const std::vector<Modifier> leaveOut = {Modifier::classExclude("skip.*")};
    ASSERT_NO_FATAL_FAILURE(
        expectAt(d, stepOnce(d, s->thread, StepSize::LINE, StepDepth::INTO, leaveOut), s->methodId, "callHidden"));
    std::uint64_t visible = d.methodId(s->classId, "visible");
    ASSERT_NO_FATAL_FAILURE(
        expectAt(d, stepOnce(d, s->thread, StepSize::LINE, StepDepth::INTO, leaveOut), visible, "visible"));
    finish(d);
}

TEST_F(Stepping, ByInstructionFollowsTheBytecodes) {
    ASSERT_NO_FATAL_FAILURE(start("Steps", {"arithmetic"}));
    if (IsSkipped()) return;
    Debugger d(wire_);
    std::optional<Stop> s = d.runTo("Steps", kSource, "arithmetic", "arith");
    ASSERT_TRUE(s);
    const std::vector<std::uint8_t> code = d.bytecodes(s->classId, s->methodId);
    ASSERT_FALSE(code.empty());
    // The length of the instruction at i and, for a branch, its target.
    auto s16 = [&](std::size_t at) { return static_cast<std::int16_t>((code[at] << 8) | code[at + 1]); };
    auto decode = [&](std::uint64_t i, std::uint64_t& length, std::int64_t& target) {
        std::uint8_t op = code[i];
        target = -1;
        if ((op >= 0x99 && op <= 0xa7) || op == 0xc6 || op == 0xc7) {  // if<cond>, goto, ifnull, ifnonnull
            target = static_cast<std::int64_t>(i) + s16(i + 1);
            length = 3;
        } else if (op == 0x10 || op == 0x12 || (op >= 0x15 && op <= 0x19) || (op >= 0x36 && op <= 0x3a) || op == 0xbc) {
            length = 2;
        } else if (op == 0x11 || op == 0x13 || op == 0x14 || op == 0x84 || (op >= 0xb2 && op <= 0xb8) || op == 0xbb ||
                   op == 0xbd || op == 0xc0 || op == 0xc1) {
            length = 3;
        } else {
            ASSERT_LE(op, 0x83) << "an instruction this method should not have: " << int{op};
            length = 1;
        }
    };
    std::int32_t step = d.step(s->thread, StepSize::MIN, StepDepth::INTO);
    std::uint64_t at = s->location.index;
    for (int n = 0; n < 50; ++n) {
        SCOPED_TRACE(n);
        std::optional<Event> e = nextStep(d, s->thread, step);
        ASSERT_TRUE(e);
        ASSERT_EQ(e->location.methodId, s->methodId);
        std::uint64_t length = 0;
        std::int64_t target = -1;
        ASSERT_NO_FATAL_FAILURE(decode(at, length, target));
        bool next = e->location.index == at + length;
        bool branched = target >= 0 && e->location.index == static_cast<std::uint64_t>(target);
        EXPECT_TRUE(next || branched) << "from " << at << " to " << e->location.index;
        ASSERT_LT(e->location.index, code.size());
        at = e->location.index;
    }
    d.clear(EventKind::SINGLE_STEP, step);
    finish(d);
}

// The ender thread runs out under a step request that leaves out the
// class library: its last lines are reported, its exit is not, and the
// step goes with the thread.  The fixture does this twice, and nothing of
// the first round stays behind.
TEST_F(Stepping, AStepInAThreadThatEnds) {
    ASSERT_NO_FATAL_FAILURE(start("Steps", {"ending", std::string("probe=") + DREM_TEST_LIBRARY}, DREM_TEST_LIBRARY));
    if (IsSkipped()) return;
    Debugger d(wire_);
    std::optional<Stop> s = d.runTo("Steps", kSource, "lastWords", "lastWords");
    ASSERT_TRUE(s);
    std::uint64_t after = d.methodId(s->classId, "afterEnding");
    std::int32_t breakAfter =
        d.request(EventKind::BREAKPOINT, SuspendPolicy::EVENT_THREAD,
                  {Modifier::locationOnly(d.lineLocation(s->classId, after, fixtureLine(kSource, "afterEnding")))});
    std::vector<Figures> rounds;
    std::uint64_t ender = s->thread;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        if (round > 0) {
            std::optional<Event> hit = d.nextOf(EventKind::BREAKPOINT);
            ASSERT_TRUE(hit);
            EXPECT_EQ(hit->requestId, s->request);
            ender = hit->thread;
        }
        EXPECT_EQ(d.threadName(ender), "ender");
        std::int32_t step = d.step(ender, StepSize::LINE, StepDepth::OVER,
                                   {Modifier::classExclude("java.*"), Modifier::classExclude("jdk.*")});
        for (const char* marker : {"lastWords2", "lastWordsEnd"}) {
            ASSERT_NO_FATAL_FAILURE(expectAt(d, nextStep(d, ender, step), s->methodId, marker));
        }
        std::optional<Event> run = nextStep(d, ender, step);
        ASSERT_TRUE(run);
        EXPECT_EQ(lineAt(d, run->location), fixtureLine(kSource, "enderRunEnd"));
        // Then the thread runs out through excluded code and ends; main stops after it.
        d.resume(ender);
        std::optional<Event> stopped = d.nextOf(EventKind::BREAKPOINT);
        ASSERT_TRUE(stopped);
        EXPECT_EQ(stopped->requestId, breakAfter);
        EXPECT_NE(stopped->thread, ender);
        EXPECT_EQ(d.suspendCount(stopped->thread), 1);
        // The request outlived its thread's step; it goes without an error,
        // and a new step for the ended thread is refused.
        d.clear(EventKind::SINGLE_STEP, step);
        EXPECT_EQ(d.requestError(EventKind::SINGLE_STEP, SuspendPolicy::EVENT_THREAD,
                                 {Modifier::step(ender, StepSize::LINE, StepDepth::OVER)}),
                  kInvalidThread);
        // The debugger lets go of the ended thread's identifier: the
        // breakpoint and the three steps handed it out.
        d.ok(proto::VirtualMachine::DisposeObjects, Writer().writeInt(1).writeObjectId(ender).writeInt(4).take());
        rounds.push_back(settledFigures(*debuggee_));
        d.resume(stopped->thread);
    }
    EXPECT_EQ(rounds[1], rounds[0]) << rounds[1].text() << "\n" << rounds[0].text();
    finish(d);
}

TEST_F(Stepping, InAVirtualThread) {
    ASSERT_NO_FATAL_FAILURE(start("Steps", {"virtual"}));
    if (IsSkipped()) return;
    Debugger d(wire_);
    std::optional<Stop> s = d.runTo("Steps", kSource, "inVirtual", "v1");
    ASSERT_TRUE(s);
    EXPECT_EQ(d.threadName(s->thread), "stepped");
    std::int32_t step = d.step(s->thread, StepSize::LINE, StepDepth::OVER);
    // v2 yields: the thread may come back on another carrier.
    for (const char* marker : {"v2", "v3", "v4"}) {
        ASSERT_NO_FATAL_FAILURE(expectAt(d, nextStep(d, s->thread, step), s->methodId, marker));
    }
    d.clear(EventKind::SINGLE_STEP, step);
    finish(d);
}

// A thread suspended in a native method (Thread.sleep) has no frame of
// its own to wait for: a step over completes where Java code resumes,
// which past the excluded class library is the line after the call.
TEST_F(Stepping, OverFromANativeFrame) {
    ASSERT_NO_FATAL_FAILURE(start("Steps", {"sleeping"}));
    if (IsSkipped()) return;
    Debugger d(wire_);
    std::optional<Event> started = d.nextOf(EventKind::VM_START);
    ASSERT_TRUE(started);
    std::int32_t prepare = d.request(EventKind::CLASS_PREPARE, SuspendPolicy::NONE, {Modifier::classMatch("Steps")});
    d.resumeAll();
    std::optional<Event> prepared = d.nextOf(EventKind::CLASS_PREPARE);
    ASSERT_TRUE(prepared);
    d.clear(EventKind::CLASS_PREPARE, prepare);
    std::string line;
    ASSERT_TRUE(debuggee_->waitForLine("^sleeping$", line)) << debuggee_->err();
    std::this_thread::sleep_for(300ms);  // well inside the sleep
    d.suspend(started->thread);
    std::uint64_t sleeping = d.methodId(prepared->typeId, "sleeping");
    std::optional<Event> e = stepOnce(d, started->thread, StepSize::LINE, StepDepth::OVER,
                                      {Modifier::classExclude("java.*"), Modifier::classExclude("jdk.*")});
    ASSERT_NO_FATAL_FAILURE(expectAt(d, e, sleeping, "afterSleep"));
    finish(d);
}

// The class's source map has the default stratum Tpl, which folds its
// lines two by two: a line step goes from template line to template line.
TEST_F(Stepping, ByLineInTheDefaultStratumOfASourceMap) {
    const std::int32_t first = fixtureLine("Folded.java", "m1");
    ASSERT_NO_FATAL_FAILURE(start("FoldedMain", {std::to_string(first)}));
    if (IsSkipped()) return;
    Debugger d(wire_);
    std::optional<Stop> s = d.runTo("Folded", "Folded.java", "getAsInt", "m1");
    ASSERT_TRUE(s);
    std::int32_t step = d.step(s->thread, StepSize::LINE, StepDepth::OVER);
    for (const char* marker : {"m3", "m5"}) {
        ASSERT_NO_FATAL_FAILURE(expectAt(d, nextStep(d, s->thread, step), s->methodId, marker, "Folded.java"));
    }
    // m6 shares its template line with m5: the next stop is past the method.
    std::optional<Event> out = nextStep(d, s->thread, step);
    ASSERT_TRUE(out);
    EXPECT_NE(out->location.methodId, s->methodId);
    d.clear(EventKind::SINGLE_STEP, step);
    d.resumeAll();
    std::string line;
    EXPECT_TRUE(debuggee_->waitForLine("^mapped 10$", line)) << debuggee_->err();
    EXPECT_TRUE(d.nextOf(EventKind::VM_DEATH));
    EXPECT_EQ(debuggee_->wait(), 0) << debuggee_->err();
}

// Ten thousand line steps in one session, by one request: every one lands
// on the line after the last, and the suspend counts and the agent's
// figures are where they were.
TEST_F(Stepping, TenThousandLineSteps) {
    constexpr int kSteps = 10000;
    ASSERT_NO_FATAL_FAILURE(start("Steps",
                                  {"loop", std::to_string(kSteps / 2 + 20), std::string("probe=") + DREM_TEST_LIBRARY},
                                  DREM_TEST_LIBRARY));
    if (IsSkipped()) return;
    Debugger d(wire_);
    std::optional<Stop> s = d.runTo("Steps", kSource, "loop", "loopBody");
    ASSERT_TRUE(s);
    d.clear(EventKind::BREAKPOINT, s->request);
    const LineTable table = d.lineTable(s->classId, s->methodId);
    const std::int32_t head = fixtureLine(kSource, "loopHead");
    const std::int32_t body = fixtureLine(kSource, "loopBody");
    std::int32_t step = d.step(s->thread, StepSize::LINE, StepDepth::OVER);
    auto steps = [&](int n) {
        for (int i = 0; i < n; ++i) {
            std::optional<Event> e = nextStep(d, s->thread, step);
            ASSERT_TRUE(e) << "step " << i;
            ASSERT_EQ(e->location.methodId, s->methodId) << "step " << i;
            ASSERT_EQ(lineOf(table, e->location.index), i % 2 == 0 ? head : body) << "step " << i;
        }
    };
    // The first steps make what lives on (the line table of the loop, code
    // the virtual machine runs differently once it single-steps).
    ASSERT_NO_FATAL_FAILURE(steps(20));
    const std::vector<std::int32_t> counts = d.suspendCounts();
    Figures baseline = settledFigures(*debuggee_);
    ASSERT_NO_FATAL_FAILURE(steps(kSteps));
    EXPECT_EQ(d.suspendCounts(), counts);
    expectFiguresBackTo(*debuggee_, baseline);
    d.clear(EventKind::SINGLE_STEP, step);
    finish(d);
}

}  // namespace
