// A JVM started through jvmhost with the agent, its standard streams on
// pipes: the debuggee of the wire tests.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <memory>
#include <sys/stat.h>
#include <vector>

#include "dremwire/codec.h"
#include "dremwire/connection.h"

namespace drem_test {

using namespace std::chrono_literals;

// The constructor of Debuggee builds the command line from this. Code below fills it by position,
// as in DebuggeeSetup{DREM_LIBRARY, options, "Sleeper", mainArgs, {}, 0}, which leaves classPath
// at its default; a new field therefore belongs at the end.
struct DebuggeeSetup {
    std::string agent;                   // the agent library
    std::string options;                 // its option string
    std::string mainClass = "Sleeper";
    std::vector<std::string> mainArgs = {"30"};
    std::vector<std::string> jvmOptions;  // before the agent option
    size_t addressSpaceMb = 0;            // a limit on the process, 0: none
    std::string classPath = DREM_FIXTURES;
};

class Debuggee {
public:
    explicit Debuggee(const DebuggeeSetup& setup) {
        // Writing to a debuggee that has already exited would otherwise kill the test process;
        // ignored, the write fails and send() returns false.
        signal(SIGPIPE, SIG_IGN);
        int in[2], out[2], err[2];
        if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
            // The child must not keep the write end of its own standard input, or closeInput() in
            // the parent would never give it end of file.
            close(in[1]);
            close(out[0]);
            close(err[0]);
            if (setup.addressSpaceMb != 0) {
                // Mebibytes to bytes, as both soft and hard limit: 512 << 20 is 536870912. It is
                // set after the fork, so it binds the JVM and not the test process.
                rlimit limit{setup.addressSpaceMb << 20, setup.addressSpaceMb << 20};
                setrlimit(RLIMIT_AS, &limit);
            }
            unsetenv("_JAVA_DREM_OPTIONS");
            std::vector<std::string> args = {DREM_JVMHOST, "-Xcheck:jni", "-XX:-CreateCoredumpOnCrash",
                                             "-Dzeph.boot.library.path=" + std::string(DREM_LIBRARY_DIR)};
            args.insert(args.end(), setup.jvmOptions.begin(), setup.jvmOptions.end());
            args.push_back("-agentpath:" + setup.agent + "=" + setup.options);
            args.insert(args.end(), {"-cp", setup.classPath, setup.mainClass});
            args.insert(args.end(), setup.mainArgs.begin(), setup.mainArgs.end());
            // The pointers lead into the strings of args, so args must not change after this loop.
            // execv needs the closing null.
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only when execv failed. _exit skips the exit handlers and stream buffers
            // copied from the test process, and wait() then reports 127.
            _exit(127);
        }
        // With the child's write ends still open here, read() would never report end of stream and
        // wait() would loop for ever.
        close(in[0]);
        close(out[1]);
        close(err[1]);
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
    }

    explicit Debuggee(const std::string& options, const std::vector<std::string>& mainArgs = {"30"})
        : Debuggee(DebuggeeSetup{DREM_LIBRARY, options, "Sleeper", mainArgs, {}, 0}) {}

