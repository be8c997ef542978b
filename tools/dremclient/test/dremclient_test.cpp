// dremclient against an in-process fake agent: the report it prints, how it
// copes with answers it cannot use, and (on the host) the debuggee it starts.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "dremclient/report.h"
#include "dremclient/session.h"
#include "fake_agent.h"

namespace {

using namespace std::chrono_literals;
using fake::Reply;

// Collects what a run prints, line by line. The sinks capture this, so an Output has to outlive
// the run it is handed to. The lock covers the appends, while allErr and hasOut read without it
// and belong after the run has returned.
struct Output {
    std::mutex lock;
    std::vector<std::string> out, err;
    dremclient::LineSink outSink() {
        return [this](const std::string& l) {
            std::lock_guard<std::mutex> g(lock);
            out.push_back(l);
        };
    }
    dremclient::LineSink errSink() {
        return [this](const std::string& l) {
            std::lock_guard<std::mutex> g(lock);
            err.push_back(l);
        };
    }
    std::string allErr() const {
        std::string s;
        for (const auto& l : err) s += l + "\n";
        return s;
    }
    // Matches a whole line including its indentation: "system" is not found where the report
    // printed "  system".
    bool hasOut(const std::string& line) const { return std::find(out.begin(), out.end(), line) != out.end(); }
};

// The argument shortens only the limit for ordinary answers; endTimeout stays at 5000 ms, so a
// test that passes 300 ms can tell the two limits apart.
dremclient::ReportOptions quick(std::chrono::milliseconds timeout = 5000ms) {
    dremclient::ReportOptions o;
    o.timeout = timeout;
    o.endTimeout = 5000ms;
    return o;
}

// The port is known before start() because the agent listens from its constructor on. Joining
// before the return means the serving thread is finished, so received() holds the complete list of
// commands when a test looks at it.
int runAgainst(fake::Agent& agent, Output& o, std::chrono::milliseconds timeout = 5000ms) {
    agent.start();
    int rc = dremclient::runReport({"", agent.port()}, quick(timeout), o.outSink(), o.errSink());
    agent.join();
    return rc;
}

TEST(DremClientAddress, Parsing) {
    struct Case {
        const char* text;
        bool ok;
        dremclient::Address want;
    };
    const Case cases[] = {
        {"127.0.0.1:8000", true, {"127.0.0.1", 8000}},
        {"8000", true, {"", 8000}},
        {"localhost:1", true, {"localhost", 1}},
        {"[::1]:65535", true, {"::1", 65535}},
        {":9", true, {"", 9}},
        {"", false, {}},
        {"host:", false, {}},
        {"host:0", false, {}},
        {"host:65536", false, {}},
        {"host:12x", false, {}},
        {"host:-1", false, {}},
        {"::1:80", false, {}},
        {"[::1]80", false, {}},
        {"[::1]:", false, {}},
    };
    for (const Case& c : cases) {
        auto a = dremclient::parseAddress(c.text);
        EXPECT_EQ(a.ok(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(*a, c.want) << c.text;
        } else {
            EXPECT_NE(a.status().message.find(c.text), std::string::npos) << a.status().message;
        }
    }
}

// An address to listen at may ask for any free port, and only that one.
TEST(DremClientAddress, AnyPortOnlyToListen) {
    for (const char* text : {"127.0.0.1:0", "0", "[::1]:00"}) {
        auto a = dremclient::parseAddress(text, true);
        ASSERT_TRUE(a) << text << ": " << a.status().message;
        EXPECT_EQ(a->port, 0) << text;
        EXPECT_FALSE(dremclient::parseAddress(text)) << text;
    }
    EXPECT_FALSE(dremclient::parseAddress("host:65536", true));
}

TEST(DremClientAddress, ListeningLine) {
    struct Case {
        const char* line;
        bool ok;
        dremclient::Address want;
    };
    const Case cases[] = {
        {"Listening for transport netwire at address: 127.0.0.1:40123", true, {"127.0.0.1", 40123}},
        {"Listening for transport netwire at address: *:5005", true, {"", 5005}},
        {"Listening for transport netwire at address: [::1]:5005", true, {"::1", 5005}},
        {"Listening for transport netwire at address: 127.0.0.1:", false, {}},
        {"hello from the fixture", false, {}},
        {"  Listening for transport netwire at address: 127.0.0.1:1", false, {}},
    };
    for (const Case& c : cases) {
        std::optional<dremclient::Address> a = dremclient::parseListeningLine(c.line);
        EXPECT_EQ(a.has_value(), c.ok) << c.line;
        if (c.ok && a) {
            EXPECT_EQ(*a, c.want) << c.line;
        }
    }
}

TEST(DremClientReport, PrintsTheVmAndDisposes) {
    fake::Agent agent;
    Output o;
    ASSERT_EQ(runAgainst(agent, o), 0) << o.allErr();
    EXPECT_TRUE(o.err.empty()) << o.allErr();
    // The agent sends the version description as one string with two line breaks; the report
    // splits it into three lines and indents each by two spaces. The whole vector is compared, so
    // a change to the canned answers in the fake agent has to be repeated here.
    std::vector<std::string> want = {
        "Connected to 127.0.0.1:" + std::to_string(agent.port()),
        "Version:",
        "  Drem (Reference Implementation) version 25.0",
        "  JVM Debug Interface version 25.0",
        "  JVM version 25.0.1 (Fake VM, mixed mode)",
        "  protocol version 25.0",
        "  VM version 25.0.1",
        "  VM name Fake VM",
        "ID sizes: field 8, method 8, object 8, reference type 8, frame 8",
        "Threads: 3",
        "  main",
        "  Reference Handler",
        "  worker \xc3\xa9t\xc3\xa9",
        "Top-level thread groups: 1",
        "  system",
        "Loaded classes: 3",
        "Base directory: /home/fake",
        "Class path: 3 entries",
        "  /opt/app.jar",
        "  classes",
        "  ",
        "Disposed of the session.",
    };
    EXPECT_EQ(o.out, want);
    // The order matters as much as the set: the identifier sizes, {1, 7}, are asked for before the
    // first reply that carries identifiers. Each listed thread costs one {11, 1} and each group
    // one {12, 1}, so another entry in Agent::threads adds a command here. Dispose, {1, 6}, comes
    // last.
    std::vector<std::pair<int, int>> commands = {{1, 1}, {1, 7},  {1, 4}, {11, 1}, {11, 1}, {11, 1},
                                                 {1, 5}, {12, 1}, {1, 3}, {1, 13}, {1, 6}};
    EXPECT_EQ(agent.received(), commands);
}

// A set the agent does not serve yet, or an object gone since it was listed,
// leaves that object unnamed; the rest of the report still comes.
TEST(DremClientReport, UnnamedObjects) {
    fake::Agent agent;
    // on() replaces the handler that the constructor installed. It has to come before the agent
    // starts, because the serving thread reads the table without a lock.
    agent.on(11, 1, [](const dremwire::Packet& p) {
        // Thread 0x102 fails with 20 and the others with 99, so both codes can be seen in one
        // report.
        return dremwire::Reader(p.data).readObjectId() == 0x102 ? Reply::failing(20) : Reply::failing(99);
    });
    agent.on(12, 1, [](const dremwire::Packet&) { return Reply::failing(99); });
    Output o;
    ASSERT_EQ(runAgainst(agent, o), 0) << o.allErr();
    EXPECT_TRUE(o.hasOut("  thread 0x101 (no name: NOT_IMPLEMENTED (99))"));
    EXPECT_TRUE(o.hasOut("  thread 0x102 (no name: INVALID_OBJECT (20))"));
    EXPECT_TRUE(o.hasOut("  thread group 0x201 (no name: NOT_IMPLEMENTED (99))"));
    EXPECT_TRUE(o.hasOut("Disposed of the session."));
}

// One way for a session to go wrong: the reply that replaces the normal answer to a single
// command, and what the client should make of it.
struct Fault {
    const char* name;
    int set, command;
    Reply reply;
    const char* error;  // expected in the error output
    bool disposes;      // the client still ends the session properly
};

// Builds a reply body of bare ints, enough to forge a count that the data does not back: {1000, 0,
// 1} announces 1000 threads and carries two ints.
std::vector<std::uint8_t> ints(std::initializer_list<std::int32_t> values) {
    dremwire::Writer w;
    for (std::int32_t v : values) w.writeInt(v);
    return w.take();
}

TEST(DremClientReport, FailuresEndWithStatusOne) {
    // A complete Version body with one byte too many, which the client has to report rather than
    // ignore.
    auto versionWithExtra = [] {
        dremwire::Writer w;
        w.writeString("d").writeInt(25).writeInt(0).writeString("25").writeString("vm").writeByte(0);
        return w.take();
    };
    // The disposes column follows from the state of the connection. After a reply that arrived,
    // however wrong its contents, the client can still send Dispose; after a close or a silence it
    // does not. Error 112 on a thread's name ends the report, unlike the codes 20 and 99, which
    // merely leave the object unnamed.
    const Fault faults[] = {
        {"error reply", 1, 3, Reply::failing(113), "VirtualMachine.AllClasses: the target answered INTERNAL (113)",
         true},
        {"unknown error code", 1, 13, Reply::failing(4242),
         "VirtualMachine.ClassPaths: the target answered DREM_ERROR_unknown (4242)", true},
        {"name error not shown", 11, 1, Reply::failing(112), "ThreadReference.Name: the target answered VM_DEAD (112)",
         true},
        {"closed mid-session", 1, 4, Reply::closing(),
         "VirtualMachine.GetAllThreads: the connection was closed by the target", false},
        {"closed at once", 1, 1, Reply::closing(), "VirtualMachine.Version: the connection was closed", false},
        {"no reply", 1, 5, Reply::stalling(), "VirtualMachine.TopLevelThreadGroups: no answer within 300 ms", false},
        {"dispose unanswered", 1, 6, Reply::stalling(), "VirtualMachine.Dispose: no answer within 300 ms", false},
        {"short reply", 1, 7, Reply::of(ints({8, 8, 8, 8})), "VirtualMachine.IDSizes: malformed reply", true},
        {"odd id size", 1, 7, Reply::of(ints({8, 8, 9, 8, 8})), "unsupported identifier size 9", true},
        {"count beyond the data", 1, 4, Reply::of(ints({1000, 0, 1})),
         "VirtualMachine.GetAllThreads: malformed reply: a count does not match the data", true},
        {"negative count", 1, 3, Reply::of(ints({-1})), "VirtualMachine.AllClasses: malformed reply", true},
        {"string beyond the data", 1, 13, Reply::of(ints({100, 0})), "VirtualMachine.ClassPaths: malformed reply",
         true},
        {"bytes after the end", 1, 1, Reply::of(versionWithExtra()), "1 bytes after the expected end", true},
    };
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.name);
        fake::Agent agent;
        // The handler hands out a copy of r on each call. The agent moves the data out of the
        // reply it gets, so a handler that may be called several times, such as the one for names,
        // must keep its own.
        Reply r = f.reply;
        agent.on(static_cast<std::uint8_t>(f.set), static_cast<std::uint8_t>(f.command),
                 [r](const dremwire::Packet&) { return r; });
        Output o;
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(runAgainst(agent, o, 300ms), 1);
        // Three seconds lie well above the 300 ms limit and below the 5000 ms of endTimeout, so a
        // client that falls back on the longer limit fails here.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
        EXPECT_NE(o.allErr().find(f.error), std::string::npos) << o.allErr();
        EXPECT_FALSE(o.hasOut("Disposed of the session."));
        auto got = agent.received();
        bool disposed = !got.empty() && got.back() == std::make_pair(1, 6);
        // The agent records a command before it decides how to answer. A Dispose that gets no
        // answer is therefore in the list anyway, and the flag says nothing about that row.
        if (f.command != 6) {
            EXPECT_EQ(disposed, f.disposes);
        }
    }
}

