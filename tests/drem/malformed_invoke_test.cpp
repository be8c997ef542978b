// Malformed invoke commands and step requests: each gets its error, no
// thread's state changes, and nothing stays behind.  The Calls fixture's
// main thread stands at a breakpoint, where a well-formed invocation would
// run; the agent is its test build, whose figures Calls reports.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "debuggee.h"
#include "debugger.h"
#include "malformed.h"

namespace {

using namespace drem_test;
using proto::EventKind;
using proto::StepDepth;
using proto::StepSize;
using proto::SuspendPolicy;
namespace tag = dremwire::tag;

// With this option an invocation resumes just the thread it runs on, so the other threads' suspend
// counts can be compared before and after. It is the default of body, and rawBody writes it too.
constexpr std::int32_t kSingle = proto::invokeOptions::singleThreaded;

// Turns the enumerator into the 16-bit number that a reply carries, so that cases can hold it
// beside constants such as kInternal and kInvalidThread.
constexpr std::uint16_t code(proto::Error e) { return dremproto::errorValue(e); }

// One request and the answer it must get. The text goes into the failure trace, the command and
// data are sent as they stand, and the error is compared with the reply's error code.
struct Case {
    std::string what;
    proto::Command command;
    Bytes data;
    std::uint16_t error;
};

// Brings Calls to its breakpoint and gathers real identifiers there, because most cases are a good
// request with one part wrong. The tests send all cases once, take the figures, send them again
// and compare. Since a refused request must leave main_ where it is, the same case lists serve in
// later rounds.
class MalformedInvoke : public Malformed {
protected:
    // Virtual so that SessionEnd can start the same program with other arguments. setup() calls it
    // from SetUp, after construction, so the override takes effect.
    virtual std::vector<std::string> arguments() const { return {std::string("probe=") + DREM_TEST_LIBRARY}; }
    // Address 0 lets the system choose the port, which SetUp then asks for with waitForPort. With
    // suspend=y the program waits for the debugger, so the breakpoint is in place before main can
    // pass it.
    DebuggeeSetup setup() const override {
        return DebuggeeSetup{DREM_TEST_LIBRARY, "transport=netwire,server=y,suspend=y,address=0",
                             "Calls",           arguments(),
                             probeJvmOptions(), 0};
    }

    // Starts the program and connects by itself instead of calling Malformed::SetUp. The order
    // matters: the port is known only once the agent listens, and the Debugger needs a connected
    // wire_. A fatal failure or a skip here keeps the test body from running.
    void SetUp() override {
        if (!netwireBuilt()) GTEST_SKIP() << "netwire is not built in this tree";
        debuggee_ = std::make_unique<Debuggee>(setup());
        port_ = debuggee_->waitForPort();
        ASSERT_NE(port_, 0) << debuggee_->err();
        ASSERT_TRUE(wire_.connect("", port_)) << debuggee_->err();
        d_ = std::make_unique<Debugger>(wire_);
        // An invocation needs a thread that an event has stopped, so the breakpoint comes before
        // the calls below. The thread that hits it becomes main_, and the stop's method and
        // request are kept for expectStillServed and finish.
        std::optional<Stop> s = d_->runTo("Calls", "Calls.java", "stop", "stop");
        ASSERT_TRUE(s);
        stop_ = *s;
        main_ = stop_.thread;
        calls_ = stop_.classId;
        string_ = d_->classBySignature("Ljava/lang/String;");
        sided_ = d_->classBySignature("LSided;");
        text_ = d_->createString("text");
        partner_ = d_->threadNamed("partner");
        // A real instance, made through a well-formed constructor call with the int 3. It is the
        // receiver in the InvokeInstance cases and an object argument in others. It is made before
        // any baseline is taken, so what it costs is already in the figures.
        InvokeResult made = d_->newInstance(calls_, main_, method("<init>"), {Value::ofInt(3)}, kSingle);
        ASSERT_EQ(made.error, kNone);
        object_ = made.value.asObject();
        // The static method returns a thread object that has not been started. Its identifier is
        // valid and of the right kind, so the cases that use it are refused for the thread's state
        // and not for the identifier.
        InvokeResult unstarted = d_->invokeStatic(calls_, main_, method("unstarted"), {}, kSingle);
        ASSERT_EQ(unstarted.error, kNone);
        unstarted_ = unstarted.value.asObject();
        // Had the lookup found nothing, the case "a running thread" would send thread 0, which
        // gets the same kInvalidThread, and would pass without testing a running thread.
        ASSERT_NE(partner_, 0u);
    }

