// The Windows agent under Wine, driven from the Linux side: drem_winhost
// loads drem.dll into its JVM TI stand-in inside Wine, and the Linux
// dremclient and wire kit talk to the agent through loopback.  The Windows
// suite runs this program; its environment names the Windows build's
// files (see CMakeLists.txt).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dremwire/connection.h"
#include "dremwire/events.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

namespace {

// Wine's first start in a fresh prefix takes a while; later ones a second or two.
constexpr Millis kStartup = 120s;
// The limit for one step once the program is running: a line to read, a command to answer, a child
// to end.
constexpr Millis kStep = 60s;

// Returns an empty string after noting the failure. ADD_FAILURE is used because the ASSERT macros
// return without a value and so do not fit a function that returns a string. A variable that is
// set but empty counts as not set.
std::string required(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        ADD_FAILURE() << name << " is not set: run this program through ctest --preset windows";
        return {};
    }
    return value;
}

// The members are filled one after the other when a Build is made, so a bare run reports each
// missing variable by name instead of stopping at the first.
struct Build {
    std::string winhost = required("WINHOST");
    std::string launched = required("WINHOST_LAUNCHED");
    std::string drem = required("DREM_DLL");
    std::string netwire = required("NETWIRE_DLL");
    std::string wineRun = required("WINE_RUN");
    std::string dremclient = required("DREMCLIENT");
};

const Build& build() {
    // Made on the first call, which comes from inside a running test, so failures from required()
    // are charged to that test. Later calls reuse the same object and do not report again.
    static const Build b;
    return b;
}

// Wine's drive Z: is the Unix root.
std::string windowsPath(const fs::path& p) {
    // The path is made absolute first because a drive letter needs a full path behind it: /tmp/a b
    // becomes Z:\tmp\a b. Replacing byte by byte is fine for UTF-8 names, as no byte of a
    // multi-byte character equals a slash.
    std::string s = fs::absolute(p).string();
    for (char& c : s) {
        if (c == '/') c = '\\';
    }
    return "Z:" + s;
}

// A directory of its own for one test, removed with everything in it. The tests declare it before
// their Child, so the child is destroyed first and no longer runs when the directory goes.
struct Scratch {
    fs::path dir;
    Scratch() {
        // A writable array, not a pointer to a literal: mkdtemp puts the chosen name in place of
        // the X characters.
        char name[] = "/tmp/drem-wine-XXXXXX";
        if (mkdtemp(name) == nullptr) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        dir = name;
    }
    ~Scratch() {
        // The error_code overload keeps remove_all from reporting a file system error by throwing,
        // which would end the program if it left a destructor.
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
};

// What a console shows, as text: Wine's console draws with escape
// sequences; a cursor move to the right stands for blanks.
std::string screenText(const std::string& raw) {
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        // A control sequence: skip its parameters up to the final byte. With ESC [3C between a and
        // b, j stops at the C, three blanks are added and i lands on the C, so the loop goes on at
        // b. Sequences with another final byte leave nothing in the text.
        if (c == '\x1b' && i + 1 < raw.size() && raw[i + 1] == '[') {
            std::size_t j = i + 2;
            while (j < raw.size() && (std::isdigit(static_cast<unsigned char>(raw[j])) || raw[j] == ';' ||
                                      raw[j] == '?')) {
                ++j;
            }
            // The count may be left out: for ESC [C, atoi finds no digits and gives 0, and max
            // turns that into the one column the terminal would move.
            if (j < raw.size() && raw[j] == 'C') out.append(std::max(1, std::atoi(raw.c_str() + i + 2)), ' ');
            i = j;
        } else if (c == '\x1b' && i + 1 < raw.size() && raw[i + 1] == ']') {
            // An operating system command, such as one that sets the window title, is dropped
            // through its closing bell. If the bell is not in the text, the rest of the text is
            // dropped.
            std::size_t j = raw.find('\a', i);
            i = j == std::string::npos ? raw.size() : j;
        } else if (c != '\r') {
            out += c;
        }
    }
    return out;
}

