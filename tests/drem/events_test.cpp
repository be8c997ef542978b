// Events as a debugger that follows the protocol meets them: requests of
// every kind with their filters, the three suspend policies, event sets of
// several requests, held events, the start and the death of the VM, source
// maps, and a session that ends with requests installed and threads
// suspended.  Each test runs a fixture of its own under the agent in a real
// JVM, started through jvmhost under -Xcheck:jni.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "debuggee.h"
#include "debugger.h"

namespace {

using namespace drem_test;
using proto::EventKind;
using proto::SuspendPolicy;
namespace tag = dremwire::tag;

// The trailing comma lets launch append further options directly. Port 0 leaves the choice of a
// free port to the system, so a test learns the real one from waitForPort and may not assume any
// number.
constexpr char kServer[] = "transport=netwire,server=y,address=0,";

// Holds one debuggee process and one debugger connection at a time. A test calls launch, brings
// the program to a known point, usually with runToPrepare, installs requests while a thread is
// still suspended, and then reads event sets until VM death. The members outlive a single launch,
// so a test may launch several times in a loop; launch drops whatever belongs to the previous run
// first.
class Events : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so no test needs a check of its
        // own for the transport.
        if (!netwireBuilt()) GTEST_SKIP() << "netwire is not built in this tree";
    }

    // The fixture under the agent, its rewritten classes first on the class
    // path, and a debugger connected unless told to wait; options follow
    // the transport's.
    void launch(const std::string& mainClass, std::vector<std::string> args, const std::string& options = "suspend=y",
                bool connectNow = true) {
        // The old connection, the cached line tables and the old process go before the new process
        // starts. Method ids mean something in one VM only, so a line table kept from an earlier
        // launch could answer for the wrong method.
        wire_ = dremwire::Connection();
        lines_.clear();
        debuggee_.reset();
        DebuggeeSetup setup{DREM_LIBRARY, kServer + options, mainClass, std::move(args), {}, 0,
                            std::string(DREM_MADE_FIXTURES) + ":" + DREM_FIXTURES};
        debuggee_ = std::make_unique<Debuggee>(setup);
        port_ = debuggee_->waitForPort();
        // A fatal assertion leaves only the function it stands in. Callers therefore wrap launch
        // in ASSERT_NO_FATAL_FAILURE; without that, a test would go on with no port and no
        // connection.
        ASSERT_NE(port_, 0) << debuggee_->err();
        if (connectNow) {
            ASSERT_NO_FATAL_FAILURE(connect());
        }
    }
    void connect() { ASSERT_TRUE(wire_.connect("", port_)) << debuggee_->err(); }

    // A debugger's first steps with a debuggee that waits for it: the VM
    // start event, a prepare request for the class, all resumed, and the
    // prepare, which leaves its thread suspended.
    struct Prepared {
        // Zero marks a run that never reached the prepare event, so callers check classId before
        // they use either field.
        std::uint64_t classId = 0;
        std::uint64_t thread = 0;
    };
    // Fatal assertions cannot be used in a function that returns a value, so a missing event makes
    // it return early with the ids still zero. The caller turns that into a failure by asserting
    // that classId is not 0.
    Prepared runToPrepare(const std::string& className) {
        Prepared p;
        std::optional<Event> start = d.nextOf(EventKind::VM_START);
        if (!start) return p;
        // Installed while the whole VM is still held by its start event. If everything were
        // resumed first, the class could be prepared before the request exists and the wait below
        // would never see it.
        std::int32_t prepare =
            d.request(EventKind::CLASS_PREPARE, SuspendPolicy::EVENT_THREAD, {Modifier::classMatch(className)});
        d.resumeAll();
        std::optional<Event> prepared = d.nextOf(EventKind::CLASS_PREPARE);
        if (!prepared) return p;
        // The name is wrapped as it stands, Hits becoming LHits;, so this suits classes of the
        // default package only: the dots of a package name are not turned into slashes.
        EXPECT_EQ(prepared->signature, "L" + className + ";");
        d.clear(EventKind::CLASS_PREPARE, prepare);
        p.classId = prepared->typeId;
        p.thread = prepared->thread;
        return p;
    }

    // Goes from a marker in the fixture's source to a line number, and from there to the code
    // index that the method's line table gives for it. Tests name markers instead of numbers, so
    // that a fixture can be edited without touching them.
    Location lineOf(std::uint64_t classId, const std::string& method, const std::string& file, const std::string& marker) {
        return d.lineLocation(classId, d.methodId(classId, method), fixtureLine(file, marker));
    }

    // The source line of a code index, from the method's line table, which
    // is kept: once the VM is dead nothing can be asked.
    std::int32_t lineAt(const Location& at) {
        auto found = lines_.find(at.methodId);
        // Only the first question about a method goes to the debuggee. Later ones are answered
        // from lines_, which is what makes the lookup usable after the VM has died.
        if (found == lines_.end()) found = lines_.emplace(at.methodId, d.lineTable(at.classId, at.methodId).lines).first;
        std::int32_t line = -1;
        for (const LineEntry& e : found->second) {
            if (e.index <= at.index) line = e.line;
        }
        return line;
    }
    // Called for its effect on lines_ alone: one lookup per method fills the cache, and the lines
    // returned are dropped. It has to run while the VM is alive, before the final resume of a test
    // that calls lineAt on its collected events.
    void keepLines(std::uint64_t classId) {
        for (const MethodInfo& m : d.methods(classId)) lineAt(Location{1, classId, m.id, 0});
    }
    // Keyed by method id, so overloads with the same name keep separate entries. Like keepLines,
    // it has to be called before the VM ends; the map can then be used on events collected until
    // death.
    std::map<std::uint64_t, std::string> methodNames(std::uint64_t classId) {
        std::map<std::uint64_t, std::string> names;
        for (const MethodInfo& m : d.methods(classId)) names[m.id] = m.name;
        return names;
    }

    // What the debugger does after an event set: resume what it suspended.
    void resumeAfter(const Composite& c) {
        // The set's own policy decides, not that of any single request in it. Under NONE nothing
        // was suspended, so nothing is sent.
        if (c.policy == SuspendPolicy::ALL) {
            d.resumeAll();
        } else if (c.policy == SuspendPolicy::EVENT_THREAD) {
            // The set suspended one thread, once, however many events it holds, so a single resume
            // of the first event's thread is enough. The at call throws on an empty set instead of
            // reading past its end.
            d.resume(c.events.at(0).thread);
        }
    }

    // Looks at the whole set because a VM death request adds an event of its own beside the one
    // that is sent unasked.
    static bool hasDeath(const Composite& c) {
        return std::any_of(c.events.begin(), c.events.end(), [](const Event& e) { return e.kind == EventKind::VM_DEATH; });
    }

    // Every event set up to and with VM death, each looked at while the VM
    // still lives and then resumed as its policy asks.
    std::vector<Composite> untilDeath(const std::function<void(const Composite&)>& each = {}) {
        // The set with the death is kept in the result but is neither shown to the callback nor
        // resumed, since the VM no longer answers by then. If no set arrives at all, the loop ends
        // with what it has; the tests call expectEndAfterDeath afterwards, which tells a closed
        // connection from a silent one.
        std::vector<Composite> sets;
        for (;;) {
            std::optional<Composite> c = d.next();
            if (!c) break;
            sets.push_back(*c);
            if (hasDeath(*c)) break;
            // The callback runs before the resume, so a thread that the set suspended is still
            // there to be asked for its name or state.
            if (each) each(*c);
            resumeAfter(*c);
        }
        return sets;
    }

    // Flattens the sets into one list in order of arrival. Events that shared a set stand side by
    // side in it, and the set's policy is lost, so tests that care about grouping look at the sets
    // themselves.
    static std::vector<Event> eventsOf(const std::vector<Composite>& sets, std::int32_t requestId) {
        std::vector<Event> out;
        for (const Composite& c : sets) {
            for (const Event& e : c.events) {
                if (e.requestId == requestId) out.push_back(e);
            }
        }
        return out;
    }

    // After VM death the agent sends nothing more: the connection closes.
    void expectEndAfterDeath() {
        Packet packet;
        // Reads the next packet of whatever kind rather than the next event, so a late reply would
        // be caught as well as a late event. A timeout fails too: the connection has to be closed,
        // not merely quiet.
        dremwire::Status s = wire_.readPacket(packet, 20s);
        EXPECT_EQ(s.outcome, dremwire::Outcome::closed) << "a packet after VM death: set " << int(packet.commandSet);
        // Waiting for the process also means that its output and its log are complete when the
        // test reads them afterwards.
        EXPECT_EQ(debuggee_->wait(), 0) << debuggee_->err();
    }

    // The test process's own pid keeps test programs that run at the same time from sharing a log.
    // The debuggee's pid is appended when the file is read, so each launch has a separate file as
    // well.
    std::string logPath() const { return ::testing::TempDir() + "drem_events_" + std::to_string(getpid()); }
    // A log that cannot be opened yields an empty string, not an error. Tests that look for the
    // absence of a line therefore first prove that the log holds a related one.
    std::string logText() const {
        std::ifstream in(logPath() + "." + std::to_string(debuggee_->pid()));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Matches do not overlap, since each search starts behind the previous match. The text looked
    // for must not be empty: the position would then never move forward and the loop would not
    // end.
    static std::size_t occurrences(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
        return n;
    }

    std::unique_ptr<Debuggee> debuggee_;
    std::uint16_t port_ = 0;
    // Declared before d, which is built from it. A new connection is assigned into this same
    // member, so d is never rebuilt between launches or sessions.
    dremwire::Connection wire_;
    Debugger d{wire_};
    // Line tables by method id, filled by lineAt and keepLines and emptied by launch.
    std::map<std::uint64_t, std::vector<LineEntry>> lines_;
};

// ---- Breakpoints ----

