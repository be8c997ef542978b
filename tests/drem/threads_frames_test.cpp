// Threads, thread groups and stack frames as a debugger sees them at the
// Inspect fixture's breakpoints: frames and their identifiers, locals read
// and changed, monitors, statuses, early returns, popped frames, groups,
// and a virtual thread.  The fixture prints what it ends up with, so that
// every change is checked by the program itself.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "debuggee.h"
#include "debugger.h"

namespace {

using namespace drem_test;
using proto::EventKind;
using proto::SuspendPolicy;

// Replies carry their error as a plain 16-bit number, so the named error is turned into its wire
// value before the two are compared.
constexpr std::uint16_t err(proto::Error e) { return proto::errorValue(e); }

// Base of the fixtures below. A test runs the program to a marked breakpoint, questions the
// stopped thread, resumes everything it suspended and then waits for the program's own output.
// Derived fixtures choose another program through mainClass and further agent options through
// extraOptions.
class InspectFixture : public WireTest {
protected:
    // extraOptions is appended directly to address=0, so an override has to begin with its own
    // comma, as VirtualThreadFrames does.
    DebuggeeSetup setup() const override {
        return DebuggeeSetup{
            DREM_LIBRARY, "transport=netwire,server=y,suspend=y,address=0" + extraOptions(), mainClass(), {}, {}, 0};
    }
    // The tests let the program go themselves, so that the breakpoints are in place before the
    // code they mark can run.
    bool resumesAtStart() const override { return false; }
    virtual std::string mainClass() const { return "Inspect"; }
    virtual std::string extraOptions() const { return ""; }

    // Prepares the fixture's class, sets breakpoints at the markers and runs
    // to the first of them.
    Event runTo(Debugger& d, const std::vector<std::string>& markers) {
        // The order matters: a class has to be prepared before its methods and lines can be looked
        // up, and the preparing thread stays held until every breakpoint is set. Resumed earlier,
        // it could run past a marker. The hit returned is the first to arrive, whichever marker it
        // belongs to.
        Event prepared = d.runToPrepared(mainClass());
        classId_ = prepared.typeId;
        for (const std::string& m : markers) d.breakAt(classId_, mainClass() + ".java", m);
        d.resume(prepared.thread);
        return nextBreakpoint(d);
    }
    // Takes the next breakpoint event, whatever request it belongs to. If none comes the result is
    // a default Event, since a fatal gtest assertion cannot be used in a function that returns a
    // value. Callers that need a hit therefore check it themselves, for example by its thread not
    // being 0.
    Event nextBreakpoint(Debugger& d) {
        std::optional<Event> hit = d.nextOf(EventKind::BREAKPOINT);
        return hit ? *hit : Event{};
    }
    // The pattern is a regular expression, and the callers anchor it at both ends so that a longer
    // line does not pass. On failure both output streams of the program are printed, because a
    // Java exception would explain the missing line.
    void expectLine(const std::string& pattern) {
        std::string line;
        EXPECT_TRUE(debuggee_->waitForLine(pattern, line)) << "no line " << pattern << "\n"
                                                           << debuggee_->out() << debuggee_->err();
    }
    // Call this after the last resume: a thread still suspended by the test could keep the program
    // from printing its last line or from exiting with 0.
    void finish() {
        expectLine("^done$");
        EXPECT_EQ(debuggee_->wait(), 0) << debuggee_->err();
    }

