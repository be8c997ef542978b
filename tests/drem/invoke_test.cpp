// Method invocation end to end: a debugger stops the Calls fixture at its
// marked line and has the stopped thread run static, instance, non-virtual
// and interface methods and constructors, with every argument and return
// type, exceptions, nested invocations and calls that need other threads.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "debuggee.h"
#include "debugger.h"
#include "malformed.h"

namespace {

using namespace drem_test;
using proto::EventKind;
using proto::SuspendPolicy;
namespace tag = dremwire::tag;

// Drives a debuggee over the wire and checks what invocations return and what state they leave
// behind. A test calls startStopped, which launches the program, connects and halts one thread at
// a breakpoint; invocations then run on that thread, and finish lets the program end and compares
// its closing line. Most checks therefore depend on the fixture's shared stop, class id and
// connection. Where events or other commands must be handled before an invocation ends, the
// command is sent raw and its reply is collected later by id.
constexpr std::int32_t kAllThreads = 0;
constexpr std::int32_t kSingleThreaded = proto::invokeOptions::singleThreaded;
constexpr std::int32_t kNonvirtual = proto::invokeOptions::nonvirtual;
constexpr std::uint16_t kInvalidThreadError = dremproto::errorValue(dremproto::Error::INVALID_THREAD);
constexpr std::uint16_t kAlreadyInvoking = dremproto::errorValue(dremproto::Error::ALREADY_INVOKING);

// The launch is put off until the test body asks for it, because arguments, suspend policy and
// agent library differ from test to test. Until startStopped has succeeded, d_ is null and calls_
// is 0, so the helpers below must not be used before it.
class Invoking : public WireTest {
protected:
    // Empty on purpose: GoogleTest runs this before the body, when setup_ is not filled in yet.
    // startStopped calls the base version itself.
    void SetUp() override {}
    DebuggeeSetup setup() const override { return setup_; }
    bool resumesAtStart() const override { return false; }

    // Starts Calls and stops its main thread at @stop.
    void startStopped(const std::vector<std::string>& args = {}, SuspendPolicy policy = SuspendPolicy::EVENT_THREAD,
                      const std::string& agent = DREM_LIBRARY) {
        // Must be assigned before the base SetUp runs, since setup() hands out this member.
        // Address 0 leaves the choice of port to the system.
        setup_ =
            DebuggeeSetup{agent, "transport=netwire,server=y,suspend=y,address=0", "Calls", args, probeJvmOptions(), 0};
        WireTest::SetUp();
        // A skip or a failure in the base only ends that function, so it is checked here. Callers
        // need both checks too: ASSERT_NO_FATAL_FAILURE catches the failure but not the skip.
        if (IsSkipped() || HasFatalFailure()) return;
        d_ = std::make_unique<Debugger>(wire_);
        std::optional<Stop> s = d_->runTo("Calls", "Calls.java", "stop", "stop", policy);
        ASSERT_TRUE(s);
        stop_ = *s;
        calls_ = stop_.classId;
    }

    std::uint64_t method(const std::string& name, const std::string& signature = "") {
        return d_->methodId(calls_, name, signature);
    }

    // Waits for the reply, so it does not suit a method that stops or blocks until the test does
    // something more; those tests send the command themselves.
    InvokeResult callStatic(const std::string& name, const std::vector<Value>& args = {},
                            std::int32_t options = kSingleThreaded) {
        return d_->invokeStatic(calls_, stop_.thread, method(name), args, options);
    }

    // The class and a method of a type the test did not start.
    std::uint64_t type(const std::string& signature) {
        std::uint64_t id = d_->classBySignature(signature);
        EXPECT_NE(id, 0u) << signature;
        return id;
    }