// 10,000 hits under each policy, beside a count request that lets the
// 5000th through, in the same event set as that hit of the other request.
TEST_F(Events, TenThousandHitsUnderEachPolicyWithACountBeside) {
    for (SuspendPolicy policy : {SuspendPolicy::NONE, SuspendPolicy::EVENT_THREAD, SuspendPolicy::ALL}) {
        SCOPED_TRACE(static_cast<int>(policy));
        ASSERT_NO_FATAL_FAILURE(launch("Hits", {"10000"}));
        Prepared p = runToPrepare("Hits");
        ASSERT_NE(p.classId, 0u);
        Location at = lineOf(p.classId, "hit", "Hits.java", "hit");
        // Made before the count request, which matters further down: within a set the newer
        // request's event comes first.
        std::int32_t every = d.request(EventKind::BREAKPOINT, policy, {Modifier::locationOnly(at)});
        // Its policy is NONE, so the set of the 5000th hit must still carry the policy of the
        // other request, whichever of the three is being tried.
        std::int32_t nth =
            d.request(EventKind::BREAKPOINT, SuspendPolicy::NONE, {Modifier::countOf(5000), Modifier::locationOnly(at)});
        d.resume(p.thread);
        int hits = 0;
        int nthSeenAt = 0;
        int nthSeen = 0;
        // Reads single sets instead of using untilDeath, because the test checks how events are
        // grouped and at which hit the count request speaks up.
        for (;;) {
            std::optional<Composite> c = d.next();
            ASSERT_TRUE(c);
            if (hasDeath(*c)) break;
            EXPECT_EQ(c->policy, policy);
            for (const Event& e : c->events) {
                EXPECT_EQ(e.kind, EventKind::BREAKPOINT);
                EXPECT_EQ(e.thread, p.thread);
                EXPECT_EQ(e.location, at);
                // Counted before the size of the set is looked at, so the hit that shares its set
                // with the count request is already included and nthSeenAt comes out as 5000, not
                // 4999.
                if (e.requestId == every) ++hits;
            }
            if (c->events.size() == 2) {
                // Newest request first.
                EXPECT_EQ(c->events[0].requestId, nth);
                nthSeenAt = hits;
                ++nthSeen;
            } else {
                ASSERT_EQ(c->events.size(), 1u);
            }
            resumeAfter(*c);
        }
        EXPECT_EQ(hits, 10000);
        // A count lets exactly one event through and is then spent. If it fired at every multiple
        // of 5000, the 10,000th hit would make this 2.
        EXPECT_EQ(nthSeen, 1);
        EXPECT_EQ(nthSeenAt, 5000);
        std::string line;
        EXPECT_TRUE(debuggee_->waitForLine("^hits 10000$", line)) << debuggee_->err();
        expectEndAfterDeath();
    }
}

// The thread that reports its own breakpoint waits a moment for the
// debugger's resume before it suspends itself: whatever the debugger does
// first, at once or after a look, the thread is suspended as the counts say
// and goes on exactly when its last count is resumed, hit after hit.
void resumeEventThread(Debugger& d, std::uint64_t thread, SuspendPolicy policy) {
    if (policy == SuspendPolicy::ALL) {
        d.resumeAll();
    } else {
        d.resume(thread);
    }
}

TEST_F(Events, EveryAnswerToAnEventFindsTheThreadAsItsCountSays) {
    using Answer = void (*)(Debugger&, std::uint64_t thread, const Location& at, SuspendPolicy policy);
    constexpr auto own = resumeEventThread;
    const Answer answers[] = {
        [](Debugger& d, std::uint64_t thread, const Location&, SuspendPolicy policy) { own(d, thread, policy); },
        [](Debugger& d, std::uint64_t thread, const Location&, SuspendPolicy policy) {
            EXPECT_EQ(d.suspendCount(thread), 1);
            own(d, thread, policy);
        },
        [](Debugger& d, std::uint64_t thread, const Location& at, SuspendPolicy policy) {
            std::vector<FrameInfo> top = d.frames(thread, 0, 1);
            ASSERT_EQ(top.size(), 1u);
            EXPECT_EQ(top[0].location, at);
            own(d, thread, policy);
        },
        [](Debugger& d, std::uint64_t thread, const Location&, SuspendPolicy policy) {
            EXPECT_EQ(d.threadStatus(thread).second, 1);  // suspended
            own(d, thread, policy);
        },
        [](Debugger& d, std::uint64_t thread, const Location&, SuspendPolicy policy) {
            d.suspend(thread);
            own(d, thread, policy);
            EXPECT_EQ(d.suspendCount(thread), 1);
            d.resume(thread);
        },
        [](Debugger& d, std::uint64_t thread, const Location&, SuspendPolicy policy) {
            d.suspendAll();
            own(d, thread, policy);
            EXPECT_EQ(d.suspendCount(thread), 1);
            d.resumeAll();
        },
    };
    constexpr int kHits = 1200;
    for (SuspendPolicy policy : {SuspendPolicy::EVENT_THREAD, SuspendPolicy::ALL}) {
        SCOPED_TRACE(static_cast<int>(policy));
        ASSERT_NO_FATAL_FAILURE(launch("Hits", {std::to_string(kHits)}));
        Prepared p = runToPrepare("Hits");
        ASSERT_NE(p.classId, 0u);
        Location at = lineOf(p.classId, "hit", "Hits.java", "hit");
        std::int32_t every = d.request(EventKind::BREAKPOINT, policy, {Modifier::locationOnly(at)});
        d.resume(p.thread);
        int hits = 0;
        for (;;) {
            std::optional<Composite> c = d.next();
            ASSERT_TRUE(c);
            if (hasDeath(*c)) break;
            ASSERT_EQ(c->events.size(), 1u);
            ASSERT_EQ(c->events[0].requestId, every);
            ASSERT_NO_FATAL_FAILURE(answers[hits % std::size(answers)](d, c->events[0].thread, at, policy));
            ++hits;
        }
        EXPECT_EQ(hits, kHits);
        std::string line;
        EXPECT_TRUE(debuggee_->waitForLine("^hits " + std::to_string(kHits) + "$", line)) << debuggee_->err();
        expectEndAfterDeath();
    }
}

// Requests at one place share the virtual machine's breakpoint: it is set
// for the first, stays while any is left, and is set again after all were
// cleared.  Two requests hit together arrive as one event set whose policy
// is the stronger one, and the thread is suspended once.
TEST_F(Events, RequestsAtOnePlaceShareTheBreakpoint) {
    ASSERT_NO_FATAL_FAILURE(launch("Hits", {"20"}, "suspend=y,logfile=" + logPath() + ",logflags=0x20"));
    Prepared p = runToPrepare("Hits");
    ASSERT_NE(p.classId, 0u);
    Location at = lineOf(p.classId, "hit", "Hits.java", "hit");
    // Compared as sets, because this test is about which requests report a hit and not about their
    // order within the event set.
    auto ids = [](const Composite& c) {
        std::set<std::int32_t> out;
        for (const Event& e : c.events) out.insert(e.requestId);
        return out;
    };

    std::int32_t a = d.request(EventKind::BREAKPOINT, SuspendPolicy::EVENT_THREAD, {Modifier::locationOnly(at)});
    std::int32_t b = d.request(EventKind::BREAKPOINT, SuspendPolicy::NONE, {Modifier::locationOnly(at)});
    d.resume(p.thread);
    std::optional<Composite> first = d.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->policy, SuspendPolicy::EVENT_THREAD);
    EXPECT_EQ(ids(*first), (std::set<std::int32_t>{a, b}));
    // Two requests reported the hit, yet the count is 1, so the single resume further down is
    // enough to let the thread go on.
    EXPECT_EQ(d.suspendCount(p.thread), 1);

    // At this moment b still needs the breakpoint, so clearing a must leave it in place, and c
    // joins it without setting it again. The second hit then reports b and c.
    d.clear(EventKind::BREAKPOINT, a);
    std::int32_t c = d.request(EventKind::BREAKPOINT, SuspendPolicy::EVENT_THREAD, {Modifier::locationOnly(at)});
    d.resume(p.thread);
    std::optional<Composite> second = d.next();
    ASSERT_TRUE(second);
    EXPECT_EQ(ids(*second), (std::set<std::int32_t>{b, c}));

    // Now no request is left at the place, so the virtual machine's breakpoint goes, and the
    // request made next has to set it anew.
    d.clearAllBreakpoints();
    std::int32_t again = d.request(EventKind::BREAKPOINT, SuspendPolicy::EVENT_THREAD, {Modifier::locationOnly(at)});
    d.resume(p.thread);
    std::optional<Composite> third = d.next();
    ASSERT_TRUE(third);
    EXPECT_EQ(ids(*third), (std::set<std::int32_t>{again}));

    // Cleared while the thread is still suspended at the third hit, so the remaining 17 of the 20
    // hits run without an event.
    d.clear(EventKind::BREAKPOINT, again);
    d.resume(p.thread);
    EXPECT_TRUE(d.nextOf(EventKind::VM_DEATH));
    std::string line;
    EXPECT_TRUE(debuggee_->waitForLine("^hits 20$", line)) << debuggee_->err();
    expectEndAfterDeath();
    std::string log = logText();
    // Set once for a and once for again; cleared once by clearAllBreakpoints and once with the
    // last request. A third pair would mean that b or c had touched the breakpoint although it was
    // already there.
    EXPECT_EQ(occurrences(log, "SetBreakpoint at location"), 2u) << log;
    EXPECT_EQ(occurrences(log, "ClearBreakpoint at location"), 2u) << log;
}

// So many requests at one place that their event set is larger than the
// whole queue of the event helper: it still goes out, as one set.
TEST_F(Events, HundredsOfRequestsAtOnePlaceAreOneEventSet) {
    ASSERT_NO_FATAL_FAILURE(launch("Hits", {"2"}));
    Prepared p = runToPrepare("Hits");
    ASSERT_NE(p.classId, 0u);
    Location at = lineOf(p.classId, "hit", "Hits.java", "hit");
    constexpr int kRequests = 700;
    std::set<std::int32_t> ids;
    for (int i = 0; i < kRequests; ++i) {
        // One request of the 700 suspends, and the rest ask for nothing. That makes the policy of
        // the set a check of its own: it must come from this one event, wherever it stands among
        // the others.
        SuspendPolicy policy = i == 0 ? SuspendPolicy::EVENT_THREAD : SuspendPolicy::NONE;
        ids.insert(d.request(EventKind::BREAKPOINT, policy, {Modifier::locationOnly(at)}));
    }
    d.resume(p.thread);
    for (int hit = 0; hit < 2; ++hit) {
        SCOPED_TRACE(hit);
        std::optional<Composite> c = d.next();
        ASSERT_TRUE(c);
        EXPECT_EQ(c->policy, SuspendPolicy::EVENT_THREAD);
        std::set<std::int32_t> got;
        for (const Event& e : c->events) got.insert(e.requestId);
        EXPECT_EQ(got, ids);
        // A single resume per hit, although 700 events were reported. If the set had been split or
        // had suspended more than once, the second hit would not arrive as expected.
        d.resume(p.thread);
    }
    EXPECT_TRUE(d.nextOf(EventKind::VM_DEATH));
    expectEndAfterDeath();
}