    // Set by runTo. A test that calls runToPrepared directly has to store it before using it, as
    // the early return tests do.
    std::uint64_t classId_ = 0;
};

class Frames : public InspectFixture {};

// A stack of 203 frames: the recursion, run and main.
TEST_F(Frames, RangesOfTheStack) {
    Debugger d(wire_);
    Event at = runTo(d, {"deep"});
    ASSERT_NE(at.thread, 0u);
    std::int32_t count = d.frameCount(at.thread);
    // The 204 frames have indexes 0 to 203: deep at 0 to 201, run at 202 and main at 203. The
    // ranges further down are built from this count.
    ASSERT_EQ(count, 204);
    std::vector<FrameInfo> all = d.frames(at.thread);
    ASSERT_EQ(all.size(), static_cast<std::size_t>(count));
    // The top frame is compared with the whole location of the event. The frames under it stand at
    // a call instead, so for them the method alone is compared.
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
    // A length of -1 asks for all frames from the start index to the bottom. Starting at count,
    // one past the last frame, is still accepted and gives an empty list, while starting at count
    // - 1 gives the single frame of main.
    EXPECT_TRUE(d.frames(at.thread, count, -1).empty());
    EXPECT_EQ(d.frames(at.thread, count - 1, -1).size(), 1u);

    struct Range {
        std::int32_t start;
        std::int32_t length;
        proto::Error error;
    };
    // With 204 frames, {2, 203} would end at 205, one past the stack. {1, INT32_MAX} overflows if
    // start and length are added in 32 bits, so it shows that the bound is checked without
    // wrapping round. The start at count is refused here because one frame is asked for, although
    // the same start with -1 is accepted above.
    const Range refused[] = {
        {count, 1, proto::Error::INVALID_INDEX},      {-1, 1, proto::Error::INVALID_INDEX},
        {count + 5, -1, proto::Error::INVALID_INDEX}, {INT32_MIN, -1, proto::Error::INVALID_INDEX},
        {2, count - 1, proto::Error::INVALID_LENGTH}, {0, -2, proto::Error::INVALID_LENGTH},
        {1, INT32_MAX, proto::Error::INVALID_LENGTH},
    };
    for (const Range& r : refused) {
        SCOPED_TRACE(std::to_string(r.start) + ", " + std::to_string(r.length));
        Packet reply = d.call(proto::ThreadReference::Frames,
                              Writer().writeObjectId(at.thread).writeInt(r.start).writeInt(r.length).take());
        EXPECT_EQ(reply.errorCode, err(r.error));
        // A refused command answers with the error alone; no partial list comes with it.
        EXPECT_TRUE(reply.data.empty());
    }
    // A length of 0 asks for nothing, wherever it starts.
    Packet none = d.call(proto::ThreadReference::Frames,
                         Writer().writeObjectId(at.thread).writeInt(count + 9).writeInt(0).take());
    // The start is 213 here, well outside the stack, and the answer is still a successful reply
    // with a count of 0.
    EXPECT_EQ(none.errorCode, 0);
    EXPECT_EQ(Reader(none.data).readInt(), 0);
    d.resume(at.thread);
    finish();
}

// DeepStack prints a result line of its own and no "done", so the test waits for that line and the
// exit code instead of calling finish.
class DeepFrames : public InspectFixture {
protected:
    std::string mainClass() const override { return "DeepStack"; }
};

// Frames of any depth have identifiers that name them: read and set far
// beyond the 65536 depths that 16 bits hold, distinct from every frame
// nearer the top, and dead once the thread has run again.
TEST_F(DeepFrames, FramesOfAnyDepthAreReadAndSet) {
    Debugger d(wire_);
    Event at = runTo(d, {"bottom"});
    ASSERT_NE(at.thread, 0u);
    std::int32_t count = d.frameCount(at.thread);
    // The depths used below go up to 69999, so the stack must be deeper than that before any of
    // them is asked for.
    ASSERT_GT(count, 70000);
    std::uint64_t dive = d.methodId(classId_, "dive");
    // A slot belongs to the method, not to one frame, so the two numbers looked up here serve for
    // every dive frame at any depth.
    std::int32_t n = d.slotOf(classId_, dive, "n");
    std::int32_t depthSlot = d.slotOf(classId_, dive, "depth");
    // The identifier of depth 0 is kept for comparison. If the depth were cut to 16 bits, 65536
    // would become 0 and name this frame, and 65537 would become 1. The values read at those
    // depths would then give the mix-up away too, being 0 and 1 instead of 65536 and 65537.
    std::uint64_t top = d.frames(at.thread, 0, 1)[0].id;
    // The frame at depth k holds n = k.
    for (std::int32_t depth : {65535, 65536, 65537, 69999}) {
        SCOPED_TRACE(depth);
        std::vector<FrameInfo> one = d.frames(at.thread, depth, 1);
        ASSERT_EQ(one.size(), 1u);
        EXPECT_NE(one[0].id, top);
        EXPECT_EQ(one[0].location.methodId, dive);
        EXPECT_EQ(d.frameValues(at.thread, one[0].id, {{n, 'I'}}), std::vector<Value>{Value::ofInt(depth)});
    }
    // Here both sides of the 16-bit boundary come in one reply, so the two identifiers are made by
    // the same walk of the stack.
    std::vector<FrameInfo> around = d.frames(at.thread, 65535, 2);
    ASSERT_EQ(around.size(), 2u);
    EXPECT_NE(around[0].id, around[1].id);

    // 1000 more from a frame far down: the program's sum shows it.
    std::uint64_t deep = d.frames(at.thread, 68000, 1)[0].id;
    d.ok(proto::StackFrame::SetValues, Writer()
                                           .writeObjectId(at.thread)
                                           .writeFrameId(deep)
                                           .writeInt(1)
                                           .writeInt(depthSlot)
                                           .writeValue(Value::ofInt(69000))
                                           .take());
    // The same identifier still works after the write: changing a local does not end the life of
    // the frame's identifier.
    EXPECT_EQ(d.frameValues(at.thread, deep, {{depthSlot, 'I'}}), std::vector<Value>{Value::ofInt(69000)});

    // The second dive: the identifiers of the first are of an earlier epoch.
    d.resume(at.thread);
    // The hit has to be on the same thread. Otherwise the refusal below could come from the thread
    // being another one and would say nothing about the epoch.
    Event again = nextBreakpoint(d);
    ASSERT_EQ(again.thread, at.thread);
    // The new dive has a live frame at the very depth the old identifier names. The agent has to
    // answer with an error rather than quietly read n from that new frame.
    Packet stale = d.call(proto::StackFrame::GetValues,
                          Writer().writeObjectId(at.thread).writeFrameId(deep).writeInt(1).writeInt(n).writeByte('I').take());
    EXPECT_EQ(stale.errorCode, err(proto::Error::INVALID_FRAMEID));
    std::uint64_t fresh = d.frames(at.thread, 68000, 1)[0].id;
    // Thread, depth and method are the same as in the first dive, so the epoch is what makes the
    // two identifiers differ.
    EXPECT_NE(fresh, deep);
    EXPECT_EQ(d.frameValues(at.thread, fresh, {{n, 'I'}}), std::vector<Value>{Value::ofInt(68000)});
    d.resume(at.thread);
    // The first dive sums to 71000 because the frame at 68000 was given 69000, which is 1000 more.
    // The second dive was left alone and gives 70000, so the change did not reach beyond its own
    // frame.
    expectLine("^dived 71000 70000$");
    EXPECT_EQ(debuggee_->wait(), 0) << debuggee_->err();
}

class FrameIds : public InspectFixture {};

// An identifier stays valid while its thread stays suspended, counted
// suspends and resumes included, and dies once the thread really ran.
TEST_F(FrameIds, ValidWhileSuspendedInvalidOnceResumed) {
    Debugger d(wire_);
    Event at = runTo(d, {"locals"});
    // The breakpoint stops main and leaves holder running, so holder's suspend count is entirely
    // in this test's hands.
    std::uint64_t holder = d.threadNamed("holder");
    ASSERT_NE(holder, 0u);
    d.suspend(holder);
    std::vector<FrameInfo> frames = d.frames(holder);
    ASSERT_FALSE(frames.empty());
    // Asks for the values of zero slots. No local is read, so the error code tells just whether
    // the thread and frame identifier are accepted together.
    auto check = [&](std::uint64_t thread, std::uint64_t frame) {
        return d
            .call(proto::StackFrame::GetValues, Writer().writeObjectId(thread).writeFrameId(frame).writeInt(0).take())
            .errorCode;
    };
    EXPECT_EQ(check(holder, frames[0].id), 0);
    // The count goes from 1 to 2 and back to 1. It never reaches 0, so the thread does not run and
    // its identifiers have to survive.
    d.suspend(holder);
    d.resume(holder);
    EXPECT_EQ(d.suspendCount(holder), 1);
    EXPECT_EQ(check(holder, frames[0].id), 0);
    // Asking for the stack again during the same stop hands out the same identifier, not a second
    // one for the same frame.
    EXPECT_EQ(d.frames(holder)[0].id, frames[0].id);

    // Another thread's identifier, and ones no thread ever had: the epoch
    // stands above the 32 bits of depth.
    std::vector<FrameInfo> mainFrames = d.frames(at.thread);
    // The identifier is live at this moment, but for main. Validity is tied to the pair of thread
    // and frame.
    EXPECT_EQ(check(holder, mainFrames[0].id), err(proto::Error::INVALID_FRAMEID));
    // The last value is the frame's own identifier with its epoch raised by one and its depth
    // unchanged. It would name an existing frame if the epoch were not compared.
    for (std::uint64_t made : {0ull, 1ull, 0x7fffffffffff0000ull, ~0ull, frames[0].id + (1ull << 32)}) {
        EXPECT_EQ(check(holder, made), err(proto::Error::INVALID_FRAMEID)) << made;
    }

    // The count reaches 0 between these two calls, and that alone ends the identifiers. It makes
    // no difference that holder is asleep and its stack looks the same afterwards.
    d.resume(holder);
    d.suspend(holder);
    EXPECT_EQ(check(holder, frames[0].id), err(proto::Error::INVALID_FRAMEID));
    std::vector<FrameInfo> again = d.frames(holder);
    ASSERT_FALSE(again.empty());
    EXPECT_NE(again[0].id, frames[0].id);
    EXPECT_EQ(check(holder, again[0].id), 0);

    // A suspend of all threads over a thread's own keeps it where it was.
    d.suspendAll();
    // For holder the count went from 1 to 2 and returns to 1 here; main, held by its breakpoint,
    // goes the same way. Neither thread ran, so the identifiers of both stay valid.
    d.resumeAll();
    EXPECT_EQ(check(holder, again[0].id), 0);
    EXPECT_EQ(check(at.thread, mainFrames[0].id), 0);

    // Resuming all threads is a resume of those it holds alone.
    d.resume(holder);
    // Holder was just resumed to 0, so this suspend of all threads is the one thing that holds it.
    // The identifiers given out now belong to that hold.
    d.suspendAll();
    std::vector<FrameInfo> held = d.frames(holder);
    ASSERT_FALSE(held.empty());
    EXPECT_EQ(check(holder, held[0].id), 0);
    // This takes holder from 1 to 0 and ends its identifiers, while main goes from 2 to 1 and
    // keeps its own. The checks that follow tell the two cases apart.
    d.resumeAll();
    d.suspend(holder);
    EXPECT_EQ(check(holder, held[0].id), err(proto::Error::INVALID_FRAMEID));
    EXPECT_EQ(check(at.thread, mainFrames[0].id), 0);
    // Holder and main each have one suspend left, and both must be undone before the program can
    // reach its end.
    d.resume(holder);
    d.resume(at.thread);
    finish();
}

// Commands that read a stack or monitors refuse a thread that runs.
TEST_F(FrameIds, RunningThreadsAreRefused) {
    Debugger d(wire_);
    Event at = runTo(d, {"locals"});
    std::uint64_t holder = d.threadNamed("holder");
    // These are live identifiers, though of main and not of holder. The cases that use one expect
    // the thread's state to be reported, so that check has to come before the one of the frame.
    std::vector<FrameInfo> mainFrames = d.frames(at.thread);
    // Every command here starts with a thread identifier. `after` holds the bytes that follow it,
    // and is empty for commands that take nothing else.
    struct Case {
        const proto::Command& command;
        std::vector<std::uint8_t> after;
    };
    const Case cases[] = {
        {proto::ThreadReference::Frames, Writer().writeInt(0).writeInt(-1).take()},
        {proto::ThreadReference::FrameCount, {}},
        {proto::ThreadReference::OwnedMonitors, {}},
        {proto::ThreadReference::CurrentContendedMonitor, {}},
        {proto::ThreadReference::OwnedMonitorsWithStackDepth, {}},
        {proto::StackFrame::GetValues, Writer().writeFrameId(mainFrames[0].id).writeInt(0).take()},
        {proto::StackFrame::SetValues, Writer().writeFrameId(mainFrames[0].id).writeInt(0).take()},
        {proto::StackFrame::ThisObject, Writer().writeFrameId(mainFrames[0].id).take()},
        {proto::StackFrame::PopFrames, Writer().writeFrameId(mainFrames[0].id).take()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command.setName) + " " + std::string(c.command.name));
        Writer w;
        w.writeObjectId(holder).writeBytes(c.after);
        Packet reply = d.call(c.command, w.take());
        // Even the requests for zero slots are refused: the state of the thread is checked
        // although no value would be read or written.
        EXPECT_EQ(reply.errorCode, err(proto::Error::THREAD_NOT_SUSPENDED));
        EXPECT_TRUE(reply.data.empty());
    }
    d.resume(at.thread);
    finish();
}

