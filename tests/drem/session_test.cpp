// A debugger's first session as a debugger follows the protocol: the VM
// start event, a class-prepare request for a class not yet loaded, a
// breakpoint at a source line of it, the hit, a second breakpoint for the
// event's thread at another line, the hits of both, and the run to the end.
#include <gtest/gtest.h>

#include "debuggee.h"
#include "debugger.h"

namespace {

using namespace drem_test;
using proto::EventKind;
using proto::SuspendPolicy;

class FirstSession : public WireTest {
protected:
    DebuggeeSetup setup() const override {
        return DebuggeeSetup{DREM_LIBRARY, "transport=netwire,server=y,suspend=y,address=0", "Loop", {"3"}, {}, 0};
    }
    bool resumesAtStart() const override { return false; }
};

TEST_F(FirstSession, PrepareBreakpointAndRunToTheEnd) {
    Debugger d(wire_);
    std::optional<Event> start = d.nextOf(EventKind::VM_START);
    ASSERT_TRUE(start);
    EXPECT_EQ(d.threadName(start->thread), "main");

    std::int32_t prepare =
        d.request(EventKind::CLASS_PREPARE, SuspendPolicy::EVENT_THREAD, {Modifier::classMatch("Loop")});
    ASSERT_NE(prepare, 0);
    d.resumeAll();
    std::optional<Composite> prepared = d.next();
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared->policy, SuspendPolicy::EVENT_THREAD);
    ASSERT_EQ(prepared->events.size(), 1u);
    const Event& p = prepared->events[0];
    EXPECT_EQ(p.kind, EventKind::CLASS_PREPARE);
    EXPECT_EQ(p.requestId, prepare);
    EXPECT_EQ(p.signature, "LLoop;");
    EXPECT_EQ(p.thread, start->thread);

    std::uint64_t tick = d.methodId(p.typeId, "tick", "(I)V");
    Location at = d.lineLocation(p.typeId, tick, fixtureLine("Loop.java", "tick"));
    std::int32_t breakpoint =
        d.request(EventKind::BREAKPOINT, SuspendPolicy::EVENT_THREAD, {Modifier::locationOnly(at)});
    ASSERT_NE(breakpoint, 0);
    d.resume(p.thread);

    // From the first hit on, a second breakpoint, for this thread only, where
    // main calls tick: the two alternate.
    std::uint64_t main = d.methodId(p.typeId, "main");
    Location call = d.lineLocation(p.typeId, main, fixtureLine("Loop.java", "call"));
    std::int32_t caller = 0;
    for (int hit = 0; hit < 3; ++hit) {
        SCOPED_TRACE(hit);
        if (hit > 0) {
            std::optional<Event> c = d.nextOf(EventKind::BREAKPOINT);
            ASSERT_TRUE(c);
            EXPECT_EQ(c->requestId, caller);
            EXPECT_EQ(c->thread, start->thread);
            EXPECT_EQ(c->location.methodId, main);
            EXPECT_EQ(c->location.index, call.index);
            d.resume(c->thread);
        }
        std::optional<Event> b = d.nextOf(EventKind::BREAKPOINT);
        ASSERT_TRUE(b);
        EXPECT_EQ(b->requestId, breakpoint);
        EXPECT_EQ(b->thread, start->thread);
        EXPECT_EQ(b->location, at);
        EXPECT_EQ(d.suspendCount(b->thread), 1);
        if (hit == 0) {
            caller = d.request(EventKind::BREAKPOINT, SuspendPolicy::EVENT_THREAD,
                               {Modifier::threadOnly(b->thread), Modifier::locationOnly(call)});
            ASSERT_NE(caller, 0);
        }
        d.resume(b->thread);
    }
    std::string line;
    EXPECT_TRUE(debuggee_->waitForLine("^loop done 3$", line)) << debuggee_->err();
    std::optional<Event> death = d.nextOf(EventKind::VM_DEATH);
    EXPECT_TRUE(death);
    EXPECT_EQ(debuggee_->wait(), 0) << debuggee_->err();
}

}  // namespace