// Requests for one thread share its enabling of the event: clearing one
// leaves the other's events coming, clearing the last one turns the
// virtual machine's callbacks for that thread off.
TEST_F(Events, RequestsForOneThreadShareItsEnabling) {
    ASSERT_NO_FATAL_FAILURE(launch("Hits", {"--rounds"}, "suspend=y,logfile=" + logPath() + ",logflags=0x48"));
    Prepared p = runToPrepare("Hits");
    ASSERT_NE(p.classId, 0u);
    // The thread filter is what ties both requests to one thread's enabling; the class filter
    // keeps entries into library code out of the sets.
    std::vector<Modifier> mainOnly = {Modifier::threadOnly(p.thread), Modifier::classMatch("Hits")};
    std::int32_t a = d.request(EventKind::METHOD_ENTRY, SuspendPolicy::EVENT_THREAD, mainOnly);
    std::int32_t b = d.request(EventKind::METHOD_ENTRY, SuspendPolicy::NONE, mainOnly);
    d.resume(p.thread);
    // The prepare event comes before the class is initialised, so the static initialiser is the
    // first method entered and main the second.
    for (const char* method : {"<clinit>", "main"}) {
        SCOPED_TRACE(method);
        std::optional<Composite> c = d.next();
        ASSERT_TRUE(c);
        ASSERT_EQ(c->events.size(), 2u);
        // The newer request comes first in the set. The order is checked here because both
        // requests report the same entry with the same filters.
        EXPECT_EQ(c->events[0].requestId, b);
        EXPECT_EQ(c->events[1].requestId, a);
        EXPECT_EQ(c->events[0].location.methodId, d.methodId(p.classId, method));
        d.resume(p.thread);
    }
    std::string line;
    ASSERT_TRUE(debuggee_->waitForLine("^ready$", line)) << debuggee_->err();
    // The fixture has printed its ready line and waits for input, so no method of the class is
    // entered while the request is being cleared. The round sent next runs with b alone.
    d.clear(EventKind::METHOD_ENTRY, a);
    ASSERT_TRUE(debuggee_->send("1"));
    // Only b is left, and it suspends nothing, so these two entries need no resume.
    for (const char* method : {"hits", "hit"}) {
        std::optional<Event> e = d.nextOf(EventKind::METHOD_ENTRY);
        ASSERT_TRUE(e) << method;
        EXPECT_EQ(e->requestId, b);
        EXPECT_EQ(e->location.methodId, d.methodId(p.classId, method));
    }
    ASSERT_TRUE(debuggee_->waitForLine("^hits 1$", line)) << debuggee_->err();
    d.clear(EventKind::METHOD_ENTRY, b);
    // Logged after the clear has taken effect: the mark from which on no
    // method entry may call back.
    d.ok(proto::VirtualMachine::Version);
    ASSERT_TRUE(debuggee_->send("1"));
    ASSERT_TRUE(debuggee_->waitForLine("^hits 2$", line)) << debuggee_->err();
    debuggee_->closeInput();
    EXPECT_TRUE(d.nextOf(EventKind::VM_DEATH));
    expectEndAfterDeath();
    // Read only after the process has ended, when nothing more is written to the log.
    std::string log = logText();
    // Searched from the end, because only the last Version command was sent after the clear.
    std::size_t mark = log.rfind("command Version(1)");
    ASSERT_NE(mark, std::string::npos);
    // The search backwards from the mark proves that callbacks are logged under this text at all.
    // Without it, the search forwards would also succeed if the wording of the log changed or the
    // callbacks were not logged.
    EXPECT_NE(log.rfind("cbMethodEntry: thread", mark), std::string::npos) << "the log names the callbacks";
    EXPECT_EQ(log.find("cbMethodEntry: thread", mark), std::string::npos) << "method entries after the last clear";
}

// A class whose prepare event holds its thread is loaded for every look-up:
// a debugger that learns of a class by its prepare finds it by its name,
// as it does in the list of all classes.
TEST_F(Events, AClassIsFoundByItsSignatureWhileItsPrepareHoldsTheThread) {
    ASSERT_NO_FATAL_FAILURE(launch("Late", {}));
    Prepared p = runToPrepare("Late");
    ASSERT_NE(p.classId, 0u);
    EXPECT_EQ(d.classBySignature("LLate;"), p.classId);
    d.resume(p.thread);
    untilDeath();
    expectEndAfterDeath();
}

// A request for a thread that has not started yet enables its event for
// that thread once it starts.
TEST_F(Events, ARequestForAThreadNotStartedYet) {
    ASSERT_NO_FATAL_FAILURE(launch("Late", {}));
    Prepared p = runToPrepare("Late");
    ASSERT_NE(p.classId, 0u);
    // Serves only to catch the thread object on its way out of make. The return value gives the
    // debugger an id for the thread before it has been started, and the policy stops main there.
    std::int32_t made =
        d.request(EventKind::METHOD_EXIT_WITH_RETURN_VALUE, SuspendPolicy::EVENT_THREAD, {Modifier::classMatch("Late")});
    d.resume(p.thread);
    std::optional<Event> exit = d.nextOf(EventKind::METHOD_EXIT_WITH_RETURN_VALUE);
    ASSERT_TRUE(exit);
    // The tag is checked before the value is used as a thread id, and the method before that, so
    // that a different exit cannot pass for the one wanted.
    ASSERT_EQ(exit->location.methodId, d.methodId(p.classId, "make"));
    ASSERT_EQ(exit->value.tag, tag::thread);
    std::uint64_t late = exit->value.asObject();
    d.clear(EventKind::METHOD_EXIT_WITH_RETURN_VALUE, made);
    std::int32_t entries =
        d.request(EventKind::METHOD_ENTRY, SuspendPolicy::NONE, {Modifier::threadOnly(late), Modifier::classMatch("Late")});
    // Fetched while main is still suspended. After the resume the program runs to its end, since
    // the new request suspends nothing.
    std::map<std::uint64_t, std::string> names = methodNames(p.classId);
    d.resume(p.thread);
    std::vector<std::string> entered;
    // The loop runs over the vector that eventsOf returns by value, so it does not matter that the
    // event sets it was made from are already gone.
    for (const Event& e : eventsOf(untilDeath(), entries)) {
        EXPECT_EQ(e.thread, late);
        entered.push_back(names[e.location.methodId]);
    }
    // The order is part of the check: work is entered first, then step. An event missing at the
    // very start of the thread would show as a list that begins with step.
    EXPECT_EQ(entered, (std::vector<std::string>{"work", "step"}));
    expectEndAfterDeath();
}

// ---- Field watches ----

TEST_F(Events, FieldWatchesReportTheObjectAndEachNewValue) {
    ASSERT_NO_FATAL_FAILURE(launch("Fields", {"3"}));
    Prepared p = runToPrepare("Fields");
    ASSERT_NE(p.classId, 0u);
    std::uint64_t count = d.fieldId(p.classId, "count");
    std::uint64_t total = d.fieldId(p.classId, "total");
    std::uint64_t holder = d.fieldId(p.classId, "holder");
    std::uint64_t name = d.fieldId(p.classId, "name");
    // Reads and writes of count suspend the thread, which gives the test a stop before the first
    // write. The other watches suspend nothing and are only collected.
    std::int32_t reads =
        d.request(EventKind::FIELD_ACCESS, SuspendPolicy::EVENT_THREAD, {Modifier::fieldOnly(p.classId, count)});
    std::int32_t writes = d.request(EventKind::FIELD_MODIFICATION, SuspendPolicy::EVENT_THREAD,
                                    {Modifier::fieldOnly(p.classId, count)});
    // A second watch of the same field, cleared before the first write, and
    // one that its class filter keeps silent.
    std::int32_t writesToo =
        d.request(EventKind::FIELD_MODIFICATION, SuspendPolicy::NONE, {Modifier::fieldOnly(p.classId, count)});
    std::int32_t silent = d.request(EventKind::FIELD_ACCESS, SuspendPolicy::NONE,
                                    {Modifier::classExclude("Fields"), Modifier::fieldOnly(p.classId, count)});
    std::int32_t statics =
        d.request(EventKind::FIELD_MODIFICATION, SuspendPolicy::NONE, {Modifier::fieldOnly(p.classId, total)});
    std::int32_t arrays =
        d.request(EventKind::FIELD_MODIFICATION, SuspendPolicy::NONE, {Modifier::fieldOnly(p.classId, holder)});
    std::int32_t strings =
        d.request(EventKind::FIELD_MODIFICATION, SuspendPolicy::NONE, {Modifier::fieldOnly(p.classId, name)});
    // The lines are compared after VM death, so the tables have to be fetched before the thread is
    // let go.
    keepLines(p.classId);
    d.resume(p.thread);

    // The first read names the first object (the field initialisers of
    // its constructor wrote name before): from then on a request for that
    // instance only.
    std::vector<Composite> sets;
    // Stops at the first set that holds a read of count and leaves its thread suspended. The sets
    // seen on the way are kept, as they already contain writes that the initialisers made.
    for (;;) {
        std::optional<Composite> c = d.next();
        ASSERT_TRUE(c);
        ASSERT_FALSE(hasDeath(*c));
        sets.push_back(*c);
        if (!eventsOf({*c}, reads).empty()) break;
        resumeAfter(*c);
    }
    // The read arrives alone: the silent watch covers the same field, but its class filter drops
    // the event.
    ASSERT_EQ(sets.back().events.size(), 1u);
    // A copy, not a reference, because sets grows further down and may move its elements.
    const Event read = sets.back().events[0];
    EXPECT_EQ(read.kind, EventKind::FIELD_ACCESS);
    EXPECT_EQ(read.objectTag, tag::object);
    EXPECT_EQ(read.typeId, p.classId);
    EXPECT_EQ(read.refTypeTag, static_cast<std::uint8_t>(proto::TypeTag::CLASS));
    EXPECT_EQ(read.field, count);
    EXPECT_EQ(read.thread, p.thread);
    EXPECT_EQ(lineAt(read.location), fixtureLine("Fields.java", "count"));
    // The id of the object whose field was read. The request made with it now, before the first
    // write, has to see all the writes to that object and none to the second one.
    std::uint64_t first = read.object;
    std::int32_t ofFirst = d.request(EventKind::FIELD_MODIFICATION, SuspendPolicy::NONE,
                                     {Modifier::fieldOnly(p.classId, count), Modifier::instanceOnly(first)});
    // The other watches of the field keep it watched.
    d.clear(EventKind::FIELD_MODIFICATION, writesToo);
    // By now writesToo is cleared and ofFirst is installed, both before the first write to count,
    // so the former expects no event and the latter expects every write to the first object.
    d.resume(p.thread);
    for (const Composite& c : untilDeath()) sets.push_back(c);

    std::vector<Event> written = eventsOf(sets, writes);
    // Three rounds on the first object and one on the second.
    ASSERT_EQ(written.size(), 4u);
    // Each value replaces the one before: 0, then 1, 3, 6 on the first object.
    std::int32_t old = 0;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(written[i].object, first);
        EXPECT_EQ(written[i].value.tag, tag::int_);
        // Round i adds i + 1 to the value before: 0 + 1 = 1, 1 + 2 = 3 and 3 + 3 = 6. The event
        // carries the value about to be stored, not the one it replaces.
        EXPECT_EQ(written[i].value.asInt(), old + i + 1);
        old = written[i].value.asInt();
        EXPECT_EQ(lineAt(written[i].location), fixtureLine("Fields.java", "count"));
    }
    EXPECT_NE(written[3].object, first);
    EXPECT_EQ(written[3].value.asInt(), 100);
    EXPECT_TRUE(eventsOf(sets, writesToo).empty());
    EXPECT_EQ(eventsOf(sets, ofFirst).size(), 3u) << "the three rounds of the first object, not the second's";
    EXPECT_TRUE(eventsOf(sets, silent).empty());
    // count is read on the lines of count and total, four rounds each, and
    // once more for the program's last line.
    EXPECT_EQ(eventsOf(sets, reads).size(), 9u);

    std::vector<Event> totals = eventsOf(sets, statics);
    ASSERT_EQ(totals.size(), 4u);
    // Running sums of the values written to count: 1, then 1 + 3 = 4, 4 + 6 = 10, and 10 + 100 =
    // 110 after the round on the second object.
    std::int64_t sums[] = {1, 4, 10, 110};
    for (std::size_t i = 0; i < totals.size(); ++i) {
        EXPECT_EQ(totals[i].object, 0u) << "a static field has no object";
        EXPECT_EQ(totals[i].value.tag, tag::long_);
        EXPECT_EQ(totals[i].value.asLong(), sums[i]);
    }
    // Four rounds of holder; two initialisers and four rounds of name.
    for (std::int32_t id : {arrays, strings}) {
        // Both fields hold references, so the events are told apart by their tags and by object
        // ids. An id stays the same for the same object, which is why a value written twice counts
        // once in distinct.
        std::vector<Event> objects = eventsOf(sets, id);
        std::size_t n = id == arrays ? 4 : 6;
        ASSERT_EQ(objects.size(), n);
        std::set<std::uint64_t> distinct;
        for (const Event& e : objects) {
            EXPECT_EQ(e.value.tag, id == arrays ? tag::array : tag::string);
            EXPECT_NE(e.value.asObject(), 0u);
            distinct.insert(e.value.asObject());
        }
        EXPECT_EQ(distinct.size(), id == arrays ? 4u : 5u) << "a new object every round, the initial one shared";
    }
    std::string line;
    // The fixture's own figures agree with the last events: 6 is the last value of count on the
    // first object, and 110 the last total.
    EXPECT_TRUE(debuggee_->waitForLine("^fields 6 110$", line)) << debuggee_->err();
    expectEndAfterDeath();
}

