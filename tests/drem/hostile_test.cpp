// Requests a careless or hostile debugger sends, which the agent must
// refuse or carry out without harm to the debuggee: breakpoints inside an
// instruction, watches on classes that have no such field, steps that meet
// a method exit, threads that start while everything is held, sessions that
// end in the middle of a step; and the rules of single-threaded invocations
// and of the VM's death that no other test would miss.  The Victims fixture
// checks its own work at the end.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "debuggee.h"
#include "debugger.h"

namespace {

using namespace std::chrono_literals;
using namespace drem_test;
using proto::EventKind;
using proto::StepDepth;
using proto::StepSize;
using proto::SuspendPolicy;
namespace tag = dremwire::tag;

constexpr char kSource[] = "Victims.java";
constexpr std::uint8_t kGetstatic = 0xb2;
constexpr std::uint16_t kInvalidLocation = proto::errorValue(proto::Error::INVALID_LOCATION);
constexpr std::uint16_t kInvalidClass = proto::errorValue(proto::Error::INVALID_CLASS);
constexpr std::uint16_t kInvalidFieldId = proto::errorValue(proto::Error::INVALID_FIELDID);
constexpr std::uint16_t kInvalidCount = proto::errorValue(proto::Error::INVALID_COUNT);

class Hostile : public WireTest {
protected:
    DebuggeeSetup setup() const override {
        return DebuggeeSetup{DREM_LIBRARY, "transport=netwire,server=y,suspend=y,address=0", "Victims", {}, jvmOptions_, 0};
    }

    void SetUp() override {
        WireTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        std::string line;
        ASSERT_TRUE(debuggee_->waitForLine("^ready", line)) << debuggee_->err();
        Debugger d(wire_);
        victims_ = d.classBySignature("LVictims;");
        ASSERT_NE(victims_, 0u);
    }

    // A command line to the fixture, and its answer.
    void order(const std::string& command) {
        ASSERT_TRUE(debuggee_->send(command));
        std::string word = command.substr(0, command.find(' '));
        std::string line;
        ASSERT_TRUE(debuggee_->waitForLine("^done " + word, line)) << debuggee_->err();
    }

    // Stops the fixture's threads; their verdict must be that nothing went wrong.
    void expectVerdict() {
        ASSERT_TRUE(debuggee_->send("stop"));
        std::string line;
        EXPECT_TRUE(debuggee_->waitForLine("^victims (.*)", line)) << debuggee_->err();
        EXPECT_EQ(line.substr(0, 2), "ok") << line;
        EXPECT_EQ(debuggee_->wait(), 0) << debuggee_->err();
    }

    Location at(std::uint64_t method, std::uint64_t index) const {
        return Location{static_cast<std::uint8_t>(proto::TypeTag::CLASS), victims_, method, index};
    }

