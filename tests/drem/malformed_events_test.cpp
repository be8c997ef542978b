// Malformed and hostile event requests: each gets its error and installs
// nothing, and neither a refused request nor one that its session took
// along leaves a block, an identifier, a JNI reference, a breakpoint or a
// watch behind.  Part of the "asan-group", like the rest of this program.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "debuggee.h"
#include "debugger.h"
#include "malformed.h"

namespace {

using namespace drem_test;
using proto::EventKind;
using proto::SuspendPolicy;

// The wire value of an error, so that the tables below compare directly with a reply's errorCode.
constexpr std::uint16_t err(dremproto::Error e) { return dremproto::errorValue(e); }

// With the agent's callback log, so that a breakpoint or watch left in the
// virtual machine shows as a callback that no request asked for.
class MalformedEvents : public Malformed {
protected:
    // Malformed::setup() appends this to its own options, hence the leading comma. The call comes
    // from SetUp(), when the object is fully built, so this override is the one that runs.
    std::string extraOptions() const override { return ",logfile=" + logBase() + ",logflags=0x48"; }

    // Looks up, over the session that the base class opened, the identifiers from which both tests
    // build their requests. All of them belong to that session.
    void SetUp() override {
        Malformed::SetUp();
        // A skip or a failed ASSERT in the base class returns only from the base class's SetUp().
        // Without this check the lookups below would run without a debuggee or an open connection.
        if (IsSkipped() || HasFatalFailure()) return;
        Debugger d(wire_);
        probeClass_ = d.classBySignature("LLeakProbe;");
        ASSERT_NE(probeClass_, 0u);
        main_ = d.methodId(probeClass_, "main");
        LineTable lines = d.lineTable(probeClass_, main_);
        mainEnd_ = static_cast<std::uint64_t>(lines.end);
        // The line that the debuggee runs when it is sent "probe". A breakpoint left here would
        // therefore be hit by the next reading of the figures.
        at_ = d.lineLocation(probeClass_, main_, fixtureLine("LeakProbe.java", "probe"));
        probes_ = d.fieldId(probeClass_, "probes");
        blocks_ = d.methodId(probeClass_, "blocks");
        // A live object of the wrong type: its identifier is known to the agent, so a request that
        // uses it must fail on the type check (INVALID_THREAD or INVALID_CLASS) and not on the
        // lookup (INVALID_OBJECT).
        text_ = Reader(d.ok(proto::VirtualMachine::CreateString, Writer().writeString("not a thread").take()).data)
                    .readObjectId();
        mainThread_ = d.threadNamed("main");
        ASSERT_NE(mainThread_, 0u);
    }