// ---- Exceptions ----

TEST_F(Events, ExceptionsCaughtAndUncaughtWithClassFilters) {
    ASSERT_NO_FATAL_FAILURE(launch("Throws", {"2"}));
    Prepared p = runToPrepare("Throws");
    ASSERT_NE(p.classId, 0u);
    // At the ready line every exception class the requests name is loaded.
    std::int32_t ready = d.request(EventKind::BREAKPOINT, SuspendPolicy::EVENT_THREAD,
                                   {Modifier::locationOnly(lineOf(p.classId, "main", "Throws.java", "ready"))});
    d.resume(p.thread);
    ASSERT_TRUE(d.nextOf(EventKind::BREAKPOINT));
    d.clear(EventKind::BREAKPOINT, ready);
    std::uint64_t illegalState = d.classBySignature("Ljava/lang/IllegalStateException;");
    std::uint64_t unsupported = d.classBySignature("Ljava/lang/UnsupportedOperationException;");
    std::uint64_t runtime = d.classBySignature("Ljava/lang/RuntimeException;");
    std::uint64_t numberFormat = d.classBySignature("Ljava/lang/NumberFormatException;");
    std::uint64_t integer = d.classBySignature("Ljava/lang/Integer;");
    // A zero id must not slip into the requests below, because an exception filter with class 0
    // takes every exception.
    for (std::uint64_t id : {illegalState, unsupported, runtime, numberFormat, integer}) ASSERT_NE(id, 0u);

    auto request = [&](std::vector<Modifier> m) { return d.request(EventKind::EXCEPTION, SuspendPolicy::EVENT_THREAD, m); };
    // The two flags stand for caught and uncaught, in that order.
    std::int32_t caughtIllegal = request({Modifier::exceptionOnly(illegalState, true, false)});
    // Class 0 leaves the type open, so this request selects by two things only: nobody catches the
    // exception, and it is thrown in code of Throws.
    std::int32_t uncaughtOfThrows = request({Modifier::exceptionOnly(0, false, true), Modifier::classMatch("Throws")});
    // Names a superclass to show that subclasses are taken too. NumberFormatException is also a
    // RuntimeException, but it is thrown inside Integer, so the class pattern keeps it out of this
    // request's count.
    std::int32_t subclasses = request({Modifier::classMatch("Throws"), Modifier::exceptionOnly(runtime, true, true)});
    // Here the filter is a class id instead of a name pattern. It is compared with the place of
    // the throw, which lies in Integer, and not with the caller in Throws.
    std::int32_t inInteger = request({Modifier::exceptionOnly(numberFormat, true, false), Modifier::classOnly(integer)});
    std::int32_t caughtUnsupported = request({Modifier::exceptionOnly(unsupported, true, false)});
    // A method left by an exception has no exit event.
    std::int32_t exits = d.request(EventKind::METHOD_EXIT, SuspendPolicy::NONE, {Modifier::classMatch("Throws")});
    keepLines(p.classId);
    std::map<std::uint64_t, std::string> methods = methodNames(p.classId);
    std::uint64_t fail = d.methodId(p.classId, "fail");
    std::uint64_t catching = d.methodId(p.classId, "catching");
    // Filled while the events arrive, since a thread's name can no longer be asked for when the
    // checks below run.
    std::map<std::uint64_t, std::string> names;
    d.resume(p.thread);
    std::vector<Composite> sets = untilDeath([&](const Composite& c) {
        // Only a suspended thread is sure to be there to be asked: after an
        // exit event that suspends nothing, the VM may end before the answer.
        if (c.policy == SuspendPolicy::NONE) return;
        for (const Event& e : c.events) names[e.thread] = d.threadName(e.thread);
    });

    std::vector<Event> illegal = eventsOf(sets, caughtIllegal);
    ASSERT_EQ(illegal.size(), 2u);
    for (const Event& e : illegal) {
        EXPECT_EQ(e.location.methodId, fail);
        EXPECT_EQ(lineAt(e.location), fixtureLine("Throws.java", "throw"));
        // The catch location names the method whose handler will take the exception, known already
        // at the throw and before the stack is unwound.
        EXPECT_EQ(e.catchLocation.methodId, catching);
        EXPECT_EQ(e.catchLocation.classId, p.classId);
        EXPECT_EQ(e.objectTag, tag::object);
        EXPECT_NE(e.object, 0u);
    }
    // Each round throws a new object, so equal ids would mean that one event was reported twice.
    EXPECT_NE(illegal[0].object, illegal[1].object);

    std::vector<Event> uncaught = eventsOf(sets, uncaughtOfThrows);
    ASSERT_EQ(uncaught.size(), 1u);
    EXPECT_EQ(lineAt(uncaught[0].location), fixtureLine("Throws.java", "uncaught"));
    EXPECT_NE(uncaught[0].thread, p.thread);
    EXPECT_EQ(names[uncaught[0].thread], "thrower");
    // With no handler there is no place to name: all ids and the index are zero, and only the type
    // tag is filled in.
    EXPECT_EQ(uncaught[0].catchLocation, (Location{static_cast<std::uint8_t>(proto::TypeTag::CLASS), 0, 0, 0}));

    EXPECT_EQ(eventsOf(sets, subclasses).size(), 3u) << "both IllegalStateExceptions and the uncaught one";
    std::vector<Event> parses = eventsOf(sets, inInteger);
    ASSERT_EQ(parses.size(), 2u);
    for (const Event& e : parses) EXPECT_EQ(e.location.classId, integer);
    EXPECT_TRUE(eventsOf(sets, caughtUnsupported).empty());
    // A multiset keeps one entry per exit, so the number of normal exits can be read for each
    // method name.
    std::multiset<std::string> exited;
    for (const Event& e : eventsOf(sets, exits)) exited.insert(methods[e.location.methodId]);
    EXPECT_EQ(exited.count("catching"), 2u);
    EXPECT_EQ(exited.count("fail"), 0u);
    // The Java compiler puts a lambda's body into a method whose name starts with lambda$. The
    // thrower's body is such a method, and because it ends by an exception it must not appear
    // among the exits.
    for (const std::string& m : exited) EXPECT_FALSE(m.starts_with("lambda$")) << "the thrower's body ends uncaught";
    std::string line;
    EXPECT_TRUE(debuggee_->waitForLine("^throws done 4$", line)) << debuggee_->err();
    expectEndAfterDeath();
}

// ---- Method entry and exit ----

