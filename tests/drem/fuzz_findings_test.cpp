// What the session fuzzer found, each reduced to the few commands that show
// it: every case failed before its fix.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "debuggee.h"
#include "debugger.h"
#include "malformed.h"

namespace {

using namespace drem_test;
using proto::EventKind;
using proto::SuspendPolicy;

constexpr std::uint16_t err(dremproto::Error e) { return dremproto::errorValue(e); }

// Two threads hitting one method for half a minute.
class HitsFindings : public WireTest {
protected:
    DebuggeeSetup setup() const override {
        return DebuggeeSetup{DREM_LIBRARY, "transport=netwire,server=y,suspend=y,address=0", "Hits", {"1", "2", "30"},
                             {}, 0};
    }
    bool resumesAtStart() const override { return false; }
};

// Frames are popped by letting the thread run to its next single step.  A
// thread that waits inside an event callback for the event helper (events
// held, its queue full) never gets there: the pop must be refused, not
// waited for, or the command loop waits with it for ever and no command
// can release the events again.
TEST_F(HitsFindings, PopFramesOfAThreadWaitingToReportIsRefused) {
    Debugger d(wire_);
    Event prepared = d.runToPrepared("Hits");
    std::uint64_t hits = prepared.typeId;
    std::uint64_t hit = d.methodId(hits, "hit");
    d.ok(proto::VirtualMachine::HoldEvents);
    std::int32_t breakpoint =
        d.request(EventKind::BREAKPOINT, SuspendPolicy::NONE,
                  {Modifier::locationOnly(d.lineLocation(hits, hit, fixtureLine("Hits.java", "hit")))});
    d.resume(prepared.thread);
    // Some four hundred reports fill the held queue at once; the hitters
    // then wait in their callbacks.
    std::this_thread::sleep_for(500ms);
    std::uint64_t hitter = d.threadNamed("hitter-0");
    d.suspend(hitter);
    std::vector<FrameInfo> frames = d.frames(hitter, 0, 1);
    ASSERT_EQ(frames.size(), 1u);
    Packet popped = d.call(proto::StackFrame::PopFrames, Writer().writeObjectId(hitter).writeFrameId(frames[0].id).take(),
                           dremwire::Millis(10000));
    EXPECT_EQ(popped.errorCode, err(dremproto::Error::OPAQUE_FRAME));

    // The session goes on as before.
    d.ok(proto::VirtualMachine::ReleaseEvents);
    d.clear(EventKind::BREAKPOINT, breakpoint);
    d.resume(hitter);
    EXPECT_EQ(d.suspendCount(hitter), 0);
    exitWith(0);
}

// A failed redefinition makes the virtual machine prepare the class of the
// error it throws, on the command loop's own thread.  A class prepare on an
// agent thread is reported as suspending every thread, and its reporter
// waited for the event helper, which holds such reports while events are
// held, or after one that suspended every thread until a resume: the
// command loop waited for a command it was to read itself.
TEST_F(HitsFindings, AClassPreparedOnTheCommandThreadWhileEventsAreHeldIsNoDeadlock) {
    Debugger d(wire_);
    Event prepared = d.runToPrepared("Hits");
    d.resume(prepared.thread);
    d.request(EventKind::CLASS_PREPARE, SuspendPolicy::EVENT_THREAD);
    d.ok(proto::VirtualMachine::HoldEvents);
    std::ifstream in(std::string(DREM_FIXTURES) + "/Hits.class", std::ios::binary);
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(bytes.size(), 8u);
    bytes[6] = 0;
    bytes[7] = 99;  // a class file version no virtual machine knows
    Packet redefined = d.call(proto::VirtualMachine::RedefineClasses, Writer()
                                                                          .writeInt(1)
                                                                          .writeReferenceTypeId(prepared.typeId)
                                                                          .writeInt(static_cast<std::int32_t>(bytes.size()))
                                                                          .writeBytes(bytes)
                                                                          .take(),
                              dremwire::Millis(10000));
    EXPECT_EQ(redefined.errorCode, err(dremproto::Error::UNSUPPORTED_VERSION));
    d.ok(proto::VirtualMachine::ReleaseEvents);
    d.resumeAll();
    exitWith(0);
}

// The same with the helper's queue full of held reports: the report of the
// class that the command loop's own thread prepares went in only once
// there was room, which only a release of the events could make.
TEST_F(HitsFindings, AClassPreparedOnTheCommandThreadWhileTheHeldQueueIsFullIsNoDeadlock) {
    Debugger d(wire_);
    Event prepared = d.runToPrepared("Hits");
    std::uint64_t hits = prepared.typeId;
    std::uint64_t hit = d.methodId(hits, "hit");
    d.ok(proto::VirtualMachine::HoldEvents);
    d.request(EventKind::BREAKPOINT, SuspendPolicy::NONE,
              {Modifier::locationOnly(d.lineLocation(hits, hit, fixtureLine("Hits.java", "hit")))});
    d.resume(prepared.thread);
    // Some four hundred reports fill the held queue at once.
    std::this_thread::sleep_for(500ms);
    d.request(EventKind::CLASS_PREPARE, SuspendPolicy::EVENT_THREAD);
    std::ifstream in(std::string(DREM_FIXTURES) + "/Hits.class", std::ios::binary);
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(bytes.size(), 8u);
    bytes[6] = 0;
    bytes[7] = 99;  // a class file version no virtual machine knows
    Packet redefined = d.call(proto::VirtualMachine::RedefineClasses, Writer()
                                                                          .writeInt(1)
                                                                          .writeReferenceTypeId(hits)
                                                                          .writeInt(static_cast<std::int32_t>(bytes.size()))
                                                                          .writeBytes(bytes)
                                                                          .take(),
                              dremwire::Millis(10000));
    EXPECT_EQ(redefined.errorCode, err(dremproto::Error::UNSUPPORTED_VERSION));
    d.ok(proto::VirtualMachine::ReleaseEvents);
    d.resumeAll();
    exitWith(0);
}

// A request whose count is used up at once can be freed by its event
// before the Set that made it answers: the answer read the identifier from
// the freed entry.  Each Set's answer must be the identifier its event
// carried.
TEST_F(HitsFindings, ARequestUsedUpAtOnceIsAnsweredWithItsIdentifier) {
    Debugger d(wire_);
    Event prepared = d.runToPrepared("Hits");
    d.resume(prepared.thread);
    for (int i = 0; i < 200; ++i) {
        std::int32_t id = d.request(EventKind::METHOD_ENTRY, SuspendPolicy::NONE,
                                    {Modifier::countOf(1)});
        std::optional<Event> entered = d.nextOf(EventKind::METHOD_ENTRY);
        ASSERT_TRUE(entered);
        ASSERT_EQ(entered->requestId, id) << "request " << i;
    }
    exitWith(0);
}

// Threads that take the lock of their Thread object after their end event,
// with the agent's figures.
class ExitContentionFindings : public Malformed {
protected:
    DebuggeeSetup setup() const override {
        return DebuggeeSetup{DREM_TEST_LIBRARY,
                             "transport=netwire,server=y,suspend=y,address=0,assert=y",
                             "ExitContention",
                             {std::string("probe=") + DREM_TEST_LIBRARY},
                             probeJvmOptions(),
                             0,
                             std::string(SESSION_FUZZ_FIXTURES) + ":" + DREM_FIXTURES};
    }
    void SetUp() override {
        WireTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        std::string line;
        ASSERT_TRUE(debuggee_->waitForLine("^ready$", line)) << debuggee_->err();
    }
    void runThreads(int n) {
        std::string line;
        ASSERT_TRUE(debuggee_->send("threads " + std::to_string(n)));
        ASSERT_TRUE(debuggee_->waitForLine("^ended ", line)) << debuggee_->err();
    }
};

// A thread past its end event still contends for its Thread object's lock
// on the way out: monitor events after the end.  They must not give the
// thread a new entry, which no end event would ever free again (each kept
// the dead thread's object, a block, and a place on the running list).
TEST_F(ExitContentionFindings, NoEntryOutlivesItsThreadsEnd) {
    Debugger d(wire_);
    d.request(EventKind::MONITOR_CONTENDED_ENTER, SuspendPolicy::NONE);
    d.request(EventKind::MONITOR_CONTENDED_ENTERED, SuspendPolicy::NONE);
    runThreads(3);
    Figures before = settled();
    runThreads(40);
    // Each such entry held a block and a global reference of its thread.
    // Reference nodes are left out: the joiner's own contention for the
    // Thread object's lock reports that object, whose node goes only when
    // the object is collected.
    Figures after;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    do {
        after = probe();
        if (after.blocks == before.blocks && after.globals == before.globals) break;
        std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(after.blocks, before.blocks) << after.text() << "\nbefore: " << before.text();
    EXPECT_EQ(after.globals, before.globals) << after.text() << "\nbefore: " << before.text();
    EXPECT_EQ(debuggee_->err().find("ASSERT FAILED"), std::string::npos) << debuggee_->err().substr(0, 2000);
}

// A thread past its end event, still alive on its way out, is listed and
// may be suspended by a debugger: the entry the suspension gives it is one
// of a thread the agent does not track, let go with its last resume, not a
// running entry that no end event would ever free again.
TEST_F(ExitContentionFindings, SuspensionsOfThreadsPastTheirEndLeaveNoEntry) {
    Debugger d(wire_);
    d.request(EventKind::THREAD_DEATH, SuspendPolicy::NONE);
    runThreads(3);
    Figures before = settled();
    ASSERT_TRUE(debuggee_->send("threads 40"));
    std::string line;
    for (bool ended = false; !ended;) {
        d.suspendAll();
        d.resumeAll();
        for (std::uint64_t t : d.allThreads()) {
            // A thread may end in between: its errors do not matter here.
            Bytes thread = Writer().writeObjectId(t).take();
            if (d.call(proto::ThreadReference::Suspend, thread).errorCode == 0) {
                d.call(proto::ThreadReference::Resume, thread);
            }
        }
        ended = debuggee_->waitForLine("^ended ", line, 10ms);
    }
    // The identifiers of the threads listed stay the debugger's.
    Figures after = settled();
    EXPECT_EQ(after.blocks, before.blocks) << after.text() << "\n" << before.text();
    EXPECT_EQ(after.globals, before.globals) << after.text() << "\n" << before.text();
    EXPECT_EQ(debuggee_->err().find("ASSERT FAILED"), std::string::npos) << debuggee_->err().substr(0, 2000);
}

// Two spinners whose frames can always be popped, beside a thousand idle
// threads that make a suspension of all threads take its time.
class PopHandshakeFindings : public WireTest {
protected:
    DebuggeeSetup setup() const override {
        return DebuggeeSetup{DREM_LIBRARY, "transport=netwire,server=y,suspend=n,address=0", "PopHandshake", {"1000"},
                             {}, 0, SESSION_FUZZ_FIXTURES};
    }
};

// A popped thread is suspended again at the end of its hand-shake and then
// leaves it; resumed and caught by a suspension of every thread on its way
// out, it stayed suspended holding the lock that the next pop of any other
// thread waits for: that pop never answered, and the command loop with it.
TEST_F(PopHandshakeFindings, APopAfterAnotherThreadsPopIsAnswered) {
    Debugger d(wire_);
    std::string line;
    ASSERT_TRUE(debuggee_->waitForLine("^ready$", line)) << debuggee_->err();
    std::uint64_t first = d.threadNamed("spinner-0");
    std::uint64_t second = d.threadNamed("spinner-1");
    for (int round = 0; round < 5; ++round) {
        // A spinner stops in Java code nearly always; where it does not, it
        // runs on a little.
        std::vector<FrameInfo> top;
        std::uint16_t firstPop = 1;
        for (int tries = 0; tries < 20 && firstPop != 0; ++tries) {
            if (tries > 0) d.resume(first);
            d.suspend(first);
            top = d.frames(first, 0, 1);
            ASSERT_EQ(top.size(), 1u);
            firstPop = d.call(proto::StackFrame::PopFrames, Writer().writeObjectId(first).writeFrameId(top[0].id).take())
                           .errorCode;
        }
        ASSERT_EQ(firstPop, 0);
        // The popped thread resumed, and every thread suspended while it
        // leaves its hand-shake: both commands in one go.
        std::int32_t resumed = 0, suspended = 0;
        ASSERT_TRUE(wire_.sendCommand(proto::ThreadReference::Resume.set, proto::ThreadReference::Resume.number,
                                      Writer().writeObjectId(first).take(), resumed));
        ASSERT_TRUE(wire_.sendCommand(proto::VirtualMachine::Suspend.set, proto::VirtualMachine::Suspend.number, {},
                                      suspended));
        Packet reply;
        ASSERT_TRUE(wire_.waitReply(resumed, reply));
        ASSERT_TRUE(wire_.waitReply(suspended, reply));
        top = d.frames(second, 0, 1);
        ASSERT_EQ(top.size(), 1u);
        Packet popped = d.call(proto::StackFrame::PopFrames,
                               Writer().writeObjectId(second).writeFrameId(top[0].id).take(), dremwire::Millis(10000));
        ASSERT_FALSE(HasFailure()) << "no answer in round " << round;
        EXPECT_EQ(popped.errorCode, 0);
        d.resumeAll();
    }
    exitWith(0);
}

// A class with a static field that is unloaded on request.
class StaticUnloadFindings : public WireTest {
protected:
    DebuggeeSetup setup() const override {
        return DebuggeeSetup{DREM_LIBRARY, "transport=netwire,server=y,suspend=n,address=0", "StaticUnload", {}, {}, 0,
                             SESSION_FUZZ_FIXTURES};
    }
};

// The virtual machine frees a static field's identifier with its class;
// the agent went on taking the identifier it had handed out, and the
// virtual machine then read the freed block.  Once the class is gone its
// static fields' identifiers are INVALID_FIELDID, whichever class or object
// they are asked of.
TEST_F(StaticUnloadFindings, TheStaticFieldOfAnUnloadedClassIsInvalid) {
    Debugger d(wire_);
    std::string line;
    ASSERT_TRUE(debuggee_->waitForLine("^loaded ", line)) << debuggee_->err();
    std::uint64_t holder = d.classBySignature("LStaticUnload$Holder;");
    ASSERT_NE(holder, 0u);
    std::uint64_t count = d.fieldId(holder, "count");
    std::uint64_t main = d.classBySignature("LStaticUnload;");
    ASSERT_EQ(d.staticValues(holder, {count}).at(0).asInt(), 7);
    ASSERT_TRUE(debuggee_->send("drop"));
    ASSERT_TRUE(debuggee_->waitForLine("^unloaded$", line)) << debuggee_->err();
    Packet asked = d.call(proto::ReferenceType::GetValues,
                          Writer().writeReferenceTypeId(main).writeInt(1).writeFieldId(count).take());
    EXPECT_EQ(asked.errorCode, err(dremproto::Error::INVALID_FIELDID));
    std::uint64_t text = d.createString("a string");
    asked = d.call(proto::ObjectReference::GetValues, Writer().writeObjectId(text).writeInt(1).writeFieldId(count).take());
    EXPECT_EQ(asked.errorCode, err(dremproto::Error::INVALID_FIELDID));
    exitWith(0);
}

// The session fuzzer's own debuggee, whose fodder threads may be changed.
class FodderFindings : public WireTest {
protected:
    DebuggeeSetup setup() const override {
        return DebuggeeSetup{DREM_LIBRARY, "transport=netwire,server=y,suspend=n,address=0", "SessionTarget", {}, {}, 0,
                             SESSION_FUZZ_FIXTURES};
    }

    void SetUp() override {
        WireTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        std::string line;
        ASSERT_TRUE(debuggee_->waitForLine("^ready$", line)) << debuggee_->err();
    }

    // A fodder thread stopped at the marked line of a Fodder method.
    Event stopAt(const std::string& method, const std::string& marker) {
        Debugger d(wire_);
        fodder_ = d.classBySignature("LSessionTarget$Fodder;");
        std::uint64_t m = d.methodId(fodder_, method);
        Location at = d.lineLocation(fodder_, m, fixtureLine("SessionTarget.java", marker));
        d.request(EventKind::BREAKPOINT, SuspendPolicy::EVENT_THREAD, {Modifier::locationOnly(at), Modifier::countOf(1)});
        // The VM start event of the connection comes first.
        for (int i = 0; i < 5; ++i) {
            std::optional<Composite> c = d.next();
            if (!c) break;
            for (const Event& e : c->events) {
                if (e.kind == EventKind::BREAKPOINT) return e;
            }
        }
        ADD_FAILURE() << "no stop at @" << marker;
        return {};
    }

    // An array whose elements are of an interface type, kept from collection.
    Value interfaceArray() {
        Debugger d(wire_);
        TaggedId array = d.newArray(d.classBySignature("[Ljava/lang/Runnable;"), 1);
        d.ok(proto::ObjectReference::DisableCollection, Writer().writeObjectId(array.id).take());
        return Value::ofObject(array.tag, array.id);
    }

    std::uint64_t fodder_ = 0;
};

// The virtual machine's check of a reference stored into a local with a
// declared type crashes it for an array whose elements are of an interface
// type, where the type is a class: the agent checks first.
TEST_F(FodderFindings, AnArrayOfInterfacesIntoAStringLocalIsATypeMismatch) {
    Event stop = stopAt("depth", "fodderDepth");
    Debugger d(wire_);
    std::vector<FrameInfo> top = d.frames(stop.thread, 0, 1);
    ASSERT_EQ(top.size(), 1u);
    std::int32_t slot = d.slotOf(fodder_, d.methodId(fodder_, "depth"), "s");
    Packet stored = d.call(proto::StackFrame::SetValues, Writer()
                                                             .writeObjectId(stop.thread)
                                                             .writeFrameId(top[0].id)
                                                             .writeInt(1)
                                                             .writeInt(slot)
                                                             .writeValue(interfaceArray())
                                                             .take());
    EXPECT_EQ(stored.errorCode, err(dremproto::Error::TYPE_MISMATCH));
    // A string still goes in, and the debuggee lives on.
    Value text = Value::ofObject(dremwire::tag::string, d.createString("fits"));
    EXPECT_EQ(d.call(proto::StackFrame::SetValues, Writer()
                                                      .writeObjectId(stop.thread)
                                                      .writeFrameId(top[0].id)
                                                      .writeInt(1)
                                                      .writeInt(slot)
                                                      .writeValue(text)
                                                      .take())
                  .errorCode,
              0);
    d.resumeAll();
    exitWith(0);
}

// The same check of the value a method is forced to return.
TEST_F(FodderFindings, AnArrayOfInterfacesReturnedForAStringIsATypeMismatch) {
    Event stop = stopAt("use", "fodderUse");
    Debugger d(wire_);
    Packet forced = d.call(proto::ThreadReference::ForceEarlyReturn,
                           Writer().writeObjectId(stop.thread).writeValue(interfaceArray()).take());
    EXPECT_EQ(forced.errorCode, err(dremproto::Error::TYPE_MISMATCH));
    d.resumeAll();
    exitWith(0);
}

// An event thread that reports its own event is counted as a report on its
// way out from the moment it is let through until its packet is written,
// and HoldEvents waits for that count to drain.  In between it waits for
// the event handler lock, and a suspension of every thread (here the one
// that completes an invocation of every thread) suspends it there, counted:
// HoldEvents then waits for ever for a thread that only a command could
// resume, and the command loop with it.
TEST_F(PopHandshakeFindings, HoldEventsWhileAReportingThreadIsSuspendedIsAnswered) {
    Debugger d(wire_);
    std::string line;
    ASSERT_TRUE(debuggee_->waitForLine("^ready$", line)) << debuggee_->err();
    std::uint64_t invoking = d.threadNamed("spinner-0");
    std::uint64_t reporting = d.threadNamed("spinner-1");
    std::uint64_t type = d.classBySignature("LPopHandshake;");
    std::uint64_t spin = d.methodId(type, "spin");
    Location at = d.lineLocation(type, spin, fixtureLine("PopHandshake.java", "spin"));
    d.request(EventKind::BREAKPOINT, SuspendPolicy::EVENT_THREAD,
              {Modifier::locationOnly(at), Modifier::threadOnly(reporting)});
    auto send = [this](const proto::Command& c, const Bytes& data) {
        std::int32_t id = 0;
        EXPECT_TRUE(wire_.sendCommand(c.set, c.number, data, id));
        return id;
    };
    for (int round = 0; round < 300; ++round) {
        d.request(EventKind::BREAKPOINT, SuspendPolicy::EVENT_THREAD,
                  {Modifier::locationOnly(at), Modifier::threadOnly(invoking), Modifier::countOf(1)});
        // The reporter stops at every turn of its loop and is resumed at
        // once, for a while; after that it waits, stopped, for the
        // invocation to resume it, so that a slow build gets to the stop of
        // the invoking thread all the same.
        bool stopped = false;
        for (int k = 0; !stopped; ++k) {
            std::optional<Composite> c = d.next();
            ASSERT_TRUE(c) << "no stop of the invoking thread in round " << round;
            for (const Event& e : c->events) {
                if (e.thread == invoking) {
                    stopped = true;
                } else if (k < 200) {
                    send(proto::ThreadReference::Resume, Writer().writeObjectId(e.thread).take());
                }
            }
        }
        // An invocation that resumes and then suspends every thread, while
        // the other spinner keeps reporting its breakpoint itself.
        Writer call;
        call.writeReferenceTypeId(type).writeObjectId(invoking).writeMethodId(spin).writeInt(1);
        call.writeValue(Value::ofLong(round)).writeInt(0);
        std::int32_t invoked = send(proto::ClassType::InvokeMethod, call.take());
        for (int k = 0; k < 3; ++k) send(proto::ThreadReference::Resume, Writer().writeObjectId(reporting).take());
        std::int32_t held = send(proto::VirtualMachine::HoldEvents, {});
        Packet reply;
        ASSERT_TRUE(wire_.waitReply(held, reply, dremwire::Millis(10000))) << "HoldEvents unanswered in round " << round;
        std::int32_t released = send(proto::VirtualMachine::ReleaseEvents, {});
        ASSERT_TRUE(wire_.waitReply(released, reply));
        ASSERT_TRUE(wire_.waitReply(invoked, reply));
        d.resumeAll();
        d.resumeAll();
    }
}

}  // namespace