    // Whether a String object's text is this, asked of String.equals.
    bool textIs(std::uint64_t string, const std::string& text) {
        // The comparison happens in the debuggee: a second String is created there and equals runs
        // on the stopped thread. Each use is thus one more invocation, and the thread must be at
        // its event with no other invocation under way.
        std::uint64_t stringClass = type("Ljava/lang/String;");
        InvokeResult r = d_->invokeInstance(string, stop_.thread, stringClass,
                                            d_->methodId(stringClass, "equals", "(Ljava/lang/Object;)Z"),
                                            {Value::ofObject(tag::string, d_->createString(text))}, kSingleThreaded);
        EXPECT_EQ(r.error, kNone);
        EXPECT_EQ(r.value.tag, tag::boolean);
        return r.value.asBoolean();
    }

    // Resumes everything and lets Calls end; its last line counts the calls.
    void finish(const std::string& doneLine) {
        // Cleared before the resume, so that another pass through the marked line cannot stop the
        // program on its way to the end.
        d_->clear(EventKind::BREAKPOINT, stop_.request);
        d_->resumeAll();
        std::string line;
        EXPECT_TRUE(debuggee_->waitForLine("^(calls done.*)$", line)) << debuggee_->err();
        EXPECT_EQ(line, doneLine);
        EXPECT_TRUE(d_->nextOf(EventKind::VM_DEATH));
        EXPECT_EQ(debuggee_->wait(), 0) << debuggee_->err();
    }

    DebuggeeSetup setup_;
    std::unique_ptr<Debugger> d_;
    Stop stop_;
    std::uint64_t calls_ = 0;
};

TEST_F(Invoking, AReturnValueOfEveryType) {
    ASSERT_NO_FATAL_FAILURE(startStopped());
    if (IsSkipped()) return;
    struct Row {
        const char* method;
        Value expected;
    };
    // The values are picked to expose wrong widths and signs: -9876543210 does not fit 32 bits,
    // and 0xe9 would turn negative if read as a signed byte. 1.5 and -2.25 are exact in binary, so
    // plain equality works for them.
    const Row rows[] = {
        {"aByte", Value::ofByte(-7)},
        {"aChar", Value::ofChar(0xe9)},
        {"aShort", Value::ofShort(-300)},
        {"anInt", Value::ofInt(123456789)},
        {"aLong", Value::ofLong(-9876543210LL)},
        {"aFloat", Value::ofFloat(1.5f)},
        {"aDouble", Value::ofDouble(-2.25)},
        {"aBoolean", Value::ofBoolean(true)},
        {"nothing", Value::ofObject(tag::object, 0)},
        {"noValue", Value::none()},
    };
    // Both modes must give the same results. The helper invocations that inspect a result stay
    // single-threaded in either pass.
    for (std::int32_t options : {kSingleThreaded, kAllThreads}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.method) + " options " + std::to_string(options));
            InvokeResult r = callStatic(row.method, {}, options);
            EXPECT_EQ(r.error, kNone);
            EXPECT_EQ(r.value, row.expected);
            EXPECT_EQ(r.exception, 0u);
        }
        InvokeResult text = callStatic("aString", {}, options);
        EXPECT_EQ(text.value.tag, tag::string);
        EXPECT_TRUE(textIs(text.value.asObject(), "returned"));
        InvokeResult array = callStatic("anArray", {}, options);
        // Fatal, because the array is passed on as an argument below.
        ASSERT_EQ(array.value.tag, tag::array);
        std::uint64_t arrays = type("Ljava/util/Arrays;");
        // The elements are checked by having the debuggee run Arrays.toString on the returned
        // array, which yields one String to compare.
        InvokeResult shown =
            d_->invokeStatic(arrays, stop_.thread, d_->methodId(arrays, "toString", "([I)Ljava/lang/String;"),
                             {array.value}, kSingleThreaded);
        EXPECT_TRUE(textIs(shown.value.asObject(), "[1, 2, 3]"));
    }
    // The stop suspended the thread once, and after all these invocations exactly that one
    // suspension must be left.
    EXPECT_EQ(d_->suspendCount(stop_.thread), 1);
    // noValue ran once for each of the two option values, which gives the 2 at the end; tests that
    // do not call it expect 0 there.
    finish("calls done 1 2");
}