    std::uint64_t victims_ = 0;
    std::vector<std::string> jvmOptions_;
};

// A breakpoint is a byte the VM writes over an instruction's opcode: at an
// index inside an instruction it would overwrite an operand.
TEST_F(Hostile, BreakpointsGoOnlyWhereAnInstructionStarts) {
    Debugger d(wire_);
    std::uint64_t first = d.methodId(victims_, "first");
    std::vector<std::uint8_t> code = d.bytecodes(victims_, first);
    ASSERT_EQ(code.size(), 4u);  // getstatic #n; ireturn
    ASSERT_EQ(code[0], kGetstatic);
    struct Case {
        std::uint64_t index;
        std::uint16_t error;
    };
    for (Case c : {Case{1, kInvalidLocation}, Case{2, kInvalidLocation}, Case{4, kInvalidLocation},
                   Case{1000, kInvalidLocation}, Case{~0ull, kInvalidLocation}, Case{0, kNone}, Case{3, kNone}}) {
        SCOPED_TRACE(c.index);
        Packet reply = d.call(proto::EventRequest::Set,
                              dremwire::encodeEventRequest(EventKind::BREAKPOINT, SuspendPolicy::NONE,
                                                           {Modifier::locationOnly(at(first, c.index))}));
        EXPECT_EQ(reply.errorCode, c.error) << proto::errorName(static_cast<proto::Error>(reply.errorCode));
    }
    d.clearAllBreakpoints();
    order("spin 1");
    expectVerdict();
}

// A watch needs a class that declares or inherits the field; the VM looks
// the field up in whatever class it is given.  A request refused for
// another modifier undoes nothing it did not do.
TEST_F(Hostile, FieldWatchesNeedAClassThatHasTheField) {
    Debugger d(wire_);
    std::uint64_t ticks = d.fieldId(victims_, "ticks");
    std::uint64_t intArray = d.classBySignature("[I");
    std::uint64_t string = d.classBySignature("Ljava/lang/String;");
    ASSERT_NE(intArray, 0u);
    ASSERT_NE(string, 0u);
    std::uint64_t stringValue = d.fieldId(string, "value");
    // A watch that works, on the field the refused requests also name.
    std::int32_t good = d.request(EventKind::FIELD_MODIFICATION, SuspendPolicy::NONE,
                                  {Modifier::fieldOnly(victims_, ticks), Modifier::countOf(3)});
    ASSERT_NE(good, 0);
    struct Case {
        const char* what;
        EventKind kind;
        std::vector<Modifier> modifiers;
        std::uint16_t error;
    };
    const Case cases[] = {
        {"array class, static field", EventKind::FIELD_ACCESS, {Modifier::fieldOnly(intArray, ticks)}, kInvalidClass},
        {"array class, instance field", EventKind::FIELD_MODIFICATION, {Modifier::fieldOnly(intArray, stringValue)},
         kInvalidClass},
        {"array class beside a bad count", EventKind::FIELD_ACCESS,
         {Modifier::fieldOnly(intArray, ticks), Modifier::countOf(0)}, kInvalidClass},
        {"a class without the static field", EventKind::FIELD_ACCESS, {Modifier::fieldOnly(string, ticks)},
         kInvalidFieldId},
        {"the right field beside a bad count", EventKind::FIELD_MODIFICATION,
         {Modifier::fieldOnly(victims_, ticks), Modifier::countOf(0)}, kInvalidCount},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(d.requestError(c.kind, SuspendPolicy::NONE, c.modifiers), c.error);
    }
    order("spin 2");
    // The good watch is still there: its third event comes, and ends it.
    std::optional<Event> e = d.nextOf(EventKind::FIELD_MODIFICATION);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->requestId, good);
    EXPECT_EQ(e->field, ticks);
    expectVerdict();
}

// JVM TI may refuse to watch for a frame's pop inside a method-exit
// callback; a step over that meets code run from there goes on stepping.
TEST_F(Hostile, AStepOverMeetsAnInvocationAtAMethodExit) {
    Debugger d(wire_);
    std::uint64_t leaf = d.methodId(victims_, "leaf");
    std::int32_t bp = d.request(EventKind::BREAKPOINT, SuspendPolicy::EVENT_THREAD,
                                {Modifier::locationOnly(d.lineLocation(victims_, leaf, fixtureLine(kSource, "leaf")))});
    ASSERT_TRUE(debuggee_->send("spin 0"));
    std::optional<Event> hit = d.nextOf(EventKind::BREAKPOINT);
    ASSERT_TRUE(hit);
    d.clear(EventKind::BREAKPOINT, bp);
    std::uint64_t main = hit->thread;
    std::int32_t step = d.step(main, StepSize::LINE, StepDepth::OVER);
    std::int32_t exit = d.request(EventKind::METHOD_EXIT, SuspendPolicy::EVENT_THREAD,
                                  {Modifier::threadOnly(main), Modifier::countOf(1)});
    ASSERT_NE(exit, 0);
    d.resume(main);
    std::optional<Event> exited = d.nextOf(EventKind::METHOD_EXIT);
    ASSERT_TRUE(exited);
    EXPECT_EQ(exited->location.methodId, leaf);
    InvokeResult r = d.invokeStatic(victims_, main, d.methodId(victims_, "first"), {}, 0);
    EXPECT_EQ(r.error, kNone);
    EXPECT_EQ(r.value.asInt(), 7);
    d.resume(main);
    std::optional<Event> stepped = d.nextOf(EventKind::SINGLE_STEP);
    ASSERT_TRUE(stepped);
    EXPECT_EQ(stepped->requestId, step);
    d.clear(EventKind::SINGLE_STEP, step);
    // The invocation with all threads resumed left them all suspended.
    d.resumeAll();
    std::string line;
    ASSERT_TRUE(debuggee_->waitForLine("^done spin", line)) << debuggee_->err();
    expectVerdict();
}

