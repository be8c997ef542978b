// Threads, thread groups and stack frames as a debugger sees them at the
// Inspect fixture's breakpoints: frames and their identifiers, locals read
// and changed, monitors, statuses, early returns, popped frames, groups,
// and a virtual thread.  The fixture prints what it ends up with, so that
// every change is checked by the program itself.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "debuggee.h"
#include "debugger.h"

namespace {

using namespace drem_test;
using proto::EventKind;
using proto::SuspendPolicy;

constexpr std::uint16_t err(proto::Error e) { return proto::errorValue(e); }

class InspectFixture : public WireTest {
protected:
    DebuggeeSetup setup() const override {
        return DebuggeeSetup{DREM_LIBRARY, "transport=netwire,server=y,suspend=y,address=0" + extraOptions(), mainClass(),
                             {}, {}, 0};
    }
    bool resumesAtStart() const override { return false; }
    virtual std::string mainClass() const { return "Inspect"; }
    virtual std::string extraOptions() const { return ""; }

    // Prepares the fixture's class, sets breakpoints at the markers and runs
    // to the first of them.
    Event runTo(Debugger& d, const std::vector<std::string>& markers) {
        Event prepared = d.runToPrepared(mainClass());
        classId_ = prepared.typeId;
        for (const std::string& m : markers) d.breakAt(classId_, mainClass() + ".java", m);
        d.resume(prepared.thread);
        return nextBreakpoint(d);
    }
    Event nextBreakpoint(Debugger& d) {
        std::optional<Event> hit = d.nextOf(EventKind::BREAKPOINT);
        return hit ? *hit : Event{};
    }
    void expectLine(const std::string& pattern) {
        std::string line;
        EXPECT_TRUE(debuggee_->waitForLine(pattern, line)) << "no line " << pattern << "\n"
                                                           << debuggee_->out() << debuggee_->err();
    }
    void finish() {
        expectLine("^done$");
        EXPECT_EQ(debuggee_->wait(), 0) << debuggee_->err();
    }

    std::uint64_t classId_ = 0;
};

class Frames : public InspectFixture {};

// A stack of 203 frames: the recursion, run and main.
TEST_F(Frames, RangesOfTheStack) {
    Debugger d(wire_);
    Event at = runTo(d, {"deep"});
    ASSERT_NE(at.thread, 0u);
    std::int32_t count = d.frameCount(at.thread);
    ASSERT_EQ(count, 204);
    std::vector<FrameInfo> all = d.frames(at.thread);
    ASSERT_EQ(all.size(), static_cast<std::size_t>(count));
    EXPECT_EQ(all[0].location, at.location);
    std::uint64_t deep = d.methodId(classId_, "deep");
    for (int i = 1; i <= 201; ++i) EXPECT_EQ(all[static_cast<std::size_t>(i)].location.methodId, deep) << i;
    EXPECT_EQ(all[202].location.methodId, d.methodId(classId_, "run"));
    EXPECT_EQ(all[203].location.methodId, d.methodId(classId_, "main"));

    // A part of the stack is that part of the whole, identifiers included.
    std::vector<FrameInfo> part = d.frames(at.thread, 150, 3);
    ASSERT_EQ(part.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(part[i].id, all[150 + i].id);
        EXPECT_EQ(part[i].location, all[150 + i].location);
    }
    EXPECT_TRUE(d.frames(at.thread, count, -1).empty());
    EXPECT_EQ(d.frames(at.thread, count - 1, -1).size(), 1u);

    struct Range {
        std::int32_t start;
        std::int32_t length;
        proto::Error error;
    };
    const Range refused[] = {
        {count, 1, proto::Error::INVALID_INDEX},
        {-1, 1, proto::Error::INVALID_INDEX},
        {count + 5, -1, proto::Error::INVALID_INDEX},
        {INT32_MIN, -1, proto::Error::INVALID_INDEX},
        {2, count - 1, proto::Error::INVALID_LENGTH},
        {0, -2, proto::Error::INVALID_LENGTH},
        {1, INT32_MAX, proto::Error::INVALID_LENGTH},
    };
    for (const Range& r : refused) {
        SCOPED_TRACE(std::to_string(r.start) + ", " + std::to_string(r.length));
        Packet reply = d.call(proto::ThreadReference::Frames,
                              Writer().writeObjectId(at.thread).writeInt(r.start).writeInt(r.length).take());
        EXPECT_EQ(reply.errorCode, err(r.error));
        EXPECT_TRUE(reply.data.empty());
    }
    // A length of 0 asks for nothing, wherever it starts.
    Packet none = d.call(proto::ThreadReference::Frames,
                         Writer().writeObjectId(at.thread).writeInt(count + 9).writeInt(0).take());
    EXPECT_EQ(none.errorCode, 0);
    EXPECT_EQ(Reader(none.data).readInt(), 0);
    d.resume(at.thread);
    finish();
}

}  // namespace
