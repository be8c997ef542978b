// A debugger connected over netwire to the agent in a JVM started through
// jvmhost: the VirtualMachine set, unknown and malformed commands, the end
// of a session and a second debugger.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "dremwire/codec.h"
#include "dremwire/connection.h"

namespace {

using namespace std::chrono_literals;
using dremwire::Packet;
using dremwire::Reader;
using dremwire::Writer;

const std::string kLibraryDir = DREM_LIBRARY_DIR;

bool netwireBuilt() {
    struct stat st;
    return stat((kLibraryDir + "/libnetwire.so").c_str(), &st) == 0;
}

// The debuggee process with its output streams.
class Debuggee {
public:
    explicit Debuggee(const std::string& options, const std::vector<std::string>& mainArgs = {"30"}) {
        int out[2], err[2];
        if (pipe(out) != 0 || pipe(err) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            dup2(err[1], 2);
            close(out[0]);
            close(err[0]);
            std::vector<std::string> args = {DREM_JVMHOST, "-Xcheck:jni", "-Dzeph.boot.library.path=" + kLibraryDir,
                                             "-agentpath:" + std::string(DREM_LIBRARY) + "=" + options, "-cp",
                                             DREM_FIXTURES, "Sleeper"};
            args.insert(args.end(), mainArgs.begin(), mainArgs.end());
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }

    ~Debuggee() {
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            wait();
        }
        EXPECT_EQ(out().find("WARNING in native method"), std::string::npos) << out();
        for (const char* trouble : {"WARNING in native method", "runtime error:", "AddressSanitizer"}) {
            EXPECT_EQ(stderr_.find(trouble), std::string::npos) << stderr_;
        }
        if (out_ >= 0) close(out_);
        if (err_ >= 0) close(err_);
    }

    // Waits for a standard output line matching pattern; its first group.
    bool waitForLine(const std::string& pattern, std::string& group, std::chrono::milliseconds timeout = 20s) {
        std::regex re(pattern);
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            size_t nl;
            while ((nl = pending_.find('\n')) != std::string::npos) {
                std::string line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                stdout_ += line + "\n";
                std::smatch m;
                if (std::regex_search(line, m, re)) {
                    group = m.size() > 1 ? m[1].str() : m[0].str();
                    return true;
                }
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !pump(static_cast<int>(left.count()))) return false;
        }
    }

    uint16_t waitForPort() {
        std::string port;
        if (!waitForLine("Listening for transport netwire at address: 127\\.0\\.0\\.1:([0-9]+)", port)) return 0;
        return static_cast<uint16_t>(std::stoi(port));
    }

    int wait() {
        while (pump(100)) {
        }
        int wstatus = 0;
        waitpid(pid_, &wstatus, 0);
        status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
        return status_;
    }