TEST_F(Events, MethodEntryAndExitWithReturnValuesAndClassFilters) {
    ASSERT_NO_FATAL_FAILURE(launch("Returns", {"1"}));
    Prepared p = runToPrepare("Returns");
    ASSERT_NE(p.classId, 0u);
    std::int32_t entries = d.request(EventKind::METHOD_ENTRY, SuspendPolicy::NONE, {Modifier::classMatch("Returns")});
    std::int32_t exits =
        d.request(EventKind::METHOD_EXIT_WITH_RETURN_VALUE, SuspendPolicy::NONE, {Modifier::classMatch("Returns")});
    // The trailing star makes this a prefix pattern. It matches another class of the fixture but
    // not Returns itself, which the checks below confirm by the class id of the one event.
    std::int32_t elsewhere =
        d.request(EventKind::METHOD_EXIT, SuspendPolicy::EVENT_THREAD, {Modifier::classMatch("ReturnsElse*")});
    // Excluding a lone star excludes every class, so this request has to stay silent throughout.
    std::int32_t none = d.request(EventKind::METHOD_ENTRY, SuspendPolicy::NONE, {Modifier::classExclude("*")});
    // Filters apply in their order: a count after the class pattern counts
    // the class's entries (main, <init>, round); before it, every entry,
    // and the third of all (in Integer.parseInt) is no entry into Returns.
    std::int32_t thirdOfReturns = d.request(EventKind::METHOD_ENTRY, SuspendPolicy::NONE,
                                          {Modifier::classMatch("Returns"), Modifier::countOf(3)});
    std::int32_t thirdOfAll = d.request(EventKind::METHOD_ENTRY, SuspendPolicy::NONE,
                                        {Modifier::countOf(3), Modifier::classMatch("Returns")});
    std::map<std::uint64_t, std::string> names = methodNames(p.classId);
    d.resume(p.thread);
    std::vector<Composite> sets = untilDeath();

    std::map<std::string, int> entered;
    for (const Event& e : eventsOf(sets, entries)) {
        EXPECT_EQ(e.kind, EventKind::METHOD_ENTRY);
        EXPECT_EQ(e.location.classId, p.classId);
        // An entry event always points at the start of the method's code.
        EXPECT_EQ(e.location.index, 0u) << names[e.location.methodId];
        EXPECT_EQ(e.thread, p.thread);
        entered[names[e.location.methodId]]++;
    }
    // Comparing whole maps checks three things at once: no method is missing, none was entered
    // twice, and no entry comes from outside the fixture's list.
    EXPECT_EQ(entered, (std::map<std::string, int>{{"<init>", 1}, {"main", 1}, {"round", 1}, {"number", 1},
                                                   {"big", 1}, {"half", 1}, {"odd", 1}, {"text", 1},
                                                   {"array", 1}, {"nothing", 1}, {"empty", 1}, {"letter", 1}}));

    std::map<std::string, Value> returned;
    for (const Event& e : eventsOf(sets, exits)) {
        EXPECT_EQ(e.kind, EventKind::METHOD_EXIT_WITH_RETURN_VALUE);
        // The insertion fails if the method is there already, so a second exit event for a method
        // is noticed instead of overwriting the first value.
        EXPECT_TRUE(returned.emplace(names[e.location.methodId], e.value).second) << names[e.location.methodId];
    }
    ASSERT_EQ(returned.size(), 12u);
    EXPECT_EQ(returned["number"], Value::ofInt(2));
    // This is 1,099,511,627,777, with bits set in both halves of the 64. Cut to 32 bits it would
    // read as 1.
    EXPECT_EQ(returned["big"], Value::ofLong((std::int64_t{1} << 40) | 1));
    EXPECT_EQ(returned["half"], Value::ofDouble(0.5));
    EXPECT_EQ(returned["odd"], Value::ofBoolean(true));
    EXPECT_EQ(returned["letter"], Value::ofChar('b'));
    EXPECT_EQ(returned["text"].tag, tag::string);
    EXPECT_NE(returned["text"].asObject(), 0u);
    EXPECT_EQ(returned["array"].tag, tag::array);
    EXPECT_NE(returned["array"].asObject(), 0u);
    // A null reference has no object whose type could choose a narrower tag, so it comes as the
    // plain object tag with id 0.
    EXPECT_EQ(returned["nothing"], Value::ofObject(tag::object, 0));
    for (const char* v : {"empty", "round", "main", "<init>"}) EXPECT_EQ(returned[v].tag, tag::void_) << v;

    std::vector<Event> other = eventsOf(sets, elsewhere);
    ASSERT_EQ(other.size(), 1u);
    // A plain METHOD_EXIT request made beside one with return values must still deliver its own
    // kind of event.
    EXPECT_EQ(other[0].kind, EventKind::METHOD_EXIT);
    EXPECT_NE(other[0].location.classId, p.classId);
    EXPECT_TRUE(eventsOf(sets, none).empty());
    std::vector<Event> third = eventsOf(sets, thirdOfReturns);
    ASSERT_EQ(third.size(), 1u);
    // The entries come in the order main, <init>, round, so the third that reaches the count is
    // round.
    EXPECT_EQ(names[third[0].location.methodId], "round");
    EXPECT_TRUE(eventsOf(sets, thirdOfAll).empty());
    expectEndAfterDeath();
}

// ---- Monitors and threads ----

TEST_F(Events, MonitorContentionAndWaits) {
    ASSERT_NO_FATAL_FAILURE(launch("Monitors", {}));
    Prepared p = runToPrepare("Monitors");
    ASSERT_NE(p.classId, 0u);
    auto request = [&](EventKind kind, const char* pattern) {
        return d.request(kind, SuspendPolicy::NONE, {Modifier::classMatch(pattern)});
    };
    // Contention is filtered by the class whose code tries to enter, waits by the class of the
    // monitor object. That is why the two pairs of requests use different patterns.
    std::int32_t enter = request(EventKind::MONITOR_CONTENDED_ENTER, "Monitors");
    std::int32_t entered = request(EventKind::MONITOR_CONTENDED_ENTERED, "Monitors");
    std::int32_t wait = request(EventKind::MONITOR_WAIT, "Monitors$Lock");
    std::int32_t waited = request(EventKind::MONITOR_WAITED, "Monitors$Lock");
    std::map<std::uint64_t, std::string> methods = methodNames(p.classId);
    std::map<std::uint64_t, std::string> names;
    d.resume(p.thread);
    std::vector<Composite> sets = untilDeath([&](const Composite& c) {
        // Asked while the events arrive. No request here suspends anything, but the names are
        // needed after the VM has gone.
        for (const Event& e : c.events) names[e.thread] = d.threadName(e.thread);
    });

    // The contender blocks once; the notifier may, too, on its way to the
    // lock that main holds until it waits.
    auto ofContender = [&](std::vector<Event> list) {
        std::erase_if(list, [&](const Event& e) { return names[e.thread] != "contender"; });
        return list;
    };
    std::vector<Event> enters = ofContender(eventsOf(sets, enter));
    std::vector<Event> entereds = ofContender(eventsOf(sets, entered));
    // Both lists are reduced to the contender first, because whether the notifier blocks depends
    // on timing and its events cannot be counted on.
    ASSERT_EQ(enters.size(), 1u);
    ASSERT_EQ(entereds.size(), 1u);
    std::uint64_t lock = enters[0].object;
    EXPECT_NE(lock, 0u);
    EXPECT_EQ(enters[0].objectTag, tag::object);
    EXPECT_NE(enters[0].thread, p.thread);
    // Whoever blocked, it was on the one lock of the fixture, so this check runs over the full
    // list, notifier included.
    for (const Event& e : eventsOf(sets, enter)) EXPECT_EQ(e.object, lock);
    EXPECT_EQ(enters[0].location.classId, p.classId);
    EXPECT_TRUE(methods[enters[0].location.methodId].starts_with("lambda$main$")) << "in the contender's lambda";
    EXPECT_EQ(entereds[0].thread, enters[0].thread);
    EXPECT_EQ(entereds[0].object, lock);
    // The thread has not moved between the two events: it was blocked at the same instruction the
    // whole time.
    EXPECT_EQ(entereds[0].location, enters[0].location);

    std::vector<Event> waits = eventsOf(sets, wait);
    std::vector<Event> waiteds = eventsOf(sets, waited);
    ASSERT_EQ(waits.size(), 2u);
    ASSERT_EQ(waiteds.size(), 2u);
    // The first wait has a limit of 10 milliseconds, the second has none, which is reported as 0.
    // Only the first can therefore run out, as the two timedOut flags below confirm.
    EXPECT_EQ(waits[0].timeout, 10);
    EXPECT_EQ(waits[1].timeout, 0);
    EXPECT_TRUE(waiteds[0].timedOut);
    EXPECT_FALSE(waiteds[1].timedOut);
    for (const std::vector<Event>* list : {&waits, &waiteds}) {
        for (const Event& e : *list) {
            EXPECT_EQ(e.object, lock);
            EXPECT_EQ(e.thread, p.thread);
            EXPECT_NE(e.location.methodId, 0u);
        }
    }
    std::string line;
    EXPECT_TRUE(debuggee_->waitForLine("^monitors done 2$", line)) << debuggee_->err();
    expectEndAfterDeath();
}

// Each new thread is stopped at its start, which gives the debugger time to learn its name and to
// ask for its death before it runs. Two further requests, one limited to platform threads and one
// for every death, are only collected and compared by thread id at the end.
TEST_F(Events, ThreadStartAndDeathOfPlatformAndVirtualThreads) {
    ASSERT_NO_FATAL_FAILURE(launch("Monitors", {}));
    Prepared p = runToPrepare("Monitors");
    ASSERT_NE(p.classId, 0u);
    std::int32_t starts = d.request(EventKind::THREAD_START, SuspendPolicy::EVENT_THREAD);
    std::int32_t platformStarts =
        d.request(EventKind::THREAD_START, SuspendPolicy::NONE, {Modifier::platformThreadsOnly()});
    std::int32_t deaths = d.request(EventKind::THREAD_DEATH, SuspendPolicy::NONE);
    d.resume(p.thread);

    std::map<std::string, std::uint64_t> started;
    // Stays 0 until the contender has been seen. 0 is also the id of events sent unasked, such as
    // VM death, so the check that all three threads started has to come before this id is used to
    // select events.
    std::int32_t contenderDeath = 0;
    std::vector<Composite> sets;
    for (;;) {
        std::optional<Composite> c = d.next();
        ASSERT_TRUE(c);
        sets.push_back(*c);
        // Leaves before the names are asked for, since the VM no longer answers once its death is
        // reported.
        if (hasDeath(*c)) break;
        for (const Event& e : c->events) {
            // The platform request reports the same start in the same set. Without this line the
            // contender's death request could be made twice.
            if (e.requestId != starts) continue;
            std::string name = d.threadName(e.thread);
            started[name] = e.thread;
            // A request for one thread, made while it waits at its start.
            if (name == "contender") {
                contenderDeath = d.request(EventKind::THREAD_DEATH, SuspendPolicy::EVENT_THREAD,
                                           {Modifier::threadOnly(e.thread)});
            }
        }
        // The set's policy is the stronger one of its requests, so a start reported to two
        // requests still takes a single resume. The contender's death event suspends its thread
        // too and is let go here.
        resumeAfter(*c);
    }
    for (const char* name : {"contender", "notifier", "virtual"}) ASSERT_EQ(started.count(name), 1u) << name;
    std::set<std::uint64_t> platform;
    for (const Event& e : eventsOf(sets, platformStarts)) platform.insert(e.thread);
    EXPECT_EQ(platform.count(started["contender"]), 1u);
    EXPECT_EQ(platform.count(started["notifier"]), 1u);
    // A virtual thread does start and is reported to the unfiltered request above; only the
    // platform filter leaves it out.
    EXPECT_EQ(platform.count(started["virtual"]), 0u);
    std::set<std::uint64_t> died;
    for (const Event& e : eventsOf(sets, deaths)) died.insert(e.thread);
    for (const char* name : {"contender", "notifier", "virtual"}) EXPECT_EQ(died.count(started[name]), 1u) << name;
    std::vector<Event> ofContender = eventsOf(sets, contenderDeath);
    ASSERT_EQ(ofContender.size(), 1u);
    EXPECT_EQ(ofContender[0].thread, started["contender"]);
    expectEndAfterDeath();
}