    // Looks in calls_, so it works only once that is set. SessionEnd renews calls_ after
    // reconnecting, and later lookups through this method then use the new session's identifier.
    std::uint64_t method(const std::string& name, const std::string& signature = "") {
        return d_->methodId(calls_, name, signature);
    }

    // The command goes along because the invoke commands differ in layout. Callers pass 0 as the
    // object for static and constructor calls, which have no receiver. The InvokeInstance cases
    // fill in both object and classId.
    static Bytes body(const proto::Command& c, std::uint64_t object, std::uint64_t thread, std::uint64_t classId,
                      std::uint64_t methodId, const std::vector<Value>& args, std::int32_t options = kSingle) {
        return Debugger::invokeBody(c, object, thread, classId, methodId, args, options);
    }

    // A body with its argument count and arguments written as given.
    static Bytes rawBody(std::uint64_t classId, std::uint64_t thread, std::uint64_t methodId, std::int32_t count,
                         const Bytes& args, bool withOptions = true) {
        // The count is written apart from the arguments, so the two can disagree, as with a count
        // of 3 before two ints. That case also leaves out the options: their four bytes would
        // otherwise stand where the third value is looked for, and the data would not end there.
        Writer w;
        w.writeReferenceTypeId(classId).writeObjectId(thread).writeMethodId(methodId).writeInt(count);
        w.writeBytes(args);
        if (withOptions) w.writeInt(kSingle);
        return w.take();
    }