TEST_F(Invoking, ArgumentsOfEveryTag) {
    ASSERT_NO_FATAL_FAILURE(startStopped());
    if (IsSkipped()) return;
    InvokeResult array = callStatic("anArray");
    // The new object's id serves as the last argument of describe below.
    InvokeResult object = d_->newInstance(calls_, stop_.thread, method("<init>"), {Value::ofInt(5)}, kSingleThreaded);
    ASSERT_EQ(object.error, kNone);
    const std::vector<Value> args = {
        Value::ofByte(-5),
        Value::ofChar(233),
        Value::ofShort(-300),
        Value::ofInt(77),
        Value::ofLong(-9000000000LL),
        Value::ofFloat(2.5f),
        Value::ofDouble(-0.125),
        Value::ofBoolean(true),
        Value::ofObject(tag::string, d_->createString("text")),
        array.value,
        object.value,
    };
    // describe joins what it received into one text, so a single comparison covers order, width
    // and sign of all eleven arguments. The char 233 shows as a number, and the three-element
    // array shows as 3.
    InvokeResult r = callStatic("describe", args);
    ASSERT_EQ(r.error, kNone);
    EXPECT_TRUE(textIs(r.value.asObject(), "-5 233 -300 77 -9000000000 2.5 -0.125 true text 3 Calls"));
    // Null for every object parameter, and supertypes of the parameter types.
    std::vector<Value> nulls = args;
    // Indexes 8, 9 and 10 are the string, the array and the object. Each gets the plain object tag
    // with id 0, so null has to be accepted whatever reference type the parameter has.
    for (int i : {8, 9, 10}) nulls[static_cast<std::size_t>(i)] = Value::ofObject(tag::object, 0);
    EXPECT_TRUE(textIs(callStatic("describe", nulls).value.asObject(),
                       "-5 233 -300 77 -9000000000 2.5 -0.125 true null null null"));
    InvokeResult joined = callStatic("join", {Value::ofObject(tag::string, d_->createString("a")), array.value});
    EXPECT_EQ(joined.error, kNone);
    EXPECT_EQ(joined.value.tag, tag::string);
    EXPECT_EQ(joined.exception, 0u);
    finish("calls done 1 0");
}

TEST_F(Invoking, ConstructorsInstanceNonVirtualAndInterfaceMethods) {
    ASSERT_NO_FATAL_FAILURE(startStopped());
    if (IsSkipped()) return;
    InvokeResult made = d_->newInstance(calls_, stop_.thread, method("<init>"), {Value::ofInt(40)}, kSingleThreaded);
    ASSERT_EQ(made.error, kNone);
    EXPECT_EQ(made.value.tag, tag::object);
    EXPECT_NE(made.value.asObject(), 0u);
    // 40 went to the constructor and 2 goes to the method, so 42 proves that the constructor ran
    // on this very object with its argument.
    InvokeResult plus = d_->invokeInstance(made.value.asObject(), stop_.thread, calls_, method("plus"),
                                           {Value::ofInt(2)}, kSingleThreaded);
    EXPECT_EQ(plus.value, Value::ofInt(42));

    InvokeResult sub = callStatic("make", {Value::ofInt(1)});
    std::uint64_t who = method("who");
    // Object and method id stay the same in all three rows and only the options change. Without
    // the nonvirtual bit the object's own class picks the method and answers Sub; with it the
    // method named by the id runs and answers Calls, whichever threads are resumed.
    for (auto [options, expected] :
         {std::pair{kSingleThreaded, "Sub"}, std::pair{kSingleThreaded | kNonvirtual, "Calls"},
          std::pair{kAllThreads | kNonvirtual, "Calls"}}) {
        SCOPED_TRACE(options);
        InvokeResult r = d_->invokeInstance(sub.value.asObject(), stop_.thread, calls_, who, {}, options);
        ASSERT_EQ(r.error, kNone);
        EXPECT_TRUE(textIs(r.value.asObject(), expected));
    }

    std::uint64_t sided = type("LSided;");
    // A static interface method has no receiver, hence the object id 0.
    InvokeResult sides = d_->invoke(proto::InterfaceType::InvokeMethod, 0, stop_.thread, sided,
                                    d_->methodId(sided, "sides"), {}, kSingleThreaded);
    EXPECT_EQ(sides.error, kNone);
    EXPECT_EQ(sides.value, Value::ofInt(4));
    // The receiver is the Calls object, but class and method id are the interface's. The expected
    // 8 is twice the 4 that sides returned.
    InvokeResult twice = d_->invokeInstance(made.value.asObject(), stop_.thread, sided,
                                            d_->methodId(sided, "twiceSides"), {}, kSingleThreaded);
    EXPECT_EQ(twice.value, Value::ofInt(8));
    finish("calls done 1 0");
}