// A child process with its standard streams on pipes (or all on one
// terminal), read with deadlines.
class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        // Still positive when a test stopped early or finish() ran out of time. The child is
        // killed and then reaped, so that it neither outlives the test nor stays a zombie.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : {in_, out_, err_}) {
            if (fd >= 0) close(fd);
        }
    }

    // Call it once per Child. In terminal mode one pseudo-terminal carries all three streams, so
    // error messages arrive in out() and err() stays empty. Failures are fatal only to this
    // function, which returns to the test.
    void start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}, bool terminal = false) {
        int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
        if (terminal) {
            int master = -1;
            pid_ = forkpty(&master, nullptr, nullptr, nullptr);
            if (pid_ == 0) exec(argv, env);
            in_ = master;
            // A second descriptor for the same terminal, so that in_ and out_ can each be closed
            // on their own without closing a descriptor twice.
            out_ = dup(master);
        } else {
            if (pipe(inPipe) != 0 || pipe(outPipe) != 0 || pipe(errPipe) != 0) FAIL() << "pipe";
            pid_ = fork();
            if (pid_ == 0) {
                dup2(inPipe[0], 0);
                dup2(outPipe[1], 1);
                dup2(errPipe[1], 2);
                // The originals must go once they are copied to 0, 1 and 2. If the child kept the
                // write end of its own input pipe, it would not see the end of input when finish()
                // closes the parent's end.
                for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) close(fd);
                exec(argv, env);
            }
            // The parent gives up the child's ends. While it held a write end itself, read() would
            // not report the end of the output after the child exits, and pump() would wait until
            // its deadline.
            close(inPipe[0]);
            close(outPipe[1]);
            close(errPipe[1]);
            in_ = inPipe[1];
            out_ = outPipe[0];
            err_ = errPipe[0];
        }
        ASSERT_GT(pid_, 0) << "fork: " << std::strerror(errno);
        terminal_ = terminal;
    }

    void send(const std::string& line) {
        std::string text = line + "\n";
        ASSERT_EQ(write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    // The next line of standard output; false at its end or the deadline.
    bool readLine(std::string& line, Millis timeout = kStep) {
        // The deadline is fixed once, so a child that keeps writing pieces of a line without
        // ending it cannot extend the wait.
        auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // Text already received is searched before anything is read, so a line in the buffer
            // is returned even if the timeout has run out. An unfinished last line is not
            // returned, but it is still in out().
            std::size_t nl = outText_.find('\n', outPos_);
            if (nl != std::string::npos) {
                line = outText_.substr(outPos_, nl - outPos_);
                outPos_ = nl + 1;
                if (terminal_) line = screenText(line);
                // Windows programs end lines with CR LF; the pattern anchors and comparisons in
                // the tests expect the line without the CR. On a terminal screenText has removed
                // it already.
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return true;
            }
            if (!pump(end)) return false;
        }
    }

    // Reads lines until one matches; earlier lines stay in the transcript.
    bool waitFor(const std::regex& pattern, std::smatch& match, std::string& line, Millis timeout = kStep) {
        // One deadline covers the whole search: with 60 s given and 45 s spent on lines that do
        // not match, the next readLine gets 15 s. The match holds iterators into line, which is
        // why the caller supplies both; copy what is needed from match before line is changed or
        // read into again.
        auto end = std::chrono::steady_clock::now() + timeout;
        while (readLine(line, std::chrono::duration_cast<Millis>(end - std::chrono::steady_clock::now()))) {
            if (std::regex_search(line, match, pattern)) return true;
        }
        return false;
    }

    // Closes standard input and waits for the end; -1 at the deadline.
    int finish(Millis timeout = kStep) {
        if (in_ >= 0 && !terminal_) {
            close(in_);
            in_ = -1;
        }
        // The output is drained before the wait for the exit, since a child blocked on a full pipe
        // would not end. The same deadline then covers both parts.
        auto end = std::chrono::steady_clock::now() + timeout;
        while (pump(end)) {
        }
        for (;;) {
            int status = 0;
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                // Forgetting the process here keeps the destructor from signalling an id that the
                // system may have given to another process.
                pid_ = -1;
                // A child ended by a signal gives 128 plus its number, as in a shell: SIGKILL, 9,
                // gives 137. That keeps it apart from the small exit codes the tests expect.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (std::chrono::steady_clock::now() >= end) return -1;
            std::this_thread::sleep_for(20ms);
        }
    }

    // Everything received so far, including lines that readLine and waitFor have already handed
    // out, so a test can still search for them after finish().
    std::string out() const { return terminal_ ? screenText(outText_) : outText_; }
    const std::string& err() const { return errText_; }
    std::string transcript() const { return "--- stdout:\n" + out() + "--- stderr:\n" + errText_; }

private:
    [[noreturn]] static void exec(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
        // putenv stores the pointer instead of copying the text. The strings stay alive here
        // because this function ends in execv or _exit.
        for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached only if execv failed. _exit skips the exit handlers and buffered output
        // inherited from the test program, which would otherwise run or appear twice; 127 is the
        // shell's status for a command that could not be run.
        _exit(127);
    }

    // Takes what the child wrote; false once its output has ended or at the deadline.
    bool pump(std::chrono::steady_clock::time_point end) {
        // Both streams are polled together, so that a child filling one pipe is not stuck while
        // the parent waits on the other. One call takes at most one buffer from each; callers
        // loop.
        pollfd fds[2];
        int n = 0;
        if (out_ >= 0) fds[n++] = {out_, POLLIN, 0};
        if (err_ >= 0) fds[n++] = {err_, POLLIN, 0};
        if (n == 0) return false;
        auto left = std::chrono::duration_cast<Millis>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        if (poll(fds, n, static_cast<int>(left)) <= 0) return false;
        for (int i = 0; i < n; ++i) {
            // A hang-up also counts as readable: what is left in the pipe must be read first, and
            // only then does read() report the end.
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            char buffer[4096];
            ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            // A reference to the member itself, so that closing below marks the right stream as
            // ended and the append picks the right text by comparing addresses.
            int& fd = fds[i].fd == out_ ? out_ : err_;
            // Zero is the end of a pipe; a pseudo-terminal reports its end on Linux as an error
            // instead, so both close the stream. The call still returns true, and a later one
            // finds no open stream and returns false.
            if (got <= 0) {
                close(fd);
                fd = -1;
            } else {
                (&fd == &out_ ? outText_ : errText_).append(buffer, static_cast<std::size_t>(got));
            }
        }
        return true;
    }

    pid_t pid_ = -1;
    // -1 means closed or not in use; pump() and the destructor skip such descriptors.
    int in_ = -1, out_ = -1, err_ = -1;
    bool terminal_ = false;
    std::string outText_, errText_;
    // Where the next unread line begins in outText_. Text before it is kept for out() and
    // transcript().
    std::size_t outPos_ = 0;
};