    // Builds its requests from the identifiers that SetUp gathered and looks up the methods as it
    // goes, so it needs main_ stopped and the connection free. The hand-written cases come first,
    // then the shortened ones. The tests keep the list and resend it, so that later rounds differ
    // in nothing from the first.
    std::vector<Case> invokeCases() {
        using proto::ClassType::InvokeMethod;
        using proto::ClassType::NewInstance;
        const proto::Command& instance = proto::ObjectReference::InvokeInstance;
        const proto::Command& interfaceInvoke = proto::InterfaceType::InvokeMethod;
        // The cases rest on the shape of these methods in Calls: join takes a CharSequence and an
        // object, make takes one int, trivial takes nothing, plus is an instance method with one
        // int, and describe has eleven parameters. A change to one of them there can turn a
        // refused request into one that runs.
        const std::uint64_t join = method("join");
        const std::uint64_t make = method("make");
        const std::uint64_t describe = method("describe");
        const std::uint64_t plus = method("plus");
        const std::uint64_t trivial = method("trivial");
        const std::uint64_t init = method("<init>");
        const Value text = Value::ofObject(tag::string, text_);
        const Value object = Value::ofObject(tag::object, object_);
        const std::uint64_t stringLength = d_->methodId(string_, "length");
        // String.valueOf is overloaded, so the signature is given to pick the one that takes an
        // int. The method then fits its argument, and the case that uses it is refused because the
        // method belongs to another class.
        const std::uint64_t valueOf = d_->methodId(string_, "valueOf", "(I)Ljava/lang/String;");

        // Well-formed requests, cut short at every byte below.
        struct Whole {
            const char* name;
            proto::Command command;
            Bytes data;
        };
        // One request for each of the four invoke commands. The options are the last field, so a
        // shorter copy always lacks something the agent has to read, whether the cut falls in an
        // identifier, the count, a tag, a value or the options.
        const Whole whole[] = {
            {"InvokeMethod", InvokeMethod, body(InvokeMethod, 0, main_, calls_, join, {text, object})},
            {"NewInstance", NewInstance, body(NewInstance, 0, main_, calls_, init, {Value::ofInt(5)})},
            {"InterfaceType InvokeMethod", interfaceInvoke,
             body(interfaceInvoke, 0, main_, sided_, d_->methodId(sided_, "sides"), {})},
            {"InvokeInstance", instance, body(instance, object_, main_, calls_, plus, {Value::ofInt(2)})},
        };
        // Every argument of describe, one of each tag.
        std::vector<Value> described = {Value::ofByte(1),
                                        Value::ofChar(2),
                                        Value::ofShort(3),
                                        Value::ofInt(4),
                                        Value::ofLong(5),
                                        Value::ofFloat(6),
                                        Value::ofDouble(7),
                                        Value::ofBoolean(true),
                                        text,
                                        Value::ofObject(tag::object, 0),
                                        object};
        // Replaces one argument and leaves the other ten right, so that the mismatch is at a known
        // place. With at = 5, for example, ofFloat(6) gives way to ofDouble(6), and with at = 9
        // the null for the int array gives way to a string.
        auto describeWith = [&](std::size_t at, Value v) {
            std::vector<Value> args = described;
            args[at] = v;
            return body(InvokeMethod, 0, main_, calls_, describe, args);
        };

        // An identifier that was never handed out gets kInvalidObject wherever it stands, even as
        // class or thread. Zero or a known identifier of the wrong kind gets the error of its
        // place, such as INVALID_CLASS or kInvalidThread. Primitive tags must match exactly: a
        // byte for an int is refused, though Java itself would widen it.
        std::vector<Case> cases = {
            // Argument counts.
            {"count beyond the data", InvokeMethod,
             rawBody(calls_, main_, make, 3, Writer().writeValue(Value::ofInt(1)).writeValue(Value::ofInt(2)).take(),
                     false),
             kInternal},
            {"huge count", InvokeMethod, rawBody(calls_, main_, make, 0x7fffffff, {}), kInternal},
            {"negative count", InvokeMethod, rawBody(calls_, main_, make, -1, {}), kIllegalArgument},
            {"fewer arguments than parameters", InvokeMethod, body(InvokeMethod, 0, main_, calls_, join, {text}),
             kIllegalArgument},
            {"no arguments for one parameter", InvokeMethod, body(InvokeMethod, 0, main_, calls_, make, {}),
             kIllegalArgument},
            {"more arguments than parameters", InvokeMethod,
             body(InvokeMethod, 0, main_, calls_, make, {Value::ofInt(1), Value::ofInt(2)}), kIllegalArgument},
            {"arguments for a method without parameters", InvokeMethod,
             body(InvokeMethod, 0, main_, calls_, trivial, {Value::ofInt(1)}), kIllegalArgument},
            // Argument tags and types.
            {"long for an int", InvokeMethod, body(InvokeMethod, 0, main_, calls_, make, {Value::ofLong(1)}),
             code(proto::Error::TYPE_MISMATCH)},
            {"byte for an int", InvokeMethod, body(InvokeMethod, 0, main_, calls_, make, {Value::ofByte(1)}),
             code(proto::Error::TYPE_MISMATCH)},
            {"object for an int", InvokeMethod, body(InvokeMethod, 0, main_, calls_, make, {object}),
             code(proto::Error::TYPE_MISMATCH)},
            {"null for an int", InvokeMethod,
             body(InvokeMethod, 0, main_, calls_, make, {Value::ofObject(tag::object, 0)}),
             code(proto::Error::TYPE_MISMATCH)},
            {"int for an object", InvokeMethod, body(InvokeMethod, 0, main_, calls_, join, {Value::ofInt(1), object}),
             code(proto::Error::TYPE_MISMATCH)},
            {"object that is no CharSequence", InvokeMethod,
             body(InvokeMethod, 0, main_, calls_, join, {object, object}), code(proto::Error::TYPE_MISMATCH)},
            {"string for an int array", InvokeMethod, describeWith(9, text), code(proto::Error::TYPE_MISMATCH)},
            {"object for a string", InvokeMethod, describeWith(8, object), code(proto::Error::TYPE_MISMATCH)},
            {"double for a float", InvokeMethod, describeWith(5, Value::ofDouble(6)),
             code(proto::Error::TYPE_MISMATCH)},
            {"boolean for a char", InvokeMethod, describeWith(1, Value::ofBoolean(true)),
             code(proto::Error::TYPE_MISMATCH)},
            {"no tag", InvokeMethod, rawBody(calls_, main_, make, 1, {'X', 0, 0, 0, 1}),
             code(proto::Error::INVALID_TAG)},
            // Methods.
            {"unknown method", InvokeMethod, body(InvokeMethod, 0, main_, calls_, 0x1234, {}),
             code(proto::Error::INVALID_METHODID)},
            {"method 0", InvokeMethod, body(InvokeMethod, 0, main_, calls_, 0, {}),
             code(proto::Error::INVALID_METHODID)},
            {"instance method called static", InvokeMethod,
             body(InvokeMethod, 0, main_, calls_, plus, {Value::ofInt(1)}), code(proto::Error::INVALID_METHODID)},
            {"static method on an object", instance, body(instance, object_, main_, calls_, trivial, {}),
             code(proto::Error::INVALID_METHODID)},
            {"constructor called static", InvokeMethod, body(InvokeMethod, 0, main_, calls_, init, {Value::ofInt(1)}),
             code(proto::Error::INVALID_METHODID)},
            {"constructor on an object", instance, body(instance, object_, main_, calls_, init, {Value::ofInt(1)}),
             code(proto::Error::INVALID_METHODID)},
            {"static initializer", InvokeMethod, body(InvokeMethod, 0, main_, calls_, method("<clinit>"), {}),
             code(proto::Error::INVALID_METHODID)},
            {"method as a constructor", NewInstance, body(NewInstance, 0, main_, calls_, trivial, {}),
             code(proto::Error::INVALID_METHODID)},
            {"constructor of another class", NewInstance, body(NewInstance, 0, main_, string_, init, {Value::ofInt(1)}),
             code(proto::Error::INVALID_METHODID)},
            {"static method of an unrelated class", InvokeMethod,
             body(InvokeMethod, 0, main_, calls_, valueOf, {Value::ofInt(1)}), code(proto::Error::INVALID_METHODID)},
            {"interface's static method through a class", InvokeMethod,
             body(InvokeMethod, 0, main_, calls_, d_->methodId(sided_, "sides"), {}),
             code(proto::Error::INVALID_METHODID)},
            // Classes.
            {"class 0", InvokeMethod, body(InvokeMethod, 0, main_, 0, trivial, {}), code(proto::Error::INVALID_CLASS)},
            {"a thread for the class", InvokeMethod, body(InvokeMethod, 0, main_, main_, trivial, {}),
             code(proto::Error::INVALID_CLASS)},
            {"a string for the class", NewInstance, body(NewInstance, 0, main_, text_, init, {Value::ofInt(1)}),
             code(proto::Error::INVALID_CLASS)},
            {"unknown class", InvokeMethod, body(InvokeMethod, 0, main_, 424242, trivial, {}), kInvalidObject},
            // Objects.
            {"object 0", instance, body(instance, 0, main_, calls_, plus, {Value::ofInt(1)}), kInvalidObject},
            {"unknown object", instance, body(instance, 434343, main_, calls_, plus, {Value::ofInt(1)}),
             kInvalidObject},
            {"object of another class", instance, body(instance, text_, main_, calls_, plus, {Value::ofInt(1)}),
             code(proto::Error::INVALID_METHODID)},
            {"class without the method", instance, body(instance, object_, main_, string_, plus, {Value::ofInt(1)}),
             code(proto::Error::INVALID_METHODID)},
            {"another class's method on the object", instance, body(instance, object_, main_, calls_, stringLength, {}),
             code(proto::Error::INVALID_METHODID)},
            // Threads.
            {"thread 0", InvokeMethod, body(InvokeMethod, 0, 0, calls_, trivial, {}), kInvalidThread},
            {"a string for the thread", InvokeMethod, body(InvokeMethod, 0, text_, calls_, trivial, {}),
             kInvalidThread},
            {"unknown thread", InvokeMethod, body(InvokeMethod, 0, 454545, calls_, trivial, {}), kInvalidObject},
            {"a running thread", InvokeMethod, body(InvokeMethod, 0, partner_, calls_, trivial, {}), kInvalidThread},
            {"a thread never started", InvokeMethod, body(InvokeMethod, 0, unstarted_, calls_, trivial, {}),
             kInvalidThread},
        };
        for (const Whole& w : whole) {
            // Starts with an empty body at n = 0 and stops one byte before the full size. The full
            // request must not get in: it is well formed, would run its method on main_ and would
            // change the counts that finish compares.
            for (std::size_t n = 0; n < w.data.size(); ++n) {
                cases.push_back({std::string(w.name) + " cut to " + std::to_string(n) + " bytes", w.command,
                                 Bytes(w.data.begin(), w.data.begin() + static_cast<long>(n)), kInternal});
            }
        }
        return cases;
    }