TEST(DremClientReport, NoAgent) {
    std::uint16_t port;
    {
        // The listener goes out of scope before the client runs, which leaves a port number that
        // was free a moment ago and has nobody behind it.
        dremwire::Listener l;
        ASSERT_TRUE(l.listen());
        port = l.port();
    }
    Output o;
    EXPECT_EQ(dremclient::runReport({"", port}, quick(), o.outSink(), o.errSink()), 1);
    EXPECT_NE(o.allErr().find("127.0.0.1:" + std::to_string(port)), std::string::npos) << o.allErr();
    // The "Connected to" line must not appear before there is a connection.
    EXPECT_TRUE(o.out.empty());
}

TEST(DremClientReport, SilentPeerTimesOutInTheHandshake) {
    dremwire::Listener l;
    ASSERT_TRUE(l.listen());
    std::thread peer([&l] {
        dremwire::Connection c;
        if (l.accept(c, 5000ms, false)) static_cast<void>(c.waitClosed(5000ms));  // the client gives up first
    });
    Output o;
    EXPECT_EQ(dremclient::runReport({"127.0.0.1", l.port()}, quick(300ms), o.outSink(), o.errSink()), 1);
    peer.join();
    EXPECT_NE(o.allErr().find("connecting to 127.0.0.1:" + std::to_string(l.port()) + ": no answer within 300 ms"),
              std::string::npos)
        << o.allErr();
}