// The exception object comes back beside the return type's zero value.
TEST_F(Invoking, AnExceptionThrownByTheMethod) {
    ASSERT_NO_FATAL_FAILURE(startStopped());
    if (IsSkipped()) return;
    std::uint64_t throwable = type("Ljava/lang/Throwable;");
    std::uint64_t getMessage = d_->methodId(throwable, "getMessage");
    struct Row {
        const char* method;
        Value zero;
        const char* message;
    };
    // One row returns an int and one an object, because the zero value has to follow the declared
    // return type: the int 0, or a null with the object tag.
    for (const Row& row :
         {Row{"boom", Value::ofInt(0), "boom"}, Row{"boomObject", Value::ofObject(tag::object, 0), "boom object"}}) {
        SCOPED_TRACE(row.method);
        InvokeResult r = callStatic(row.method);
        ASSERT_EQ(r.error, kNone);
        EXPECT_EQ(r.value, row.zero);
        // Fatal, since the exception is the receiver of the getMessage call that follows.
        ASSERT_NE(r.exception, 0u);
        InvokeResult message =
            d_->invokeInstance(r.exception, stop_.thread, throwable, getMessage, {}, kSingleThreaded);
        EXPECT_EQ(message.exception, 0u);
        EXPECT_TRUE(textIs(message.value.asObject(), row.message));
    }
    // The thread goes on as before: nothing of the exception is left pending.
    EXPECT_EQ(callStatic("trivial").value, Value::ofInt(1));
    finish("calls done 1 0");
}

// The invoked method stops at a breakpoint of its own: the debugger
// invokes again there, lets it go on, and gets the first reply last.
TEST_F(Invoking, NestedInAnInvokedMethodsBreakpoint) {
    ASSERT_NO_FATAL_FAILURE(startStopped());
    if (IsSkipped()) return;
    std::uint64_t inner = method("inner");
    // Set before reenter is invoked, so that inner cannot run past its line unnoticed. Only the
    // thread that hits it is suspended.
    std::int32_t breakpoint =
        d_->request(EventKind::BREAKPOINT, SuspendPolicy::EVENT_THREAD,
                    {Modifier::locationOnly(d_->lineLocation(calls_, inner, fixtureLine("Calls.java", "inner")))});
    std::int32_t outer = 0;
    // Sent without waiting: the reply comes only after reenter ends, and reenter cannot end until
    // the breakpoint event has been handled here.
    const proto::Command& invoke = proto::ClassType::InvokeMethod;
    ASSERT_TRUE(wire_
                    .sendCommand(invoke.set, invoke.number,
                                 Debugger::invokeBody(invoke, 0, stop_.thread, calls_, method("reenter"),
                                                      {Value::ofInt(3)}, kSingleThreaded),
                                 outer)
                    .ok());
    std::optional<Event> hit = d_->nextOf(EventKind::BREAKPOINT);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->requestId, breakpoint);
    EXPECT_EQ(hit->thread, stop_.thread);
    EXPECT_EQ(hit->location.methodId, inner);
    // Accepted although reenter has not finished, because the thread now stands at a new event.
    // Without that stop the answer would be ALREADY_INVOKING, as a later test shows.
    EXPECT_EQ(callStatic("trivial").value, Value::ofInt(1));
    EXPECT_EQ(callStatic("noValue").value, Value::none());
    // Cleared first, then resumed: the resume continues reenter from inside inner, not the
    // program's own code after the original stop.
    d_->clear(EventKind::BREAKPOINT, breakpoint);
    d_->resume(stop_.thread);
    Packet reply;
    // The reply is picked by the id of the first command, as replies to several later commands
    // have been read in the meantime.
    ASSERT_TRUE(wire_.waitReply(outer, reply).ok());
    InvokeResult r = Debugger::invokeResult(reply);
    EXPECT_EQ(r.error, kNone);
    EXPECT_EQ(r.value, Value::ofInt(31));
    // The resume took away the suspension of the nested stop, and the one of the original stop
    // must still be there.
    EXPECT_EQ(d_->suspendCount(stop_.thread), 1);
    finish("calls done 1 1");
}