// Wine reads its command line and names in UTF-8 and answers with the
// ANSI code page 1252 of an English locale.
const std::vector<std::string> kWineEnvironment = {"LC_ALL=C.UTF-8"};

// Builds the command line with the properties ahead of the agent. With options "help" the last
// argument ends in =help; with none there is no equals sign.
std::vector<std::string> hostCommand(const std::vector<std::string>& properties, const std::string& options) {
    std::vector<std::string> argv = {build().wineRun, build().winhost};
    for (const std::string& p : properties) argv.push_back("-D" + p);
    argv.push_back("-agentpath:" + windowsPath(build().drem) + (options.empty() ? "" : "=" + options));
    return argv;
}

// Anchored at both ends, so the whole line must have this form. The group captures the port, which
// a test has to read from here because it asks for address=0.
const std::regex kListening(R"(^Listening for transport netwire at address: 127\.0\.0\.1:(\d+)$)");

struct Tool {
    int status = -1;
    std::string out;
};

// Runs a program to its end with its input closed at once. Standard error is added after standard
// output, not interleaved with it, and a status of -1 means the time ran out.
Tool runTool(const std::vector<std::string>& argv) {
    Child child;
    child.start(argv);
    Tool t;
    t.status = child.finish(kStep);
    t.out = child.out() + child.err();
    return t;
}