    // Steps are asked for through EventRequest Set, so these cases check the step modifier and the
    // thread it names. The one request that is good in itself, whole, is used just for its shorter
    // copies and is not sent.
    std::vector<Case> stepCases() {
        const proto::Command& set = proto::EventRequest::Set;
        auto stepWith = [&](std::uint64_t thread, std::int32_t size, std::int32_t depth) {
            // The modifier is first built with valid enumerators, then its two fields are
            // overwritten with plain ints, since StepSize and StepDepth have no names for values
            // such as 2 or -1. The rest of the request stays well formed.
            Modifier m = Modifier::step(thread, StepSize::LINE, StepDepth::OVER);
            m.size = size;
            m.depth = depth;
            return dremwire::encodeEventRequest(EventKind::SINGLE_STEP, SuspendPolicy::EVENT_THREAD, {m});
        };
        // Each wrong number is paired with a right one: size 2 goes with depth 1, depth 3 with
        // size 1. In the last case, a step left behind would make the next step for main_ a second
        // one, which is refused as DUPLICATE, so later rounds and expectStillServed would notice.
        std::vector<Case> cases = {
            {"size 2", set, stepWith(main_, 2, 1), kIllegalArgument},
            {"size -1", set, stepWith(main_, -1, 1), kIllegalArgument},
            {"depth 3", set, stepWith(main_, 1, 3), kIllegalArgument},
            {"depth -1", set, stepWith(main_, 0, -1), kIllegalArgument},
            {"depth of the largest int", set, stepWith(main_, 0, 0x7fffffff), kIllegalArgument},
            {"thread 0", set, stepWith(0, 1, 1), kInvalidThread},
            {"a string for the thread", set, stepWith(text_, 1, 1), kInvalidThread},
            {"unknown thread", set, stepWith(464646, 1, 1), kInvalidObject},
            {"a thread never started", set, stepWith(unstarted_, 1, 1), kInvalidThread},
            // A step with a modifier after it that is refused: the step goes too.
            {"step then a bad count", set,
             dremwire::encodeEventRequest(
                 EventKind::SINGLE_STEP, SuspendPolicy::EVENT_THREAD,
                 {Modifier::step(main_, StepSize::LINE, StepDepth::OVER), Modifier::countOf(0)}),
             code(proto::Error::INVALID_COUNT)},
        };
        const Bytes whole = stepWith(main_, 1, 1);
        for (std::size_t n = 0; n < whole.size(); ++n) {
            cases.push_back({"step request cut to " + std::to_string(n) + " bytes", set,
                             Bytes(whole.begin(), whole.begin() + static_cast<long>(n)), kInternal});
        }
        return cases;
    }

