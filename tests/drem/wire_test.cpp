// A debugger connected over netwire to the agent in a JVM started through
// jvmhost: the VirtualMachine set, the end of a session and a second
// debugger, listening and attaching.  Malformed input: malformed_test.cpp.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "debuggee.h"
#include "dremwire/codec.h"
#include "dremwire/connection.h"

namespace {

using namespace std::chrono_literals;
using dremwire::Packet;
using dremwire::Reader;
using dremwire::Writer;

using namespace drem_test;

using Wire = drem_test::WireTest;

// Drives the agent with numbered commands over a socket while the application runs in a separate
// process, and checks replies field by field. Tests on a fixture use its connected wire_ and its
// command helper; the others start their own Debuggee, find or choose a port and connect, or
// listen and let the agent come to them. A Reader must be read in the order of the reply's layout,
// and ok() with atEnd() afterwards shows that the reply held those fields and nothing more. Tests
// commonly end the debuggee with a chosen exit status and compare it, so a crash or a wrong ending
// shows up as well.
TEST_F(Wire, VersionAndIdSizes) {
    Packet version = command(1, 1);
    ASSERT_EQ(version.errorCode, kNone);
    Reader r(version.data);
    std::string description = r.readString();
    EXPECT_EQ(description.substr(0, description.find('\n')), "Drem (Reference Implementation) version 25.0");
    EXPECT_NE(description.find("\nJVM Debug Interface version 25.0\nJVM version 25"), std::string::npos)
        << description;
    EXPECT_EQ(r.readInt(), 25);
    EXPECT_EQ(r.readInt(), 0);
    EXPECT_EQ(r.readString().substr(0, 2), "25");
    EXPECT_FALSE(r.readString().empty());
    EXPECT_TRUE(r.ok() && r.atEnd());

    Packet sizes = command(1, 7);
    Reader s(sizes.data);
    // Five four-byte integers make a reply of 20 bytes, the size that later tests expect from this
    // command. Each size is 8, so every kind of identifier takes eight bytes on the wire.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(s.readInt(), 8);
    EXPECT_TRUE(s.ok() && s.atEnd());
    exitWith(0);
}

TEST_F(Wire, ClassesThreadsAndGroups) {
    Packet found = command(1, 2, Writer().writeString("Ljava/lang/String;").take());
    Reader f(found.data);
    ASSERT_EQ(f.readInt(), 1);
    EXPECT_EQ(f.readByte(), 1);
    EXPECT_NE(f.readReferenceTypeId(), 0u);
    EXPECT_NE(f.readInt() & 0x2, 0);
    EXPECT_TRUE(f.atEnd());
    Packet none = command(1, 2, Writer().writeString("Lno/Such/Class;").take());
    EXPECT_EQ(Reader(none.data).readInt(), 0);

    // Both commands list the loaded classes in the same layout, except that 20 puts a second
    // string after the signature. It has to be read in its place, or the integer after it would be
    // taken from the string's bytes.
    for (uint8_t cmd : {3, 20}) {
        Packet all = command(1, cmd);
        ASSERT_EQ(all.errorCode, kNone);
        Reader a(all.data);
        int count = a.readInt();
        EXPECT_GT(count, 100);
        bool sawString = false;
        // The a.ok() condition ends the loop as soon as a read runs past the data, so a count
        // larger than the list cannot keep it spinning. The check after the loop then fails and
        // prints the reader's error.
        for (int i = 0; i < count && a.ok(); ++i) {
            uint8_t tag = a.readByte();
            EXPECT_TRUE(tag >= 1 && tag <= 3);
            a.readReferenceTypeId();
            std::string signature = a.readString();
            if (cmd == 20) a.readString();
            a.readInt();
            sawString |= signature == "Ljava/lang/String;";
        }
        EXPECT_TRUE(a.ok() && a.atEnd()) << a.error();
        EXPECT_TRUE(sawString);
    }

    Packet threads = command(1, 4);
    Reader t(threads.data);
    int threadCount = t.readInt();
    EXPECT_GT(threadCount, 0);
    for (int i = 0; i < threadCount; ++i) EXPECT_NE(t.readObjectId(), 0u);
    EXPECT_TRUE(t.ok() && t.atEnd());

    Packet groups = command(1, 5);
    Reader g(groups.data);
    EXPECT_EQ(g.readInt(), 1);
    EXPECT_NE(g.readObjectId(), 0u);
    EXPECT_TRUE(g.atEnd());
    exitWith(7);
}

TEST_F(Wire, StringsCapabilitiesPathsAndCounts) {
    Packet created = command(1, 11, Writer().writeString("h\xC3\xA9llo \xF0\x9F\x98\x80").take());
    ASSERT_EQ(created.errorCode, kNone);
    uint64_t id = Reader(created.data).readObjectId();
    EXPECT_NE(id, 0u);
    EXPECT_EQ(command(1, 14, Writer().writeInt(1).writeObjectId(id).writeInt(1).take()).errorCode, kNone);

    Packet caps = command(1, 12);
    EXPECT_EQ(caps.data.size(), 7u);
    Packet capsNew = command(1, 17);
    ASSERT_EQ(capsNew.data.size(), 32u);
    EXPECT_EQ(capsNew.data[11], 1);  // always true
    EXPECT_EQ(capsNew.data[21], 0);

    Packet paths = command(1, 13);
    Reader p(paths.data);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The debuggee is started from this process and shares its working directory, so getcwd here
    // gives the base directory that the reply must begin with.
    EXPECT_EQ(p.readString(), cwd);
    ASSERT_EQ(p.readInt(), 1);
    EXPECT_EQ(p.readString(), DREM_FIXTURES);
    EXPECT_EQ(p.readInt(), 0);
    EXPECT_TRUE(p.atEnd());

    Packet zero = command(1, 21, Writer().writeInt(0).take());
    EXPECT_EQ(zero.errorCode, kNone);
    // No classes asked for is no error: the reply is the four-byte count 0 and nothing else. A
    // negative count is refused instead.
    EXPECT_EQ(zero.data.size(), 4u);
    EXPECT_EQ(command(1, 21, Writer().writeInt(-1).take()).errorCode, kIllegalArgument);

    Packet found = command(1, 2, Writer().writeString("Ljava/lang/Thread;").take());
    Reader f(found.data);
    f.readInt();
    f.readByte();
    uint64_t threadClass = f.readReferenceTypeId();
    // The second identifier was not handed out in this session. It does not make the command fail:
    // its place in the reply holds 0, so the counts still line up with the identifiers asked for.
    // The first count is above 0 because the running program has threads.
    Packet counts = command(1, 21, Writer().writeInt(2).writeReferenceTypeId(threadClass).writeReferenceTypeId(999999).take());
    ASSERT_EQ(counts.errorCode, kNone);
    Reader c(counts.data);
    EXPECT_EQ(c.readInt(), 2);
    EXPECT_GT(c.readLong(), 0);
    EXPECT_EQ(c.readLong(), 0);

    Packet modules = command(1, 22);
    EXPECT_GT(Reader(modules.data).readInt(), 1);
    for (uint8_t cmd : {15, 16}) EXPECT_EQ(command(1, cmd).errorCode, kNone);
    EXPECT_EQ(command(1, 19, Writer().writeString("Java").take()).errorCode, kNone);
    exitWith(0);
}

TEST_F(Wire, DisposeLetsASecondDebuggerConnect) {
    EXPECT_EQ(command(1, 6).errorCode, kNone);
    EXPECT_TRUE(wire_.waitClosed(10s).ok());
    // The agent listens anew once a session has ended, so the port is asked for again rather than
    // carried over from the first connection. Waiting for the close first makes sure that the old
    // session is really over.
    uint16_t port = debuggee_->waitForPort();
    ASSERT_NE(port, 0) << debuggee_->err();
    dremwire::Connection second;
    ASSERT_TRUE(second.connect("", port)) << debuggee_->err();
    Packet reply;
    ASSERT_TRUE(second.command(1, 7, {}, reply).ok());
    EXPECT_EQ(reply.errorCode, kNone);
    // Identifiers start again at 1 in the new session.
    ASSERT_TRUE(second.command(1, 11, Writer().writeString("again").take(), reply).ok());
    // This holds because the command sent before it on this connection hands out no object
    // identifier. A request that returns threads or other objects, put in front of it, would take
    // the number 1.
    EXPECT_EQ(Reader(reply.data).readObjectId(), 1u);
    ASSERT_TRUE(second.command(1, 10, Writer().writeInt(5).take(), reply).ok());
    EXPECT_EQ(debuggee_->wait(), 5) << debuggee_->err();
}

TEST_F(Wire, ManySessionsOneAfterAnother) {
    // Every session starts a listener and a reader thread; ended ones must
    // not use up the agent's ten thread places.
    dremwire::Connection* current = &wire_;
    dremwire::Connection next;
    // Twelve passes each end one session and open the next. With the fixture's own session that
    // makes 13, more than ten places could serve if ended threads kept theirs.
    for (int session = 0; session < 12; ++session) {
        SCOPED_TRACE(session);
        Packet reply;
        ASSERT_TRUE(current->command(1, 6, {}, reply).ok());
        EXPECT_TRUE(current->waitClosed(10s).ok());
        uint16_t port = debuggee_->waitForPort();
        ASSERT_NE(port, 0) << debuggee_->err();
        // From the second pass on, current points at next itself. The old connection must
        // therefore be finished with, its reply read and its close seen, before this assignment
        // replaces it.
        next = dremwire::Connection();
        ASSERT_TRUE(next.connect("", port)) << debuggee_->err();
        current = &next;
    }
    Packet reply;
    ASSERT_TRUE(current->command(1, 10, Writer().writeInt(3).take(), reply).ok());
    EXPECT_EQ(debuggee_->wait(), 3) << debuggee_->err();
}

// A debugger that vanishes with commands still coming makes every reply
// after it fail: the broken connection is reported once, and the next
// debugger is served as usual.
TEST_F(Wire, AVanishedDebuggerIsReportedOnce) {
    std::vector<uint8_t> burst;
    // The commands carry the identifiers 1000 to 1299, and nobody reads the replies. Closing right
    // after the burst leaves the agent with many commands still to answer on a connection that is
    // gone.
    for (int i = 0; i < 300; ++i) {
        dremwire::Packet p;
        p.id = 1000 + i;
        p.commandSet = 1;
        p.command = 3;  // AllClasses: replies large enough to fill the socket
        std::vector<uint8_t> bytes = dremwire::encodePacket(p);
        burst.insert(burst.end(), bytes.begin(), bytes.end());
    }
    ASSERT_TRUE(wire_.sendRaw(burst).ok());
    wire_.close();
    uint16_t port = debuggee_->waitForPort();
    ASSERT_NE(port, 0) << debuggee_->err();
    dremwire::Connection next;
    ASSERT_TRUE(next.connect("", port)) << debuggee_->err();
    dremwire::Packet reply;
    ASSERT_TRUE(next.command(1, 7, {}, reply).ok());
    EXPECT_EQ(reply.errorCode, kNone);
    ASSERT_TRUE(next.command(1, 10, dremwire::Writer().writeInt(0).take(), reply).ok());
    EXPECT_EQ(debuggee_->wait(), 0);
    const std::string& err = debuggee_->err();
    size_t reports = 0;
    for (size_t at = err.find("transport error"); at != std::string::npos; at = err.find("transport error", at + 1)) {
        ++reports;
    }
    // At most one rather than exactly one: whether a reply is being written when the connection
    // breaks depends on timing. The text is complete here because wait() has already seen the
    // process end.
    EXPECT_LE(reports, 1u) << err;
}

TEST(WireListen, TimeoutWithoutDebuggerEndsWithZero) {
    if (!netwireBuilt()) GTEST_SKIP() << "netwire is not built in this tree";
    Debuggee debuggee("transport=netwire,server=y,address=0,timeout=1000,quiet=y");
    // The status is 0 although the text speaks of an exit error: it matches JVMTI_ERROR_NONE(0) in
    // the message. Running out of time without a debugger does not count as a failure of the
    // program.
    EXPECT_EQ(debuggee.wait(), 0);
    EXPECT_EQ(debuggee.out(), "");
    EXPECT_NE(debuggee.err().find("DREM exit error JVMTI_ERROR_NONE(0): could not connect, timeout or fatal error"),
              std::string::npos)
        << debuggee.err();
}

TEST(WireListen, SuspendNoRunsMainAtOnce) {
    if (!netwireBuilt()) GTEST_SKIP() << "netwire is not built in this tree";
    Debuggee debuggee("transport=netwire,server=y,address=0,suspend=n", {"0"});
    std::string line;
    EXPECT_TRUE(debuggee.waitForLine("^main done$", line));
    EXPECT_EQ(debuggee.wait(), 0);
}

TEST(WireListen, LaunchStartsTheDebuggerWithNameAndAddress) {
    if (!netwireBuilt()) GTEST_SKIP() << "netwire is not built in this tree";
    std::string dir = ::testing::TempDir() + "drem_launch_" + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    std::string script = dir + "/debugger.sh";
    std::string record = dir + "/args";
    {
        FILE* f = std::fopen(script.c_str(), "w");
        ASSERT_NE(f, nullptr);
        // The script writes to a temporary name and then renames it, so the record is either
        // absent or whole when the test opens it. "$@" passes on the arguments that the agent
        // added after the script's path.
        std::fprintf(f, "echo \"$@\" > %s.tmp && mv %s.tmp %s\n", record.c_str(), record.c_str(), record.c_str());
        std::fclose(f);
    }
    Debuggee debuggee("transport=netwire,server=y,address=0,timeout=3000,launch=/bin/sh " + script);
    // The script does not connect, so the agent gives up after its timeout of 3000 ms and ends
    // with 0. That wait also gives the script time to leave its record before it is opened below.
    EXPECT_EQ(debuggee.wait(), 0);
    // No listening line: the launched debugger is told the address instead.
    EXPECT_EQ(debuggee.out().find("Listening for transport"), std::string::npos) << debuggee.out();
    FILE* f = std::fopen(record.c_str(), "r");
    ASSERT_NE(f, nullptr) << debuggee.err();
    char line[256] = "";
    ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
    std::fclose(f);
    EXPECT_TRUE(std::regex_match(std::string(line), std::regex("netwire 127\\.0\\.0\\.1:[0-9]+\n"))) << line;
    std::remove(record.c_str());
    std::remove(script.c_str());
    rmdir(dir.c_str());
}

// Lets the system pick a port by listening on one, then closes the listener and returns its
// number, or 0 if listening failed. Nothing holds the port after the return, so callers use it at
// once, either for the agent to listen on or as an address where nobody answers.
uint16_t freePort() {
    dremwire::Listener probe;
    if (!probe.listen()) return 0;
    uint16_t port = probe.port();
    probe.close();
    return port;
}

TEST(WireListen, QuietPrintsNoListeningLine) {
    if (!netwireBuilt()) GTEST_SKIP() << "netwire is not built in this tree";
    uint16_t port = freePort();
    ASSERT_NE(port, 0);
    Debuggee debuggee("transport=netwire,server=y,quiet=y,address=" + std::to_string(port));
    dremwire::Connection wire;
    dremwire::Status s;
    // With quiet=y there is no line to tell the port or the moment listening starts. The port is
    // therefore chosen beforehand, and the connect is repeated up to 100 times with 100 ms between
    // attempts until the agent accepts it.
    for (int attempt = 0; attempt < 100; ++attempt) {
        s = wire.connect("", port, 2s);
        if (s.ok()) break;
        usleep(100 * 1000);
    }
    ASSERT_TRUE(s.ok()) << s.message << debuggee.err();
    Packet reply;
    ASSERT_TRUE(wire.command(1, 10, Writer().writeInt(0).take(), reply).ok());
    EXPECT_EQ(debuggee.wait(), 0);
    EXPECT_EQ(debuggee.out().find("Listening"), std::string::npos) << debuggee.out();
}

// Where the agent listens is published through the runtime's agent
// properties (VMSupport, a stand-in on the boot class path), whether or not
// the listening line is printed, and emptied once a debugger is connected;
// the fixture watches the very Properties object the agent writes.
TEST(WireListen, ListenerAddressPropertyFollowsListening) {
    if (!netwireBuilt()) GTEST_SKIP() << "netwire is not built in this tree";
    for (bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "quiet=y" : "quiet=n");
        DebuggeeSetup setup{DREM_LIBRARY,
                          std::string("transport=netwire,server=y,suspend=n,address=0") + (quiet ? ",quiet=y" : ""),
                          "ListenerAddress",
                          {},
                          {"-Xbootclasspath/a:" DREM_VMSUPPORT},
                          0};
        Debuggee debuggee(setup);
        // With quiet=y no port is printed, so waiting for one would be pointless; the 0 put here
        // is not compared. The property line then becomes the test's source for the port.
        uint16_t printed = quiet ? 0 : debuggee.waitForPort();
        std::string port;
        ASSERT_TRUE(debuggee.waitForLine("^address=netwire:127\\.0\\.0\\.1:([0-9]+)$", port))
            << debuggee.out() << debuggee.err();
        if (!quiet) {
            EXPECT_EQ(std::stoi(port), printed);
        }
        dremwire::Connection wire;
        ASSERT_TRUE(wire.connect("", static_cast<uint16_t>(std::stoi(port)))) << debuggee.err();
        std::string empty;
        // The waits follow the order in which the property changes: an address, empty, a new
        // address, empty again. Seeing it emptied here, before the session is ended, ties the next
        // address to the second time of listening.
        EXPECT_TRUE(debuggee.waitForLine("^address=$", empty)) << debuggee.out();

        // A session's end listens again, at a new address.
        Packet reply;
        ASSERT_TRUE(wire.command(1, 6, {}, reply).ok());
        EXPECT_TRUE(wire.waitClosed(10s).ok());
        std::string again;
        ASSERT_TRUE(debuggee.waitForLine("^address=netwire:127\\.0\\.0\\.1:([0-9]+)$", again)) << debuggee.out();
        dremwire::Connection second;
        ASSERT_TRUE(second.connect("", static_cast<uint16_t>(std::stoi(again)))) << debuggee.err();
        EXPECT_TRUE(debuggee.waitForLine("^address=$", empty)) << debuggee.out();
        ASSERT_TRUE(second.command(1, 10, Writer().writeInt(0).take(), reply).ok());
        EXPECT_EQ(debuggee.wait(), 0) << debuggee.err();
        // Position 0 asks for more than presence: without quiet, the listening line has to be the
        // very first output. With quiet it must not appear anywhere, even after two rounds of
        // listening.
        EXPECT_EQ(debuggee.out().find("Listening"), quiet ? std::string::npos : 0u) << debuggee.out();
    }
}