std::vector<std::uint8_t> stringArgument(const std::string& text) {
    dremwire::Writer w;
    w.writeString(text);
    return w.take();
}

std::vector<std::uint8_t> idArgument(std::uint64_t id) {
    dremwire::Writer w;
    w.writeObjectId(id);
    return w.take();
}

// Sends one command and requires a reply without an error code. A fatal failure in here returns
// only from this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well. The
// casts to int make the numbers print as numbers, not as characters.
void command(dremwire::Connection& c, std::uint8_t set, std::uint8_t number, const std::vector<std::uint8_t>& data,
             dremwire::Packet& reply) {
    dremwire::Status s = c.command(set, number, data, reply, kStep);
    ASSERT_TRUE(s.ok()) << s.message;
    ASSERT_EQ(reply.errorCode, 0) << "command " << int(set) << "/" << int(number);
}

// Gives an empty string for a file that cannot be opened, which readLaunchRecord relies on while
// the record does not exist yet.
std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// ---- One VM, two debuggers ----

TEST(WineSession, ServesADebuggerAndThenAnother) {
    Scratch scratch;
    // The é in the folder name checks that a path outside ASCII survives the trip from the
    // property to loading the library.
    fs::path transports = scratch.dir / "transports \xC3\xA9";
    fs::create_directories(transports);
    fs::copy_file(build().netwire, transports / "netwire.dll");

    Child host;
    // The first folder of the library path does not exist, so the search has to go on to the
    // second. The class path ends in a semicolon, which must count as a third, empty entry: the
    // report below expects 3 entries and a blank line.
    host.start(hostCommand({"zeph.boot.library.path=Z:\\no\\such\\dir;" + windowsPath(transports),
                            "java.class.path=C:\\app\\classes;C:\\app\\lib\\x \xC3\xA9.jar;", "user.dir=C:\\work dir"},
                           "transport=netwire,server=y,suspend=y,address=0"),
               kWineEnvironment);
    std::smatch m;
    std::string line;
    ASSERT_TRUE(host.waitFor(kListening, m, line, kStartup)) << host.transcript();
    // Copied at once, because m points into line and line is read into again further down.
    std::string port = m[1];

    // The first debugger: the Linux dremclient's report, then Dispose.
    Tool client = runTool({build().dremclient, "127.0.0.1:" + port});
    EXPECT_EQ(client.status, 0) << client.out;
    for (const char* expected : {"  JVM version 25.0.5 (Winhost Stand-in VM, stand-in mode)\n",
                                 "ID sizes: field 8, method 8, object 8, reference type 8, frame 8\n",
                                 // The agent's own threads are not listed.
                                 "Threads: 2\n  main\n  winhost worker\n", "Top-level thread groups: 1\n  system\n",
                                 // Every class but the one not yet prepared.
                                 "Loaded classes: 23\n", "Base directory: C:\\work dir\n",
                                 "Class path: 3 entries\n  C:\\app\\classes\n  C:\\app\\lib\\x \xC3\xA9.jar\n  \n",
                                 "Disposed of the session.\n"}) {
        EXPECT_NE(client.out.find(expected), std::string::npos) << "missing: " << expected << "\n" << client.out;
    }

    // Disposed: the VM runs on, and the agent listens again.
    const std::regex initialized("^winhost: VM initialized$");
    std::string seen;
    std::string secondPort;
    // The two lines may come in either order, so reading goes on until both have been seen. Taking
    // both here also leaves the answer to the next command as the next line to read.
    while ((secondPort.empty() || seen.empty()) && host.readLine(line)) {
        if (std::regex_search(line, m, kListening)) secondPort = m[1];
        if (std::regex_search(line, initialized)) seen = line;
    }
    ASSERT_FALSE(secondPort.empty()) << host.transcript();
    ASSERT_FALSE(seen.empty()) << host.transcript();

    // The transport came from the boot library path, not beside the program.
    host.send("module netwire.dll");
    ASSERT_TRUE(host.readLine(line)) << host.transcript();
    EXPECT_EQ(line, "winhost: module netwire.dll " + windowsPath(transports / "netwire.dll"));
    host.send("property zeph.drem.listenerAddress");
    ASSERT_TRUE(host.readLine(line)) << host.transcript();
    EXPECT_EQ(line, "winhost: property zeph.drem.listenerAddress=netwire:127.0.0.1:" + secondPort);

    // The second debugger, through the wire kit.
    {
        // The inner block closes this connection before the host is told to exit.
        dremwire::Connection c;
        dremwire::Status s = c.connect("127.0.0.1", static_cast<std::uint16_t>(std::stoi(secondPort)), kStep);
        ASSERT_TRUE(s.ok()) << s.message << "\n" << host.transcript();
        dremwire::Packet reply;
        ASSERT_NO_FATAL_FAILURE(command(c, 1, 7, {}, reply));
        dremwire::Reader sizes(reply.data);
        EXPECT_EQ(dremwire::readIdSizes(sizes), dremwire::IdSizes{});

        struct Lookup {
            const char* signature;
            int count;
            std::uint8_t typeTag;
            std::int32_t status;
        };
        // Each row gives a signature with the number of classes, the type tag and the status
        // expected for it. A class the VM holds but has not prepared must look the same as one
        // that does not exist: no match, and the last two columns are unused.
        const Lookup lookups[] = {
            {"Ljava/lang/String;", 1, 1, 7},
            {"Ljava/lang/Runnable;", 1, 2, 7},
            {"[I", 1, 3, 0},
            {"Lwinhost/Unprepared;", 0, 0, 0},
            {"Lno/such/Thing;", 0, 0, 0},
        };
        for (const Lookup& l : lookups) {
            SCOPED_TRACE(l.signature);
            ASSERT_NO_FATAL_FAILURE(command(c, 1, 2, stringArgument(l.signature), reply));
            // The fields must be read in the order they are sent: count, tag, identifier, status.
            // atEnd() then shows that nothing follows the one class.
            dremwire::Reader r(reply.data);
            ASSERT_EQ(r.readInt(), l.count);
            if (l.count == 0) continue;
            EXPECT_EQ(r.readByte(), l.typeTag);
            std::uint64_t id = r.readReferenceTypeId();
            EXPECT_EQ(r.readInt(), l.status);
            EXPECT_TRUE(r.ok() && r.atEnd()) << r.error();
            // The identifier leads back to the same class.
            ASSERT_NO_FATAL_FAILURE(command(c, 2, 1, idArgument(id), reply));
            dremwire::Reader sig(reply.data);
            EXPECT_EQ(sig.readString(), l.signature);
        }
        ASSERT_NO_FATAL_FAILURE(command(c, 1, 6, {}, reply));
    }

    host.send("exit 0");
    EXPECT_EQ(host.finish(), 0) << host.transcript();
    EXPECT_NE(host.out().find("winhost: VM ended"), std::string::npos) << host.transcript();
}