    // Sends one request and reads its reply before the next. The checks are not fatal, so one
    // wrong answer does not hide those after it, and the trace names the case.
    void runCases(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            Packet reply = d_->call(c.command, c.data);
            EXPECT_EQ(reply.errorCode, c.error);
            // An error reply carries its code alone. Data after it would mean that the agent had
            // begun to write a result before it refused.
            EXPECT_TRUE(reply.data.empty());
        }
    }

    // The thread still takes a well-formed invocation and step.
    void expectStillServed() {
        // A method without a result must answer with the empty value. The invocation also shows
        // that main_ still counts as stopped by an event after all the refusals.
        InvokeResult r = d_->invokeStatic(calls_, main_, method("noValue"), {}, kSingle);
        EXPECT_EQ(r.error, kNone);
        EXPECT_EQ(r.value, Value::none());
        std::int32_t step = d_->step(main_, StepSize::LINE, StepDepth::OVER);
        // One resume has to be enough. Had a refused command left main_ suspended once more, it
        // would not move and the step event would not come.
        d_->resume(main_);
        std::optional<Event> e = d_->nextOf(EventKind::SINGLE_STEP);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->requestId, step);
        // Stepping over a line stays within the method where main_ was stopped, so another method
        // here would mean that a refused request had moved the thread. The step is then cleared,
        // as a request lasts until then and would report the next line too.
        EXPECT_EQ(e->location.methodId, stop_.methodId);
        d_->clear(EventKind::SINGLE_STEP, step);
    }

    // Ends the program and reads its own account of what ran. The breakpoint goes first, since a
    // thread that reached it again after resumeAll would stop with nobody to resume it.
    void finish() {
        d_->clear(EventKind::BREAKPOINT, stop_.request);
        d_->resumeAll();
        std::string line;
        EXPECT_TRUE(debuggee_->waitForLine("^(calls done.*)$", line)) << debuggee_->err();
        EXPECT_EQ(line, "calls done 1 1") << "each invocation ran once";
        EXPECT_TRUE(d_->nextOf(EventKind::VM_DEATH));
        EXPECT_EQ(debuggee_->wait(), 0) << debuggee_->err();
    }

    // The Debugger works on wire_ itself, not on a copy: SessionEnd puts a new connection into
    // wire_ and goes on using the same d_.
    std::unique_ptr<Debugger> d_;
    Stop stop_;
    std::uint64_t main_ = 0, calls_ = 0, string_ = 0, sided_ = 0, text_ = 0, partner_ = 0, object_ = 0, unstarted_ = 0;
};