    // The pid of the test process keeps programs that run side by side apart. It is static and
    // needs no debuggee, since setup() uses it before there is one.
    static std::string logBase() { return ::testing::TempDir() + "drem_malformed_events_" + std::to_string(getpid()); }
    // The whole log so far, from the file whose name ends in the debuggee's own pid. A file that
    // cannot be opened gives an empty string, in which no callback is found either, so each test
    // first looks for a text that has to be there.
    std::string log() const {
        std::ifstream in(logBase() + "." + std::to_string(debuggee_->pid()));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::uint64_t probeClass_ = 0;
    std::uint64_t main_ = 0;
    // The end of main's code as its line table gives it; the first index that the agent must
    // refuse is one more.
    std::uint64_t mainEnd_ = 0;
    Location at_;
    std::uint64_t probes_ = 0;
    // A native method, which has no bytecode: even index 0 is no location in it.
    std::uint64_t blocks_ = 0;
    std::uint64_t text_ = 0;  // a string, where a thread or class belongs
    std::uint64_t mainThread_ = 0;
};

// Writes a request's data by hand: one byte of kind, one of policy, four of modifier count, then
// the modifiers as they are. Nothing is checked against anything else, so the kind and policy may
// be values outside their enumerations and the count may lie: a count of 1000 with the single
// modifier of "here" makes the agent read past the data.
Bytes request(EventKind kind, std::uint8_t policy, std::int32_t count, const Bytes& modifiers) {
    Bytes out = Writer().writeByte(static_cast<std::uint8_t>(kind)).writeByte(policy).writeInt(count).take();
    out.insert(out.end(), modifiers.begin(), modifiers.end());
    return out;
}

// Only the encoded modifiers: the real encoder writes a whole request, and the first 6 bytes (kind
// 1, policy 1, count 4) are cut off. The kind and policy passed to it therefore don't matter, and
// the caller has to state the count itself.
Bytes modifiers(const std::vector<Modifier>& list) {
    Bytes body = dremwire::encodeEventRequest(EventKind::BREAKPOINT, SuspendPolicy::NONE, list);
    return Bytes(body.begin() + 6, body.end());
}

// Takes its left side by value and appends to that copy, so that "here" can start many requests
// and stay unchanged.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One refused request. Rows that leave out the last member go to Set; the cut Clear requests name
// their command.
struct RequestCase {
    std::string what;
    Bytes data;
    std::uint16_t error;
    std::uint8_t command = proto::EventRequest::Set.number;
};

// Runs the whole table once, takes the figures, runs it three more times and expects the same
// figures again. The errors are checked in every run, the log and the event queue at the end.
TEST_F(MalformedEvents, EveryRequestGetsItsErrorAndInstallsNothing) {
    const Location past{at_.typeTag, probeClass_, main_, mainEnd_ + 1};
    // 2^40 doesn't fit in 32 bits: cut down to 32 bits it would become 0, a valid index in main,
    // and the request would wrongly succeed.
    const Location far{at_.typeTag, probeClass_, main_, std::uint64_t{1} << 40};
    const Location native{at_.typeTag, probeClass_, blocks_, 0};
    // A good location to put first, so that what follows it is the only thing wrong and the agent
    // has already taken in one modifier when it refuses the request.
    const Bytes here = modifiers({Modifier::locationOnly(at_)});
    // A breakpoint at the good location with further modifiers after it and a true count:
    // breakpoint({}) has count 1, breakpoint({Modifier::countOf(0)}) has count 2.
    auto breakpoint = [&](const std::vector<Modifier>& more, std::uint8_t policy = 1) {
        std::vector<Modifier> all = {Modifier::locationOnly(at_)};
        all.insert(all.end(), more.begin(), more.end());
        return request(EventKind::BREAKPOINT, policy, static_cast<std::int32_t>(all.size()), modifiers(all));
    };
    // A request with exactly the given modifiers and a true count, for events that take no
    // location and for cases where the location is absent, wrong or not first.
    auto plain = [&](EventKind kind, const std::vector<Modifier>& list) {
        return request(kind, 1, static_cast<std::int32_t>(list.size()), modifiers(list));
    };

    // The rows also fix which error wins. An identifier the agent doesn't know gives
    // INVALID_OBJECT, while 0 gives INVALID_THREAD or INVALID_CLASS where a thread or class is
    // required. A modifier that doesn't suit the event kind gives ILLEGAL_ARGUMENT even if its
    // thread is 0, as with the step filter on a breakpoint.
    std::vector<RequestCase> cases = {
        {"event kind 0", request(static_cast<EventKind>(0), 1, 0, {}), err(dremproto::Error::INVALID_EVENT_TYPE)},
        {"user defined events", request(EventKind::USER_DEFINED, 1, 0, {}), err(dremproto::Error::INVALID_EVENT_TYPE)},
        {"event kind 11", request(static_cast<EventKind>(11), 1, 0, {}), err(dremproto::Error::INVALID_EVENT_TYPE)},
        {"event kind 255", request(static_cast<EventKind>(255), 1, 0, {}), err(dremproto::Error::INVALID_EVENT_TYPE)},
        {"frame pops", request(EventKind::FRAME_POP, 1, 0, {}), err(dremproto::Error::INVALID_EVENT_TYPE)},
        {"class loads", request(EventKind::CLASS_LOAD, 1, 0, {}), err(dremproto::Error::INVALID_EVENT_TYPE)},
        {"exception catches", request(EventKind::EXCEPTION_CATCH, 1, 0, {}),
         err(dremproto::Error::INVALID_EVENT_TYPE)},
        {"modifier kind 0", request(EventKind::BREAKPOINT, 1, 2, Bytes(here) + Bytes{0}),
         err(dremproto::Error::ILLEGAL_ARGUMENT)},
        {"modifier kind 14", request(EventKind::BREAKPOINT, 1, 2, Bytes(here) + Bytes{14, 0, 0, 0, 0}),
         err(dremproto::Error::ILLEGAL_ARGUMENT)},
        {"modifier kind 255", request(EventKind::BREAKPOINT, 1, 1, Bytes{255}), err(dremproto::Error::ILLEGAL_ARGUMENT)},
        {"suspend policy 3", breakpoint({}, 3), err(dremproto::Error::ILLEGAL_ARGUMENT)},
        {"suspend policy 255", breakpoint({}, 255), err(dremproto::Error::ILLEGAL_ARGUMENT)},
        {"negative modifier count", request(EventKind::BREAKPOINT, 1, -1, here), err(dremproto::Error::ILLEGAL_ARGUMENT)},
        {"modifier count beyond the data", request(EventKind::BREAKPOINT, 1, 1000, here), err(dremproto::Error::INTERNAL)},
        {"huge modifier count", request(EventKind::BREAKPOINT, 1, INT_MAX, here), err(dremproto::Error::INTERNAL)},
        {"count 0", breakpoint({Modifier::countOf(0)}), err(dremproto::Error::INVALID_COUNT)},
        {"count -1", breakpoint({Modifier::countOf(-1)}), err(dremproto::Error::INVALID_COUNT)},
        {"most negative count", breakpoint({Modifier::countOf(INT_MIN)}), err(dremproto::Error::INVALID_COUNT)},
        {"count 0 before the location", plain(EventKind::BREAKPOINT, {Modifier::countOf(0), Modifier::locationOnly(at_)}),
         err(dremproto::Error::INVALID_COUNT)},
        {"code index past the method's end", plain(EventKind::BREAKPOINT, {Modifier::locationOnly(past)}),
         err(dremproto::Error::INVALID_LOCATION)},
        {"code index far past the end", plain(EventKind::BREAKPOINT, {Modifier::locationOnly(far)}),
         err(dremproto::Error::INVALID_LOCATION)},
        {"location in a native method", plain(EventKind::BREAKPOINT, {Modifier::locationOnly(native)}),
         err(dremproto::Error::INVALID_LOCATION)},
        {"unknown method", plain(EventKind::BREAKPOINT, {Modifier::locationOnly({1, probeClass_, 0x5151, 0})}),
         err(dremproto::Error::INVALID_METHODID)},
        {"unknown location class", plain(EventKind::BREAKPOINT, {Modifier::locationOnly({1, 999981, main_, 0})}),
         err(dremproto::Error::INVALID_OBJECT)},
        {"breakpoint without a location", plain(EventKind::BREAKPOINT, {Modifier::countOf(2)}),
         err(dremproto::Error::INTERNAL)},
        {"watch without a field", plain(EventKind::FIELD_ACCESS, {}), err(dremproto::Error::INTERNAL)},
        {"unknown thread", breakpoint({Modifier::threadOnly(999982)}), err(dremproto::Error::INVALID_OBJECT)},
        {"no thread", breakpoint({Modifier::threadOnly(0)}), err(dremproto::Error::INVALID_THREAD)},
        {"a string for a thread", breakpoint({Modifier::threadOnly(text_)}), err(dremproto::Error::INVALID_THREAD)},
        {"unknown class", breakpoint({Modifier::classOnly(999983)}), err(dremproto::Error::INVALID_OBJECT)},
        {"no class", breakpoint({Modifier::classOnly(0)}), err(dremproto::Error::INVALID_CLASS)},
        {"a string for a class", breakpoint({Modifier::classOnly(text_)}), err(dremproto::Error::INVALID_CLASS)},
        {"unknown instance", breakpoint({Modifier::instanceOnly(999984)}), err(dremproto::Error::INVALID_OBJECT)},
        {"unknown field", plain(EventKind::FIELD_ACCESS, {Modifier::fieldOnly(probeClass_, 0x5353)}),
         err(dremproto::Error::INVALID_FIELDID)},
        {"field of no class", plain(EventKind::FIELD_ACCESS, {Modifier::fieldOnly(0, probes_)}),
         err(dremproto::Error::INVALID_CLASS)},
        {"exception class a string", plain(EventKind::EXCEPTION, {Modifier::exceptionOnly(text_, true, true)}),
         err(dremproto::Error::INVALID_CLASS)},
        {"step of no thread",
         plain(EventKind::SINGLE_STEP, {Modifier::step(0, proto::StepSize::LINE, proto::StepDepth::OVER)}),
         err(dremproto::Error::INVALID_THREAD)},
        {"step of an unknown thread",
         plain(EventKind::SINGLE_STEP, {Modifier::step(999985, proto::StepSize::LINE, proto::StepDepth::OVER)}),
         err(dremproto::Error::INVALID_OBJECT)},
        {"exception filter on a breakpoint", breakpoint({Modifier::exceptionOnly(0, true, true)}),
         err(dremproto::Error::ILLEGAL_ARGUMENT)},
        {"field filter on a breakpoint", breakpoint({Modifier::fieldOnly(probeClass_, probes_)}),
         err(dremproto::Error::ILLEGAL_ARGUMENT)},
        {"step filter on a breakpoint",
         breakpoint({Modifier::step(0, proto::StepSize::LINE, proto::StepDepth::OVER)}),
         err(dremproto::Error::ILLEGAL_ARGUMENT)},
        {"source names on a breakpoint", breakpoint({Modifier::sourceNameMatch("*.java")}),
         err(dremproto::Error::ILLEGAL_ARGUMENT)},
        {"platform threads on a breakpoint", breakpoint({Modifier::platformThreadsOnly()}),
         err(dremproto::Error::ILLEGAL_ARGUMENT)},
        {"location on thread starts", plain(EventKind::THREAD_START, {Modifier::locationOnly(at_)}),
         err(dremproto::Error::ILLEGAL_ARGUMENT)},
        {"class on thread starts", plain(EventKind::THREAD_START, {Modifier::classOnly(probeClass_)}),
         err(dremproto::Error::ILLEGAL_ARGUMENT)},
        {"thread on class unloads", plain(EventKind::CLASS_UNLOAD, {Modifier::threadOnly(0)}),
         err(dremproto::Error::ILLEGAL_ARGUMENT)},
        {"class on class unloads", plain(EventKind::CLASS_UNLOAD, {Modifier::classOnly(probeClass_)}),
         err(dremproto::Error::ILLEGAL_ARGUMENT)},
        {"pattern on thread deaths", plain(EventKind::THREAD_DEATH, {Modifier::classMatch("*")}),
         err(dremproto::Error::ILLEGAL_ARGUMENT)},
        {"VM start with policy 7", request(EventKind::VM_START, 7, 0, {}), err(dremproto::Error::ILLEGAL_ARGUMENT)},
    };

    // Every modifier, after a good location, cut at each of its bytes; its
    // identifiers are good ones, so that only the cut is wrong.
    const std::vector<Modifier> each = {
        Modifier::countOf(5),
        Modifier::conditional(1),
        Modifier::threadOnly(mainThread_),
        Modifier::classOnly(probeClass_),
        Modifier::classMatch("Leak*"),
        Modifier::classExclude("x.y"),
        Modifier::locationOnly(at_),
        Modifier::exceptionOnly(probeClass_, true, true),
        Modifier::fieldOnly(probeClass_, probes_),
        Modifier::step(mainThread_, proto::StepSize::LINE, proto::StepDepth::OVER),
        Modifier::instanceOnly(text_),
        Modifier::sourceNameMatch("*.java"),
        Modifier::platformThreadsOnly(),
    };
    for (const Modifier& m : each) {
        Bytes whole = modifiers({m});
        // The end is excluded, so the whole modifier is never sent: one of five bytes gives five
        // cases, cut to 0 up to 4 bytes. With 0 bytes the count of 2 promises a modifier that
        // isn't there at all. Kinds that a breakpoint doesn't take still expect INTERNAL, since
        // the data ends before they are complete.
        for (std::size_t n = 0; n < whole.size(); ++n) {
            cases.push_back({"modifier " + std::to_string(static_cast<int>(m.kind)) + " cut to " + std::to_string(n) +
                                 " bytes",
                             request(EventKind::BREAKPOINT, 1, 2, Bytes(here) + Bytes(whole.begin(), whole.begin() + n)),
                             err(dremproto::Error::INTERNAL)});
        }
    }
    Bytes header = request(EventKind::BREAKPOINT, 1, 1, here);
    // Cuts below 6 bytes fall in the kind, policy and count, later ones in the location; the first
    // case sends no data at all.
    for (std::size_t n = 0; n < header.size(); ++n) {
        cases.push_back({"request cut to " + std::to_string(n) + " bytes", Bytes(header.begin(), header.begin() + n),
                         err(dremproto::Error::INTERNAL)});
    }
    // Five bytes, so cuts to 0 up to 4. The whole request is not among the cases because it would
    // succeed: clearing an identifier that doesn't exist is no error, as runAll checks with
    // 424242.
    Bytes clear = Writer().writeByte(2).writeInt(12345).take();
    for (std::size_t n = 0; n < clear.size(); ++n) {
        cases.push_back({"clear cut to " + std::to_string(n) + " bytes", Bytes(clear.begin(), clear.begin() + n),
                         err(dremproto::Error::INTERNAL), proto::EventRequest::Clear.number});
    }

    // Requests that are whole and good, among them patterns that match
    // nothing and everything; each is cleared again.
    struct Good {
        std::string what;
        // Repeated outside the data because a Clear has to name the kind along with the request's
        // identifier.
        EventKind kind;
        Bytes data;
    };
    // The source name pattern is tried on class prepares, since the table above has it refused on
    // a breakpoint. An instance of 0 is accepted, unlike a thread or class of 0.
    const std::vector<Good> good = {
        {"empty pattern", EventKind::BREAKPOINT, breakpoint({Modifier::classMatch("")})},
        {"star", EventKind::BREAKPOINT, breakpoint({Modifier::classMatch("*")})},
        {"star excluded", EventKind::BREAKPOINT, breakpoint({Modifier::classExclude("*")})},
        {"star star", EventKind::BREAKPOINT, breakpoint({Modifier::classMatch("**")})},
        {"empty source name", EventKind::CLASS_PREPARE, plain(EventKind::CLASS_PREPARE, {Modifier::sourceNameMatch("")})},
        {"no instance", EventKind::BREAKPOINT, breakpoint({Modifier::instanceOnly(0)})},
        {"every modifier a breakpoint takes", EventKind::BREAKPOINT,
         breakpoint({Modifier::countOf(3), Modifier::conditional(9), Modifier::classOnly(probeClass_),
                     Modifier::classMatch("Leak*"), Modifier::classExclude("java.*"), Modifier::instanceOnly(0)})},
        {"a watch", EventKind::FIELD_MODIFICATION,
         plain(EventKind::FIELD_MODIFICATION, {Modifier::fieldOnly(probeClass_, probes_)})},
        {"a VM start", EventKind::VM_START, request(EventKind::VM_START, 0, 0, {})},
    };

    // One full round. It leaves no request installed, which the figures depend on: they are read
    // by a probe line, and a good breakpoint left at that line would suspend the thread that has
    // to answer.
    auto runAll = [&] {
        for (const RequestCase& c : cases) {
            SCOPED_TRACE(c.what);
            Packet reply = command(proto::EventRequest::Set.set, c.command, c.data);
            EXPECT_EQ(reply.errorCode, c.error);
            EXPECT_TRUE(reply.data.empty());
        }
        for (const Good& g : good) {
            SCOPED_TRACE(g.what);
            Packet reply = command(proto::EventRequest::Set.set, proto::EventRequest::Set.number, g.data);
            // Without a good reply there is no identifier to read. The ASSERT leaves only this
            // lambda, so the test itself goes on.
            ASSERT_EQ(reply.errorCode, kNone);
            std::int32_t id = Reader(reply.data).readInt();
            Packet cleared = command(proto::EventRequest::Clear.set, proto::EventRequest::Clear.number,
                                     Writer().writeByte(static_cast<std::uint8_t>(g.kind)).writeInt(id).take());
            EXPECT_EQ(cleared.errorCode, kNone);
        }
        // Unknown kinds and identifiers in a Clear.
        EXPECT_EQ(command(15, 2, Writer().writeByte(5).writeInt(2).take()).errorCode,
                  err(dremproto::Error::INVALID_EVENT_TYPE));
        EXPECT_EQ(command(15, 2, Writer().writeByte(2).writeInt(424242).take()).errorCode, kNone);
        EXPECT_EQ(command(15, 3).errorCode, kNone);
    };
    // This run comes before the baseline, so that what the agent allocates once and then keeps is
    // already counted. After that, one block lost per round would leave the count 3 above the
    // baseline, and expectBackTo would fail at its time limit.
    runAll();
    Figures baseline = settled();
    for (int round = 0; round < 3; ++round) runAll();
    expectBackTo(baseline);

    // The probe line, where many of those requests were set, runs without a
    // breakpoint or watch of the virtual machine's.
    std::string text = log();
    // Shows that the log was found and is being written; on an empty text the two checks below
    // would pass without proving anything.
    EXPECT_NE(text.find("cbThreadStart"), std::string::npos) << "the callbacks are logged";
    EXPECT_EQ(text.find("cbBreakpoint: thread"), std::string::npos);
    EXPECT_EQ(text.find("cbFieldModification: thread"), std::string::npos);
    Packet none;
    // Waits for nothing and takes only an event that has already arrived. The probes for the
    // figures have run the line by now, so a request left behind would have had its chance to
    // report.
    EXPECT_EQ(wire_.nextEvent(none, std::chrono::milliseconds(0)).outcome, dremwire::Outcome::timeout)
        << "an event of a refused request";
    exitWith(0);
}

// A session that ends with requests of every kind installed and the
// thread suspended at one of them takes them all along: the thread goes
// on, and the figures come back to where they were before the session's
// requests.
TEST_F(MalformedEvents, RequestsLeaveWithTheirSession) {
    // A session's end drops every identifier: the figures to come back to
    // are those after the end of one.
    Debugger d(wire_);
    d.dispose();
    // An ASSERT inside reconnect() returns only from reconnect(); this wrapper ends the test as
    // well.
    ASSERT_NO_FATAL_FAILURE(reconnect());
    Figures baseline = settled();
    ASSERT_EQ(baseline.nodes, 0) << baseline.text();
    // The identifiers from SetUp() went with the first session, as the node count of 0 shows. The
    // class and thread are looked up again and the location gets the new class; the method and
    // field identifiers are used on as they are.
    probeClass_ = d.classBySignature("LLeakProbe;");
    at_.classId = probeClass_;
    std::uint64_t mainThread = d.threadNamed("main");
    ASSERT_NE(mainThread, 0u);
    // The identifiers of these requests are not kept: nothing here clears them, and only the end
    // of the session may take them away.
    d.request(EventKind::BREAKPOINT, SuspendPolicy::EVENT_THREAD,
              {Modifier::threadOnly(mainThread), Modifier::locationOnly(at_), Modifier::classMatch("Leak*")});
    d.request(EventKind::FIELD_MODIFICATION, SuspendPolicy::ALL, {Modifier::fieldOnly(probeClass_, probes_)});
    d.request(EventKind::FIELD_ACCESS, SuspendPolicy::NONE, {Modifier::fieldOnly(probeClass_, probes_)});
    d.request(EventKind::METHOD_ENTRY, SuspendPolicy::NONE,
              {Modifier::threadOnly(mainThread), Modifier::classMatch("LeakProbe")});
    d.request(EventKind::EXCEPTION, SuspendPolicy::NONE, {Modifier::exceptionOnly(0, true, true)});
    d.request(EventKind::CLASS_UNLOAD, SuspendPolicy::NONE, {Modifier::classMatch("*")});
    d.request(EventKind::THREAD_START, SuspendPolicy::NONE, {Modifier::platformThreadsOnly()});
    // Sends the line without waiting for the answer, as probe() would: the thread stops at the
    // breakpoint and cannot answer until the session is over.
    ASSERT_TRUE(debuggee_->send("probe"));
    std::optional<Composite> stopped = d.next();
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->events.at(0).kind, EventKind::BREAKPOINT);
    EXPECT_EQ(d.suspendCount(mainThread), 1);
    // A second suspension on top of the breakpoint's, so that main's count goes from 1 to 2. The
    // end of the session has to undo both, or the probe never answers.
    d.suspendAll();
    // Drops the connection without a dispose, a resume or a clear, so all the tidying up is left
    // to the agent.
    wire_.close();