// ---- Options, messages and the log ----

TEST(WineOptions, HelpPrintsTheUsageAndEnds) {
    Child host;
    host.start(hostCommand({}, "help"), kWineEnvironment);
    // The startup limit applies, as nothing was awaited before and this run may be the first one
    // in a fresh prefix.
    EXPECT_EQ(host.finish(kStartup), 0) << host.transcript();
    EXPECT_NE(host.out().find("drem usage: java -agentlib:drem=[help]|[<option>=<value>, ...]"), std::string::npos)
        << host.transcript();
    EXPECT_EQ(host.out().find("winhost: VM initialized"), std::string::npos) << host.transcript();
}

TEST(WineOptions, AFailedStartEndsWithItsStatusAndMessage) {
    struct Case {
        const char* options;
        int status;
        const char* message;  // on standard error, in the ANSI code page
    };
    // The second row does name a transport, but after the address, and must still be refused. In
    // the code page row é goes in as C3 A9 and comes out as E9, and ƒ goes in as C6 92 and comes
    // out as 83.
    const Case cases[] = {
        {"transport=netwire,bogus=y", 1, "ERROR: DREM option syntax error: -agentlib:drem=transport=netwire,bogus=y\r\n"},
        {"address=8000,transport=netwire", 1,
         "ERROR: DREM address specified without transport: -agentlib:drem=address=8000,transport=netwire\r\n"},
        {"transport=netwire,server=y,onthrow=java.io.IOException", 1,
         "ERROR: DREM Specify launch=<command line> when using onthrow or onuncaught suboption: "
         "-agentlib:drem=transport=netwire,server=y,onthrow=java.io.IOException\r\n"},
        // UTF-8 in, code page 1252 out.
        {"transport=netwire,bogus=caf\xC3\xA9 \xC6\x92", 1,
         "ERROR: DREM option syntax error: -agentlib:drem=transport=netwire,bogus=caf\xE9 \x83\r\n"},
        // Neither on the boot library path nor anywhere Windows searches.
        {"transport=nosuch,server=y,address=0", 1, "ERROR: transport library not found: nosuch\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        Child host;
        host.start(hostCommand({}, c.options), kWineEnvironment);
        EXPECT_EQ(host.finish(kStartup), c.status) << host.transcript();
        EXPECT_NE(host.err().find(c.message), std::string::npos) << host.transcript();
        EXPECT_EQ(host.out().find("winhost: VM initialized"), std::string::npos) << host.transcript();
    }
}

TEST(WineOptions, AConsoleGetsItsOwnCodePage) {
    // On a terminal Wine gives the program a console, whose output code
    // page (437) is not the ANSI one (1252): é and ƒ are at other places.
    Child host;
    host.start(hostCommand({}, "transport=netwire,bogus=caf\xC3\xA9 \xC6\x92"), kWineEnvironment, true);
    EXPECT_EQ(host.finish(kStartup), 1) << host.transcript();
    // Searched in out(), since the terminal carries standard error too. Wine sends the console's
    // text to the terminal as UTF-8, so bytes meant for page 1252 but shown through page 437 would
    // appear as other characters and the search would fail.
    EXPECT_NE(host.out().find("ERROR: DREM option syntax error: -agentlib:drem=transport=netwire,bogus=caf\xC3\xA9 "
                              "\xC6\x92"),
              std::string::npos)
        << host.transcript();
}

TEST(WineOptions, LogFileUnderAPathOutsideTheAnsiCodePage) {
    Scratch scratch;
    // ж is in no ANSI code page that also has é.
    fs::path logDir = scratch.dir / "drem log \xC3\xA9 \xD0\xB6";
    fs::create_directories(logDir);
    // Kept in a variable because the log must repeat the whole option string, including the path,
    // at the end of the test.
    std::string options = "transport=netwire,server=y,suspend=n,address=0,logfile=" + windowsPath(logDir / "drem.log") +
                          ",logflags=0x8";
    Child host;
    // Not on the boot library path: found by its plain name beside the program.
    host.start(hostCommand({"zeph.boot.library.path=Z:\\no\\such\\dir"}, options), kWineEnvironment);
    std::smatch m;
    std::string line;
    ASSERT_TRUE(host.waitFor(std::regex("^winhost: VM initialized$"), m, line, kStartup)) << host.transcript();
    host.send("module netwire.dll");
    ASSERT_TRUE(host.readLine(line)) << host.transcript();
    EXPECT_EQ(line, "winhost: module netwire.dll " + windowsPath(build().netwire));
    host.send("exit 0");
    EXPECT_EQ(host.finish(), 0) << host.transcript();

    // The log's name ends in a number that is not known beforehand, so the folder is listed. It is
    // read after the host has ended, when nothing more is being written.
    std::vector<fs::path> logs;
    for (const auto& e : fs::directory_iterator(logDir)) logs.push_back(e.path());
    ASSERT_EQ(logs.size(), 1u) << host.transcript();
    EXPECT_TRUE(std::regex_match(logs[0].filename().string(), std::regex(R"(drem\.log\.\d+)"))) << logs[0];
    std::string log = readAll(logs[0]);
    EXPECT_NE(log.find("|FINEST|Orla1.5|drem|LOC=MISC:\"debugInit.cpp\""), std::string::npos) << log;
    EXPECT_NE(log.find("Onload: " + options + "|#]"), std::string::npos) << log;
}

// ---- Started by an exception, with a debugger launched ----

struct LaunchRecord {
    std::string program;
    std::vector<std::string> args;
};

// The first run that drem_launched recorded, once it is complete.
bool readLaunchRecord(const fs::path& file, LaunchRecord& out, Millis timeout = kStep) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        // The file is read again from its start on each try, as it may have been caught half
        // written. Nothing reaches out until a line "end" is seen; "program Z:\a.exe" then gives
        // Z:\a.exe, the text after the first 8 characters.
        std::istringstream in(readAll(file));
        LaunchRecord r;
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("program ", 0) == 0) r.program = line.substr(8);
            if (line.rfind("arg ", 0) == 0) r.args.push_back(line.substr(4));
            if (line == "end") {
                out = r;
                return true;
            }
        }
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