TEST_F(MalformedInvoke, EachInvokeAndStepGetsItsErrorAndNothingChanges) {
    const std::vector<Case> invokes = invokeCases();
    const std::vector<Case> steps = stepCases();
    // This pass comes before the baseline on purpose. Whatever the agent makes once and keeps is
    // then already counted, and growth after it comes from the repeated rounds.
    runCases(invokes);
    runCases(steps);
    Figures baseline = settled();
    const std::vector<std::int32_t> counts = d_->suspendCounts();
    for (int round = 0; round < 2; ++round) {
        runCases(invokes);
        runCases(steps);
    }
    // Both comparisons come before expectStillServed, which runs a method, sets a step and lets
    // main_ move, and so would change what is compared here.
    EXPECT_EQ(d_->suspendCounts(), counts);
    expectBackTo(baseline);
    // A fatal failure in a helper returns from the helper alone. The wrapper ends the test there,
    // so that finish does not wait on a thread that has not stopped.
    ASSERT_NO_FATAL_FAILURE(expectStillServed());
    finish();
}

// Sent back to back, every refused command is answered, and none of them
// reaches the thread.
TEST_F(MalformedInvoke, RefusedCommandsSentBackToBackAreEachAnswered) {
    const std::vector<Case> cases = invokeCases();
    runCases(cases);
    Figures baseline = settled();
    const std::vector<std::int32_t> counts = d_->suspendCounts();
    std::vector<std::int32_t> ids;
    for (const Case& c : cases) {
        std::int32_t id = 0;
        // Written straight to wire_, because d_->call would wait for each reply. The identifier
        // that sendCommand fills in is kept, since no reply is read until all the requests are
        // out.
        ASSERT_TRUE(wire_.sendCommand(c.command.set, c.command.number, c.data, id).ok());
        ids.push_back(id);
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        Packet reply;
        ASSERT_TRUE(wire_.readPacket(reply).ok());
        // Replies must come in the order of the requests. The identifier is compared as well as
        // the error, because neighbouring cases often expect the same error and a lost or swapped
        // reply could pass otherwise.
        EXPECT_EQ(reply.id, ids[i]);
        EXPECT_EQ(reply.errorCode, cases[i].error);
    }
    EXPECT_EQ(d_->suspendCounts(), counts);
    expectBackTo(baseline);
    ASSERT_NO_FATAL_FAILURE(expectStillServed());
    finish();
}