// waitForPartner needs the partner thread, which the stop suspended with
// everything else: with all threads resumed the call returns, and all are
// suspended again after it.
TEST_F(Invoking, AMethodThatNeedsAnotherThreadWithAllThreadsResumed) {
    ASSERT_NO_FATAL_FAILURE(startStopped({}, SuspendPolicy::ALL));
    if (IsSkipped()) return;
    std::uint64_t partner = d_->threadNamed("partner");
    // The starting point for the checks in the loop: the stop suspended the partner exactly once.
    EXPECT_EQ(d_->suspendCount(partner), 1);
    // Repeated so that a resume and suspend that do not balance would also show as a count
    // drifting from one call to the next.
    for (int i = 0; i < 3; ++i) {
        InvokeResult r = callStatic("waitForPartner", {}, kAllThreads);
        EXPECT_EQ(r.error, kNone);
        EXPECT_EQ(r.value, Value::ofInt(1));
        EXPECT_EQ(d_->suspendCount(partner), 1);
        EXPECT_EQ(d_->suspendCount(stop_.thread), 1);
    }
    finish("calls done 1 0");
}

TEST_F(Invoking, ThreadsThatStandAtNoEventAreRefused) {
    ASSERT_NO_FATAL_FAILURE(startStopped());
    if (IsSkipped()) return;
    // Suspended by a command, not by an event.
    std::uint64_t partner = d_->threadNamed("partner");
    d_->suspend(partner);
    // Being suspended is not enough: an invocation needs a thread that is halted at an event, and
    // the partner is halted by a plain command.
    EXPECT_EQ(d_->invokeStatic(calls_, partner, method("trivial")).error, kInvalidThreadError);
    // Takes back the suspension, so that the next request meets a thread that is running.
    d_->resume(partner);
    // Running.
    EXPECT_EQ(d_->invokeStatic(calls_, partner, method("trivial")).error, kInvalidThreadError);
    // Busy with an invocation already.
    std::int32_t first = 0;
    const proto::Command& invoke = proto::ClassType::InvokeMethod;
    // hold does not return until the program reads a release line, which keeps the thread busy for
    // as long as the next check needs.
    ASSERT_TRUE(
        wire_
            .sendCommand(invoke.set, invoke.number,
                         Debugger::invokeBody(invoke, 0, stop_.thread, calls_, method("hold"), {}, kSingleThreaded),
                         first)
            .ok());
    // The second request is refused at once instead of queued, and the first goes on undisturbed,
    // as its result 42 shows below.
    EXPECT_EQ(callStatic("trivial").error, kAlreadyInvoking);
    ASSERT_TRUE(debuggee_->send("release"));
    Packet reply;
    ASSERT_TRUE(wire_.waitReply(first, reply).ok());
    EXPECT_EQ(Debugger::invokeResult(reply).value, Value::ofInt(42));
    // Stopped at its event again, the thread takes the next one.
    EXPECT_EQ(callStatic("trivial").value, Value::ofInt(1));
    finish("calls done 1 0");
}