// ---- Classes ----

// A class whose loader is dropped and collected is reported unloaded to
// the requests whose class filters take its name; class load requests are
// refused.
TEST_F(Events, ClassPrepareAndUnloadWithClassFilters) {
    ASSERT_NO_FATAL_FAILURE(launch("Unload", {}));
    // runToPrepare is not used here, because it would resume the VM with a single request in
    // place. This test needs all of its requests installed before the class is prepared.
    ASSERT_TRUE(d.nextOf(EventKind::VM_START));
    EXPECT_EQ(d.requestError(EventKind::CLASS_LOAD, SuspendPolicy::NONE),
              dremproto::errorValue(dremproto::Error::INVALID_EVENT_TYPE));
    std::int32_t prepared =
        d.request(EventKind::CLASS_PREPARE, SuspendPolicy::EVENT_THREAD, {Modifier::classMatch("Unloadable")});
    std::int32_t unloaded = d.request(EventKind::CLASS_UNLOAD, SuspendPolicy::NONE, {Modifier::classMatch("Unloadable")});
    // Modifiers that unloads have nothing to compare with pass.
    std::int32_t unloadedToo = d.request(EventKind::CLASS_UNLOAD, SuspendPolicy::NONE,
                                         {Modifier::conditional(7), Modifier::instanceOnly(0), Modifier::countOf(1),
                                          Modifier::classMatch("Unload*")});
    // Unloads of other classes may or may not happen, so this request checks only that its
    // exclusion holds.
    std::int32_t others =
        d.request(EventKind::CLASS_UNLOAD, SuspendPolicy::NONE, {Modifier::classExclude("Unloadable")});
    // The source map of Unloadable, the one class whose source names this
    // asks for, is looked up last: the lookup must not keep the class.
    d.request(EventKind::CLASS_PREPARE, SuspendPolicy::NONE,
              {Modifier::classMatch("Unloadable"), Modifier::sourceNameMatch("*.jsp")});
    d.resumeAll();

    std::optional<Event> prepare = d.nextOf(EventKind::CLASS_PREPARE);
    ASSERT_TRUE(prepare);
    // Together with the *.jsp request there are two prepare requests for this class. The one that
    // arrives is the plain one, as the class has no source name of that kind.
    EXPECT_EQ(prepare->requestId, prepared);
    EXPECT_EQ(prepare->signature, "LUnloadable;");
    EXPECT_EQ(prepare->refTypeTag, static_cast<std::uint8_t>(proto::TypeTag::CLASS));
    EXPECT_NE(prepare->status & dremproto::classStatus::prepared, 0);
    d.resume(prepare->thread);

    // The two requests may report in one set or in two, so the loop collects ids until both are
    // there.
    std::set<std::int32_t> reported;
    while (reported.size() < 2) {
        // The wait is longer than usual, as a class is unloaded only when a garbage collection
        // finds its loader unreachable.
        std::optional<Composite> c = d.next(30s);
        ASSERT_TRUE(c) << debuggee_->out() << debuggee_->err();
        EXPECT_FALSE(hasDeath(*c));
        EXPECT_EQ(c->policy, SuspendPolicy::NONE);
        for (const Event& e : c->events) {
            ASSERT_EQ(e.kind, EventKind::CLASS_UNLOAD);
            if (e.requestId == others) {
                EXPECT_NE(e.signature, "LUnloadable;");
                continue;
            }
            EXPECT_EQ(e.signature, "LUnloadable;");
            // An id that is already in the set means the same unload was reported twice to one
            // request.
            EXPECT_TRUE(reported.insert(e.requestId).second);
        }
    }
    EXPECT_EQ(reported, (std::set<std::int32_t>{unloaded, unloadedToo}));
    std::string line;
    EXPECT_TRUE(debuggee_->waitForLine("^unloaded$", line)) << debuggee_->err();
    debuggee_->closeInput();
    // After both reports the class is gone, and nothing that arrives until the end may name it
    // again.
    for (const Composite& c : untilDeath()) {
        for (const Event& e : c.events) EXPECT_NE(e.signature, "LUnloadable;");
    }
    expectEndAfterDeath();
}

// ClassesForSignature answers the classes of a name loaded at the time:
// two of one name from loaders of their own, in the order they were
// prepared, then fewer as their loaders are collected, then a new one.
TEST_F(Events, ClassesForSignatureFollowsLoadsAndUnloads) {
    ASSERT_NO_FATAL_FAILURE(launch("Reloads", {}));
    ASSERT_TRUE(d.nextOf(EventKind::VM_START));
    auto loaded = [&] {
        Packet reply = d.ok(proto::VirtualMachine::ClassesForSignature, Writer().writeString("LUnloadable;").take());
        Reader r(reply.data);
        std::vector<std::uint64_t> ids(static_cast<std::size_t>(std::max(0, r.readInt())));
        for (std::uint64_t& id : ids) {
            EXPECT_EQ(r.readByte(), static_cast<std::uint8_t>(proto::TypeTag::CLASS));
            id = r.readReferenceTypeId();
            EXPECT_NE(r.readInt() & dremproto::classStatus::prepared, 0);
        }
        EXPECT_TRUE(r.ok() && r.atEnd()) << r.error();
        return ids;
    };
    auto step = [&](const char* line) {
        std::string seen;
        return debuggee_->waitForLine(std::string("^") + line + "$", seen);
    };
    auto unloaded = [&] {
        std::optional<Event> e = d.nextOf(EventKind::CLASS_UNLOAD, 30s);
        return e && e->signature == "LUnloadable;";
    };
    EXPECT_TRUE(loaded().empty());
    d.request(EventKind::CLASS_UNLOAD, SuspendPolicy::NONE, {Modifier::classMatch("Unloadable")});
    d.resumeAll();

    ASSERT_TRUE(step("two")) << debuggee_->err();
    std::vector<std::uint64_t> two = loaded();
    ASSERT_EQ(two.size(), 2u);
    EXPECT_NE(two[0], two[1]);
    EXPECT_NE(d.classLoaderOf(two[0]), d.classLoaderOf(two[1]));

    // The first loader's class goes; the answer is the second's alone.
    ASSERT_TRUE(debuggee_->send(""));
    ASSERT_TRUE(step("one")) << debuggee_->err();
    ASSERT_TRUE(unloaded());
    EXPECT_EQ(loaded(), std::vector<std::uint64_t>{two[1]});

    ASSERT_TRUE(debuggee_->send(""));
    ASSERT_TRUE(step("none")) << debuggee_->err();
    ASSERT_TRUE(unloaded());
    EXPECT_TRUE(loaded().empty());

    ASSERT_TRUE(debuggee_->send(""));
    ASSERT_TRUE(step("again")) << debuggee_->err();
    std::vector<std::uint64_t> again = loaded();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_NE(again[0], two[0]);
    EXPECT_NE(again[0], two[1]);
    debuggee_->closeInput();
    untilDeath();
    expectEndAfterDeath();
}

// ---- Held events ----

// Held reports queue up without a packet until the queue is full, then the
// reporting threads wait; released, every report goes out in its order.
TEST_F(Events, HeldEventsWaitForTheirRelease) {
    ASSERT_NO_FATAL_FAILURE(launch("Hits", {"--rounds"}));
    Prepared p = runToPrepare("Hits");
    ASSERT_NE(p.classId, 0u);
    Location at = lineOf(p.classId, "hit", "Hits.java", "hit");
    // The policy NONE matters here: a thread that stops during the hold can only be waiting for
    // room in the queue, never suspended by the event.
    std::int32_t every = d.request(EventKind::BREAKPOINT, SuspendPolicy::NONE, {Modifier::locationOnly(at)});
    d.resume(p.thread);
    std::string line;
    ASSERT_TRUE(debuggee_->waitForLine("^ready$", line)) << debuggee_->err();
    // A failed assertion in here ends only the lambda. The line count that each caller checks or
    // the next wait then shows the loss as well.
    auto expectEvents = [&](int n) {
        for (int i = 0; i < n; ++i) {
            std::optional<Event> e = d.nextOf(EventKind::BREAKPOINT);
            ASSERT_TRUE(e) << i;
            EXPECT_EQ(e->requestId, every);
        }
    };

    d.holdEvents();
    ASSERT_TRUE(debuggee_->send("100"));
    // All 100 hits finish while events are held, which shows that their reports fitted into the
    // queue and did not stop the program.
    ASSERT_TRUE(debuggee_->waitForLine("^hits 100$", line)) << debuggee_->err();
    Packet early;
    EXPECT_EQ(wire_.nextEvent(early, 300ms).outcome, dremwire::Outcome::timeout) << "an event while held";
    d.releaseEvents();
    expectEvents(100);

    d.holdEvents();
    ASSERT_TRUE(debuggee_->send("2000"));
    // The fixture's total would reach 100 + 2000 = 2100. That the line stays out for a second
    // shows the program stuck in a hit, with reports left over that the queue cannot take.
    EXPECT_FALSE(debuggee_->waitForLine("^hits 2100$", line, 1s)) << "2000 reports fitted the held queue";
    // The release has to get through although the queue is full and a thread waits on it. All 2000
    // events follow, and only then does the program print its total.
    d.releaseEvents();
    expectEvents(2000);
    EXPECT_TRUE(debuggee_->waitForLine("^hits 2100$", line)) << debuggee_->err();
    debuggee_->closeInput();
    EXPECT_TRUE(d.nextOf(EventKind::VM_DEATH));
    expectEndAfterDeath();
}

// ---- Start and death of the VM ----