// Refusals that need a thread in some state first: a thread suspended by
// a command, one suspended before it started, a second step for a thread,
// and a step for a thread that runs (which is no error).
TEST_F(MalformedInvoke, ThreadsInTheWrongStateAreRefused) {
    const std::uint64_t trivial = method("trivial");
    // Each part undoes what it did, by a resume or a clear, so that the round can be repeated and
    // the suspend counts come out the same.
    auto round = [&] {
        d_->suspend(partner_);
        // Being suspended is not enough. The partner was stopped by a command and not by an event,
        // and the invocation is refused just as for a running thread.
        EXPECT_EQ(d_->invokeStatic(calls_, partner_, trivial).error, kInvalidThread);
        d_->resume(partner_);

        d_->suspend(unstarted_);
        // A suspension is counted even for a thread that has not started. The count is read again
        // after the two refusals, and must still be 1 before the resume takes it back.
        EXPECT_EQ(d_->suspendCount(unstarted_), 1);
        EXPECT_EQ(d_->invokeStatic(calls_, unstarted_, trivial).error, kInvalidThread);
        EXPECT_EQ(d_->requestError(EventKind::SINGLE_STEP, SuspendPolicy::EVENT_THREAD,
                                   {Modifier::step(unstarted_, StepSize::LINE, StepDepth::OVER)}),
                  kInvalidThread);
        EXPECT_EQ(d_->suspendCount(unstarted_), 1);
        d_->resume(unstarted_);

        // Since main_ is not resumed, this step stays pending while the others are tried. They
        // differ from it in size, and two of them in depth, yet are refused: a thread holds one
        // step at a time, whatever its kind.
        std::int32_t step = d_->step(main_, StepSize::LINE, StepDepth::OVER);
        for (StepDepth depth : {StepDepth::OVER, StepDepth::INTO, StepDepth::OUT}) {
            EXPECT_EQ(d_->requestError(EventKind::SINGLE_STEP, SuspendPolicy::EVENT_THREAD,
                                       {Modifier::step(main_, StepSize::MIN, depth)}),
                      code(proto::Error::DUPLICATE));
        }
        d_->clear(EventKind::SINGLE_STEP, step);

        // Reported nowhere, so that no event of it reaches the tests after.
        std::int32_t running =
            d_->step(partner_, StepSize::LINE, StepDepth::OVER, {Modifier::classExclude("*")}, SuspendPolicy::NONE);
        // A step on a running thread is accepted and gets a request number. It is cleared at once,
        // or the next round's step on partner_ would be a second one.
        EXPECT_NE(running, 0);
        d_->clear(EventKind::SINGLE_STEP, running);
    };
    // The first steps make what lives on (the source map cache, code the
    // virtual machine has to run differently once it single-steps).
    round();
    Figures baseline = settled();
    const std::vector<std::int32_t> counts = d_->suspendCounts();
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        round();
    }
    EXPECT_EQ(d_->suspendCounts(), counts);
    expectBackTo(baseline);
    ASSERT_NO_FATAL_FAILURE(expectStillServed());
    finish();
}

// A debugger that goes leaves no step behind: a step left in place and an
// invocation left running end with the session, and the next session
// finds the same figures.
class SessionEnd : public MalformedInvoke {
protected:
    // Three rounds, because the test leaves two sessions and finishes in a third. The program
    // holds between them until the test sends it "release" and "next".
    std::vector<std::string> arguments() const override {
        return {"rounds=3", "gated", std::string("probe=") + DREM_TEST_LIBRARY};
    }
};