// --launch, with a shell standing in for the JVM and the fake agent behind
// the address it prints.
class DremClientLaunch : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the bodies of this fixture's tests from running.
        if (!DREMCLIENT_CAN_LAUNCH) GTEST_SKIP() << "no debuggee processes on this platform";
    }
    int launch(const std::string& script, std::chrono::milliseconds timeout = 5000ms) {
        dremclient::ReportOptions options = quick(timeout);
        // The wait for a debuggee that runs on after the session is cut to one second, which keeps
        // that case inside the 5 s bound checked in Failures.
        options.endTimeout = 1000ms;
        return dremclient::runLaunch({"/bin/sh", "-c", script}, options, o.outSink(), o.errSink());
    }
    // A shell command that prints the line the client looks for; callers join it to others with
    // semicolons.
    std::string listening(std::uint16_t port) {
        return "echo 'Listening for transport netwire at address: 127.0.0.1:" + std::to_string(port) + "'";
    }
    Output o;
};

TEST_F(DremClientLaunch, FindsTheAgentAndForwardsTheOutput) {
    fake::Agent agent;
    agent.start();
    // One line is printed before the address and one 0.3 s after it. Finding them first and last
    // in the output shows that forwarding begins before the agent is found and goes on until the
    // debuggee has ended, with the report in between.
    int rc = launch("echo before; " + listening(agent.port()) + "; sleep 0.3; echo after");
    agent.join();
    ASSERT_EQ(rc, 0) << o.allErr();
    EXPECT_EQ(o.out.front(), "before");
    EXPECT_EQ(o.out.back(), "after");
    EXPECT_TRUE(o.hasOut("Connected to 127.0.0.1:" + std::to_string(agent.port())));
    EXPECT_TRUE(o.hasOut("Disposed of the session."));
}