// With suspend=y the VM start event comes first, all suspended; with
// suspend=n it went out before any debugger came.  VM death is the last
// event in both, to every debugger and to its own request in one set.
TEST_F(Events, VmStartAtStartUpAndVmDeathLast) {
    for (bool suspend : {true, false}) {
        SCOPED_TRACE(suspend);
        // The last argument follows the mode. With suspend=y the program waits for a debugger, so
        // launch connects at once; with suspend=n the connection is left for later, after the
        // program has shown that it runs alone.
        ASSERT_NO_FATAL_FAILURE(launch("Hits", {"--rounds"}, suspend ? "suspend=y" : "suspend=n", suspend));
        std::string line;
        std::uint64_t classId = 0;
        if (suspend) {
            // Takes the very first set instead of searching for the start event, so anything sent
            // ahead of it would fail the test.
            std::optional<Composite> start = d.next();
            ASSERT_TRUE(start);
            EXPECT_EQ(start->policy, SuspendPolicy::ALL);
            ASSERT_EQ(start->events.size(), 1u);
            EXPECT_EQ(start->events[0].kind, EventKind::VM_START);
            // Events that the agent sends without a request carry request id 0.
            EXPECT_EQ(start->events[0].requestId, 0);
            EXPECT_EQ(d.threadName(start->events[0].thread), "main");
            EXPECT_EQ(d.suspendCount(start->events[0].thread), 1);
            // A VM start request installs nothing; clearing it is harmless.
            std::int32_t startRequest = d.request(EventKind::VM_START, SuspendPolicy::NONE);
            EXPECT_NE(startRequest, 0);
            d.clear(EventKind::VM_START, startRequest);
            d.resumeAll();
            ASSERT_TRUE(debuggee_->waitForLine("^ready$", line)) << debuggee_->err();
        } else {
            // The program runs on, and a debugger comes later.
            ASSERT_TRUE(debuggee_->waitForLine("^ready$", line)) << debuggee_->err();
            // Connected only after the ready line, so the start event has already passed, and the
            // next event this debugger sees has to be one it asks for.
            ASSERT_NO_FATAL_FAILURE(connect());
        }
        // Looked up by name instead of through a prepare event, which works in both modes: the
        // ready line shows that main is running, so the class is loaded.
        classId = d.classBySignature("LHits;");
        ASSERT_NE(classId, 0u);
        std::int32_t death = d.request(EventKind::VM_DEATH, SuspendPolicy::NONE);
        std::int32_t hit = d.request(EventKind::BREAKPOINT, SuspendPolicy::EVENT_THREAD,
                                     {Modifier::locationOnly(lineOf(classId, "hit", "Hits.java", "hit"))});
        ASSERT_TRUE(debuggee_->send("1"));
        std::optional<Event> first = d.nextOf(EventKind::BREAKPOINT);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->requestId, hit);
        d.clear(EventKind::BREAKPOINT, hit);
        d.resume(first->thread);
        debuggee_->closeInput();
        // Takes the next set, whatever it is. The breakpoint is cleared already, so nothing may
        // come between it and the death.
        std::optional<Composite> end = d.next();
        ASSERT_TRUE(end);
        ASSERT_EQ(end->events.size(), 2u);
        EXPECT_EQ(end->events[0].kind, EventKind::VM_DEATH);
        // The event of the request stands before the one sent unasked, which closes the set with
        // id 0.
        EXPECT_EQ(end->events[0].requestId, death);
        EXPECT_EQ(end->events[1].kind, EventKind::VM_DEATH);
        EXPECT_EQ(end->events[1].requestId, 0);
        expectEndAfterDeath();
    }
}

// ---- The end of a session ----

// A debugger that goes with breakpoints, watches and method requests set
// and the thread suspended twice leaves nothing behind: the program runs
// on, no callback of those events comes any more, and the next debugger
// starts afresh.
TEST_F(Events, SessionEndTakesRequestsAndSuspensionsAlong) {
    ASSERT_NO_FATAL_FAILURE(launch("Hits", {"--rounds"}, "suspend=y,logfile=" + logPath() + ",logflags=0x48"));
    Prepared p = runToPrepare("Hits");
    ASSERT_NE(p.classId, 0u);
    Location at = lineOf(p.classId, "hit", "Hits.java", "hit");
    std::uint64_t counter = d.fieldId(p.classId, "counter");
    std::int32_t entry = d.request(EventKind::METHOD_ENTRY, SuspendPolicy::EVENT_THREAD,
                                   {Modifier::threadOnly(p.thread), Modifier::classMatch("Hits")});
    std::int32_t breakpoint = d.request(EventKind::BREAKPOINT, SuspendPolicy::EVENT_THREAD, {Modifier::locationOnly(at)});
    // Its policy is the strongest, and it is left installed on purpose, so that the end of the
    // session has a field watch to take away as well.
    d.request(EventKind::FIELD_ACCESS, SuspendPolicy::ALL, {Modifier::fieldOnly(p.classId, counter)});
    // The class initialiser and main come first.
    d.resume(p.thread);
    for (const char* method : {"<clinit>", "main"}) {
        std::optional<Event> e = d.nextOf(EventKind::METHOD_ENTRY);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->location.methodId, d.methodId(p.classId, method));
        d.resume(p.thread);
    }
    std::string line;
    ASSERT_TRUE(debuggee_->waitForLine("^ready$", line)) << debuggee_->err();
    ASSERT_TRUE(debuggee_->send("1"));
    // The round enters hits, which is resumed, and then hit, where the loop stops and leaves the
    // thread suspended.
    for (const char* method : {"hits", "hit"}) {
        SCOPED_TRACE(method);
        std::optional<Composite> c = d.next();
        ASSERT_TRUE(c);
        ASSERT_FALSE(c->events.empty());
        EXPECT_EQ(c->events[0].kind, EventKind::METHOD_ENTRY);
        EXPECT_EQ(c->events[0].requestId, entry);
        EXPECT_EQ(c->events[0].location.methodId, d.methodId(p.classId, method));
        if (std::string(method) == "hit") {
            // An entry where a breakpoint is set goes out with the breakpoint.
            ASSERT_EQ(c->events.size(), 2u);
            EXPECT_EQ(c->events[1].kind, EventKind::BREAKPOINT);
            EXPECT_EQ(c->events[1].requestId, breakpoint);
            // No resume before leaving: this suspension is the first of the two with which the
            // session is to end.
            break;
        }
        d.resume(p.thread);
    }
    d.request(EventKind::METHOD_EXIT, SuspendPolicy::NONE, {Modifier::classMatch("Hits")});
    // Adds one to the count of the thread that the event already holds, which makes 2. A single
    // resume at the end of the session would therefore not free it.
    d.suspendAll();
    EXPECT_EQ(d.suspendCount(p.thread), 2);
    d.dispose();

    EXPECT_TRUE(wire_.waitClosed(10s).ok());
    // The agent listens again after the session, and the port is read anew since it need not be
    // the old one.
    std::uint16_t port = debuggee_->waitForPort();
    ASSERT_NE(port, 0) << debuggee_->err();
    wire_ = dremwire::Connection();
    ASSERT_TRUE(wire_.connect("", port)) << debuggee_->err();
    // The round was interrupted in hit. Its line appears only if both suspensions were undone and
    // the thread ran on from the breakpoint.
    ASSERT_TRUE(debuggee_->waitForLine("^hits 1$", line)) << debuggee_->err();
    // Five more hits bring the total to 6. Without the cleanup each of them would pass the old
    // breakpoint and the old method requests.
    ASSERT_TRUE(debuggee_->send("5"));
    ASSERT_TRUE(debuggee_->waitForLine("^hits 6$", line)) << debuggee_->err();
    std::int32_t fresh = d.request(EventKind::THREAD_START, SuspendPolicy::NONE);
    // Request ids start over with the session. A higher number would mean that the count from the
    // first debugger's requests had been carried on.
    EXPECT_EQ(fresh, 2) << "the first request of a session";
    d.clear(EventKind::THREAD_START, fresh);
    debuggee_->closeInput();
    EXPECT_TRUE(d.nextOf(EventKind::VM_DEATH)) << "the first event of the second session";
    expectEndAfterDeath();

    std::string log = logText();
    // The point in the log where the session's state is torn down. Callbacks may stand before it,
    // but none of the four kinds may come after.
    std::size_t reset = log.find("debugInit_reset() beginning");
    ASSERT_NE(reset, std::string::npos) << log;
    // Searches backwards from that point to prove that a breakpoint callback was logged under this
    // name, so the absence checked below means something.
    EXPECT_NE(log.rfind("cbBreakpoint: thread", reset), std::string::npos) << "the log names the callbacks";
    for (const char* callback : {"cbBreakpoint", "cbFieldAccess", "cbMethodEntry", "cbMethodExit"}) {
        EXPECT_EQ(log.find(std::string(callback) + ": thread", reset), std::string::npos)
            << callback << " after the session ended";
    }
}

// ---- Source maps ----

// A source-name request matches the source names of every stratum of a
// class's source map; SetDefaultStratum chooses the lines that steps go by,
// while LineTable stays in the Java stratum.
TEST_F(Events, SourceMapNamesAndTheDefaultStratum) {
    ASSERT_NO_FATAL_FAILURE(launch("Mapped", {}));
    ASSERT_TRUE(d.nextOf(EventKind::VM_START));
    std::int32_t marker =
        d.request(EventKind::CLASS_PREPARE, SuspendPolicy::EVENT_THREAD, {Modifier::classMatch("Mapped")});
    std::map<std::string, std::int32_t> patterns;
    // The seven patterns cover names from both strata, a prefix, a path, a name no stratum has,
    // and the bare class name. All are installed before the class exists.
    for (const char* pattern : {"*.jsp", "Mapped.jsp", "Mapped.java", "Mapped*", "jsp/Mapped.jsp", "*.kt", "Mapped"}) {
        patterns[pattern] =
            d.request(EventKind::CLASS_PREPARE, SuspendPolicy::NONE, {Modifier::sourceNameMatch(pattern)});
    }
    d.resumeAll();
    // All matches have to arrive together, in the one set for this class's prepare event.
    std::optional<Composite> prepared = d.next();
    ASSERT_TRUE(prepared);
    std::set<std::int32_t> matched;
    for (const Event& e : prepared->events) {
        EXPECT_EQ(e.signature, "LMapped;");
        matched.insert(e.requestId);
    }
    // Four patterns match. The path jsp/Mapped.jsp does not, as names are compared without a
    // directory; *.kt fits no name, and Mapped without a star would have to be the whole name.
    EXPECT_EQ(matched, (std::set<std::int32_t>{marker, patterns["*.jsp"], patterns["Mapped.jsp"],
                                               patterns["Mapped.java"], patterns["Mapped*"]}));
    for (const auto& [pattern, id] : patterns) d.clear(EventKind::CLASS_PREPARE, id);
    // Every event of the set speaks of the same class and thread, so the first will do. The thread
    // is suspended because the marker request asked for it.
    std::uint64_t mapped = prepared->events[0].typeId;
    std::uint64_t thread = prepared->events[0].thread;

    std::uint64_t run = d.methodId(mapped, "run");
    std::set<std::int32_t> javaLines;
    for (const LineEntry& e : d.lineTable(mapped, run).lines) javaLines.insert(e.line);
    // In this loop and the one further down, marker names a place in the fixture and hides the
    // request id declared above.
    for (const char* marker : {"run", "jsp", "step", "end"}) {
        EXPECT_EQ(javaLines.count(fixtureLine("Mapped.java", marker)), 1u) << "LineTable answers Java lines";
    }

    // Set after the line table was read. The breakpoint below is still found through a Java line,
    // since lineOf uses the line table.
    d.setDefaultStratum("JSP");
    d.request(EventKind::BREAKPOINT, SuspendPolicy::EVENT_THREAD,
              {Modifier::locationOnly(lineOf(mapped, "run", "Mapped.java", "run"))});
    d.resume(thread);
    ASSERT_TRUE(d.nextOf(EventKind::BREAKPOINT));
    // Lines run and jsp are one JSP line: a line step over it ends at step.
    for (const auto& [stratum, marker] : {std::pair{"JSP", "step"}, std::pair{"Java", "end"}}) {
        SCOPED_TRACE(stratum);
        // Chosen before the step request is made, so that the step goes by the lines of this
        // stratum. The second round starts where the first one ended, at step, and one Java line
        // further is end.
        d.setDefaultStratum(stratum);
        // The count of 1 spends the request with its first event. That is why the second round can
        // ask for a new step of the same thread without clearing this one.
        d.request(EventKind::SINGLE_STEP, SuspendPolicy::EVENT_THREAD,
                  {Modifier::step(thread, proto::StepSize::LINE, proto::StepDepth::OVER), Modifier::countOf(1)});
        d.resume(thread);
        std::optional<Event> step = d.nextOf(EventKind::SINGLE_STEP);
        ASSERT_TRUE(step);
        EXPECT_EQ(step->location, lineOf(mapped, "run", "Mapped.java", marker));
    }
    d.setDefaultStratum("");
    d.resume(thread);
    EXPECT_TRUE(d.nextOf(EventKind::VM_DEATH));
    expectEndAfterDeath();
}

