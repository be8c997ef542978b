// Thread control over the wire: suspend and resume of all threads and of
// one, their counts, threads that have not started or have ended, virtual
// threads, and sessions that end with threads suspended.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "debuggee.h"
#include "debugger.h"

namespace {

using namespace drem_test;
using namespace std::chrono_literals;
using proto::EventKind;
using proto::SuspendPolicy;

using Counts = std::map<std::string, long>;

class Threads : public WireTest {
protected:
    virtual std::vector<std::string> workers() const { return {"4", "0"}; }
    virtual std::string extraOptions() const { return ""; }
    DebuggeeSetup setup() const override {
        return DebuggeeSetup{DREM_LIBRARY, "transport=netwire,server=y,suspend=y,address=0" + extraOptions(),
                             "Workers", workers(), {}, 0};
    }
    void SetUp() override {
        WireTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        std::string line;
        ASSERT_TRUE(debuggee_->waitForLine("^ready$", line)) << debuggee_->err();
    }

    // The workers' counters, as the fixture's main thread reports them;
    // empty when it does not answer in time (it is suspended).
    Counts counts(std::chrono::milliseconds timeout = 20s) {
        Counts c;
        if (!debuggee_->send("counts")) return c;
        return awaitCounts(timeout);
    }
    Counts awaitCounts(std::chrono::milliseconds timeout = 20s) {
        Counts c;
        std::string text;
        if (!debuggee_->waitForLine("^counts(.*)$", text, timeout)) return c;
        std::istringstream words(text);
        for (std::string w; words >> w;) {
            auto eq = w.find('=');
            c[w.substr(0, eq)] = std::stol(w.substr(eq + 1));
        }
        return c;
    }

    // Every thread the agent lists, by name.
    std::map<std::string, std::uint64_t> threadsByName(Debugger& d) {
        std::map<std::string, std::uint64_t> byName;
        for (std::uint64_t id : d.allThreads()) byName[d.threadName(id)] = id;
        return byName;
    }