TEST(WireAttach, AgentAttachesToAListeningDebugger) {
    if (!netwireBuilt()) GTEST_SKIP() << "netwire is not built in this tree";
    dremwire::Listener listener;
    // With server=n the agent is the side that connects, so the listener has to be open before the
    // debuggee starts. Its port goes into the options, and accept then waits up to 20 seconds for
    // the agent to arrive.
    ASSERT_TRUE(listener.listen());
    Debuggee debuggee("transport=netwire,server=n,address=127.0.0.1:" + std::to_string(listener.port()));
    dremwire::Connection wire;
    ASSERT_TRUE(listener.accept(wire, 20s)) << debuggee.err();
    Packet reply;
    ASSERT_TRUE(wire.command(1, 7, {}, reply).ok());
    EXPECT_EQ(reply.errorCode, kNone);
    ASSERT_TRUE(wire.command(1, 10, Writer().writeInt(9).take(), reply).ok());
    EXPECT_EQ(debuggee.wait(), 9);
}

// With server=n a session's end makes no new connection: the debuggee
// just runs on to its end.
TEST(WireAttach, DisposeLetsTheApplicationRunToItsEnd) {
    if (!netwireBuilt()) GTEST_SKIP() << "netwire is not built in this tree";
    dremwire::Listener listener;
    ASSERT_TRUE(listener.listen());
    Debuggee debuggee("transport=netwire,server=n,address=127.0.0.1:" + std::to_string(listener.port()), {"1"});
    dremwire::Connection wire;
    ASSERT_TRUE(listener.accept(wire, 20s)) << debuggee.err();
    Packet reply;
    ASSERT_TRUE(wire.command(1, 6, {}, reply).ok());
    EXPECT_EQ(reply.errorCode, kNone);
    EXPECT_TRUE(wire.waitClosed(10s).ok());
    std::string line;
    EXPECT_TRUE(debuggee.waitForLine("^main done$", line)) << debuggee.err();
    EXPECT_EQ(debuggee.wait(), 0) << debuggee.err();
}