class Locals : public InspectFixture {};

// One local of the fixture's method: the tag it is read with, the value the program gave it, and
// the value the test writes. Both values have to carry that same tag, because SetValues refuses a
// value of another type.
struct LocalCase {
    const char* name;
    std::uint8_t tag;
    Value initial;
    Value changed;
};

// The locals of `locals`, as declared in the fixture and as changed.
const LocalCase kLocals[] = {
    {"arg", 'I', Value::ofInt(-3), Value::ofInt(-30)},
    {"z", 'Z', Value::ofBoolean(false), Value::ofBoolean(true)},
    {"b", 'B', Value::ofByte(1), Value::ofByte(-100)},
    {"c", 'C', Value::ofChar('L'), Value::ofChar(0x20AC)},
    {"s", 'S', Value::ofShort(2), Value::ofShort(-20000)},
    {"i", 'I', Value::ofInt(3), Value::ofInt(2000000000)},
    {"j", 'J', Value::ofLong(4), Value::ofLong(-9000000000000000000LL)},
    {"f", 'F', Value::ofFloat(5), Value::ofFloat(0.75f)},
    {"d", 'D', Value::ofDouble(6), Value::ofDouble(-1e-300)},
};

// Reads all locals in one request, writes them all in another and reads them again. The line the
// program prints at the end then proves that the running code sees the new values, not just the
// debugger.
TEST_F(Locals, EveryTypeReadAndChanged) {
    Debugger d(wire_);
    Event at = runTo(d, {"locals"});
    std::uint64_t method = at.location.methodId;
    std::uint64_t frame = d.frames(at.thread, 0, 1)[0].id;
    std::vector<SlotTag> slots;
    // The slots are pushed in the order of kLocals, so one index serves for the slot, the value
    // read and the table entry.
    for (const LocalCase& c : kLocals) slots.push_back({d.slotOf(classId_, method, c.name), c.tag});
    std::vector<Value> values = d.frameValues(at.thread, frame, slots);
    ASSERT_EQ(values.size(), std::size(kLocals));
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(values[i], kLocals[i].initial) << kLocals[i].name;

    // References come with their own tags, whatever tag was asked for.
    std::int32_t l = d.slotOf(classId_, method, "l");
    std::int32_t o = d.slotOf(classId_, method, "o");
    // Slot 0 of an instance method holds `this`. It is asked for with the string tag and comes
    // back as a plain object, while the string in `l` is asked for as an object and comes back as
    // a string. A null reference comes back as an object with identifier 0.
    std::vector<Value> refs = d.frameValues(at.thread, frame, {{l, 'L'}, {o, 'L'}, {0, 's'}});
    ASSERT_EQ(refs.size(), 3u);
    EXPECT_EQ(refs[0].tag, 's');
    EXPECT_EQ(d.stringValue(refs[0].asObject()), "local");
    EXPECT_EQ(refs[1], Value::ofObject('L', 0));
    EXPECT_EQ(refs[2].tag, 'L');
    EXPECT_EQ(refs[2], d.thisObject(at.thread, frame));

    Writer w;
    // The count has to equal the pairs written after it: the nine locals of the table and the two
    // references `l` and `o`, 11 in all. All of them are stored by a single command.
    w.writeObjectId(at.thread).writeFrameId(frame).writeInt(static_cast<std::int32_t>(std::size(kLocals)) + 2);
    for (std::size_t i = 0; i < std::size(kLocals); ++i) w.writeInt(slots[i].slot).writeValue(kLocals[i].changed);
    std::uint64_t text = d.createString("set from the wire");
    Value self = d.thisObject(at.thread, frame);
    std::uint64_t lockField = d.fieldId(classId_, "lock");
    // `o` starts as null and is given the object in the fixture's lock field. The program's line
    // then ends in true, where the untouched run in WrongTypesAreRefused ends in false.
    Value lock = d.fieldValue(self.asObject(), lockField);
    w.writeInt(l).writeValue(Value::ofObject('s', text));
    w.writeInt(o).writeValue(lock);
    d.ok(proto::StackFrame::SetValues, w.take());
    values = d.frameValues(at.thread, frame, slots);
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(values[i], kLocals[i].changed) << kLocals[i].name;

    d.resume(at.thread);
    // The char 0x20AC is printed as its number, 8364. The other values appear as Java prints them,
    // which is why -1e-300 reads -1.0E-300.
    expectLine(
        "^locals -30 true -100 8364 -20000 2000000000 -9000000000000000000 0.75 -1.0E-300 set from the wire true$");
    finish();
}