// JVM TI delivers field events for one thread only by a path that, for a
// field read through JNI by a compiled native method on another thread,
// takes the native wrapper's frame for an interpreted one.  The watch on a
// field the runtime itself reads from native code (File.exists() reads
// String.value) must not bring the VM down for the threads it is not for.
TEST_F(Hostile, AFieldWatchForOneThreadSparesTheOthers) {
    Debugger d(wire_);
    std::uint64_t string = d.classBySignature("Ljava/lang/String;");
    std::uint64_t value = d.fieldId(string, "value");
    std::int32_t bp = d.request(EventKind::BREAKPOINT, SuspendPolicy::EVENT_THREAD,
                                {Modifier::locationOnly(d.lineLocation(victims_, d.methodId(victims_, "first"),
                                                                       fixtureLine(kSource, "first")))});
    ASSERT_TRUE(debuggee_->send("probe"));
    std::optional<Event> hit = d.nextOf(EventKind::BREAKPOINT);
    ASSERT_TRUE(hit);
    d.clear(EventKind::BREAKPOINT, bp);
    std::uint64_t main = hit->thread;
    std::vector<std::int32_t> watches;
    for (EventKind kind : {EventKind::FIELD_ACCESS, EventKind::FIELD_MODIFICATION}) {
        watches.push_back(d.request(kind, SuspendPolicy::NONE,
                                    {Modifier::fieldOnly(string, value), Modifier::threadOnly(main)}));
        ASSERT_NE(watches.back(), 0);
    }
    // The prober reads the field through JNI for a while, compiled by then;
    // main stays held, so that no event comes.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(d.threadStatus(d.threadNamed("prober")).second & 1, 0);  // not suspended, alive
    d.clear(EventKind::FIELD_ACCESS, watches[0]);
    d.clear(EventKind::FIELD_MODIFICATION, watches[1]);
    d.resume(main);
    expectVerdict();
}

// A thread that starts while every thread is held is held too, from its
// start on; its start event must still go out at once, since that is how a
// debugger learns of it.
TEST_F(Hostile, AThreadStartedWhileAllAreHeldIsReportedAtOnce) {
    Debugger d(wire_);
    std::int32_t bp = d.request(EventKind::BREAKPOINT, SuspendPolicy::ALL,
                                {Modifier::locationOnly(d.lineLocation(victims_, d.methodId(victims_, "first"),
                                                                       fixtureLine(kSource, "first")))});
    ASSERT_TRUE(debuggee_->send("spin 1"));
    std::optional<Event> hit = d.nextOf(EventKind::BREAKPOINT);
    ASSERT_TRUE(hit);
    d.clear(EventKind::BREAKPOINT, bp);
    std::int32_t starts = d.request(EventKind::THREAD_START, SuspendPolicy::NONE);
    ASSERT_NE(starts, 0);
    InvokeResult r =
        d.invokeStatic(victims_, hit->thread, d.methodId(victims_, "spawn"), {}, proto::invokeOptions::singleThreaded);
    EXPECT_EQ(r.error, kNone);
    std::optional<Event> started = d.nextOf(EventKind::THREAD_START, 3000ms);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->requestId, starts);
    EXPECT_EQ(d.threadName(started->thread), "late-born");
    EXPECT_EQ(d.suspendCount(started->thread), 1);
    d.resumeAll();
    std::string line;
    ASSERT_TRUE(debuggee_->waitForLine("^done spin", line)) << debuggee_->err();
    expectVerdict();
}

// A single-threaded invocation resumes only its own thread: a spinning
// partner neither runs nor loses its suspension meanwhile.
TEST_F(Hostile, ASingleThreadedInvocationLeavesTheOthersHeld) {
    Debugger d(wire_);
    std::uint64_t ticks = d.fieldId(victims_, "ticks");
    std::int32_t bp = d.request(EventKind::BREAKPOINT, SuspendPolicy::ALL,
                                {Modifier::locationOnly(d.lineLocation(victims_, d.methodId(victims_, "first"),
                                                                       fixtureLine(kSource, "first")))});
    ASSERT_TRUE(debuggee_->send("spin 1"));
    // The spinner is under way before main gets to first() again.
    std::optional<Event> hit = d.nextOf(EventKind::BREAKPOINT);
    ASSERT_TRUE(hit);
    d.clear(EventKind::BREAKPOINT, bp);
    std::uint64_t spinner = d.threadNamed("spinner-0");
    std::int64_t before = d.staticValues(victims_, {ticks})[0].asLong();
    InvokeResult r = d.invokeStatic(victims_, hit->thread, d.methodId(victims_, "nap"), {Value::ofInt(300)},
                                    proto::invokeOptions::singleThreaded);
    EXPECT_EQ(r.error, kNone);
    EXPECT_EQ(r.value.asInt(), 7);
    EXPECT_EQ(d.staticValues(victims_, {ticks})[0].asLong(), before);
    EXPECT_EQ(d.suspendCount(spinner), 1);
    EXPECT_EQ(d.suspendCount(hit->thread), 1);
    d.resumeAll();
    std::string line;
    ASSERT_TRUE(debuggee_->waitForLine("^done spin", line)) << debuggee_->err();
    expectVerdict();
}