TEST_F(DremClientLaunch, Failures) {
    // This agent is never started. It lends its port number to the scripts in the table, and
    // because it keeps listening, no agent of a single case can be given the same port.
    fake::Agent agent;
    struct Case {
        const char* name;
        std::string script;
        std::chrono::milliseconds timeout;
        const char* error;
    };
    // With exec the sleep takes the place of the shell, so killing the process reaches the sleep
    // itself and leaves no child holding the output open. The last two rows complete their session
    // and still have to return 1, because of how the debuggee ended.
    const Case cases[] = {
        {"no listening line", "echo no agent here", 5000ms, "output ended before its agent was listening"},
        {"never listens", "exec sleep 30", 300ms, "was not listening after 300 ms"},
        {"debuggee fails", listening(agent.port()) + "; sleep 0.2; exit 3", 5000ms, "ended with status 3"},
        {"debuggee runs on", listening(agent.port()) + "; exec sleep 30", 5000ms, "ms after the session; killed it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share the fixture's Output, so an error left from one row could satisfy the
        // next.
        o.out.clear();
        o.err.clear();
        fake::Agent a;
        std::string script = c.script;
        // Each case gets an agent of its own behind the printed address.
        std::string old = std::to_string(agent.port());
        // The first two scripts contain no port and stay as they are.
        if (auto at = script.find(old); at != std::string::npos)
            script.replace(at, old.size(), std::to_string(a.port()));
        // In the rows where nobody connects, the agent's destructor ends the serving thread.
        a.start();
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(launch(script, c.timeout), 1);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        EXPECT_NE(o.allErr().find(c.error), std::string::npos) << o.allErr();
    }
}

TEST_F(DremClientLaunch, ProgramMissing) {
    dremclient::ReportOptions options = quick();
    // Calls runLaunch directly: through launch() the shell would start without trouble and only
    // the program inside it would be missing.
    EXPECT_EQ(dremclient::runLaunch({"/nonexistent/jvmhost"}, options, o.outSink(), o.errSink()), 1);
    EXPECT_NE(o.allErr().find("/nonexistent/jvmhost"), std::string::npos) << o.allErr();
}

// An error reply's message says what the answer means for the user,
// beside the protocol's name, for every code.
TEST(DremClientErrors, EveryErrorReplyTellsTheUserWhatItMeans) {
    EXPECT_EQ(dremclient::explainError(dremproto::errorValue(dremproto::Error::THREAD_NOT_SUSPENDED)),
              "THREAD_NOT_SUSPENDED (13): the thread is running; suspend it or stop it at a breakpoint first");
    for (const dremproto::ErrorName& n : dremproto::errorNames) {
        if (n.code == dremproto::Error::NONE) continue;
        EXPECT_NE(dremclient::errorMeaning(dremproto::errorValue(n.code)), "") << n.name;
    }
    EXPECT_EQ(dremclient::explainError(4242), "DREM_ERROR_unknown (4242): the agent refused the command");
}

}  // namespace