TEST(WireAttach, NobodyListeningEndsWithTransportInit) {
    if (!netwireBuilt()) GTEST_SKIP() << "netwire is not built in this tree";
    // freePort has closed its listener again, so the connection attempt finds nobody at this
    // address and the agent cannot initialize its transport.
    uint16_t port = freePort();
    ASSERT_NE(port, 0);
    Debuggee debuggee("transport=netwire,server=n,timeout=500,address=127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(debuggee.wait(), 2) << debuggee.err();
    EXPECT_TRUE(std::regex_search(debuggee.err(),
                                  std::regex("ERROR: transport error [0-9]+: .+\n"
                                             "ERROR: DREM Transport netwire failed to initialize, "
                                             "TRANSPORT_INIT\\(510\\)\n"
                                             "DREM exit error AGENT_ERROR_TRANSPORT_INIT\\(197\\): No transports "
                                             "initialized")))
        << debuggee.err();
    // The agent ends the process with status 2 while it is still starting up, before the
    // application's main has printed anything.
    EXPECT_EQ(debuggee.out().find("main started"), std::string::npos);
}

// Every separator counts, so an empty last entry is still an entry.
TEST(WireClassPaths, EmptyEntriesAreEntries) {
    if (!netwireBuilt()) GTEST_SKIP() << "netwire is not built in this tree";
    DebuggeeSetup setup{DREM_LIBRARY, "transport=netwire,server=y,suspend=y,address=0", "Sleeper", {"30"}, {}, 0,
                      std::string(DREM_FIXTURES) + ":/nonexistent/b:"};
    Debuggee debuggee(setup);
    uint16_t port = debuggee.waitForPort();
    ASSERT_NE(port, 0) << debuggee.err();
    dremwire::Connection wire;
    ASSERT_TRUE(wire.connect("", port)) << debuggee.err();
    Packet paths;
    ASSERT_TRUE(wire.command(1, 13, {}, paths).ok());
    Reader p(paths.data);
    p.readString();
    // The path is the fixtures' directory, "/nonexistent/b" and an empty string, parted by two
    // colons. The agent splits the text and does not look at the disk: the directory that does not
    // exist is listed too.
    ASSERT_EQ(p.readInt(), 3);
    EXPECT_EQ(p.readString(), DREM_FIXTURES);
    EXPECT_EQ(p.readString(), "/nonexistent/b");
    EXPECT_EQ(p.readString(), "");
    EXPECT_EQ(p.readInt(), 0);
    EXPECT_TRUE(p.ok() && p.atEnd());
    Packet reply;
    ASSERT_TRUE(wire.command(1, 10, Writer().writeInt(0).take(), reply).ok());
    EXPECT_EQ(debuggee.wait(), 0);
}

// Names of threads and thread groups, asked one object at a time.
class WireNames : public WireTest {
protected:
    DebuggeeSetup setup() const override {
        return DebuggeeSetup{DREM_LIBRARY, "transport=netwire,server=y,suspend=n,address=0", "Names", {}, {}, 0};
    }
};

TEST_F(WireNames, ThreadAndGroupNames) {
    std::string ready;
    // The application runs without being resumed, so its named threads may not exist yet when the
    // connection is made. Its ready line marks the point from which the thread list can be
    // expected to hold them.
    ASSERT_TRUE(debuggee_->waitForLine("^ready$", ready)) << debuggee_->err();
    Packet threads = command(1, 4);
    Reader t(threads.data);
    int count = t.readInt();
    std::vector<uint64_t> ids;
    for (int i = 0; i < count && t.ok(); ++i) ids.push_back(t.readObjectId());
    ASSERT_TRUE(t.ok() && t.atEnd());
    std::vector<std::string> names;
    for (uint64_t id : ids) {
        Packet name = command(11, 1, Writer().writeObjectId(id).take());
        ASSERT_EQ(name.errorCode, kNone) << "thread " << id;
        Reader n(name.data);
        names.push_back(n.readString());
        EXPECT_TRUE(n.ok() && n.atEnd());
    }
    // Compares whole strings, length included, so a name with a NUL inside is matched past it. The
    // expected one is 14 bytes: 7 for "worker" and its blank, 2 for the accented letter, 1 for the
    // NUL and 4 for the emoji. The length has to be given, since a plain literal would stop at the
    // NUL.
    auto has = [&](const std::string& name) { return std::find(names.begin(), names.end(), name) != names.end(); };
    EXPECT_TRUE(has("main"));
    // The NUL and the surrogate pair of the VM's form leave as standard UTF-8.
    EXPECT_TRUE(has(std::string("worker \xC3\xBC\0\xF0\x9F\x98\x80", 14)));
    // rfind with position 0 tests for a prefix: it finds "DREM " at the start of the name or not
    // at all. The agent's own threads carry that prefix and must stay out of the list given to the
    // debugger.
    for (const std::string& name : names) EXPECT_NE(name.rfind("DREM ", 0), 0u) << name;

    Packet groups = command(1, 5);
    Reader g(groups.data);
    ASSERT_EQ(g.readInt(), 1);
    uint64_t system = g.readObjectId();
    Packet groupName = command(12, 1, Writer().writeObjectId(system).take());
    ASSERT_EQ(groupName.errorCode, kNone);
    Reader gn(groupName.data);
    EXPECT_EQ(gn.readString(), "system");
    EXPECT_TRUE(gn.ok() && gn.atEnd());

    struct Case {
        const char* name;
        uint8_t set, cmd;
        uint64_t id;
        uint16_t error;
    };
    // The error depends on what is wrong with the identifier. A null, or a live object of the
    // wrong kind, gives the error of the kind that was asked for; a number that was not handed out
    // gives kInvalidObject. system and ids.front() are real identifiers from the replies above, so
    // they reach the check of the kind.
    const Case cases[] = {
        {"null thread", 11, 1, 0, kInvalidThread},
        {"a group for a thread", 11, 1, system, kInvalidThread},
        {"unknown thread", 11, 1, 987654321, kInvalidObject},
        {"null group", 12, 1, 0, kInvalidThreadGroup},
        {"a thread for a group", 12, 1, ids.front(), kInvalidThreadGroup},
        {"unknown group", 12, 1, 987654321, kInvalidObject},
        {"suspend of a group", 11, 2, system, kInvalidThread},
        {"resume of a group", 11, 3, system, kInvalidThread},
        {"suspend count of a group", 11, 12, system, kInvalidThread},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Packet reply = command(c.set, c.cmd, Writer().writeObjectId(c.id).take());
        EXPECT_EQ(reply.errorCode, c.error);
        EXPECT_TRUE(reply.data.empty());
    }
    exitWith(0);
}

// The application exits while the debugger keeps commands coming back to
// back.  VM death waits for the command in progress, so each command gets
// its whole reply or the connection ends; after the death is seen, other
// sets answer VM_DEAD while the VirtualMachine set still answers.
TEST(WireVmDeath, CommandsInFlightAtExitAreAnsweredOrTheStreamEnds) {
    if (!netwireBuilt()) GTEST_SKIP() << "netwire is not built in this tree";
    constexpr uint16_t kVmDead = dremproto::errorValue(dremproto::Error::VM_DEAD);
    Debuggee debuggee(DebuggeeSetup{DREM_LIBRARY, "transport=netwire,server=y,suspend=y,address=0", "ExitWith",
                                    {"5"}, {}, 0});
    uint16_t port = debuggee.waitForPort();
    ASSERT_NE(port, 0) << debuggee.err();
    dremwire::Connection wire;
    ASSERT_TRUE(wire.connect("", port)) << debuggee.err();
    ASSERT_TRUE(resumeAfterStart(wire)) << debuggee.err();

    // The application may already be dying: then any identifier will do.
    Packet threads;
    ASSERT_TRUE(wire.command(1, 4, {}, threads).ok());
    Reader t(threads.data);
    // The error code is looked at first, because a reply after VM death has no list to read. The
    // count is read before the identifier, as they lie in the reply; an empty list falls back to 1
    // as well.
    uint64_t threadId = threads.errorCode == kNone && t.readInt() > 0 ? t.readObjectId() : 1;
    std::vector<uint8_t> thread = Writer().writeObjectId(threadId).take();

    bool sawDeath = false;
    bool ended = false;
    int answered = 0;
    for (int i = 0; i < 20000 && !ended; ++i) {
        struct Step {
            uint8_t set, cmd;
            const std::vector<uint8_t>* data;
        };
        const std::vector<uint8_t> none;
        // Each round mixes a long reply, which a death in the middle could cut short, a command
        // outside the VirtualMachine set, which turns to VM_DEAD, and one inside it that has to go
        // on answering.
        const Step steps[] = {{1, 3, &none}, {11, 1, &thread}, {1, 7, &none}};
        for (const Step& step : steps) {
            Packet reply;
            dremwire::Status s = wire.command(step.set, step.cmd, *step.data, reply);
            if (!s.ok()) {
                // A closed or broken connection is a proper end here, whereas a timeout would mean
                // that a command was left without an answer on an open connection.
                EXPECT_NE(s.outcome, dremwire::Outcome::timeout) << s.message;
                ended = true;
                break;
            }
            ++answered;
            ASSERT_TRUE(reply.isReply());
            if (step.set == 11) {
                if (reply.errorCode == kVmDead) {
                    sawDeath = true;
                    EXPECT_TRUE(reply.data.empty());
                } else {
                    // The change goes one way: once a command of this set has been answered with
                    // VM_DEAD, a later one must not get anything else. Before that another error
                    // is accepted, since the identifier may be the fallback 1.
                    EXPECT_FALSE(sawDeath) << "answered after VM_DEAD";
                }
            } else if (step.cmd == 7) {
                EXPECT_EQ(reply.errorCode, kNone);
                EXPECT_EQ(reply.data.size(), 20u);
            } else if (reply.errorCode == kNone) {
                // A reply cut short by the death would not parse to its end.
                Reader a(reply.data);
                int count = a.readInt();
                for (int k = 0; k < count && a.ok(); ++k) {
                    a.readByte();
                    a.readReferenceTypeId();
                    a.readString();
                    a.readInt();
                }
                EXPECT_TRUE(a.ok() && a.atEnd());
            } else {
                EXPECT_EQ(reply.errorCode, kVmDead);
            }
        }
    }
    // The loop must stop because the connection ended and not because its 20000 rounds ran out;
    // otherwise the exit would not have been observed at all.
    EXPECT_TRUE(ended);
    EXPECT_GT(answered, 1);
    EXPECT_EQ(debuggee.wait(), 5) << debuggee.err();
    EXPECT_EQ(debuggee.err().find("DREM exit error"), std::string::npos) << debuggee.err();
    EXPECT_EQ(debuggee.err().find("ASSERT"), std::string::npos) << debuggee.err();
}

// With nobody connected, the end of the application is the end of the
// process: its status, its output and the listening line, nothing else.
// The log shows that the accept was called off at VM death rather than
// left waiting while the VM exits.
TEST(WireListen, ExitWithNobodyConnectedIsQuiet) {
    if (!netwireBuilt()) GTEST_SKIP() << "netwire is not built in this tree";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {{"main returns", {}, 0}, {"System.exit(3)", {"3"}, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases use the same directory name, because the process id is that of the test
        // program. Each pass therefore removes its log and then the directory, which rmdir deletes
        // only when it is empty.
        std::string dir = ::testing::TempDir() + "drem_exit_" + std::to_string(getpid());
        mkdir(dir.c_str(), 0700);
        std::string log = dir + "/log";
        DebuggeeSetup setup{DREM_LIBRARY,
                          "transport=netwire,server=y,suspend=n,address=0,logfile=" + log + ",logflags=0x8",
                          "ExitWith", c.args, {}, 0};
        Debuggee debuggee(setup);
        EXPECT_EQ(debuggee.wait(), c.status);
        EXPECT_TRUE(std::regex_match(debuggee.out(),
                                     std::regex("Listening for transport netwire at address: 127\\.0\\.0\\.1:[0-9]+\n"
                                                "work done\n")))
            << debuggee.out();
        EXPECT_EQ(debuggee.err(), "");
        std::string text;
        // The agent adds the debuggee's process id to the log name, so the file is known only
        // after the start. It is read after wait(), when the process has stopped writing. If it
        // cannot be opened, text stays empty and the last check fails.
        std::string file = log + "." + std::to_string(debuggee.pid());
        if (FILE* f = std::fopen(file.c_str(), "r")) {
            char buf[4096];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
            std::fclose(f);
        }
        std::remove(file.c_str());
        rmdir(dir.c_str());
        EXPECT_NE(text.find("Accept called off at VM death"), std::string::npos) << text;
    }
}

// Commands sent back to back, as a debugger with several threads sends them.

struct Pipelined {
    uint8_t set, cmd;
    std::vector<uint8_t> data;
    // The code that the reply must carry. It is not sent; onWire leaves it out of the packet.
    uint16_t error;
};

// Encodes a command under an identifier of the caller's choice without sending it. Tests join
// several of these into one buffer, so that the agent receives them back to back, and match the
// replies by consecutive identifiers.
std::vector<uint8_t> onWire(const Pipelined& p, int32_t id) {
    Packet packet;
    packet.id = id;
    packet.commandSet = p.set;
    packet.command = p.cmd;
    packet.data = p.data;
    return dremwire::encodePacket(packet);
}

// Threads come and go, each start reported (suspending nothing) while
// bursts of commands of every kind of reply are answered: each reply comes
// in the order of its command, and no event is lost between them.
class WirePipelined : public WireTest {
protected:
    DebuggeeSetup setup() const override {
        return DebuggeeSetup{DREM_LIBRARY, "transport=netwire,server=y,suspend=y,address=0", "Workers", {"2"}, {}, 0};
    }
};

TEST_F(WirePipelined, RepliesComeInOrderBetweenEvents) {
    std::string ready;
    ASSERT_TRUE(debuggee_->waitForLine("^(ready)$", ready)) << debuggee_->err();
    constexpr uint8_t kThreadStart = static_cast<uint8_t>(dremproto::EventKind::THREAD_START);
    Packet request = command(15, 1, Writer().writeByte(kThreadStart).writeByte(0).writeInt(0).take());
    ASSERT_EQ(request.errorCode, kNone);
    // Kept because each event names the request that caused it; takeEvent compares the two.
    const int32_t requestId = Reader(request.data).readInt();
    ASSERT_TRUE(debuggee_->send("churn 3"));

    const std::vector<Pipelined> kinds = {
        {1, 7, {}, kNone},                                                       // IDSizes
        {1, 2, Writer().writeString("Ljava/lang/String;").take(), kNone},        // one class
        {7, 1, {}, kNotImplemented},                                             // no such set
        {11, 1, Writer().writeObjectId(0xdead).take(), kInvalidObject},          // no such thread
        {1, 12, {}, kNone},                                                      // Capabilities
        {1, 3, {}, kNone},                                                       // AllClasses: tens of KiB
    };
    int events = 0;
    // Checks one event packet: policy 0, a single event in it, its kind, the request and then the
    // thread's identifier, with nothing behind. A failed ASSERT leaves the lambda and not the
    // test, and then the event is not counted.
    auto takeEvent = [&](const Packet& p) {
        ASSERT_EQ(p.commandSet, dremproto::Event::Composite.set);
        Reader r(p.data);
        EXPECT_EQ(r.readByte(), 0);
        EXPECT_EQ(r.readInt(), 1);
        EXPECT_EQ(r.readByte(), kThreadStart);
        EXPECT_EQ(r.readInt(), requestId);
        r.readObjectId();
        EXPECT_TRUE(r.ok() && r.atEnd());
        ++events;
    };
    constexpr int kBursts = 5, kCommands = 1500;
    int32_t id = 100000;
    for (int burst = 0; burst < kBursts; ++burst) {
        SCOPED_TRACE(burst);
        std::vector<uint8_t> bytes;
        const int32_t first = id;
        // The identifiers run on across bursts, 100000 to 101499 in the first. With six kinds
        // taken in turn, each burst holds 250 of each, so long replies, short ones and errors keep
        // alternating.
        for (int i = 0; i < kCommands; ++i) {
            std::vector<uint8_t> one = onWire(kinds[static_cast<size_t>(i) % kinds.size()], id++);
            bytes.insert(bytes.end(), one.begin(), one.end());
        }
        ASSERT_TRUE(wire_.sendRaw(bytes).ok());
        // expected moves on with replies alone; event packets may arrive between any two of them
        // and are handed to takeEvent. A lost, repeated or swapped reply therefore fails at the
        // first wrong identifier.
        for (int32_t expected = first; expected < id;) {
            Packet p;
            ASSERT_TRUE(wire_.readPacket(p).ok()) << "waiting for reply " << expected << "\n" << debuggee_->err();
            if (!p.isReply()) {
                takeEvent(p);
                continue;
            }
            ASSERT_EQ(p.id, expected) << "a reply out of order";
            // Finds the kind from the position in the burst, as the sending loop did. In the
            // second burst first is 101500, so reply 101503 has position 3 and must carry the
            // error for an unknown thread.
            const Pipelined& kind = kinds[static_cast<size_t>(expected - first) % kinds.size()];
            EXPECT_EQ(p.errorCode, kind.error) << "command " << int(kind.set) << "/" << int(kind.cmd);
            if (kind.set == 1 && kind.cmd == 7) {
                EXPECT_EQ(p.data.size(), 20u);
            } else if (kind.set == 1 && kind.cmd == 2) {
                EXPECT_EQ(Reader(p.data).readInt(), 1);
            }
            ++expected;
        }
    }
    std::string churned;
    ASSERT_TRUE(debuggee_->send("stop"));
    ASSERT_TRUE(debuggee_->waitForLine("^churned ([0-9]+)$", churned)) << debuggee_->err();
    // Every churned thread and the churner itself started after the request.
    while (events < std::stoi(churned) + 1) {
        Packet p;
        // No command is outstanding, so what still arrives must be events. If a thread start had
        // been lost, the count would stay short and this read would fail, with the message telling
        // how many came.
        ASSERT_TRUE(wire_.readPacket(p).ok()) << events << " of " << churned << " thread starts reported";
        ASSERT_FALSE(p.isReply());
        takeEvent(p);
    }
    exitWith(0);
}

// A command cut across the agent's reads: the commands before it are
// answered without waiting for its rest, and it is answered once whole.
TEST_F(Wire, ACommandCutAcrossReadsIsAnsweredOnceWhole) {
    const Pipelined classes{1, 2, Writer().writeString("Ljava/lang/String;").take(), kNone};
    const size_t whole = onWire(classes, 1).size();
    struct Case {
        int before;  // whole commands ahead of the cut one
        size_t cut;  // of its bytes, those sent with them
    };
    // The cuts fall from the first byte of a command to just before its last one, behind none,
    // one, two or three whole commands. The agent must therefore cope with a piece too short to
    // tell the command's length as well as with a nearly finished one.
    const Case cases[] = {{0, 3}, {1, 1}, {1, 4}, {1, 10}, {1, 11}, {2, 17}, {3, whole - 1}};
    int32_t id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.before) + " before, " + std::to_string(c.cut) + " bytes");
        std::vector<uint8_t> bytes;
        const int32_t first = id;
        for (int i = 0; i <= c.before; ++i) {
            std::vector<uint8_t> one = onWire(classes, id++);
            bytes.insert(bytes.end(), one.begin(), one.end());
        }
        // Everything but the last command is sent whole, plus cut bytes of that one. For the case
        // of 1 before and a cut at 4, bytes holds two commands, so split is one whole command plus
        // 4.
        size_t split = bytes.size() - whole + c.cut;
        ASSERT_TRUE(wire_.sendRaw(std::span(bytes).first(split)).ok());
        // These replies are read before the rest of the cut command is sent, so an agent that
        // waited for it would fail here. With none before, the loop does not run.
        for (int32_t expected = first; expected < id - 1; ++expected) {
            Packet p;
            ASSERT_TRUE(wire_.readPacket(p).ok()) << "reply " << expected << " waited for the cut command";
            EXPECT_EQ(p.id, expected);
            EXPECT_EQ(p.errorCode, kNone);
        }
        ASSERT_TRUE(wire_.sendRaw(std::span(bytes).subspan(split)).ok());
        Packet p;
        ASSERT_TRUE(wire_.readPacket(p).ok()) << debuggee_->err();
        EXPECT_EQ(p.id, id - 1);
        ASSERT_EQ(p.errorCode, kNone);
        EXPECT_EQ(Reader(p.data).readInt(), 1);
    }
    exitWith(0);
}