// The VM's death waits for the event callbacks in progress: events of
// threads that were already reporting go out before it, and it is the last
// packet.  HoldEvents fills the queue so that every writer ends up inside
// its callback, waiting for room, while the VM starts to die.
TEST_F(Hostile, EveryEventInFlightGoesOutBeforeTheVMsDeath) {
    Debugger d(wire_);
    // The more writers wait, the less likely a build that does not wait for
    // them reports the death after all of them by chance.
    constexpr int kWriters = 8;
    const char* names[kWriters] = {"w0", "w1", "w2", "w3", "w4", "w5", "w6", "w7"};
    std::map<std::uint64_t, int> writerOfField;
    for (int i = 0; i < kWriters; ++i) {
        std::uint64_t f = d.fieldId(victims_, names[i]);
        writerOfField[f] = i;
        ASSERT_NE(d.request(EventKind::FIELD_MODIFICATION, SuspendPolicy::NONE, {Modifier::fieldOnly(victims_, f)}),
                  0);
    }
    d.holdEvents();
    order("writers 8");
    std::this_thread::sleep_for(500ms);  // the queue is full long before
    std::vector<std::uint64_t> fields;
    for (int i = 0; i < kWriters; ++i) fields.push_back(d.fieldId(victims_, names[i]));
    // Each writer waits inside the callback for the value after these.
    std::vector<Value> written = d.staticValues(victims_, fields);
    ASSERT_TRUE(debuggee_->send("exit 3"));
    std::this_thread::sleep_for(1s);  // the VM is dying, waiting for the writers
    d.releaseEvents();
    std::vector<std::int64_t> last(kWriters, 0);
    bool dead = false;
    while (!dead) {
        std::optional<Composite> c = d.next();
        ASSERT_TRUE(c);
        for (const Event& e : c->events) {
            ASSERT_FALSE(dead) << "an event after the VM's death";
            if (e.kind == EventKind::VM_DEATH) {
                dead = true;
                continue;
            }
            ASSERT_EQ(e.kind, EventKind::FIELD_MODIFICATION);
            int w = writerOfField[e.field];
            EXPECT_EQ(e.value.asLong(), last[w] + 1) << "writer " << w;
            last[w] = e.value.asLong();
        }
    }
    for (int i = 0; i < kWriters; ++i) EXPECT_EQ(last[i], written[i].asLong() + 1) << "writer " << i;
    Packet after;
    EXPECT_FALSE(wire_.nextEvent(after, 1000ms).ok());
    EXPECT_EQ(debuggee_->wait(), 3) << debuggee_->err();
}

// A connection of the test's own, so that it can end with a reset.
dremwire::Status connectOwn(dremwire::Connection& wire, std::uint16_t port, int* fd) {
    *fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int tries = 0; connect(*fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0; ++tries) {
        if (tries > 200) return {dremwire::Outcome::failed, "cannot connect"};
        std::this_thread::sleep_for(20ms);
    }
    wire.adopt(*fd);
    return wire.handshake();
}

// The connection of a test's next session: the first is the one the
// fixture made, each later one a connection of the test's own to the port
// the agent listens at again, so that the session can end with a reset.
::testing::AssertionResult nextSession(Debuggee& debuggee, dremwire::Connection& fixtureWire, int session,
                                       dremwire::Connection& wire, int* fd) {
    *fd = -1;
    if (session == 0) {
        wire = std::move(fixtureWire);
        return ::testing::AssertionSuccess();
    }
    std::uint16_t port = debuggee.waitForPort();
    if (port == 0) return ::testing::AssertionFailure() << "no listening line: " << debuggee.err();
    dremwire::Status s = connectOwn(wire, port, fd);
    if (!s.ok()) return ::testing::AssertionFailure() << s.message;
    return ::testing::AssertionSuccess();
}