    // The probe that the breakpoint held back answers once the session is
    // over, before or after the agent listens again.
    std::uint16_t port = 0;
    bool probed = false;
    // One pattern takes either line, so their order doesn't matter, and the loop ends when both
    // have come. g[1] is the whole line and g[2] the port, which is filled only for the listening
    // line: there "40123" gives port 40123.
    while (port == 0 || !probed) {
        std::vector<std::string> g;
        ASSERT_TRUE(debuggee_->waitForLine(
            "^(probe -?[0-9]+ -?[0-9]+ -?[0-9]+ -?[0-9]+|Listening for transport netwire at address: "
            "127\\.0\\.0\\.1:([0-9]+))$",
            g))
            << debuggee_->err();
        if (g[1].starts_with("probe")) {
            probed = true;
        } else {
            port = static_cast<std::uint16_t>(std::stoi(g[2]));
        }
    }
    // Done by hand because reconnect() would wait for the port itself, and the loop above has
    // already read that line.
    wire_ = dremwire::Connection();
    ASSERT_TRUE(wire_.connect("", port)) << debuggee_->err();
    expectBackTo(baseline);
    std::string text = log();
    // The last reset in the log is where the search starts: callbacks before it came while the
    // requests were rightly installed. The check for npos matters, because a search that starts at
    // npos finds nothing and would pass.
    std::size_t reset = text.rfind("debugInit_reset() beginning");
    ASSERT_NE(reset, std::string::npos);
    // The probes of expectBackTo have run the same line since the reset, so a breakpoint, watch or
    // method entry event still enabled would have been logged after it.
    for (const char* callback : {"cbBreakpoint", "cbFieldModification", "cbFieldAccess", "cbMethodEntry"}) {
        EXPECT_EQ(text.find(std::string(callback) + ": thread", reset), std::string::npos)
            << callback << " after the session";
    }
    exitWith(0);
}

}  // namespace