    const std::string& err() const { return stderr_; }
    std::string out() const { return stdout_ + pending_; }

private:
    // Reads what is there; false once both streams are closed.
    bool pump(int timeoutMs) {
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        if (out_ < 0 && err_ < 0) return false;
        if (poll(fds, 2, timeoutMs) <= 0) return true;
        int* ends[2] = {&out_, &err_};
        std::string* sinks[2] = {&pending_, &stderr_};
        for (int i = 0; i < 2; ++i) {
            if (*ends[i] < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
            char buf[4096];
            ssize_t n = read(*ends[i], buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(*ends[i]);
                *ends[i] = -1;
            }
        }
        return out_ >= 0 || err_ >= 0;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    int status_ = -1;
    std::string pending_;
    std::string stdout_;
    std::string stderr_;
};

constexpr uint16_t kNone = 0;
constexpr uint16_t kInvalidObject = 20;
constexpr uint16_t kNotImplemented = 99;
constexpr uint16_t kIllegalArgument = 103;
constexpr uint16_t kInternal = 113;

class Wire : public ::testing::Test {
protected:
    void SetUp() override {
        if (!netwireBuilt()) GTEST_SKIP() << "netwire is not built in this tree";
        debuggee_ = std::make_unique<Debuggee>("transport=netwire,server=y,suspend=y,address=0");
        port_ = debuggee_->waitForPort();
        ASSERT_NE(port_, 0) << debuggee_->err();
        ASSERT_TRUE(wire_.connect("", port_)) << debuggee_->err();
    }

    Packet command(uint8_t set, uint8_t cmd, const std::vector<uint8_t>& data = {}) {
        Packet reply;
        dremwire::Status s = wire_.command(set, cmd, data, reply);
        EXPECT_TRUE(s.ok()) << s.message << "\n" << debuggee_->err();
        EXPECT_TRUE(reply.isReply());
        return reply;
    }

    void exitWith(int code) {
        Packet reply = command(1, 10, Writer().writeInt(code).take());
        EXPECT_EQ(reply.errorCode, kNone);
        EXPECT_EQ(debuggee_->wait(), code) << debuggee_->err();
    }

    std::unique_ptr<Debuggee> debuggee_;
    uint16_t port_ = 0;
    dremwire::Connection wire_;
};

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

    for (uint8_t cmd : {3, 20}) {
        Packet all = command(1, cmd);
        ASSERT_EQ(all.errorCode, kNone);
        Reader a(all.data);
        int count = a.readInt();
        EXPECT_GT(count, 100);
        bool sawString = false;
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
    EXPECT_EQ(p.readString(), cwd);
    ASSERT_EQ(p.readInt(), 1);
    EXPECT_EQ(p.readString(), DREM_FIXTURES);
    EXPECT_EQ(p.readInt(), 0);
    EXPECT_TRUE(p.atEnd());

    Packet zero = command(1, 21, Writer().writeInt(0).take());
    EXPECT_EQ(zero.errorCode, kNone);
    EXPECT_EQ(zero.data.size(), 4u);
    EXPECT_EQ(command(1, 21, Writer().writeInt(-1).take()).errorCode, kIllegalArgument);

    Packet found = command(1, 2, Writer().writeString("Ljava/lang/Thread;").take());
    Reader f(found.data);
    f.readInt();
    f.readByte();
    uint64_t threadClass = f.readReferenceTypeId();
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

TEST_F(Wire, UnknownAndMalformedCommands) {
    struct Case {
        uint8_t set;
        uint8_t cmd;
        std::vector<uint8_t> data;
        uint16_t error;
    };
    const std::vector<Case> cases = {
        {7, 1, {}, kNotImplemented},
        {19, 1, {}, kNotImplemented},
        {200, 1, {}, kNotImplemented},
        {0, 1, {}, kNotImplemented},
        {1, 23, {}, kNotImplemented},
        {1, 0, {}, kNotImplemented},
        {9, 4, {}, kNotImplemented},
        {11, 1, Writer().writeObjectId(1).take(), kNotImplemented},
        // A string cut short, a negative and a huge length.
        {1, 2, {0, 0, 0, 10, 'L', 'a', ';'}, kInternal},
        {1, 2, {0xff, 0xff, 0xff, 0xfe}, kIllegalArgument},
        {1, 11, {0x7f, 0xff, 0xff, 0xff}, kInternal},
        {1, 2, {0, 0}, kInternal},
        // Counts larger than the data.
        {1, 21, Writer().writeInt(1000000).take(), kInternal},
        {1, 21, Writer().writeInt(1).writeInt(0).take(), kInternal},
        {1, 21, Writer().writeInt(1).writeReferenceTypeId(123456789).take(), kNone},
        {1, 14, Writer().writeInt(3).writeObjectId(5).take(), kInternal},
        {1, 18, Writer().writeInt(1).writeReferenceTypeId(0).writeInt(0).take(), 60},
        {1, 18, Writer().writeInt(1).writeReferenceTypeId(424242).writeInt(4).take(), kInvalidObject},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.set) + "/" + std::to_string(c.cmd));
        Packet reply = command(c.set, c.cmd, c.data);
        EXPECT_EQ(reply.errorCode, c.error);
        if (c.error != kNone) {
            EXPECT_TRUE(reply.data.empty());
        }
    }
    // Still serving.
    EXPECT_EQ(command(1, 7).errorCode, kNone);
    exitWith(0);
}

TEST_F(Wire, DisposeLetsASecondDebuggerConnect) {
    EXPECT_EQ(command(1, 6).errorCode, kNone);
    EXPECT_TRUE(wire_.waitClosed(10s).ok());
    uint16_t port = debuggee_->waitForPort();
    ASSERT_NE(port, 0) << debuggee_->err();
    dremwire::Connection second;
    ASSERT_TRUE(second.connect("", port)) << debuggee_->err();
    Packet reply;
    ASSERT_TRUE(second.command(1, 7, {}, reply).ok());
    EXPECT_EQ(reply.errorCode, kNone);
    // Identifiers start again at 1 in the new session.
    ASSERT_TRUE(second.command(1, 11, Writer().writeString("again").take(), reply).ok());
    EXPECT_EQ(Reader(reply.data).readObjectId(), 1u);
    ASSERT_TRUE(second.command(1, 10, Writer().writeInt(5).take(), reply).ok());
    EXPECT_EQ(debuggee_->wait(), 5) << debuggee_->err();
}

TEST_F(Wire, ManySessionsOneAfterAnother) {
    // Every session starts a listener and a reader thread; ended ones must
    // not use up the agent's ten thread places.
    dremwire::Connection* current = &wire_;
    dremwire::Connection next;
    for (int session = 0; session < 12; ++session) {
        SCOPED_TRACE(session);
        Packet reply;
        ASSERT_TRUE(current->command(1, 6, {}, reply).ok());
        EXPECT_TRUE(current->waitClosed(10s).ok());
        uint16_t port = debuggee_->waitForPort();
        ASSERT_NE(port, 0) << debuggee_->err();
        next = dremwire::Connection();
        ASSERT_TRUE(next.connect("", port)) << debuggee_->err();
        current = &next;
    }
    Packet reply;
    ASSERT_TRUE(current->command(1, 10, Writer().writeInt(3).take(), reply).ok());
    EXPECT_EQ(debuggee_->wait(), 3) << debuggee_->err();
}

TEST_F(Wire, ReplyFlagEndsTheSessionAfterQueuedCommands) {
    Packet bad;
    bad.id = 77;
    bad.flags = 0x80;
    std::int32_t id = 0;
    ASSERT_TRUE(wire_.sendCommand(1, 7, {}, id).ok());
    ASSERT_TRUE(wire_.send(bad).ok());
    Packet reply;
    ASSERT_TRUE(wire_.waitReply(id, reply).ok());
    EXPECT_EQ(reply.errorCode, kNone);
    EXPECT_TRUE(wire_.waitClosed(10s).ok());
    uint16_t port = debuggee_->waitForPort();
    ASSERT_NE(port, 0);
    EXPECT_NE(debuggee_->err().find("ERROR: Received dremPacket with flags != 0x0 (actual=0xffffff80) when a "
                                    "dremCmdPacket was expected.\n"),
              std::string::npos)
        << debuggee_->err();
    dremwire::Connection second;
    ASSERT_TRUE(second.connect("", port));
    ASSERT_TRUE(second.command(1, 10, Writer().writeInt(0).take(), reply).ok());
    EXPECT_EQ(debuggee_->wait(), 0);
}

TEST_F(Wire, DoExitWithoutItsCodeAnswersTheErrorAndEndsTheSession) {
    Packet reply = command(1, 10);
    EXPECT_EQ(reply.errorCode, kInternal);
    EXPECT_TRUE(wire_.waitClosed(10s).ok());
    uint16_t port = debuggee_->waitForPort();
    ASSERT_NE(port, 0);
    dremwire::Connection second;
    ASSERT_TRUE(second.connect("", port));
    ASSERT_TRUE(second.command(1, 10, Writer().writeInt(4).take(), reply).ok());
    EXPECT_EQ(debuggee_->wait(), 4);
}

TEST_F(Wire, BrokenPacketsEndOnlyTheSession) {
    struct Raw {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    const Raw cases[] = {
        {"length below 11", {0, 0, 0, 5, 0, 0, 0, 1, 0, 1, 1}},
        {"negative length", {0x80, 0, 0, 0, 0, 0, 0, 1, 0, 1, 1}},
        {"cut off mid-packet", {0, 0, 0, 20, 0, 0, 0, 1, 0, 1, 1, 1, 2}},
    };
    dremwire::Connection* current = &wire_;
    dremwire::Connection next;
    for (const Raw& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(current->sendRaw(c.bytes).ok());
        if (std::string(c.what) == "cut off mid-packet") current->close();
        EXPECT_TRUE(!current->isOpen() || current->waitClosed(10s).ok());
        uint16_t port = debuggee_->waitForPort();
        ASSERT_NE(port, 0) << debuggee_->err();
        next = dremwire::Connection();
        ASSERT_TRUE(next.connect("", port));
        current = &next;
    }
    Packet reply;
    ASSERT_TRUE(current->command(1, 7, {}, reply).ok());
    ASSERT_TRUE(current->command(1, 10, Writer().writeInt(6).take(), reply).ok());
    EXPECT_EQ(debuggee_->wait(), 6) << debuggee_->err();
}

TEST(WireListen, TimeoutWithoutDebuggerEndsWithZero) {
    if (!netwireBuilt()) GTEST_SKIP() << "netwire is not built in this tree";
    Debuggee debuggee("transport=netwire,server=y,address=0,timeout=1000,quiet=y");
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
        std::fprintf(f, "echo \"$@\" > %s.tmp && mv %s.tmp %s\n", record.c_str(), record.c_str(), record.c_str());
        std::fclose(f);
    }
    Debuggee debuggee("transport=netwire,server=y,address=0,timeout=3000,launch=/bin/sh " + script);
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

TEST(WireAttach, AgentAttachesToAListeningDebugger) {
    if (!netwireBuilt()) GTEST_SKIP() << "netwire is not built in this tree";
    dremwire::Listener listener;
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

}  // namespace