TEST(WineLaunch, AnExceptionStartsTheAgentAndItsDebugger) {
    struct Case {
        const char* trigger;
        const char* ignored;  // thrown first, starts nothing
        const char* thrown;
        bool caught;
    };
    // The first row reacts to one class, thrown and caught; the second to an exception nobody
    // catches. What is thrown first in each row comes close to the trigger but must not set it
    // off.
    const Case cases[] = {
        // A subclass of the trigger is not the trigger.
        {"onthrow=java.io.IOException", "java/io/FileNotFoundException caught", "java/io/IOException", true},
        {"onuncaught=y", "java/lang/RuntimeException caught", "java/lang/IllegalStateException", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trigger);
        Scratch scratch;
        // A program in a folder with a blank, and one where an unquoted
        // command line would find a program first.
        fs::path program = scratch.dir / "drem launch" / "debugger.exe";
        fs::create_directories(program.parent_path());
        fs::copy_file(build().launched, program);
        fs::copy_file(build().launched, scratch.dir / "drem.exe");
        fs::path record = scratch.dir / "record.txt";

        Child host;
        std::vector<std::string> env = kWineEnvironment;
        // Reaches the launched program through the environment it inherits from the host, and
        // tells it where to write its record.
        env.push_back("WINHOST_LAUNCH_RECORD=" + windowsPath(record));
        host.start(hostCommand({}, std::string("transport=netwire,server=y,suspend=y,address=0,") + c.trigger +
                                       ",launch=" + windowsPath(program)),
                   env);
        std::smatch m;
        std::string line;
        ASSERT_TRUE(host.waitFor(std::regex("^winhost: VM initialized$"), m, line, kStartup)) << host.transcript();
        host.send(std::string("throw ") + c.ignored);
        ASSERT_TRUE(host.readLine(line)) << host.transcript();
        EXPECT_EQ(line.rfind("winhost: thrown ", 0), 0u) << line;
        EXPECT_FALSE(fs::exists(record)) << "started by " << c.ignored;

        // No answer is read yet: the throwing thread is held until the debugger disposes of the
        // session, so its "thrown" line comes later. The launch record shows that the agent has
        // started.
        host.send(std::string("throw ") + c.thrown + (c.caught ? " caught" : " uncaught"));
        LaunchRecord launched;
        ASSERT_TRUE(readLaunchRecord(record, launched)) << host.transcript();
        // The record names the program that really ran. If the command line were split at the
        // blank in "drem launch", Windows would try drem.exe in the scratch folder first, and that
        // path would be recorded instead.
        EXPECT_EQ(launched.program, windowsPath(program));
        ASSERT_EQ(launched.args.size(), 2u);
        EXPECT_EQ(launched.args[0], "netwire");
        ASSERT_TRUE(std::regex_match(launched.args[1], m, std::regex(R"(127\.0\.0\.1:(\d+))"))) << launched.args[1];

        dremwire::Connection debugger;
        dremwire::Status s = debugger.connect("127.0.0.1", static_cast<std::uint16_t>(std::stoi(m[1])), kStep);
        ASSERT_TRUE(s.ok()) << s.message << "\n" << host.transcript();
        dremwire::Packet packet;
        // The agent sends this event on its own: the debugger has requested nothing, hence the
        // request id 0 below. Its policy of ALL goes with suspend=y in the options.
        s = debugger.nextEvent(packet, kStep);
        ASSERT_TRUE(s.ok()) << s.message;
        std::string error;
        auto composite = dremwire::decodeComposite(packet, {}, &error);
        ASSERT_TRUE(composite.has_value()) << error;
        EXPECT_EQ(composite->policy, dremwire::SuspendPolicy::ALL);
        ASSERT_EQ(composite->events.size(), 1u);
        const dremwire::Event& e = composite->events[0];
        EXPECT_EQ(e.kind, dremwire::EventKind::EXCEPTION);
        EXPECT_EQ(e.requestId, 0);
        EXPECT_EQ(e.location.index, 3u);
        // An uncaught exception has no catch location, so both its index and its method id must be
        // 0; for a caught one the method id must be set.
        EXPECT_EQ(e.catchLocation.index, c.caught ? 9u : 0u);
        EXPECT_EQ(e.catchLocation.methodId != 0, c.caught);

        dremwire::Packet reply;
        // From the object to its class in two steps: the first reply holds a tag byte and the
        // class's identifier, the second the signature. For java/io/IOException that is
        // Ljava/io/IOException;.
        ASSERT_NO_FATAL_FAILURE(command(debugger, 9, 1, idArgument(e.object), reply));
        dremwire::Reader type(reply.data);
        type.readByte();
        ASSERT_NO_FATAL_FAILURE(command(debugger, 2, 1, idArgument(type.readReferenceTypeId()), reply));
        dremwire::Reader signature(reply.data);
        EXPECT_EQ(signature.readString(), "L" + std::string(c.thrown) + ";");
        ASSERT_NO_FATAL_FAILURE(command(debugger, 1, 6, {}, reply));

        // Disposed: the thread that threw goes on.
        ASSERT_TRUE(host.waitFor(std::regex("^winhost: thrown "), m, line)) << host.transcript();
        host.send("exit 0");
        EXPECT_EQ(host.finish(), 0) << host.transcript();
        // With a launched debugger the address is passed as an argument to the program, so the
        // listening line must not appear anywhere in the output.
        EXPECT_EQ(host.out().find("Listening for transport"), std::string::npos) << host.transcript();
    }
}

}  // namespace