// Ends a session by closing its connection: with a reset when asked, on a
// connection of the test's own.
void endSession(dremwire::Connection& wire, int fd, bool reset) {
    if (fd >= 0 && reset) {
        linger hard{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    wire.close();
}

// What each session looks up anew: identifiers are the session's own.
struct SessionIds {
    Location tick;  // the marked line of tick()
    std::uint64_t spinner = 0;
};
SessionIds lookUp(Debugger& d) {
    std::uint64_t victims = d.classBySignature("LVictims;");
    return {d.lineLocation(victims, d.methodId(victims, "tick"), fixtureLine(kSource, "tick")),
            d.threadNamed("spinner-0")};
}

// Sessions that end while a step is under way leave nothing of it behind:
// no record of it reaches the next debugger, and the stepping thread runs
// on to the next debugger's breakpoint.
TEST_F(Hostile, AStepEndsWithItsSession) {
    order("spin 1");
    for (int session = 0; session < 24; ++session) {
        SCOPED_TRACE(session);
        dremwire::Connection wire;
        int fd = -1;
        ASSERT_TRUE(nextSession(*debuggee_, wire_, session, wire, &fd));
        Debugger d(wire);
        auto [bpAt, spinner] = lookUp(d);
        // The previous session's step is gone: this one's breakpoint is hit,
        // by the stepping thread, and its packet carries nothing else.
        std::int32_t bp = d.request(EventKind::BREAKPOINT, SuspendPolicy::EVENT_THREAD,
                                    {Modifier::locationOnly(bpAt), Modifier::threadOnly(spinner)});
        std::optional<Composite> c = d.next();
        ASSERT_TRUE(c);
        ASSERT_EQ(c->events.size(), 1u) << Debugger::describe(*c);
        EXPECT_EQ(c->events[0].requestId, bp);
        // A step into that keeps ending on the breakpoint's line, with
        // nothing suspended, so that records wait for the breakpoint.
        d.clear(EventKind::BREAKPOINT, bp);
        ASSERT_NE(d.request(EventKind::BREAKPOINT, SuspendPolicy::NONE, {Modifier::locationOnly(bpAt)}), 0);
        ASSERT_NE(d.step(spinner, StepSize::LINE, StepDepth::INTO, {}, SuspendPolicy::NONE), 0);
        d.resume(spinner);
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + session % 7));
        endSession(wire, fd, session % 2 == 0);
    }
    dremwire::Connection last;
    int fd = -1;
    ASSERT_TRUE(nextSession(*debuggee_, wire_, 1, last, &fd));
    wire_ = std::move(last);
    expectVerdict();
}

// The threads of the process by name, from the kernel's view.
std::map<std::string, int> threadsByName(pid_t pid) {
    std::map<std::string, int> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        // A sanitizer's runtime starts an unnamed thread of its own when it
        // first needs it.
        if (!name.empty()) names[name]++;
    }
    return names;
}

// The VM starts garbage collection and compiler threads as the load asks
// and keeps them; fixed in number, the process has exactly the threads it
// had after hundreds of sessions that each left breakpoints, a step and
// suspended threads behind.
class HostileSessions : public Hostile {
protected:
    void SetUp() override {
        jvmOptions_ = {"-XX:-UseDynamicNumberOfGCThreads", "-XX:-UseDynamicNumberOfCompilerThreads"};
        Hostile::SetUp();
    }
};

TEST_F(HostileSessions, SessionsLeaveNoThreadBehind) {
    order("spin 2");
    std::map<std::string, int> before = threadsByName(debuggee_->pid());
    for (int session = 0; session < 200; ++session) {
        SCOPED_TRACE(session);
        dremwire::Connection wire;
        int fd = -1;
        ASSERT_TRUE(nextSession(*debuggee_, wire_, session, wire, &fd));
        Debugger d(wire);
        auto [bpAt, spinner] = lookUp(d);
        ASSERT_NE(d.request(EventKind::BREAKPOINT, SuspendPolicy::EVENT_THREAD, {Modifier::locationOnly(bpAt)}), 0);
        ASSERT_TRUE(d.next());
        ASSERT_NE(d.step(spinner, StepSize::LINE, StepDepth::OVER), 0);
        d.suspend(d.threadNamed("spinner-1"));
        endSession(wire, fd, session % 2 == 0);
    }
    dremwire::Connection last;
    int fd = -1;
    ASSERT_TRUE(nextSession(*debuggee_, wire_, 1, last, &fd));
    wire_ = std::move(last);
    EXPECT_EQ(threadsByName(debuggee_->pid()), before);
    expectVerdict();
}

}  // namespace