// Dispose or an exit with commands sent behind it: the replies up to it
// and its own arrive, then the session ends; nothing behind it is run.
TEST(WirePipelinedEnd, CommandsBehindTheEndOfASessionAreNotRun) {
    if (!netwireBuilt()) GTEST_SKIP() << "netwire is not built in this tree";
    struct Case {
        const char* name;
        Pipelined last;
        int status;  // of the debuggee, once the session has ended
    };
    const Case cases[] = {
        {"Dispose", {1, 6, {}, kNone}, 4},
        {"Exit", {1, 10, Writer().writeInt(9).take(), kNone}, 9},
    };
    // Sent once more behind the end as a harmless command: its reply must not arrive, just as
    // exitBehind must not take effect.
    const Pipelined sizes{1, 7, {}, kNone};
    // The debuggee's exit code, were an exit behind the end run.
    const Pipelined exitBehind{1, 10, Writer().writeInt(3).take(), kNone};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Debuggee debuggee(
            DebuggeeSetup{DREM_LIBRARY, "transport=netwire,server=y,suspend=y,address=0", "Sleeper", {"30"}, {}, 0});
        uint16_t port = debuggee.waitForPort();
        ASSERT_NE(port, 0) << debuggee.err();
        dremwire::Connection wire;
        ASSERT_TRUE(wire.connect("", port)) << debuggee.err();
        ASSERT_TRUE(resumeAfterStart(wire)) << debuggee.err();
        std::vector<uint8_t> bytes;
        int32_t id = 1;
        // The position gives the identifier: 1 and 2 are size requests, 3 ends the session, 4 and
        // 5 lie behind it. All five go out in one write, so the last two may already be in the
        // agent's hands when it handles the third.
        for (const Pipelined* p : {&sizes, &sizes, &c.last, &sizes, &exitBehind}) {
            std::vector<uint8_t> one = onWire(*p, id++);
            bytes.insert(bytes.end(), one.begin(), one.end());
        }
        ASSERT_TRUE(wire.sendRaw(bytes).ok());
        for (int32_t expected = 1; expected <= 3; ++expected) {
            Packet p;
            ASSERT_TRUE(wire.readPacket(p).ok()) << "no reply " << expected << "\n" << debuggee.err();
            EXPECT_TRUE(p.isReply());
            EXPECT_EQ(p.id, expected);
            EXPECT_EQ(p.errorCode, kNone);
        }
        EXPECT_TRUE(wire.waitClosed(10s).ok());
        // Status 4 marks the Dispose case, whose program is still alive and listening. A new
        // debugger ends it with 4, so a final status of 3 would show that the exit behind Dispose
        // had been run. In the Exit case the status 9 shows the same without a second connection.
        if (c.status == 4) {
            // Still running, and served again.
            uint16_t again = debuggee.waitForPort();
            ASSERT_NE(again, 0) << debuggee.err();
            dremwire::Connection next;
            ASSERT_TRUE(next.connect("", again)) << debuggee.err();
            Packet reply;
            ASSERT_TRUE(next.command(1, 10, Writer().writeInt(4).take(), reply).ok());
        }
        EXPECT_EQ(debuggee.wait(), c.status) << debuggee.err();
    }
}

}  // namespace