    // Whether each named worker counted on (true) or stood still over a while.
    std::map<std::string, bool> advancing(const std::vector<std::string>& names) {
        Counts before = counts();
        std::this_thread::sleep_for(150ms);
        Counts after = counts();
        std::map<std::string, bool> moved;
        for (const std::string& n : names) {
            EXPECT_TRUE(before.count(n) && after.count(n)) << "no counter " << n;
            moved[n] = after[n] > before[n];
        }
        return moved;
    }
};

TEST_F(Threads, SuspendAllNestsAndResumeAllUndoesItInStep) {
    Debugger d(wire_);
    std::map<std::string, std::uint64_t> threads = threadsByName(d);
    ASSERT_TRUE(threads.count("main") && threads.count("worker-0") && threads.count("worker-3"));
    for (int depth = 1; depth <= 3; ++depth) {
        d.suspendAll();
        for (const char* name : {"main", "worker-0", "worker-3"}) {
            EXPECT_EQ(d.suspendCount(threads[name]), depth) << name;
        }
    }
    // Main answers only once the last suspension is undone.
    ASSERT_TRUE(debuggee_->send("counts"));
    for (int depth = 2; depth >= 1; --depth) {
        d.resumeAll();
        EXPECT_EQ(d.suspendCount(threads["worker-0"]), depth);
        EXPECT_TRUE(awaitCounts(200ms).empty()) << "main ran while suspended " << depth << " deep";
    }
    d.resumeAll();
    EXPECT_FALSE(awaitCounts().empty());
    std::map<std::string, bool> moved = advancing({"worker-0", "worker-1", "worker-2", "worker-3"});
    for (const auto& [name, m] : moved) EXPECT_TRUE(m) << name;

    // Resuming past zero changes nothing and is no error.
    d.resumeAll();
    d.resume(threads["worker-2"]);
    EXPECT_EQ(d.suspendCount(threads["worker-2"]), 0);
    EXPECT_EQ(d.suspendCount(threads["main"]), 0);
    d.suspendAll();
    EXPECT_EQ(d.suspendCount(threads["worker-2"]), 1);
    d.resumeAll();
}

TEST_F(Threads, OneSuspendedThreadStandsWhileTheOthersRun) {
    Debugger d(wire_);
    std::map<std::string, std::uint64_t> threads = threadsByName(d);
    std::uint64_t one = threads["worker-1"];
    d.suspend(one);
    d.suspend(one);
    EXPECT_EQ(d.suspendCount(one), 2);
    EXPECT_EQ(d.suspendCount(threads["worker-0"]), 0);
    std::map<std::string, bool> moved = advancing({"worker-0", "worker-1", "worker-2"});
    EXPECT_TRUE(moved["worker-0"]);
    EXPECT_FALSE(moved["worker-1"]);
    EXPECT_TRUE(moved["worker-2"]);

    // A suspend-all on top, and its resume-all, leave the thread's own count.
    d.suspendAll();
    EXPECT_EQ(d.suspendCount(one), 3);
    d.resumeAll();
    EXPECT_EQ(d.suspendCount(one), 2);
    d.resume(one);
    EXPECT_FALSE(advancing({"worker-1"})["worker-1"]);
    d.resume(one);
    EXPECT_EQ(d.suspendCount(one), 0);
    EXPECT_TRUE(advancing({"worker-1"})["worker-1"]);
}

// A thread suspended before it starts begins life suspended: its count
// holds from the request, and it runs only once resumed.
TEST_F(Threads, AThreadSuspendedBeforeItStartsStartsSuspended) {
    Debugger d(wire_);
    std::uint64_t workersClass = d.classBySignature("LWorkers;");
    ASSERT_NE(workersClass, 0u);
    std::int32_t watch = d.request(EventKind::FIELD_MODIFICATION, SuspendPolicy::NONE,
                                   {Modifier::fieldOnly(workersClass, d.fieldId(workersClass, "pending"))});
    ASSERT_TRUE(debuggee_->send("pending"));
    std::optional<Event> stored = d.nextOf(EventKind::FIELD_MODIFICATION);
    ASSERT_TRUE(stored);
    std::uint64_t pending = stored->value.asObject();
    ASSERT_NE(pending, 0u);
    d.clear(EventKind::FIELD_MODIFICATION, watch);
    std::string line;
    ASSERT_TRUE(debuggee_->waitForLine("^pending made$", line));

    d.suspend(pending);
    EXPECT_EQ(d.suspendCount(pending), 1);
    ASSERT_TRUE(debuggee_->send("start"));
    ASSERT_TRUE(debuggee_->waitForLine("^pending started$", line));
    EXPECT_EQ(d.suspendCount(pending), 1);
    EXPECT_EQ(counts()["pending"], 0);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(counts()["pending"], 0);
    d.resume(pending);
    EXPECT_EQ(d.suspendCount(pending), 0);
    EXPECT_TRUE(advancing({"pending"})["pending"]);
}

// A debugger that goes away, however it goes, leaves nothing suspended:
// the application runs on, and the next debugger finds every count at 0.
TEST_F(Threads, EverySessionEndResumesWhatTheDebuggerSuspended) {
    enum class End { dispose, close, midPacket };
    for (int session = 0; session < 100; ++session) {
        SCOPED_TRACE(session);
        End end = static_cast<End>(session % 3);
        {
            Debugger d(wire_);
            std::map<std::string, std::uint64_t> threads = threadsByName(d);
            for (const char* name : {"main", "worker-0", "worker-1"}) {
                ASSERT_EQ(d.suspendCount(threads[name]), 0) << name;
            }
            d.suspendAll();
            d.suspendAll();
            d.suspend(threads["worker-1"]);
            if (end == End::dispose) {
                d.ok(proto::VirtualMachine::Dispose);
            } else if (end == End::midPacket) {
                ASSERT_TRUE(wire_.sendRaw(std::vector<std::uint8_t>{0, 0, 0, 40, 0, 0, 0, 9, 0, 1}).ok());
            }
            wire_.close();
        }
        uint16_t port = debuggee_->waitForPort();
        ASSERT_NE(port, 0) << debuggee_->err();
        if (session % 10 == 0 || session == 99) {
            EXPECT_FALSE(counts().empty()) << "main stayed suspended";
            std::map<std::string, bool> moved = advancing({"worker-0", "worker-1"});
            EXPECT_TRUE(moved["worker-0"] && moved["worker-1"]);
        }
        wire_ = dremwire::Connection();
        ASSERT_TRUE(wire_.connect("", port)) << debuggee_->err();
    }
}

// Threads starting and ending all the time while the debugger suspends and
// resumes everything: no count is lost, nothing deadlocks, and the program
// ends normally.  Threads that ended keep their identifiers, whose suspend
// and resume still balance.
TEST_F(Threads, SuspendAndResumeAllWhileThreadsStartAndEnd) {
    Debugger d(wire_);
    std::string line;
    ASSERT_TRUE(debuggee_->send("churn 64"));
    ASSERT_TRUE(debuggee_->waitForLine("^churning$", line));
    std::vector<std::uint64_t> seen;
    auto until = std::chrono::steady_clock::now() + 10s;
    int rounds = 0;
    while (std::chrono::steady_clock::now() < until && !HasFailure()) {
        d.suspendAll();
        std::vector<std::uint64_t> all = d.allThreads();
        for (std::uint64_t t : all) {
            if (seen.size() < 200 && rounds % 5 == 0) seen.push_back(t);
        }
        // A thread that the VM listed before its start event has no entry
        // yet (it is suspended at that event); the others count one.
        if (!all.empty()) {
            std::uint64_t t = all[static_cast<std::size_t>(rounds) % all.size()];
            std::int32_t count = d.suspendCount(t);
            std::string name = d.threadName(t);
            if (name.rfind("churn-", 0) == 0) {
                EXPECT_LE(count, 1) << name;
            } else {
                EXPECT_EQ(count, 1) << name;
            }
        }
        d.resumeAll();
        ++rounds;
    }
    if (HasFailure()) {
        debuggee_->closeInput();
        FAIL() << "the debuggee ended with " << debuggee_->wait() << ":\n" << debuggee_->err();
    }
    ASSERT_TRUE(debuggee_->send("stop"));
    std::string churned;
    ASSERT_TRUE(debuggee_->waitForLine("^churned ([0-9]+)$", churned)) << debuggee_->err();
    EXPECT_GT(std::stol(churned), 128);
    EXPECT_GT(rounds, 10);

    // Most of the threads seen have ended by now.
    for (std::uint64_t t : seen) {
        Packet count = d.call(proto::ThreadReference::SuspendCount, Writer().writeObjectId(t).take());
        ASSERT_EQ(count.errorCode, 0);
        EXPECT_EQ(Reader(count.data).readInt(), 0);
        d.suspend(t);
        EXPECT_EQ(d.suspendCount(t), 1);
        d.resume(t);
        EXPECT_EQ(d.suspendCount(t), 0);
    }
    debuggee_->closeInput();
    EXPECT_EQ(debuggee_->wait(), 0) << debuggee_->err();
}

// Virtual threads are listed, and counted, only with includevirtualthreads=y;
// suspend-all holds them either way.
class VirtualThreads : public Threads {
protected:
    std::vector<std::string> workers() const override { return {"2", "3"}; }
    std::string extraOptions() const override { return ",includevirtualthreads=y"; }
};

class VirtualThreadsUnlisted : public Threads {
protected:
    std::vector<std::string> workers() const override { return {"2", "3"}; }
};

TEST_F(VirtualThreads, AreListedSuspendedAndResumed) {
    Debugger d(wire_);
    std::map<std::string, std::uint64_t> threads = threadsByName(d);
    for (const char* name : {"main", "worker-0", "vworker-0", "vworker-1", "vworker-2"}) {
        EXPECT_TRUE(threads.count(name)) << name;
    }
    std::uint64_t v1 = threads["vworker-1"];
    d.suspend(v1);
    EXPECT_EQ(d.suspendCount(v1), 1);
    std::map<std::string, bool> moved = advancing({"vworker-0", "vworker-1", "worker-0"});
    EXPECT_TRUE(moved["vworker-0"]);
    EXPECT_FALSE(moved["vworker-1"]);
    EXPECT_TRUE(moved["worker-0"]);
    d.resume(v1);

    // Everything suspended but main, which answers.
    d.suspendAll();
    EXPECT_EQ(d.suspendCount(threads["vworker-2"]), 1);
    d.resume(threads["main"]);
    moved = advancing({"vworker-0", "vworker-2", "worker-1"});
    EXPECT_FALSE(moved["vworker-0"]);
    EXPECT_FALSE(moved["vworker-2"]);
    EXPECT_FALSE(moved["worker-1"]);
    d.resumeAll();
    moved = advancing({"vworker-0", "vworker-2", "worker-1"});
    EXPECT_TRUE(moved["vworker-0"] && moved["vworker-2"] && moved["worker-1"]);
}

TEST_F(VirtualThreadsUnlisted, AreHeldBySuspendAllButNotListed) {
    Debugger d(wire_);
    std::map<std::string, std::uint64_t> threads = threadsByName(d);
    EXPECT_TRUE(threads.count("worker-1"));
    for (const auto& [name, id] : threads) EXPECT_NE(name.rfind("vworker-", 0), 0u) << name;
    d.suspendAll();
    d.resume(threads["main"]);
    EXPECT_FALSE(advancing({"vworker-0"})["vworker-0"]);
    d.resumeAll();
    EXPECT_TRUE(advancing({"vworker-0"})["vworker-0"]);
}

// With datadump=y the virtual machine's data-dump request (SIGQUIT) makes
// the agent print its thread table and its handlers.
class DataDump : public Threads {
protected:
    std::string extraOptions() const override { return ",datadump=y"; }
};

TEST_F(DataDump, PrintsThreadsAndHandlersOnRequest) {
    Debugger d(wire_);
    std::map<std::string, std::uint64_t> threads = threadsByName(d);
    d.suspend(threads["worker-2"]);
    d.request(EventKind::CLASS_PREPARE, SuspendPolicy::NONE, {Modifier::classMatch("NoSuchClass*")});
    ASSERT_EQ(kill(debuggee_->pid(), SIGQUIT), 0);
    auto until = std::chrono::steady_clock::now() + 20s;
    // The dump goes to standard output, between the fixture's own lines.
    while (debuggee_->out().find("=== END DUMP ===") == std::string::npos && std::chrono::steady_clock::now() < until) {
        counts();
    }
    const std::string out = debuggee_->out();
    EXPECT_NE(out.find("=== START DUMP ==="), std::string::npos) << out;
    EXPECT_NE(out.find("suspendCount: 1"), std::string::npos) << out;
    EXPECT_NE(out.find("Handlers for"), std::string::npos) << out;
    EXPECT_NE(out.find("=== END DUMP ==="), std::string::npos) << out;
    d.resume(threads["worker-2"]);
}

}  // namespace