// A source map that does not parse is no map; with assertions on, the
// agent says where it went wrong, and otherwise nothing.
TEST_F(Events, ABrokenSourceMapIsNoMap) {
    for (bool asserts : {false, true}) {
        SCOPED_TRACE(asserts);
        ASSERT_NO_FATAL_FAILURE(launch("BadMapped", {}, asserts ? "suspend=y,assert=y" : "suspend=y"));
        ASSERT_TRUE(d.nextOf(EventKind::VM_START));
        std::int32_t marker =
            d.request(EventKind::CLASS_PREPARE, SuspendPolicy::NONE, {Modifier::classMatch("BadMapped")});
        std::int32_t jsp = d.request(EventKind::CLASS_PREPARE, SuspendPolicy::NONE, {Modifier::sourceNameMatch("*.jsp")});
        std::int32_t java =
            d.request(EventKind::CLASS_PREPARE, SuspendPolicy::NONE, {Modifier::sourceNameMatch("BadMapped.java")});
        d.resumeAll();
        // No request here suspends, so after the one resume the program runs through to its end
        // and the sets are judged afterwards.
        std::vector<Composite> sets = untilDeath();
        // The class is prepared like any other: the broken map affects only what the source-name
        // requests can match.
        EXPECT_EQ(eventsOf(sets, marker).size(), 1u);
        EXPECT_TRUE(eventsOf(sets, jsp).empty());
        EXPECT_EQ(eventsOf(sets, java).size(), 1u) << "the class file's own source name";
        expectEndAfterDeath();
        // Read once the process has ended, when its error output is complete. Both parts are
        // needed: that the syntax is bad, and what was expected instead.
        bool reported = debuggee_->err().find("bad SourceDebugExtension syntax - position") != std::string::npos &&
                        debuggee_->err().find("expected ':'") != std::string::npos;
        // Compares in both directions: the message must appear with assertions on and must not
        // appear with them off.
        EXPECT_EQ(reported, asserts) << debuggee_->err();
    }
}

// ---- The Method set ----

TEST_F(Events, MethodTablesBytecodesAndObsolescence) {
    ASSERT_NO_FATAL_FAILURE(launch("Stripped", {}));
    Prepared p = runToPrepare("Stripped");
    ASSERT_NE(p.classId, 0u);
    std::uint64_t twice = d.methodId(p.classId, "twice");

    // Without line information: the range of the code, no lines.
    LineTable stripped = d.lineTable(p.classId, twice);
    std::vector<std::uint8_t> code = d.bytecodes(p.classId, twice);
    EXPECT_EQ(stripped.start, 0);
    // The end is the last valid code index, not the length. A method of 4 bytes has the range 0 to
    // 3, which is why 1 is taken off here and added in the later check for listOf.
    EXPECT_EQ(stripped.end, static_cast<std::int64_t>(code.size()) - 1);
    EXPECT_TRUE(stripped.lines.empty());
    EXPECT_EQ(d.variableTableReply(p.classId, twice).errorCode,
              dremproto::errorValue(dremproto::Error::ABSENT_INFORMATION));
    // Nothing redefines the class in this test, so its methods have to count as current.
    EXPECT_FALSE(d.isObsolete(p.classId, twice));

    // Made while the thread is stopped at the prepare of Stripped, so the class Kept cannot be
    // prepared unnoticed.
    std::int32_t prepare =
        d.request(EventKind::CLASS_PREPARE, SuspendPolicy::EVENT_THREAD, {Modifier::classMatch("Kept")});
    d.resume(p.thread);
    std::optional<Event> kept = d.nextOf(EventKind::CLASS_PREPARE);
    ASSERT_TRUE(kept);
    d.clear(EventKind::CLASS_PREPARE, prepare);
    std::uint64_t listOf = d.methodId(kept->typeId, "listOf");
    LineTable lines = d.lineTable(kept->typeId, listOf);
    EXPECT_EQ(lines.lines.size(), 3u);
    EXPECT_EQ(lines.end + 1, static_cast<std::int64_t>(d.bytecodes(kept->typeId, listOf).size()));
    for (bool generics : {false, true}) {
        SCOPED_TRACE(generics);
        // Asked as a raw reply, so that the error code can be checked before the body is parsed;
        // the generic form adds a field to each variable, and the parser has to be told which form
        // it reads.
        Packet reply = d.variableTableReply(kept->typeId, listOf, generics);
        ASSERT_EQ(reply.errorCode, 0);
        VariableTable vars = Debugger::parseVariableTable(reply, generics);
        // One slot for the single argument and none for a receiver, so item is in slot 0 and list
        // comes behind it.
        EXPECT_EQ(vars.argumentSlots, 1);
        ASSERT_EQ(vars.variables.size(), 2u);
        // The table promises no order of its variables, so they are sorted by slot before they are
        // compared by position.
        std::sort(vars.variables.begin(), vars.variables.end(),
                  [](const VariableInfo& a, const VariableInfo& b) { return a.slot < b.slot; });
        EXPECT_EQ(vars.variables[0].name, "item");
        EXPECT_EQ(vars.variables[0].signature, "Ljava/lang/Object;");
        EXPECT_EQ(vars.variables[0].start, 0u);
        EXPECT_EQ(vars.variables[1].name, "list");
        EXPECT_EQ(vars.variables[1].signature, "Ljava/util/List;");
        if (generics) {
            // The plain signature names the erased type, the generic one the type variable T,
            // which the first form of the reply does not carry.
            EXPECT_EQ(vars.variables[0].generic, "TT;");
            EXPECT_EQ(vars.variables[1].generic, "Ljava/util/List<TT;>;");
        }
    }

    // A native method has no tables and no code.
    std::uint64_t threadClass = d.classBySignature("Ljava/lang/Thread;");
    std::uint64_t current = d.methodId(threadClass, "currentThread");
    constexpr std::uint16_t kNative = dremproto::errorValue(dremproto::Error::NATIVE_METHOD);
    // Sent through the raw call, because the test wants the error code of the reply and not a
    // parsed table.
    EXPECT_EQ(d.call(proto::Method::LineTable, Writer().writeReferenceTypeId(threadClass).writeMethodId(current).take())
                  .errorCode,
              kNative);
    EXPECT_EQ(d.variableTableReply(threadClass, current).errorCode, kNative);
    // The bytecode request differs from the two table requests: a native method gives an empty
    // answer, not an error.
    EXPECT_TRUE(d.bytecodes(threadClass, current).empty());
    d.resume(kept->thread);
    EXPECT_TRUE(d.nextOf(EventKind::VM_DEATH));
    expectEndAfterDeath();
}

// ---- Stress ----

// 32 threads at one breakpoint with policy event thread for 10 seconds,
// each event resumed as it arrives: every hit the fixture counted is one
// event, none is lost and none comes twice.
TEST_F(Events, ThirtyTwoThreadsAtOneBreakpoint) {
    ASSERT_NO_FATAL_FAILURE(launch("Hits", {"0", "32", "10"}));
    Prepared p = runToPrepare("Hits");
    ASSERT_NE(p.classId, 0u);
    Location at = lineOf(p.classId, "hit", "Hits.java", "hit");
    std::int32_t every = d.request(EventKind::BREAKPOINT, SuspendPolicy::EVENT_THREAD, {Modifier::locationOnly(at)});
    d.resume(p.thread);
    long events = 0;
    std::set<std::uint64_t> threads;
    for (;;) {
        // Each wait may take longer than the 10 seconds of the run, so a timeout here means a lost
        // event or a stuck thread and not a slow round.
        std::optional<Composite> c = d.next(20s);
        ASSERT_TRUE(c) << "after " << events << " events";
        if (hasDeath(*c)) break;
        // Hits of different threads are never merged: a set belongs to one thread, and there is
        // one request, so its size is always 1.
        ASSERT_EQ(c->events.size(), 1u);
        ASSERT_EQ(c->events[0].requestId, every);
        ASSERT_EQ(c->policy, SuspendPolicy::EVENT_THREAD);
        threads.insert(c->events[0].thread);
        ++events;
        // Frees just the thread that reported. The others stay stopped until their own event is
        // read, so a lost event would leave its thread suspended and the run would never reach VM
        // death.
        d.resume(c->events[0].thread);
    }
    std::string line;
    // The group in the pattern puts only the number into line, which the next check can convert
    // directly.
    ASSERT_TRUE(debuggee_->waitForLine("^hits ([0-9]+)$", line)) << debuggee_->err();
    EXPECT_EQ(std::stol(line), events);
    // A matching total alone could come from a few busy threads. This makes sure that each of the
    // 32 was stopped and resumed at least once.
    EXPECT_EQ(threads.size(), 32u);
    expectEndAfterDeath();
}

}  // namespace