// A value of another type than the local's is refused and stores nothing;
// so is a tag that names no type.
TEST_F(Locals, WrongTypesAreRefused) {
    Debugger d(wire_);
    Event at = runTo(d, {"locals"});
    std::uint64_t method = at.location.methodId;
    std::uint64_t frame = d.frames(at.thread, 0, 1)[0].id;
    std::int32_t i = d.slotOf(classId_, method, "i");
    std::int32_t b = d.slotOf(classId_, method, "b");
    std::int32_t z = d.slotOf(classId_, method, "z");
    std::int32_t l = d.slotOf(classId_, method, "l");
    std::int32_t j = d.slotOf(classId_, method, "j");
    Value self = d.thisObject(at.thread, frame);
    struct Case {
        const char* what;
        std::int32_t slot;
        Value value;
        proto::Error error;
    };
    // The tag has to match the local's type exactly, even if the value would fit: a byte 1 is
    // refused for an int. Early returns are more lenient, see kIntReturns. A reference has to be
    // assignable to the declared type, so an Inspect cannot go into a String. Slot 200 lies
    // outside the method's locals and has an error of its own.
    const Case cases[] = {
        {"long into int", i, Value::ofLong(1), proto::Error::TYPE_MISMATCH},
        {"byte into int", i, Value::ofByte(1), proto::Error::TYPE_MISMATCH},
        {"int into byte", b, Value::ofInt(300), proto::Error::TYPE_MISMATCH},
        {"int into boolean", z, Value::ofInt(2), proto::Error::TYPE_MISMATCH},
        {"double into long", j, Value::ofDouble(1), proto::Error::TYPE_MISMATCH},
        {"object into int", i, Value::ofObject('L', self.asObject()), proto::Error::TYPE_MISMATCH},
        {"an Inspect into a String", l, Value::ofObject('L', self.asObject()), proto::Error::TYPE_MISMATCH},
        {"int into a String", l, Value::ofInt(1), proto::Error::TYPE_MISMATCH},
        {"no such slot", 200, Value::ofInt(1), proto::Error::INVALID_SLOT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Packet reply = d.call(proto::StackFrame::SetValues, Writer()
                                                                .writeObjectId(at.thread)
                                                                .writeFrameId(frame)
                                                                .writeInt(1)
                                                                .writeInt(c.slot)
                                                                .writeValue(c.value)
                                                                .take());
        EXPECT_EQ(reply.errorCode, err(c.error));
    }
    // V is the tag of void, which no local can have; the other two name no type at all. Reading
    // and writing are both tried, since each of them parses the tag from its own packet.
    for (std::uint8_t tag : {std::uint8_t{'V'}, std::uint8_t{'X'}, std::uint8_t{0}}) {
        SCOPED_TRACE(tag);
        Packet get =
            d.call(proto::StackFrame::GetValues,
                   Writer().writeObjectId(at.thread).writeFrameId(frame).writeInt(1).writeInt(i).writeByte(tag).take());
        EXPECT_EQ(get.errorCode, err(proto::Error::INVALID_TAG));
        Packet set = d.call(proto::StackFrame::SetValues, Writer()
                                                              .writeObjectId(at.thread)
                                                              .writeFrameId(frame)
                                                              .writeInt(1)
                                                              .writeInt(i)
                                                              .writeByte(tag)
                                                              .writeInt(0)
                                                              .take());
        EXPECT_EQ(set.errorCode, err(proto::Error::INVALID_TAG));
    }
    // Every local aimed at above is read again. A refusal that came after the store would show
    // here as a changed value.
    std::vector<Value> kept = d.frameValues(at.thread, frame, {{i, 'I'}, {b, 'B'}, {z, 'Z'}, {j, 'J'}, {l, 'L'}});
    ASSERT_EQ(kept.size(), 5u);
    EXPECT_EQ(kept[0], Value::ofInt(3));
    EXPECT_EQ(kept[1], Value::ofByte(1));
    EXPECT_EQ(kept[2], Value::ofBoolean(false));
    EXPECT_EQ(kept[3], Value::ofLong(4));
    EXPECT_EQ(d.stringValue(kept[4].asObject()), "local");
    d.resume(at.thread);
    // The program confirms the same: these are the values the fixture set itself, with the char
    // 'L' printed as 76.
    expectLine("^locals -3 false 1 76 2 3 4 5.0 6.0 local false$");
    finish();
}

// Compares the receiver across frames: the breakpoint's frame and run under it share one instance,
// while static methods have none. For those the agent answers with a null object and no error.
TEST_F(Locals, ThisObjectOfInstanceAndStaticFrames) {
    Debugger d(wire_);
    Event at = runTo(d, {"locals", "rz"});
    std::vector<FrameInfo> frames = d.frames(at.thread);
    // Three frames are indexed below: the method at the breakpoint, run and main.
    ASSERT_GE(frames.size(), 3u);
    Value self = d.thisObject(at.thread, frames[0].id);
    EXPECT_EQ(self.tag, 'L');
    EXPECT_EQ(d.referenceType(self.asObject()), std::make_pair(std::uint8_t{1}, classId_));
    EXPECT_EQ(d.thisObject(at.thread, frames[1].id), self);                     // run, of the same instance
    EXPECT_EQ(d.thisObject(at.thread, frames[2].id), Value::ofObject('L', 0));  // static main
    d.resume(at.thread);
    Event rz = nextBreakpoint(d);
    // The method stopped in is static too, so the null answer holds for a top frame as well as for
    // main further down.
    EXPECT_EQ(d.thisObject(at.thread, d.frames(rz.thread, 0, 1)[0].id), Value::ofObject('L', 0));
    d.resume(rz.thread);
    finish();
}

class ThreadInspection : public InspectFixture {};

TEST_F(ThreadInspection, StatusGroupAndVirtuality) {
    Debugger d(wire_);
    Event at = runTo(d, {"locals"});
    struct Expected {
        const char* name;
        std::int32_t status;
    };
    // The breakpoint's thread is suspended at an event; the others sleep in
    // a monitor, wait to enter one and wait to be notified.
    const Expected threads[] = {
        {"main", proto::threadStatus::running},
        {"holder", proto::threadStatus::sleeping},
        {"contender", proto::threadStatus::monitor},
        {"waiter", proto::threadStatus::wait},
    };
    for (const Expected& e : threads) {
        SCOPED_TRACE(e.name);
        std::uint64_t t = d.threadNamed(e.name);
        std::pair<std::int32_t, std::int32_t> status = d.threadStatus(t);
        EXPECT_EQ(status.first, e.status);
        // The breakpoint suspends main alone, so the other three must report no suspension even
        // though they are blocked or asleep.
        EXPECT_EQ(status.second, t == at.thread ? proto::suspendStatus::suspended : 0);
        Packet group = d.ok(proto::ThreadReference::ThreadGroup, Writer().writeObjectId(t).take());
        // All four threads were started in the group named main, and the group is looked up by
        // name through the identifier that comes back.
        std::uint64_t g = Reader(group.data).readObjectId();
        EXPECT_EQ(Reader(d.ok(proto::ThreadGroupReference::Name, Writer().writeObjectId(g).take()).data).readString(),
                  "main");
        Packet isVirtual = d.ok(proto::ThreadReference::IsVirtual, Writer().writeObjectId(t).take());
        EXPECT_EQ(isVirtual.data, std::vector<std::uint8_t>{0});
    }
    d.resume(at.thread);
    finish();
}

// The thread groups as a tree: main under system, and among the children
// of system none of the agent's own threads.
TEST_F(ThreadInspection, GroupsParentsAndChildren) {
    Debugger d(wire_);
    Event at = runTo(d, {"locals"});
    // Each of these helpers sends one command and reads its single answer. The parent of a
    // top-level group is reported as 0.
    auto name = [&](std::uint64_t g) {
        return Reader(d.ok(proto::ThreadGroupReference::Name, Writer().writeObjectId(g).take()).data).readString();
    };
    auto parent = [&](std::uint64_t g) {
        return Reader(d.ok(proto::ThreadGroupReference::Parent, Writer().writeObjectId(g).take()).data).readObjectId();
    };
    struct Children {
        std::vector<std::uint64_t> threads;
        std::vector<std::uint64_t> groups;
    };
    // The reply lists the threads and then the groups, each list with its count in front. Reading
    // has to keep this order, and the check at the end makes sure that nothing is missing or left
    // over.
    auto children = [&](std::uint64_t g) {
        Packet reply = d.ok(proto::ThreadGroupReference::Children, Writer().writeObjectId(g).take());
        Reader r(reply.data);
        Children c;
        // A negative count converted to size_t would ask for an enormous vector, so it is taken as
        // 0. The check for the end of the reply then has the chance to report the bad answer.
        c.threads.resize(static_cast<std::size_t>(std::max(0, r.readInt())));
        for (std::uint64_t& t : c.threads) t = r.readObjectId();
        c.groups.resize(static_cast<std::size_t>(std::max(0, r.readInt())));
        for (std::uint64_t& x : c.groups) x = r.readObjectId();
        EXPECT_TRUE(r.ok() && r.atEnd());
        return c;
    };
    Packet top = d.ok(proto::VirtualMachine::TopLevelThreadGroups);
    Reader r(top.data);
    ASSERT_EQ(r.readInt(), 1);
    std::uint64_t system = r.readObjectId();
    EXPECT_EQ(name(system), "system");
    EXPECT_EQ(parent(system), 0u);

    Children ofSystem = children(system);
    // rfind with position 0 returns 0 exactly when the name starts with the prefix, so a name with
    // it further inside does not count as one of the agent's.
    for (std::uint64_t t : ofSystem.threads) EXPECT_NE(d.threadName(t).rfind("DREM ", 0), 0u) << d.threadName(t);
    std::uint64_t mainGroup = 0;
    // The id stays 0 when no child is named main, and the assertion after the loop catches that
    // before it is used as a group.
    for (std::uint64_t g : ofSystem.groups) {
        if (name(g) == "main") mainGroup = g;
    }
    ASSERT_NE(mainGroup, 0u);
    EXPECT_EQ(parent(mainGroup), system);
    // The names are gathered first and then searched, so the order of the children does not matter
    // and further threads in the group do no harm.
    std::vector<std::string> names;
    for (std::uint64_t t : children(mainGroup).threads) names.push_back(d.threadName(t));
    for (const char* expected : {"main", "holder", "contender", "waiter", "collector"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
    }
    d.resume(at.thread);
    finish();
}

// Who owns, who contends and who waits, from either side: the threads'
// monitors and the monitor's threads.
TEST_F(ThreadInspection, MonitorsOwnedContendedAndWaitedFor) {
    Debugger d(wire_);
    Event at = runTo(d, {"locals"});
    std::uint64_t holder = d.threadNamed("holder");
    std::uint64_t contender = d.threadNamed("contender");
    std::uint64_t waiter = d.threadNamed("waiter");
    // The monitor commands refuse a running thread, so the three are suspended here. Main needs no
    // suspend of its own, being held by the breakpoint.
    for (std::uint64_t t : {holder, contender, waiter}) d.suspend(t);
    std::uint64_t frame = d.frames(at.thread, 0, 1)[0].id;
    std::uint64_t self = d.thisObject(at.thread, frame).asObject();
    std::uint64_t lock = d.fieldValue(self, d.fieldId(classId_, "lock")).asObject();
    std::uint64_t mine = d.fieldValue(self, d.fieldId(classId_, "mine")).asObject();
    // The reply is a count followed by tagged object values. The tag is part of each comparison
    // below, so a right identifier with a wrong tag still fails.
    auto owned = [&](std::uint64_t t) {
        Packet reply = d.ok(proto::ThreadReference::OwnedMonitors, Writer().writeObjectId(t).take());
        Reader r(reply.data);
        std::vector<Value> monitors(static_cast<std::size_t>(std::max(0, r.readInt())));
        for (Value& m : monitors) m = r.readValue();
        EXPECT_TRUE(r.ok() && r.atEnd());
        return monitors;
    };
    auto contended = [&](std::uint64_t t) {
        Packet reply = d.ok(proto::ThreadReference::CurrentContendedMonitor, Writer().writeObjectId(t).take());
        return Reader(reply.data).readValue();
    };
    EXPECT_EQ(owned(holder), std::vector<Value>{Value::ofObject('L', lock)});
    EXPECT_TRUE(owned(contender).empty());
    // Waiting on a monitor gives it up, so waiter owns nothing although it had to enter the
    // monitor in order to wait.
    EXPECT_TRUE(owned(waiter).empty());
    EXPECT_EQ(owned(at.thread), std::vector<Value>{Value::ofObject('L', mine)});
    EXPECT_EQ(contended(contender), Value::ofObject('L', lock));
    EXPECT_EQ(contended(holder), Value::ofObject('L', 0));
    // Waiting to be notified is not contending.
    EXPECT_EQ(contended(waiter), Value::ofObject('L', 0));
    EXPECT_EQ(contended(at.thread), Value::ofObject('L', 0));

    // main holds `mine` in run, one frame below the breakpoint.
    Packet depths = d.ok(proto::ThreadReference::OwnedMonitorsWithStackDepth, Writer().writeObjectId(at.thread).take());
    Reader r(depths.data);
    ASSERT_EQ(r.readInt(), 1);
    EXPECT_EQ(r.readValue(), Value::ofObject('L', mine));
    EXPECT_EQ(r.readInt(), 1);
    EXPECT_TRUE(r.atEnd());

    MonitorUsage usage = d.monitorInfo(lock);
    EXPECT_EQ(usage.owner, holder);
    EXPECT_EQ(usage.entryCount, 1);
    // The list joins both kinds of blocked thread: contender, which wants to enter, comes first,
    // then waiter, which is in wait. The comparison includes this order.
    EXPECT_EQ(usage.waiters, (std::vector<std::uint64_t>{contender, waiter}));
    // A monitor that nobody owns or waits for is answered with owner 0, an entry count of 0 and no
    // waiters, not with an error.
    MonitorUsage free = d.monitorInfo(d.fieldValue(self, d.fieldId(classId_, "lf")).asObject());
    EXPECT_EQ(free.owner, 0u);
    EXPECT_EQ(free.entryCount, 0);
    EXPECT_TRUE(free.waiters.empty());

    // Each of the three was suspended once and is resumed once. Holder has to run again to release
    // the lock, or contender could never enter and print its line.
    for (std::uint64_t t : {holder, contender, waiter}) d.resume(t);
    d.resume(at.thread);
    expectLine("^contender entered$");
    finish();
}

// An interrupt reaches the waiting thread; a stop ends the holder with the
// fixture's exception, which releases the monitor.  Only throwables stop.
TEST_F(ThreadInspection, InterruptAndStop) {
    Debugger d(wire_);
    Event at = runTo(d, {"locals"});
    std::uint64_t holder = d.threadNamed("holder");
    std::uint64_t waiter = d.threadNamed("waiter");
    std::uint64_t frame = d.frames(at.thread, 0, 1)[0].id;
    std::uint64_t self = d.thisObject(at.thread, frame).asObject();
    std::uint64_t stopWith = d.fieldValue(self, d.fieldId(classId_, "stopWith")).asObject();

    // `self` is an Inspect and no Throwable, so the stop is refused. Holder has to survive this,
    // because the same thread is stopped with a real exception below.
    EXPECT_EQ(d.call(proto::ThreadReference::Stop, Writer().writeObjectId(holder).writeObjectId(self).take()).errorCode,
              err(proto::Error::TYPE_MISMATCH));
    // Neither thread is suspended here: unlike the commands that read a stack, an interrupt and a
    // stop are accepted for a running thread.
    d.ok(proto::ThreadReference::Interrupt, Writer().writeObjectId(waiter).take());
    d.ok(proto::ThreadReference::Stop, Writer().writeObjectId(holder).writeObjectId(stopWith).take());
    d.resume(at.thread);
    // finish waits for the process to exit, so the output searched afterwards is that of the whole
    // run.
    finish();
    // The waiter and the contender take the released monitor in either order.
    for (const char* line : {"\ncontender entered\n", "\nwaiter interrupted\n"}) {
        // The newlines on both sides make this match a whole line, which also requires that
        // another line was printed before it.
        EXPECT_NE(debuggee_->out().find(line), std::string::npos) << line << debuggee_->out();
    }
    // Holder does not catch the exception, so the virtual machine reports it on the error stream
    // with the thread's name. That shows which thread was stopped and with which object.
    EXPECT_NE(debuggee_->err().find("Exception in thread \"holder\" java.lang.RuntimeException: stopped from the wire"),
              std::string::npos)
        << debuggee_->err();
}

class EarlyReturn : public InspectFixture {};

// Each method of the fixture made to return at once, with a value of its
// own type; the fixture prints what it got.  A value that the method's type
// cannot hold is refused first, and the method is left as it was.
TEST_F(EarlyReturn, EveryTag) {
    Debugger d(wire_);
    // In the order in which the program calls the methods. Entry i belongs to cases[i] below, so a
    // change to one list needs the same change in the other.
    const char* markers[] = {"rz", "rb", "rc", "rs", "ri", "rj", "rf", "rd", "rl", "ra", "rv"};
    // The steps of runTo are spelled out because the loop below takes every hit itself, the first
    // one included. The string is created while the thread is still held at the class's
    // preparation.
    Event prepared = d.runToPrepared("Inspect");
    classId_ = prepared.typeId;
    for (const char* m : markers) d.breakAt(classId_, "Inspect.java", m);
    std::uint64_t text = d.createString("forced");
    d.resume(prepared.thread);
    struct Case {
        Value wrong;
        proto::Error wrongError;
        Value right;
    };
    const Case cases[] = {
        {Value::ofInt(2), proto::Error::TYPE_MISMATCH, Value::ofBoolean(true)},
        {Value::ofShort(300), proto::Error::TYPE_MISMATCH, Value::ofByte(-9)},
        {Value::ofInt(-1), proto::Error::TYPE_MISMATCH, Value::ofChar('b')},
        {Value::ofChar(40000), proto::Error::TYPE_MISMATCH, Value::ofShort(-7)},
        {Value::ofLong(8), proto::Error::TYPE_MISMATCH, Value::ofInt(-8)},
        {Value::ofInt(9), proto::Error::TYPE_MISMATCH, Value::ofLong(1LL << 33)},
        {Value::ofDouble(1), proto::Error::TYPE_MISMATCH, Value::ofFloat(10.5f)},
        {Value::ofFloat(1), proto::Error::TYPE_MISMATCH, Value::ofDouble(-11.5)},
        {Value::none(), proto::Error::TYPE_MISMATCH, Value::ofObject('s', text)},
        {Value::ofObject('s', text), proto::Error::TYPE_MISMATCH, Value::none()},  // the fixture's ia, below
        {Value::ofInt(1), proto::Error::TYPE_MISMATCH, Value::none()},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(markers[i]);
        Event at = nextBreakpoint(d);
        // Confirms that the hit is the one this entry of the table is meant for. A missed or extra
        // stop would otherwise force a value of the wrong type on the next method.
        ASSERT_EQ(at.location, d.markedLocation(classId_, "Inspect.java", markers[i]));
        Value right = cases[i].right;
        // The array exists only in the running program, so it cannot stand in the table. It is
        // read from a field of the caller's object, which is why frame 1 is asked for its `this`.
        if (std::strcmp(markers[i], "ra") == 0) {
            std::uint64_t self = d.thisObject(at.thread, d.frames(at.thread, 1, 1)[0].id).asObject();
            right = d.fieldValue(self, d.fieldId(classId_, "ia"));
        }
        auto force = [&](const Value& v) {
            return d
                .call(proto::ThreadReference::ForceEarlyReturn, Writer().writeObjectId(at.thread).writeValue(v).take())
                .errorCode;
        };
        // The wrong value goes first. If its refusal left anything behind, the right value that
        // follows would fail or the printed result would differ.
        EXPECT_EQ(force(cases[i].wrong), err(cases[i].wrongError));
        EXPECT_EQ(force(right), 0);
        d.resume(at.thread);
    }
    // The char 'b' prints as 98 and 1 << 33 as 8589934592, a value that needs more than 32 bits.
    // The closing 5 comes from the array put in for ra; without it the line ends in 1, as in
    // UnknownTagAndRunningThread.
    expectLine("^returns true -9 98 -7 -8 8589934592 10.5 -11.5 forced 5$");
    finish();
    // A method made to return must not go on with its body. For the void method there is no result
    // to show this, so the absence of its printed line does.
    EXPECT_EQ(debuggee_->out().find("rv ran"), std::string::npos);
}

// An int-sized value returned from a method of another int-sized type: the
// virtual machine returns them all as ints, so whatever the value's tag, it
// is taken when the method's type holds it (boolean 0 and 1, the byte,
// char and short ranges, any int) and refused otherwise.
struct IntReturn {
    char method;           // the fixture's method of the return type: z, b, c, s or i
    Value value;
    const char* returned;  // what the caller then prints; null when refused
};
// The refused values sit where a cut-off value could pass for a good one: the char 256 has a low
// byte of 0 and would look like false, and the char 0xFFFF taken as a short would be -1. The
// accepted values of one method are returned in the order they have here.
const IntReturn kIntReturns[] = {
    {'z', Value::ofBoolean(true), "true"},
    {'z', Value::ofByte(1), "true"},
    {'z', Value::ofChar(0), "false"},
    {'z', Value::ofShort(1), "true"},
    {'z', Value::ofInt(0), "false"},
    {'z', Value::ofInt(2), nullptr},
    {'z', Value::ofByte(-1), nullptr},
    {'z', Value::ofChar(256), nullptr},
    {'z', Value::ofShort(-1), nullptr},
    {'b', Value::ofByte(-128), "-128"},
    {'b', Value::ofBoolean(true), "1"},
    {'b', Value::ofChar(127), "127"},
    {'b', Value::ofShort(-3), "-3"},
    {'b', Value::ofInt(-128), "-128"},
    {'b', Value::ofChar(128), nullptr},
    {'b', Value::ofShort(-129), nullptr},
    {'b', Value::ofInt(300), nullptr},
    {'b', Value::ofInt(128), nullptr},
    {'c', Value::ofChar(0xFFFF), "65535"},
    {'c', Value::ofByte(3), "3"},
    {'c', Value::ofBoolean(true), "1"},
    {'c', Value::ofShort(32767), "32767"},
    {'c', Value::ofInt(65535), "65535"},
    {'c', Value::ofByte(-3), nullptr},
    {'c', Value::ofShort(-1), nullptr},
    {'c', Value::ofInt(65536), nullptr},
    {'c', Value::ofInt(-1), nullptr},
    {'s', Value::ofShort(-32768), "-32768"},
    {'s', Value::ofByte(-128), "-128"},
    {'s', Value::ofChar(32767), "32767"},
    {'s', Value::ofBoolean(false), "0"},
    {'s', Value::ofInt(32767), "32767"},
    {'s', Value::ofChar(32768), nullptr},
    {'s', Value::ofChar(0xFFFF), nullptr},
    {'s', Value::ofInt(-32769), nullptr},
    {'i', Value::ofInt(INT32_MIN), "-2147483648"},
    {'i', Value::ofBoolean(true), "1"},
    {'i', Value::ofByte(-3), "-3"},
    {'i', Value::ofChar(0xFFFF), "65535"},
    {'i', Value::ofShort(-32768), "-32768"},
};
// Both setup and the test go through the methods in this order and through the table inside it.
// This is what pairs the nth call of the program with the nth accepted value.
constexpr char kIntMethods[] = {'z', 'b', 'c', 's', 'i'};

// The fixture calls each method once for each value it is to return.
class EarlyIntReturns : public InspectFixture {
protected:
    std::string mainClass() const override { return "EarlyInts"; }
    // Adds one program argument for each accepted value, naming the method to call. The table has
    // five accepted values for z, so the list begins with five times "z". A new row in the table
    // therefore needs no change here.
    DebuggeeSetup setup() const override {
        DebuggeeSetup s = InspectFixture::setup();
        for (char method : kIntMethods) {
            for (const IntReturn& r : kIntReturns) {
                if (r.method == method && r.returned != nullptr) s.mainArgs.push_back(std::string(1, method));
            }
        }
        return s;
    }
};

// At each call, every value that does not fit the method is refused first;
// then the call is made to return the next value that does.
TEST_F(EarlyIntReturns, ValuesThatTheReturnTypeHolds) {
    Debugger d(wire_);
    Event prepared = d.runToPrepared(mainClass());
    classId_ = prepared.typeId;
    // The markers in the source bear the names of the methods, so one letter serves for both.
    for (char method : kIntMethods) d.breakAt(classId_, "EarlyInts.java", std::string(1, method));
    d.resume(prepared.thread);
    auto describe = [](const IntReturn& r) {
        const Value& v = r.value;
        // The signed types go through their accessors so that -1 is shown as -1. Boolean and char
        // are shown from their bits.
        std::int64_t shown = v.tag == 'B' ? v.asByte() : v.tag == 'S' ? v.asShort() : v.tag == 'I' ? v.asInt() : v.bits;
        return std::string(1, r.method) + "() <- " + static_cast<char>(v.tag) + " " + std::to_string(shown);
    };
    // Grows by one word for each accepted value and becomes the line the program has to print:
    // "returned true true false true false -128 1" and so on.
    std::string expected = "returned";
    for (char method : kIntMethods) {
        for (const IntReturn& accepted : kIntReturns) {
            if (accepted.method != method || accepted.returned == nullptr) continue;
            SCOPED_TRACE(describe(accepted));
            Event at = nextBreakpoint(d);
            ASSERT_EQ(at.location, d.markedLocation(classId_, "EarlyInts.java", std::string(1, method)));
            auto force = [&](const Value& v) {
                return d
                    .call(proto::ThreadReference::ForceEarlyReturn,
                          Writer().writeObjectId(at.thread).writeValue(v).take())
                    .errorCode;
            };
            // All refused values of the method are tried again at each of its calls. For z that is
            // four refusals at each of five stops, and the accepted value still has to work after
            // them.
            for (const IntReturn& refused : kIntReturns) {
                if (refused.method == method && refused.returned == nullptr) {
                    EXPECT_EQ(force(refused.value), err(proto::Error::TYPE_MISMATCH)) << describe(refused);
                }
            }
            EXPECT_EQ(force(accepted.value), 0);
            d.resume(at.thread);
            expected += std::string(" ") + accepted.returned;
        }
    }
    // The pattern covers the line from end to end, so one wrong value, or one call more or less,
    // fails the test.
    expectLine("^" + expected + "$");
    finish();
}

// A tag that names no type is refused before anything is read after it.
TEST_F(EarlyReturn, UnknownTagAndRunningThread) {
    Debugger d(wire_);
    Event at = runTo(d, {"ri"});
    for (std::uint8_t tag : {std::uint8_t{'X'}, std::uint8_t{0}, std::uint8_t{'('}}) {
        Packet reply = d.call(proto::ThreadReference::ForceEarlyReturn,
                              Writer().writeObjectId(at.thread).writeByte(tag).writeInt(5).take());
        EXPECT_EQ(reply.errorCode, err(proto::Error::INVALID_TAG)) << tag;
    }
    // A running thread is the virtual machine's answer, whatever the value.
    std::uint64_t holder = d.threadNamed("holder");
    // A void, a matching and a mismatching value cannot all suit the method holder is in, yet the
    // answer is the same for each: the thread's state is reported and not the type.
    for (const Value& v : {Value::none(), Value::ofInt(1), Value::ofBoolean(true)}) {
        EXPECT_EQ(d.call(proto::ThreadReference::ForceEarlyReturn, Writer().writeObjectId(holder).writeValue(v).take())
                      .errorCode,
                  err(proto::Error::THREAD_NOT_SUSPENDED));
    }
    d.resume(at.thread);
    // These are the methods' own results, here with 97 for the char. The refused attempts on ri
    // did not change its 2 3 4 neighbours or its own value.
    expectLine("^returns false 1 97 2 3 4 5.0 6.0 plain 1$");
    finish();
}

class PopFrames : public InspectFixture {};

// Popping the frame of popMe runs its call again: the breakpoint after
// the increment is hit twice, and the frames of before are gone.
TEST_F(PopFrames, PoppedFrameRunsAgain) {
    Debugger d(wire_);
    Event at = runTo(d, {"pop"});
    std::vector<FrameInfo> before = d.frames(at.thread);
    ASSERT_GE(before.size(), 2u);
    d.ok(proto::StackFrame::PopFrames, Writer().writeObjectId(at.thread).writeFrameId(before[0].id).take());
    // The pop leaves the thread suspended exactly as before, so a single resume is enough later.
    EXPECT_EQ(d.suspendCount(at.thread), 1);
    std::vector<FrameInfo> after = d.frames(at.thread);
    ASSERT_EQ(after.size(), before.size() - 1);
    // The top frame is now the caller, ready to make its call again.
    EXPECT_EQ(after[0].location.methodId, before[1].location.methodId);
    // The caller's frame is still on the stack, but its old identifier is refused. A pop ends all
    // identifiers taken before it, not just that of the popped frame, so a debugger has to ask for
    // the stack again.
    EXPECT_EQ(d.call(proto::StackFrame::GetValues,
                     Writer().writeObjectId(at.thread).writeFrameId(before[1].id).writeInt(0).take())
                  .errorCode,
              err(proto::Error::INVALID_FRAMEID));
    d.resume(at.thread);
    Event again = nextBreakpoint(d);
    EXPECT_EQ(again.location, at.location);
    d.resume(again.thread);
    // Popping a frame does not undo what it did: the increment of the first run stays and the
    // second run adds another.
    expectLine("^pops 2$");
    finish();
}

// A frame popped and entered again by a step into is stepped out of as any
// other: the step out ends in the caller, as a debugger's restart of a
// frame followed by a finish or an advance needs.
TEST_F(PopFrames, AFrameEnteredAgainIsSteppedOutOf) {
    Debugger d(wire_);
    Event at = runTo(d, {"pop"});
    // With the breakpoint left in place, running popMe again would stop there as well. Cleared,
    // the steps alone decide where the thread stops.
    d.clear(EventKind::BREAKPOINT, at.requestId);
    std::vector<FrameInfo> before = d.frames(at.thread);
    ASSERT_GE(before.size(), 2u);
    d.ok(proto::StackFrame::PopFrames, Writer().writeObjectId(at.thread).writeFrameId(before[0].id).take());
    // The pop has ended the frame identifiers in `before`, but the method identifiers in it are
    // still good and name the two places to arrive at: popMe again by the step into, then its
    // caller by the step out.
    for (auto [depth, method] : {std::pair{proto::StepDepth::INTO, before[0].location.methodId},
                                 std::pair{proto::StepDepth::OUT, before[1].location.methodId}}) {
        SCOPED_TRACE(static_cast<int>(depth));
        std::int32_t step = d.step(at.thread, proto::StepSize::LINE, depth);
        d.resume(at.thread);
        std::optional<Event> stepped = d.nextOf(EventKind::SINGLE_STEP);
        ASSERT_TRUE(stepped);
        // Cleared before the next request is made, so that one step request at a time is in force
        // for the thread.
        d.clear(EventKind::SINGLE_STEP, step);
        EXPECT_EQ(stepped->thread, at.thread);
        EXPECT_EQ(stepped->location.methodId, method);
    }
    d.resume(at.thread);
    expectLine("^pops 2$");
    finish();
}

// The program runs its work in a virtual thread. The agent option added here is the one that makes
// virtual threads part of the list of all threads, which the test checks.
class VirtualThreadFrames : public InspectFixture {
protected:
    std::string mainClass() const override { return "VThreads"; }
    std::string extraOptions() const override { return ",includevirtualthreads=y"; }
};

// A virtual thread at a breakpoint: virtual, its own frames only, its
// locals read and changed, and listed among all threads.
TEST_F(VirtualThreadFrames, FramesAndLocalsOfAVirtualThread) {
    Debugger d(wire_);
    Event at = runTo(d, {"vbreak"});
    ASSERT_NE(at.thread, 0u);
    EXPECT_EQ(d.ok(proto::ThreadReference::IsVirtual, Writer().writeObjectId(at.thread).take()).data,
              std::vector<std::uint8_t>{1});
    EXPECT_EQ(d.threadName(at.thread), "vt");
    std::uint64_t work = d.methodId(classId_, "work");
    std::vector<FrameInfo> frames = d.frames(at.thread);
    // The count and the list come from two commands and have to agree for a virtual thread too.
    ASSERT_EQ(static_cast<std::int32_t>(frames.size()), d.frameCount(at.thread));
    ASSERT_GE(frames.size(), 5u);
    // The recursion calls itself with a smaller n, so the top frame has n = 0 and the frame at
    // index 3 has n = 3, as the values read below confirm.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(frames[static_cast<std::size_t>(i)].location.methodId, work) << i;
    EXPECT_EQ(frames[0].location, at.location);
    std::vector<std::uint64_t> all = d.allThreads();
    EXPECT_NE(std::find(all.begin(), all.end(), at.thread), all.end());

    std::int32_t local = d.slotOf(classId_, work, "local");
    std::int32_t n = d.slotOf(classId_, work, "n");
    EXPECT_EQ(d.frameValues(at.thread, frames[0].id, {{local, 'I'}, {n, 'I'}}),
              (std::vector<Value>{Value::ofInt(41), Value::ofInt(0)}));
    EXPECT_EQ(d.frameValues(at.thread, frames[3].id, {{n, 'I'}}), std::vector<Value>{Value::ofInt(3)});
    // Changes `local` from 41 to 42 in the top frame. The program's result line then shows that
    // the virtual thread went on with the new value.
    d.ok(proto::StackFrame::SetValues, Writer()
                                           .writeObjectId(at.thread)
                                           .writeFrameId(frames[0].id)
                                           .writeInt(1)
                                           .writeInt(local)
                                           .writeValue(Value::ofInt(42))
                                           .take());
    std::pair<std::int32_t, std::int32_t> status = d.threadStatus(at.thread);
    EXPECT_EQ(status.second, proto::suspendStatus::suspended);
    d.resume(at.thread);
    expectLine("^vt result 42$");
    finish();
}

}  // namespace