// The debugger goes while the invoked method runs: the method still ends,
// its thread runs on unsuspended, nothing of the invocation stays behind,
// and the next debugger can invoke on the thread.
TEST_F(Invoking, ADebuggerThatDisconnectsDuringAnInvocation) {
    // With gated, a round begins only when the test sends next, which gives quiet points at which
    // figures can be read. The agent here is the test library, which the probe argument names as
    // well.
    ASSERT_NO_FATAL_FAILURE(startStopped({"rounds=3", "gated", std::string("probe=") + DREM_TEST_LIBRARY},
                                         SuspendPolicy::EVENT_THREAD, DREM_TEST_LIBRARY));
    if (IsSkipped()) return;
    // Invokes hold, goes, and lets hold return; the next round then waits.
    auto holdAndGo = [&](Debugger& d, std::uint64_t thread, int round) {
        std::int32_t id = 0;
        const proto::Command& invoke = proto::ClassType::InvokeMethod;
        ASSERT_TRUE(
            wire_
                .sendCommand(
                    invoke.set, invoke.number,
                    Debugger::invokeBody(invoke, 0, thread, calls_, d.methodId(calls_, "hold"), {}, kAllThreads), id)
                .ok());
        // The command went through before the connection goes.
        EXPECT_EQ(d.suspendCount(thread), 0);
        // Closed before the release, so that hold ends when there is no debugger left to take its
        // reply.
        wire_.close();
        ASSERT_TRUE(debuggee_->send("release"));
        // The agent listens again once the thread is out of its event: the
        // lines come in either order.
        port_ = debuggee_->waitForPort();
        ASSERT_NE(port_, 0) << debuggee_->err();
        std::string done = "round " + std::to_string(round) + " done";
        std::string line;
        // Waiting for the port may have read past this line already, so the output so far is
        // searched before waiting for it.
        if (debuggee_->out().find(done + "\n") == std::string::npos) {
            ASSERT_TRUE(debuggee_->waitForLine("^" + done + "$", line)) << debuggee_->err();
        }
    };
    // A new debugger stops the thread at the next round.
    auto stopAgain = [&](Debugger& d) -> std::optional<Event> {
        wire_ = dremwire::Connection();
        EXPECT_TRUE(wire_.connect("", port_)) << debuggee_->err();
        // The class id is asked for again over the new connection, not carried over from the last
        // one.
        calls_ = d.classBySignature("LCalls;");
        std::uint64_t stop = d.methodId(calls_, "stop");
        // The breakpoint must be in place before next is sent, or the round could run through the
        // line first.
        d.request(EventKind::BREAKPOINT, SuspendPolicy::EVENT_THREAD,
                  {Modifier::locationOnly(d.lineLocation(calls_, stop, fixtureLine("Calls.java", "stop")))});
        EXPECT_TRUE(debuggee_->send("next"));
        std::optional<Event> hit = d.nextOf(EventKind::BREAKPOINT);
        if (hit) {
            // A suspension left over from the abandoned invocation would make this 2.
            EXPECT_EQ(d.suspendCount(hit->thread), 1);
        }
        return hit;
    };

    ASSERT_NO_FATAL_FAILURE(holdAndGo(*d_, stop_.thread, 0));
    // Taken after a first disconnect, so both readings compare the same state: no debugger
    // connected and one invocation abandoned. What the first use creates for good is already
    // included.
    Figures once = settledFigures(*debuggee_);
    Debugger d(wire_);
    std::optional<Event> hit = stopAgain(d);
    ASSERT_TRUE(hit);
    ASSERT_NO_FATAL_FAILURE(holdAndGo(d, hit->thread, 1));
    expectFiguresBackTo(*debuggee_, once);

    hit = stopAgain(d);
    ASSERT_TRUE(hit);
    InvokeResult r = d.invokeStatic(calls_, hit->thread, d.methodId(calls_, "trivial"), {}, kSingleThreaded);
    EXPECT_EQ(r.error, kNone);
    EXPECT_EQ(r.value, Value::ofInt(1));
    // This was the last of the three rounds, so the breakpoint can stay set without stopping the
    // thread again.
    d.resumeAll();
    std::string line;
    EXPECT_TRUE(debuggee_->waitForLine("^calls done", line)) << debuggee_->err();
    EXPECT_TRUE(d.nextOf(EventKind::VM_DEATH));
    EXPECT_EQ(debuggee_->wait(), 0) << debuggee_->err();
}