TEST_F(SessionEnd, NoStepOrInvocationOutlivesItsSession) {
    // Ends a session at its worst moment, with a step set and an invocation still running on the
    // same thread, then waits until the agent listens again and the program has finished the
    // round.
    auto leave = [&](std::uint64_t thread, int round) {
        std::int32_t step = d_->step(thread, StepSize::LINE, StepDepth::OVER);
        EXPECT_NE(step, 0);
        std::int32_t id = 0;
        const proto::Command& invoke = proto::ClassType::InvokeMethod;
        // Sent without waiting, since the reply comes only when hold returns, and hold is let go
        // after the connection is closed. d_->invokeStatic would wait for that reply.
        ASSERT_TRUE(wire_
                        .sendCommand(invoke.set, invoke.number,
                                     body(invoke, 0, thread, calls_, d_->methodId(calls_, "hold"), {}, kSingle), id)
                        .ok());
        // The count is 0 while the method runs, because the invocation resumed the thread. This
        // makes sure that the invocation is under way before the connection closes.
        EXPECT_EQ(d_->suspendCount(thread), 0);
        wire_.close();
        ASSERT_TRUE(debuggee_->send("release"));
        port_ = debuggee_->waitForPort();
        ASSERT_NE(port_, 0) << debuggee_->err();
        std::string done = "round " + std::to_string(round) + " done";
        std::string line;
        // The line may have been printed while waitForPort was reading, so the output collected so
        // far is searched first. Waiting for it then would be waiting for a second one, which does
        // not come.
        if (debuggee_->out().find(done + "\n") == std::string::npos) {
            ASSERT_TRUE(debuggee_->waitForLine("^" + done + "$", line)) << debuggee_->err();
        }
    };
    // Opens the next session. Class, method and breakpoint are asked for afresh, since those of
    // the closed session are no longer valid.
    auto comeBack = [&]() -> std::optional<Event> {
        wire_ = dremwire::Connection();
        EXPECT_TRUE(wire_.connect("", port_)) << debuggee_->err();
        calls_ = d_->classBySignature("LCalls;");
        stop_.methodId = d_->methodId(calls_, "stop");
        stop_.request = d_->request(
            EventKind::BREAKPOINT, SuspendPolicy::EVENT_THREAD,
            {Modifier::locationOnly(d_->lineLocation(calls_, stop_.methodId, fixtureLine("Calls.java", "stop")))});
        // Sent after the breakpoint is set. The other way round, the program could run past the
        // line before the agent watched it.
        EXPECT_TRUE(debuggee_->send("next"));
        return d_->nextOf(EventKind::BREAKPOINT);
    };
    ASSERT_NO_FATAL_FAILURE(leave(main_, 0));
    // Taken between sessions, with no debugger connected, so it shows what the agent keeps for
    // itself. The second leave must come back to the same figures.
    Figures first = settled();
    EXPECT_EQ(first.nodes, 0);
    std::optional<Event> hit = comeBack();
    ASSERT_TRUE(hit);
    // A count of 1 is the breakpoint's own suspension. A higher one would mean that something of
    // the closed session still held the thread.
    EXPECT_EQ(d_->suspendCount(hit->thread), 1);
    ASSERT_NO_FATAL_FAILURE(leave(hit->thread, 1));
    expectBackTo(first);

    hit = comeBack();
    ASSERT_TRUE(hit);
    // expectStillServed works on main_, so it has to name the thread as this session knows it.
    main_ = hit->thread;
    EXPECT_EQ(d_->suspendCount(main_), 1);
    ASSERT_NO_FATAL_FAILURE(expectStillServed());
    d_->clear(EventKind::BREAKPOINT, stop_.request);
    d_->resumeAll();
    std::string line;
    EXPECT_TRUE(debuggee_->waitForLine("^(calls done.*)$", line)) << debuggee_->err();
    EXPECT_EQ(line, "calls done 6 1");
    EXPECT_TRUE(d_->nextOf(EventKind::VM_DEATH));
    EXPECT_EQ(debuggee_->wait(), 0) << debuggee_->err();
}

}  // namespace