    ~Debuggee() {
        closeInput();
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            wait();
        }
        for (const char* trouble : {"WARNING in native method", "WARNING: JNI local refs", "runtime error:", "AddressSanitizer"}) {
            EXPECT_EQ(out().find(trouble), std::string::npos) << out();
            EXPECT_EQ(stderr_.find(trouble), std::string::npos) << stderr_;
        }
        if (out_ >= 0) close(out_);
        if (err_ >= 0) close(err_);
    }

    Debuggee(const Debuggee&) = delete;
    Debuggee& operator=(const Debuggee&) = delete;

    // Waits for a standard output line matching pattern; its first group.
    bool waitForLine(const std::string& pattern, std::string& group, std::chrono::milliseconds timeout = 20s) {
        std::vector<std::string> groups;
        if (!waitForLine(pattern, groups, timeout)) return false;
        // Without parentheses in the pattern the whole match is the result: "port ([0-9]+)" on
        // "port 5005" gives "5005", plain "port" gives "port".
        group = groups.size() > 1 ? groups[1] : groups[0];
        return true;
    }

    // The same with the whole match and every group.
    bool waitForLine(const std::string& pattern, std::vector<std::string>& groups,
                     std::chrono::milliseconds timeout = 20s) {
        std::regex re(pattern);
        // Fixed once, so that a debuggee that keeps printing other lines can't stretch the wait.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            size_t nl;
            // Only whole lines are matched: from "ab\ncd" the line "ab" is taken and "cd" stays
            // until its newline comes. Lines passed over are used up for later calls, though out()
            // still shows them; lines after the match wait for the next call.
            while ((nl = pending_.find('\n')) != std::string::npos) {
                std::string line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                stdout_ += line + "\n";
                std::smatch m;
                if (std::regex_search(line, m, re)) {
                    groups.clear();
                    for (const auto& g : m) groups.push_back(g.str());
                    return true;
                }
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // When pump() returns false it has added no text, so nothing unread is lost by giving
            // up here.
            if (left.count() <= 0 || !pump(static_cast<int>(left.count()))) return false;
        }
    }

    uint16_t waitForPort() {
        std::string port;
        if (!waitForLine("Listening for transport netwire at address: 127\\.0\\.0\\.1:([0-9]+)", port)) return 0;
        return static_cast<uint16_t>(std::stoi(port));
    }

    // A line to the program's standard input.
    bool send(const std::string& line) {
        std::string text = line + "\n";
        return in_ >= 0 && write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    void closeInput() {
        if (in_ >= 0) close(in_);
        in_ = -1;
    }

    int wait() {
        // 100 is only the length of one poll; the loop lasts until both streams close, however
        // long that takes. Draining comes before waitpid because a child blocked on a full pipe
        // could not exit.
        while (pump(100)) {
        }
        int wstatus = 0;
        waitpid(pid_, &wstatus, 0);
        // An exit code of 3 stays 3; death by SIGKILL, signal 9, becomes 137.
        status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
        return status_;
    }

    pid_t pid() const { return pid_; }
    const std::string& err() const { return stderr_; }
    std::string out() const { return stdout_ + pending_; }

private:
    // Reads what is there; false once both streams are closed.
    bool pump(int timeoutMs) {
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        if (out_ < 0 && err_ < 0) return false;
        // A timeout or an interrupted poll counts as "still open", and the caller decides whether
        // to go on. poll skips a negative descriptor, so one closed stream does no harm.
        if (poll(fds, 2, timeoutMs) <= 0) return true;
        int* ends[2] = {&out_, &err_};
        std::string* sinks[2] = {&pending_, &stderr_};
        for (int i = 0; i < 2; ++i) {
            // A closed pipe may report POLLHUP without POLLIN; the read that follows then returns
            // 0 and the end is marked closed.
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
    int in_ = -1;
    int out_ = -1;
    int err_ = -1;
    int status_ = -1;
    std::string pending_;
    std::string stdout_;
    std::string stderr_;
};

inline bool netwireBuilt() {
    struct stat st;
    return stat((std::string(DREM_LIBRARY_DIR) + "/libnetwire.so").c_str(), &st) == 0;
}

constexpr uint16_t kNone = dremproto::errorValue(dremproto::Error::NONE);
constexpr uint16_t kInvalidThread = dremproto::errorValue(dremproto::Error::INVALID_THREAD);
constexpr uint16_t kInvalidThreadGroup = dremproto::errorValue(dremproto::Error::INVALID_THREAD_GROUP);
constexpr uint16_t kInvalidObject = dremproto::errorValue(dremproto::Error::INVALID_OBJECT);
constexpr uint16_t kInvalidClassFormat = dremproto::errorValue(dremproto::Error::INVALID_CLASS_FORMAT);
constexpr uint16_t kNotImplemented = dremproto::errorValue(dremproto::Error::NOT_IMPLEMENTED);
constexpr uint16_t kIllegalArgument = dremproto::errorValue(dremproto::Error::ILLEGAL_ARGUMENT);
constexpr uint16_t kInternal = dremproto::errorValue(dremproto::Error::INTERNAL);

// What a debugger does first with a debuggee started with suspend=y: take
// the VM start event, which left every thread suspended, and resume them.
// The event's thread is the one identifier the debugger then holds.
inline ::testing::AssertionResult resumeAfterStart(dremwire::Connection& wire, uint64_t* startThread = nullptr) {
    // The event has to be taken before the Resume. Its body is policy byte, event count, kind
    // byte, request identifier, thread; the reads are checked together afterwards through r.ok().
    dremwire::Packet event;
    dremwire::Status s = wire.nextEvent(event);
    if (!s.ok()) return ::testing::AssertionFailure() << "no VM start event: " << s.message;
    dremwire::Reader r(event.data);
    uint8_t policy = r.readByte();
    int32_t count = r.readInt();
    uint8_t kind = r.readByte();
    r.readInt();  // request identifier
    uint64_t thread = r.readObjectId();
    if (startThread != nullptr) *startThread = thread;
    if (!r.ok() || event.commandSet != dremproto::Event::Composite.set || count != 1 ||
        kind != static_cast<uint8_t>(dremproto::EventKind::VM_START) ||
        policy != static_cast<uint8_t>(dremproto::SuspendPolicy::ALL)) {
        return ::testing::AssertionFailure() << "not a VM start event with policy all";
    }
    dremwire::Packet reply;
    s = wire.command(dremproto::VirtualMachine::Resume.set, dremproto::VirtualMachine::Resume.number, {}, reply);
    if (!s.ok() || reply.errorCode != 0) return ::testing::AssertionFailure() << "Resume failed: " << s.message;
    return ::testing::AssertionSuccess();
}

// A debugger connected to a fresh debuggee, past the VM start event when
// the debuggee waited for it (suspend=y).
class WireTest : public ::testing::Test {
protected:
    // SetUp() calls this twice, once to start the debuggee and once to look for suspend=y, so an
    // override must give the same answer each time.
    virtual DebuggeeSetup setup() const {
        return DebuggeeSetup{DREM_LIBRARY, "transport=netwire,server=y,suspend=y,address=0", "Sleeper", {"30"}, {}, 0};
    }

    // False leaves the VM start event, and the suspended VM, to the test.
    virtual bool resumesAtStart() const { return true; }

    void SetUp() override {
        if (!netwireBuilt()) GTEST_SKIP() << "netwire is not built in this tree";
        debuggee_ = std::make_unique<Debuggee>(setup());
        port_ = debuggee_->waitForPort();
        ASSERT_NE(port_, 0) << debuggee_->err();
        ASSERT_TRUE(wire_.connect("", port_)) << debuggee_->err();
        // Without suspend=y the VM start event went out before anyone listened.
        if (resumesAtStart() && setup().options.find("suspend=y") != std::string::npos) {
            ASSERT_TRUE(resumeAfterStart(wire_)) << debuggee_->err();
        }
    }

    // Leaves the reply's error code to the caller; only a failed exchange fails the test here.
    dremwire::Packet command(uint8_t set, uint8_t cmd, const std::vector<uint8_t>& data = {}) {
        dremwire::Packet reply;
        dremwire::Status s = wire_.command(set, cmd, data, reply);
        EXPECT_TRUE(s.ok()) << s.message << "\n" << debuggee_->err();
        EXPECT_TRUE(reply.isReply());
        return reply;
    }

    // The system keeps eight bits of an exit code, so code must lie in 0 to 255: 256 would come
    // back as 0.
    void exitWith(int code) {
        dremwire::Packet reply = command(1, 10, dremwire::Writer().writeInt(code).take());
        EXPECT_EQ(reply.errorCode, kNone);
        EXPECT_EQ(debuggee_->wait(), code) << debuggee_->err();
    }

    std::unique_ptr<Debuggee> debuggee_;
    uint16_t port_ = 0;
    dremwire::Connection wire_;
};

}  // namespace drem_test