// A thousand invocations in a row, single-threaded and with all threads
// resumed, with and without an object result: every thread's suspend
// count and the agent's figures come back to where they were.
TEST_F(Invoking, AThousandInvocationsInARow) {
    ASSERT_NO_FATAL_FAILURE(startStopped({"rounds=3", "gated", std::string("probe=") + DREM_TEST_LIBRARY},
                                         SuspendPolicy::ALL, DREM_TEST_LIBRARY));
    if (IsSkipped()) return;
    // The ids are looked up once, outside the loop, which keeps the loop to invocations and the
    // release of their strings.
    const std::uint64_t trivial = method("trivial");
    const std::uint64_t anInt = method("anInt");
    const std::uint64_t aString = method("aString");
    const std::uint64_t noValue = method("noValue");
    int voidCalls = 0;
    auto invocations = [&](int n) {
        for (int i = 0; i < n; ++i) {
            InvokeResult r;
            // Each group of four covers both thread modes and the results int, String and void.
            // 1000 calls make 250 of each kind.
            switch (i % 4) {
                case 0: r = d_->invokeStatic(calls_, stop_.thread, trivial, {}, kSingleThreaded); break;
                case 1: r = d_->invokeStatic(calls_, stop_.thread, anInt, {}, kAllThreads); break;
                case 2:
                    r = d_->invokeStatic(calls_, stop_.thread, aString, {}, kSingleThreaded);
                    // Gives back the one reference counted for the returned String. Without it,
                    // each of the 250 strings would keep an id in the agent and the figures could
                    // not return to the baseline.
                    d_->ok(proto::VirtualMachine::DisposeObjects,
                           Writer().writeInt(1).writeObjectId(r.value.asObject()).writeInt(1).take());
                    break;
                default:
                    r = d_->invokeStatic(calls_, stop_.thread, noValue, {}, kAllThreads);
                    ++voidCalls;
                    break;
            }
            // A fatal failure leaves only this lambda, so the callers wrap it in
            // ASSERT_NO_FATAL_FAILURE to end the test.
            ASSERT_EQ(r.error, kNone) << "invocation " << i;
            ASSERT_EQ(r.exception, 0u) << "invocation " << i;
        }
    };
    // Round 0 makes what lives on; the figures count while the fixture
    // waits between rounds, with everything running.
    ASSERT_NO_FATAL_FAILURE(invocations(20));
    d_->suspendCounts();  // every thread's identifier is handed out before the figures count
    d_->resumeAll();
    Figures baseline = settledFigures(*debuggee_);
    ASSERT_TRUE(debuggee_->send("next"));
    std::optional<Event> hit = d_->nextOf(EventKind::BREAKPOINT);
    ASSERT_TRUE(hit);
    // Taken at the new stop, since the comparison after the thousand calls has to be made within
    // the same stop.
    const std::vector<std::int32_t> counts = d_->suspendCounts();
    ASSERT_NO_FATAL_FAILURE(invocations(1000));
    EXPECT_EQ(d_->suspendCounts(), counts);
    // The baseline was read with everything running, so the threads must run again before the
    // figures are compared.
    d_->resumeAll();
    expectFiguresBackTo(*debuggee_, baseline);
    ASSERT_TRUE(debuggee_->send("next"));
    ASSERT_TRUE(d_->nextOf(EventKind::BREAKPOINT));
    // Every fourth call is a void one: 5 of the first 20 and 250 of the thousand, so the line ends
    // in 255.
    finish("calls done 6 " + std::to_string(voidCalls));
}

}  // namespace
