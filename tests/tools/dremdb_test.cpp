// The command-line debugger end to end, in its non-interactive mode: a
// script of commands on standard input against a real JVM under the agent.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::json;

// One finished run of dremdb. out holds standard output and standard error merged in the order
// they arrived, so a test can look for an error message and a result in the same string. status
// stays -1 only when the pipes could not be made.
struct Session {
    std::string out;
    int status = -1;
};

// Runs dremdb with the script on its standard input; killed after the deadline.
// seen is told the output so far after each read.
Session dremdb(const std::vector<std::string>& args, const std::string& script,
               const std::function<void(const std::string&)>& seen = {}, int seconds = 120) {
    // in carries the script to the child and out carries its output back; in each pair index 0 is
    // the read end and index 1 the write end.
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        // Both streams go into one pipe, so the order between a message on standard error and the
        // text around it survives.
        dup2(out[1], 2);
        // The child must not keep the write end of its own input: while any copy of it is open,
        // reading standard input never reports the end, and a script without quit would leave the
        // debugger waiting for more.
        close(in[1]);
        close(out[0]);
        std::vector<std::string> all = {DREMDB_PROGRAM};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // The pointers refer to the strings inside all, so all must not be changed between here
        // and execv. execv also needs the null pointer pushed at the end as its terminator.
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv failed. _exit leaves without running the exit handlers or
        // flushing the buffers copied from the test process, which would print pending test output
        // twice. The 127 then turns up as the session's status.
        _exit(127);
    }
    close(in[0]);
    // The parent gives up its copy of the write end, or the read loop below would never see the
    // end of the output after the child has gone.
    close(out[1]);
    // A child that ends before taking its script would otherwise kill the whole test program with
    // SIGPIPE. Ignored, the signal becomes a failed write, which the next line reports. The
    // setting stays in force for the rest of the test process.
    signal(SIGPIPE, SIG_IGN);
    if (write(in[1], script.data(), script.size()) < 0) ADD_FAILURE() << "script not written";
    // Closing the pipe marks the end of the script: the debugger gets end of input after the last
    // command.
    close(in[1]);
    Session r;
    // The deadline covers the whole session, not a single read: the time left is worked out anew
    // in each turn, so a program that keeps printing cannot extend it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        pollfd p{out[0], POLLIN, 0};
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        // left is tested before poll because poll takes a negative timeout as waiting without
        // limit.
        if (left <= 0 || poll(&p, 1, left) <= 0) {
            ADD_FAILURE() << "dremdb did not end in time; output so far:\n" << r.out;
            kill(pid, SIGKILL);
            // Leaving the loop still goes through waitpid below, so the killed child is reaped and
            // the caller gets the output so far with status 137, that is 128 plus 9 for SIGKILL.
            break;
        }
        char buffer[4096];
        ssize_t n = read(out[0], buffer, sizeof buffer);
        // Zero means that no process holds the write end any more, which is the normal way out of
        // the loop; it does not depend on the child having been waited for.
        if (n <= 0) break;
        r.out.append(buffer, static_cast<std::size_t>(n));
        // The callback gets everything read since the start, not the latest piece. It can
        // therefore find text that was split over two reads, but it will meet the same text again
        // in later calls and has to guard against acting twice.
        if (seen) seen(r.out);
    }
    close(out[0]);
    int w = 0;
    waitpid(pid, &w, 0);
    // A normal end gives the exit code, an end by signal gives 128 plus the signal number as a
    // shell does, so both kinds can be compared as one integer.
    r.status = WIFEXITED(w) ? WEXITSTATUS(w) : 128 + WTERMSIG(w);
    return r;
}

// Builds the arguments for launching a program. The order matters: options for the debugger,
// --json among them, come before the main class, and what follows the class is handed to the
// program. The class path joins the samples and the tools fixtures, so a main class from either
// folder can be named.
std::vector<std::string> launch(const std::string& mainClass, const std::vector<std::string>& programArgs = {},
                                bool json = false) {
    std::vector<std::string> a = {"--sourcepath", DREMDB_SAMPLE_SOURCES, "-cp",
                                  std::string(DREMDB_SAMPLE_CLASSES) + ":" + DREMDB_TOOLS_CLASSES};
    if (json) a.push_back("--json");
    a.push_back(mainClass);
    a.insert(a.end(), programArgs.begin(), programArgs.end());
    return a;
}

// Finds the line, counted from 1, that carries the comment "// @" plus the marker, so that the
// Java fixtures can be edited without renumbering the tests. The first match wins and the search
// is for a substring: a marker that begins another one, as "call" begins "call-minus", needs its
// own line to come first in the file. A missing marker fails the test and yields 0.
int line(const std::string& file, const std::string& marker) {
    std::ifstream in(file);
    std::string text;
    for (int n = 1; std::getline(in, text); ++n) {
        if (text.find("// @" + marker) != std::string::npos) return n;
    }
    ADD_FAILURE() << "no @" << marker << " in " << file;
    return 0;
}

// Returned as text because it is mostly spliced into scripts and expected output; where JSON holds
// the line as a number, the tests turn it back with std::stoi.
std::string basket(const std::string& marker) {
    return std::to_string(line(std::string(DREMDB_SAMPLE_SOURCES) + "/Basket.java", marker));
}

// Command results and events of a --json run, one object a line.
std::vector<Json> objects(const std::string& out) {
    std::vector<Json> all;
    std::size_t start = 0;
    while (start < out.size()) {
        std::size_t nl = out.find('\n', start);
        // A last line without a newline is still taken: the end is set to the size of the text,
        // start then becomes one more than that, and the loop stops.
        if (nl == std::string::npos) nl = out.size();
        // The last argument turns off exceptions, so a line that is not JSON gives a discarded
        // value and is skipped instead of ending the test.
        Json j = Json::parse(out.substr(start, nl - start), nullptr, false);
        if (!j.is_discarded()) all.push_back(j);
        start = nl + 1;
    }
    return all;
}

// Finds the answer to a command by the exact text it was sent as. nth counts the repeats from 0:
// since && stops early, nth goes down only on a match, so with nth = 1 the first match lowers it
// to 0 and the second is returned. The pointer leads into all, which must outlive it unchanged;
// null means no such answer.
const Json* result(const std::vector<Json>& all, const std::string& command, int nth = 0) {
    for (const Json& j : all) {
        if (j.value("command", "") == command && nth-- == 0) return &j;
    }
    return nullptr;
}

int values(const std::string& marker) { return line(std::string(DREMDB_TOOLS_SOURCES) + "/Values.java", marker); }

// Like launch, but with the tools folder alone for classes and sources, and without --json, so its
// sessions are checked as text.
std::vector<std::string> launchValues(const std::vector<std::string>& programArgs = {}) {
    std::vector<std::string> a = {"--sourcepath", DREMDB_TOOLS_SOURCES, "-cp", DREMDB_TOOLS_CLASSES, "Values"};
    a.insert(a.end(), programArgs.begin(), programArgs.end());
    return a;
}

// Looks for each text on its own from the start of the output, so the order of the list is not
// checked. Where order matters, the expected string itself spans several lines. A missing text
// does not stop the check, so one run reports them all.
void expectAll(const Session& r, const std::vector<std::string>& expected) {
    for (const std::string& e : expected)
        EXPECT_NE(r.out.find(e), std::string::npos) << "missing: " << e << "\n" << r.out;
}

// Breakpoint 1 names a method and 2 a line, both given before the class exists. The script stops
// at the first, steps one instruction, lists them again and then clears both, so that the last run
// can reach the end of the program.
TEST(Dremdb, BreakpointsWaitForTheirClassThenStopTheProgram) {
    std::string script =
        "break Basket.checkout\n"
        "break Basket:" +
        basket("loop") +
        "\n"
        "breakpoints\n"
        "run\n"
        "where\n"
        "stepi\n"
        "breakpoints\n"
        "clear 2\n"
        "clear 1\n"
        "run\n";
    Session r = dremdb(launch("Basket", {}, true), script);
    std::vector<Json> all = objects(r.out);
    ASSERT_TRUE(result(all, "break Basket.checkout")) << r.out;
    EXPECT_EQ((*result(all, "break Basket.checkout"))["output"][0], "Breakpoint 1 deferred until Basket is loaded");
    // The script holds two run commands; this takes the first, whose answer carries the stop at
    // breakpoint 1.
    const Json* hit = result(all, "run");
    // The checks below index into constant JSON, where a key that is absent is not allowed, so a
    // missing stop has to end the test here.
    ASSERT_TRUE(hit && hit->contains("stop")) << r.out;
    EXPECT_EQ((*hit)["stop"]["reason"], "breakpoint");
    EXPECT_EQ((*hit)["stop"]["breakpoint"], 1);
    EXPECT_EQ((*hit)["stop"]["class"], "Basket");
    EXPECT_EQ((*hit)["stop"]["method"], "checkout");
    EXPECT_EQ((*hit)["stop"]["line"], std::stoi(basket("checkout")));
    EXPECT_EQ((*hit)["stop"]["threadName"], "main");
    const Json* where = result(all, "where");
    ASSERT_TRUE(where) << r.out;
    // Frames are numbered from the innermost outwards, and the arrow marks the selected one.
    // Comparing the whole array also proves that there is no third frame.
    EXPECT_EQ((*where)["output"], Json::array({"=>[0] Basket.checkout(Basket.java:" + basket("checkout") + ")",
                                               "  [1] Basket.main(Basket.java:" + basket("main") + ")"}))
        << r.out;
    // One instruction on: still the same line.
    const Json* stepped = result(all, "stepi");
    ASSERT_TRUE(stepped && stepped->contains("stop")) << r.out;
    EXPECT_EQ((*stepped)["stop"]["reason"], "step");
    EXPECT_EQ((*stepped)["stop"]["method"], "checkout");
    EXPECT_EQ((*stepped)["stop"]["line"], std::stoi(basket("checkout")));
    // The second listing, index 1, is the one made after the class was loaded. The first was made
    // before run, when both breakpoints were still deferred.
    const Json* listed = result(all, "breakpoints", 1);
    ASSERT_TRUE(listed) << r.out;
    EXPECT_NE((*listed)["output"][0].get<std::string>().find("set at Basket.checkout:" + basket("checkout")),
              std::string::npos)
        << r.out;
    EXPECT_NE((*listed)["output"][1].get<std::string>().find("set at Basket.sum:" + basket("loop")), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\"Basket: ada pays 79\""), std::string::npos) << r.out;
    // The event is searched as raw text, which fixes its key order and spacing as well as its
    // content.
    EXPECT_NE(r.out.find("{\"event\":\"exited\",\"status\":0}"), std::string::npos) << r.out;
    EXPECT_EQ(r.status, 0) << r.out;
}

// Sends all the faulty commands in one session before the program starts. The closing run then
// shows that none of them ended the session or spoilt its state: the program still finishes and
// the status is 0.
TEST(Dremdb, BadInputGetsAMessageAndTheSessionGoesOn) {
    struct Case {
        const char* command;
        const char* message;
    };
    // Each command doubles as the key under which its answer is looked up, so no two rows may have
    // the same text. The messages are matched as parts of the answer. Columns count from 1 within
    // the expression: "1 +" is three characters long, so the missing operand is reported at column
    // 4.
    const Case cases[] = {
        {"frobnicate", "unknown command 'frobnicate'"},
        {"break", "usage: break"},
        {"break Basket", "write Class:line or Class.method"},
        {"break Basket:zero", "bad line number"},
        {"break Basket:0", "bad line number"},
        {"break Basket.checkout if i ==", "bad condition"},
        {"print 1 +", "bad expression: col 4: expected an expression"},
        {"print \"open", "unterminated string"},
        {"set x == 3", "expected '=' after the variable"},
        {"clear 42", "no breakpoint 42"},
        {"thread 99", "no thread 99"},
        {"up x", "usage: up"},
        {"catch", "usage: catch"},
        {"watch Basket", "usage: watch"},
        {"methods NoSuchClass", "no loaded class NoSuchClass"},
        {"help nothing", "no command 'nothing'"},
    };
    std::string script;
    for (const Case& c : cases) script += std::string(c.command) + "\n";
    script += "run\n";
    Session r = dremdb(launch("Basket", {}, true), script);
    std::vector<Json> all = objects(r.out);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const Json* j = result(all, c.command);
        // Stops at the first command without an answer, as j is dereferenced on the lines below.
        ASSERT_TRUE(j) << r.out;
        EXPECT_FALSE((*j)["ok"].get<bool>());
        EXPECT_NE((*j).value("error", "").find(c.message), std::string::npos) << j->dump();
    }
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Basket: done"), std::string::npos) << r.out;
}

// The debugger is expected to pass on the debuggee's status as its own, whether the program exits
// by itself, is killed, or dies inside a method that an expression called.
TEST(Dremdb, ADebuggeeThatDiesEndsTheSessionWithItsStatus) {
    struct Case {
        std::vector<std::string> launch;
        std::string script;  // its last command is one the debuggee dies in
        int status;
        std::string message;  // what the command it died in answers, if anything
    };
    // Shared beginning of the last two rows: it brings Values to a stop in main, where a method
    // can be called from an expression.
    const std::string stop = "break Values:" + std::to_string(values("main")) + "\nrun\n";
    // A program ended by SIGKILL is expected as 128 + 9 = 137, both in the printed sentence and as
    // the debugger's exit status. An overrun deadline in dremdb() gives the same number, but that
    // also fails the test.
    const Case cases[] = {
        {launch("Exits", {"exit", "3"}), "run\n", 3, ""},
        {launch("Exits", {"exit", "0"}), "run\n", 0, ""},
        {launch("Exits", {"crash", "0"}), "run\n", 128 + SIGKILL, ""},
        // Inside a method that an evaluation calls, and between two lines.
        {launchValues(), stop + "print Values.quit(7)\n", 7, "error: the debuggee ended while Values.quit() ran"},
        {launchValues(), stop + "set Values.calls = Values.quit(5)\n", 5,
         "error: the debuggee ended while Values.quit() ran"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        // The commands after the one the debuggee died in are not run.
        Session r = dremdb(c.launch, c.script + "print 1\n");
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_NE(r.out.find("The debuggee ended with exit status " + std::to_string(c.status) + "."),
                  std::string::npos)
            << r.out;
        if (!c.message.empty()) {
            EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        }
        // Commands of a script are echoed behind the prompt, so the absence of this echo shows
        // that the appended print 1 was never taken up.
        EXPECT_EQ(r.out.find("(dremdb) print 1"), std::string::npos) << r.out;
    }
}

// A JVM started under the agent by hand, as for attaching; its output is
// read from out.
struct Vm {
    // Positive only while there is a child to kill and reap. wait() sets it back to -1, and it
    // stays at -1 when the pipes could not be made.
    pid_t pid = -1;
    int out = -1;
    int in = -1;  // its standard input, open until closeInput
    // All output read so far. Searches start at its beginning each time, so a text that has
    // already gone by is found again without reading more.
    std::string printed;

    Vm(const std::string& agentOptions, const std::vector<std::string>& programArgs,
       const std::string& classPath = DREMDB_SAMPLE_CLASSES) {
        std::filesystem::path bin = std::filesystem::path(DREMDB_PROGRAM).parent_path();
        // The host program and the agent library are found relative to the folder of the debugger
        // under test. The JVM's own options must come before the main class, which is the first
        // element of programArgs.
        std::vector<std::string> all = {
            (bin / "jvmhost").string(), "-Dzeph.boot.library.path=" + (bin / "../lib").string(),
            "-agentpath:" + (bin / "../lib/libdrem.so").string() + "=transport=netwire," + agentOptions, "-cp",
            classPath};
        all.insert(all.end(), programArgs.begin(), programArgs.end());
        int p[2], q[2];
        // When a pipe cannot be made, the fields keep their -1 and the destructor has nothing to
        // kill.
        if (pipe(p) != 0) return;
        if (pipe(q) != 0) return;
        pid = fork();
        if (pid == 0) {
            // Only standard output is captured; standard error stays that of the test program and
            // is not found in printed.
            dup2(p[1], 1);
            dup2(q[0], 0);
            close(p[0]);
            // Were the child to keep this write end, closeInput in the parent would not give it
            // the end of its input.
            close(q[1]);
            std::vector<char*> argv;
            for (auto& a : all) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(p[1]);
        close(q[0]);
        out = p[0];
        in = q[1];
    }
    // Runs also when a failed assertion leaves a test early, so no JVM is left behind. waitpid
    // follows the kill to collect the child, which would otherwise remain as a zombie.
    ~Vm() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0) close(out);
        closeInput();
    }
    // May be called more than once: after the first call in is -1, so the destructor does not
    // close a descriptor number that has since been given to something else.
    void closeInput() {
        if (in >= 0) close(in);
        in = -1;
    }
    // Reads until the text appears or the output ends; the rest of the line is returned.
    std::string readUntil(const std::string& text) {
        for (;;) {
            if (auto at = printed.find(text); at != std::string::npos) {
                auto nl = printed.find('\n', at);
                // The text alone is not enough; the loop reads on until the newline has arrived
                // too, so that an address cut in two by a read is never returned by half.
                if (nl != std::string::npos) return printed.substr(at + text.size(), nl - at - text.size());
            }
            pollfd fd{out, POLLIN, 0};
            char buffer[4096];
            // The limit of 60 seconds is for each wait for new output. Time running out, the end
            // of the output and a read error all end in the empty string, which is also the result
            // when nothing follows the text on its line.
            ssize_t n = poll(&fd, 1, 60000) > 0 ? read(out, buffer, sizeof buffer) : -1;
            if (n <= 0) return {};
            printed.append(buffer, static_cast<std::size_t>(n));
        }
    }
    int wait() {
        // The three newlines stand for a text that is not expected to occur, which makes readUntil
        // drain the pipe to its end. Without that, a program with much to print could block on a
        // full pipe and never exit.
        readUntil("\n\n\n");  // to the end of its output
        int w = 0;
        waitpid(pid, &w, 0);
        // Once reaped, the number may be given to another process, so the destructor must not send
        // a signal to it.
        pid = -1;
        return WIFEXITED(w) ? WEXITSTATUS(w) : 128 + WTERMSIG(w);
    }
};

// The same script is run over both ways to connect: first the JVM listens and the debugger
// attaches, then the debugger listens and the JVM connects to it. Different owner names, bob and
// cy, tell the two programs apart in the output.
TEST(Dremdb, AttachesToAListeningAgentAndListensForOne) {
    const std::string script = "break Basket.checkout\nrun\nprint this.owner\nrun\n";
    {
        SCOPED_TRACE("attach");
        // Port 0 lets the system pick a free one, so parallel runs do not collide. suspend=y holds
        // the program before main until the debugger is there, so the breakpoint cannot come too
        // late.
        Vm vm("server=y,suspend=y,address=127.0.0.1:0", {"Basket", "bob"});
        std::string address = vm.readUntil("Listening for transport netwire at address: ");
        ASSERT_FALSE(address.empty()) << vm.printed;
        // No class path and no main class are given, as nothing is launched here; only the folder
        // of the sources is needed.
        Session r = dremdb({"--sourcepath", DREMDB_SAMPLE_SOURCES, "--attach", address}, script);
        EXPECT_NE(r.out.find("print this.owner\nthis.owner = \"bob\""), std::string::npos) << r.out;
        EXPECT_EQ(r.status, 0) << r.out;
        // The debuggee has to end by itself with 0. The destructor's kill is only for a test that
        // leaves early.
        EXPECT_EQ(vm.wait(), 0) << vm.printed;
        EXPECT_NE(vm.printed.find("Basket: bob pays 79"), std::string::npos) << vm.printed;
    }
    {
        SCOPED_TRACE("listen");
        // Filled in by the callback while dremdb() is still running, because the JVM can connect
        // only after the debugger has named the port it listens on.
        std::unique_ptr<Vm> vm;
        const std::string listening = "Listening for the debuggee at 127.0.0.1:";
        Session r =
            dremdb({"--sourcepath", DREMDB_SAMPLE_SOURCES, "--listen", "0"}, script, [&](const std::string& out) {
                auto at = out.find(listening);
                auto nl = at == std::string::npos ? at : out.find('\n', at);
                // The callback runs after each read with the whole output, so an existing vm keeps
                // it from starting a second one, and the check for the newline keeps it from
                // taking a port number of which only the first digits have arrived.
                if (vm || nl == std::string::npos) return;
                std::string port = out.substr(at + listening.size(), nl - at - listening.size());
                vm = std::make_unique<Vm>("server=n,suspend=y,address=127.0.0.1:" + port,
                                          std::vector<std::string>{"Basket", "cy"});
            });
        // Still null when the listening line never appeared; the lines below dereference it.
        ASSERT_TRUE(vm) << r.out;
        EXPECT_NE(r.out.find("print this.owner\nthis.owner = \"cy\""), std::string::npos) << r.out;
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(vm->wait(), 0) << vm->printed;
        EXPECT_NE(vm->printed.find("Basket: cy pays 79"), std::string::npos) << vm->printed;
    }
}

// A program that runs already when the debugger attaches sends no start
// event: the session starts without one, and the program runs on after it.
TEST(Dremdb, AttachesToAProgramThatRunsAlready) {
    // With suspend=n the program does not wait for a debugger, which is the case under test.
    Vm vm("server=y,suspend=n,address=127.0.0.1:0", {"Ticker"}, DREMDB_TOOLS_CLASSES);
    std::string address = vm.readUntil("Listening for transport netwire at address: ");
    ASSERT_FALSE(address.empty()) << vm.printed;
    // Waiting for the program's own line makes sure that main is already running when the debugger
    // attaches, rather than still starting up.
    vm.readUntil("Ticker: running");
    Session r = dremdb({"--sourcepath", DREMDB_TOOLS_SOURCES, "--attach", address},
                       "break Ticker.tick\nrun\nprint ticks > 0\nclear all\nquit\n");
    expectAll(r, {"Attached to the debuggee.",
                  "Breakpoint 1 hit: thread 1 \"main\", Ticker.tick(Ticker.java:" +
                      std::to_string(line(std::string(DREMDB_TOOLS_SOURCES) + "/Ticker.java", "tick")) + ")",
                  "print ticks > 0\nticks > 0 = true", "Session ended."});
    EXPECT_EQ(r.status, 0) << r.out;
    // The input is closed only after the session has ended, and the program must then exit with 0.
    // This shows that quit let go of the attached program instead of killing it.
    vm.closeInput();
    EXPECT_EQ(vm.wait(), 0) << vm.printed;
}

TEST(Dremdb, RunLetsEveryThreadGoWhateverWasSuspendedAtTheStop) {
    // Suspensions added at a stop, and one thread resumed alone: run still
    // lets the program end (the thread that ends the VM starts while the
    // rest would be suspended).
    Session r =
        dremdb(launch("Basket"), "break Basket.sum\nrun\nsuspend\nsuspend 2\nsuspend\nresume 1\nthreads\nrun\n");
    // The script suspends all threads twice and thread 2 once more, yet resumes only thread 1. If
    // run left one of these suspensions behind, the last two texts would be missing.
    expectAll(r, {"* 1  \"main\"", "All threads suspended.", "Thread 1 \"main\" resumed.", "Basket: done",
                  "The debuggee ended with exit status 0."});
    EXPECT_EQ(r.status, 0) << r.out;
}

TEST(Dremdb, CatchesByKindAndPattern) {
    // Basket's exception is caught in main.
    struct Case {
        const char* command;
        bool stops;
    };
    // The exception is caught in main, so the row with uncaught must not stop, and the last row
    // must not because its pattern does not fit the class name. A star stands for any run of
    // characters, package included.
    const Case cases[] = {
        {"catch java.lang.IllegalStateException", true},
        {"catch caught *StateException", true},
        {"catch all java.lang.*", true},
        {"catch uncaught java.lang.IllegalStateException", false},
        {"catch caught *ArgumentException", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        // For the rows that stop, the first run reaches the exception and the second the end of
        // the program; for the others the first run already reaches the end.
        Session r = dremdb(launch("Basket"), std::string(c.command) + "\nrun\nrun\n");
        // The whole place is part of the text, so a stop at any other line or thread counts as no
        // stop.
        bool stopped =
            r.out.find("Exception thrown (catch 1): thread 1 \"main\", Basket.validate(Basket.java:" + basket("throw") +
                       ")\n  exception java.lang.IllegalStateException (id=") != std::string::npos;
        EXPECT_EQ(stopped, c.stops) << r.out;
        if (c.stops) {
            EXPECT_NE(r.out.find("amount too high: 158; to be caught at Basket.main(Basket.java:"), std::string::npos)
                << r.out;
        }
        EXPECT_NE(r.out.find("Basket: done"), std::string::npos) << r.out;
        EXPECT_EQ(r.status, 0) << r.out;
    }
}

TEST(Dremdb, ACallThatDoesNotReturnInTimeLeavesTheSessionOpen) {
    std::string script =
        "break Values:" + std::to_string(values("main")) + "\nrun\nprint Values.slow(3000)\nprint 1 + 1\nwhere\nrun\n";
    std::vector<std::string> args = launchValues();
    // The option goes to the front because words after the main class belong to the program. The
    // limit is a third of the 3000 that slow is asked to take, so the call is given up on while it
    // is still running, and the next commands meet it under way.
    args.insert(args.begin(), {"--timeout", "1000"});
    Session r = dremdb(args, script);
    expectAll(r,
              {
                  "the method has not returned within 1000 ms; it runs on in its thread and its result will be dropped",
                  "1 + 1 = 2",
                  // What the thread does now, and what can be done meanwhile.
                  "thread 1 \"main\" still runs Values.slow(), the call given up on: it is suspended again when the "
                  "call returns",
                  "(The call given up on in thread 1 \"main\" has returned; the thread runs on.)",
                  "Values: values 1 1 9999800001",
              });
    EXPECT_EQ(r.status, 0) << r.out;
}

TEST(Dremdb, ThreadsFramesListingsAndSources) {
    // The sources macro stands between string literals without a plus sign, so it has to expand to
    // a string literal itself. The source path is first set to a folder that does not exist, to
    // see list fail, and then to the right one.
    std::string script =
        "break Basket.sum\nrun\nwhere all\nup\ndown\n"
        "classes Basket*\nmethods Basket\nfields Basket\n"
        "sourcepath /nonexistent\nlist\nsourcepath " DREMDB_SAMPLE_SOURCES "\nlist Basket:5\nrun\n";
    // No --sourcepath is given here, unlike in launch, since the script sets it with a command.
    std::vector<std::string> args = {"-cp", DREMDB_SAMPLE_CLASSES, "Basket"};
    Session r = dremdb(args, script);
    expectAll(r, {
                     "Thread 1 \"main\":\n=>[0] Basket.sum(Basket.java:" + basket("sum") +
                         ")\n  [1] Basket.checkout(Basket.java:" + basket("checkout") +
                         ")\n  [2] Basket.main(Basket.java:" + basket("main") + ")\n",
                     "Thread 2 \"Reference Handler\":\n  [0] java.lang.ref.Reference.",
                     "(dremdb) up\n[1] Basket.checkout(Basket.java:" + basket("checkout") + ")\n",
                     "(dremdb) down\n[0] Basket.sum(Basket.java:" + basket("sum") + ")\n",
                     "(dremdb) classes Basket*\nBasket\n1 class(es)\n",
                     "void <init>(java.lang.String, int[])\nint sum()\nint checkout()\nstatic void validate(int)\n"
                     "static void main(java.lang.String[])\n",
                     "static int discountPercent\njava.lang.String owner\nint[] prices\nint total\n",
                     "(dremdb) list\n(no source for Basket on the source path)\n",
                     "      4  public class Basket {\n      5      static int discountPercent = 10;\n",
                 });
    EXPECT_EQ(r.status, 0) << r.out;
}

int tools(const std::string& file, const std::string& marker) {
    return line(std::string(DREMDB_TOOLS_SOURCES) + "/" + file, marker);
}

std::vector<std::string> launchTools(const std::string& mainClass, bool json = false) {
    std::vector<std::string> a = {"--sourcepath", DREMDB_TOOLS_SOURCES, "-cp", DREMDB_TOOLS_CLASSES};
    if (json) a.push_back("--json");
    a.push_back(mainClass);
    return a;
}

// A line of an anonymous or a local class is set in that class once it is
// loaded, not moved into the method whose code is around it.
TEST(Dremdb, LinesOfNestedClassesAreSetInTheirClass) {
    struct Case {
        const char* marker;
        const char* cls;
        const char* method;
    };
    // The breakpoint is given as a line of demo.Nest in each row. Anonymous and local classes are
    // compiled to classes of their own, $1 and $1Times, so the stop must name those. The body of a
    // lambda becomes a method of the enclosing class, so there the class stays demo.Nest and only
    // the method name differs.
    const Case cases[] = {
        {"anonymous", "demo.Nest$1", "apply"},
        {"local", "demo.Nest$1Times", "apply"},
        {"lambda", "demo.Nest", "lambda$main$0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.marker);
        int at = tools("demo/Nest.java", c.marker);
        Session r = dremdb(launchTools("demo.Nest", true), "break demo.Nest:" + std::to_string(at) + "\nrun\nquit\n");
        std::vector<Json> all = objects(r.out);
        const Json* hit = result(all, "run");
        ASSERT_TRUE(hit && hit->contains("stop")) << r.out;
        EXPECT_EQ((*hit)["stop"]["class"], c.cls) << r.out;
        EXPECT_EQ((*hit)["stop"]["method"], c.method) << r.out;
        EXPECT_EQ((*hit)["stop"]["line"], at) << r.out;
    }
}

// A step out of a lambda's body or into a lambda's call goes through the
// lambda's proxy, which has no lines, to the user's code.
TEST(Dremdb, StepsGoThroughALambdasProxy) {
    const std::string nest = "demo/Nest.java";
    struct Case {
        const char* from;
        const char* step;
        const char* to;
        const char* method;
    };
    // The two rows go opposite ways over the same call: finish leaves the lambda and must land on
    // the calling line in main, and step from that line must land in the lambda's body. A stop in
    // the proxy between them would show another method.
    const Case cases[] = {
        {"lambda", "finish", "call-minus", "main"},
        {"call-minus", "step", "lambda", "lambda$main$0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        Session r = dremdb(launchTools("demo.Nest", true),
                           "break demo.Nest:" + std::to_string(tools(nest, c.from)) + "\nrun\n" + c.step + "\nquit\n");
        std::vector<Json> all = objects(r.out);
        const Json* stepped = result(all, c.step);
        ASSERT_TRUE(stepped && stepped->contains("stop")) << r.out;
        // finish is expected to report the same reason as step, not one of its own.
        EXPECT_EQ((*stepped)["stop"]["reason"], "step") << r.out;
        EXPECT_EQ((*stepped)["stop"]["method"], c.method) << r.out;
        EXPECT_EQ((*stepped)["stop"]["line"], tools(nest, c.to)) << r.out;
    }
}

// What the debuggee writes to either stream is forwarded, each in its
// order; in JSON with the stream named.
TEST(Dremdb, BothStreamsOfTheDebuggeeAreForwarded) {
    Session r = dremdb(launchTools("Streams", true), "run\n");
    // Collects the lines by stream. The order within each stream is compared, but not how the two
    // interleave, which separate streams do not fix.
    std::map<std::string, std::vector<std::string>> seen;
    for (const Json& j : objects(r.out)) {
        if (j.value("event", "") == "output") seen[j.value("stream", "")].push_back(j.value("text", ""));
    }
    EXPECT_EQ(seen["stdout"], (std::vector<std::string>{"out 1", "out 2", "out 3"})) << r.out;
    EXPECT_EQ(seen["stderr"], (std::vector<std::string>{"err 1", "err 2", "err 3"})) << r.out;
    EXPECT_EQ(r.status, 0) << r.out;
}

TEST(Dremdb, WatchpointsStopWhereTheFieldIsReadOrChanged) {
    // The stops come in this order: discountPercent set by the class initializer, owner set in the
    // constructor, total read in checkout, owner read in main. By then watchpoint 3 has been hit
    // twice, once for the change and once for the read. It is cleared so that the last run can go
    // to the end.
    std::string script =
        "watch access Basket.total\n"
        "watch modification Basket.discountPercent\n"
        "watch all Basket.owner\n"
        "run\nrun\n"
        "print owner\n"
        "run\nrun\n"
        "breakpoints\n"
        "clear 3\n"
        "run\n";
    Session r = dremdb(launch("Basket"), script);
    // At the constructor's stop the field owner is still null, yet print owner gives "ada": the
    // plain name is taken as the constructor's argument before the field.
    expectAll(r, {
                     "Watchpoint 1: watch access Basket.total, deferred until Basket is loaded",
                     "Watchpoint 2 hit: thread 1 \"main\", Basket.<clinit>(Basket.java:5)\n"
                     "  Basket.discountPercent is about to change from 0 to 10",
                     "Watchpoint 3 hit: thread 1 \"main\", Basket.<init>(Basket.java:" + basket("owner") +
                         ")\n"
                         "  Basket.owner is about to change from null to \"ada\"",
                     "print owner\nowner = \"ada\"",
                     // Written on the line before: an access watch does not see that.
                     "Watchpoint 1 hit: thread 1 \"main\", Basket.checkout(Basket.java:" +
                         std::to_string(std::stoi(basket("discount")) + 1) + ")\n  Basket.total is read (value 79)",
                     "Watchpoint 3 hit: thread 1 \"main\", Basket.main(Basket.java:" + basket("paid") +
                         ")\n"
                         "  Basket.owner is read (value \"ada\")",
                     "(hit 2 times)",
                     "Basket: ada pays 79",
                     "Basket: done",
                 });
    EXPECT_EQ(r.status, 0) << r.out;
}

// A condition of locals, fields and operators runs in the agent, one with a
// call here; either way a stop comes only where it holds, and the hits
// counted are those it let through.
TEST(Dremdb, ConditionsRunInTheAgentWhenEveryPartOfThemCan) {
    const std::string round =
        std::to_string(line(std::string(DREMDB_TOOLS_SOURCES) + "/Hits.java", "round"));
    // At this line total still lacks the current i. At i = 9 it is 1 + 2 up to 8 = 36, so the
    // first condition holds at 9 and 10 and is counted twice, while at 4 only the second holds.
    // The stops are therefore at 4, 9 and 10, and the sum printed at the end is 55.
    std::string script = "break Hits:" + round + " if i > 8 && total >= 36\n" +
                         "break Hits:" + round + " if Integer.toString(i).equals(\"4\")\n" +
                         "run\nprint i\n"
                         "breakpoints\n"
                         "run\nprint i\nrun\nprint i\n"
                         "breakpoints\n"
                         "run\n";
    std::vector<std::string> args = {"--sourcepath", DREMDB_TOOLS_SOURCES, "-cp", DREMDB_TOOLS_CLASSES, "Hits"};
    Session r = dremdb(args, script);
    expectAll(r, {
                     "1  Hits:" + round + "  set at Hits.main:" + round +
                         "  if i > 8 && total >= 36  [condition evaluated in the agent]  (hit 0 times)",
                     "2  Hits:" + round + "  set at Hits.main:" + round +
                         "  if Integer.toString(i).equals(\"4\")  [condition evaluated by the debugger (a call of "
                         "toString() runs in the debuggee)]  (hit 1 time)",
                     "print i\ni = 4",
                     "print i\ni = 9",
                     "print i\ni = 10",
                     "[condition evaluated in the agent]  (hit 2 times)",
                     "Hits: 55",
                 });
    // A stop one round after the hit at 4 would mean that a condition was ignored.
    EXPECT_EQ(r.out.find("i = 5"), std::string::npos) << r.out;
    EXPECT_EQ(r.status, 0) << r.out;
}

// A string literal equals a string of its text, and never null.
TEST(Dremdb, AStringLiteralIsNeverEqualToNull) {
    // The breakpoint is cleared before the last run, as its line would stop the program again on
    // later rounds of the loop.
    std::string script = "break Basket:" + basket("loop") +
                         "\nrun\n"
                         "print owner == \"ada\"\n"
                         "print null == \"ada\"\n"
                         "print \"\" != null\n"
                         "clear 1\nrun\n";
    Session r = dremdb(launch("Basket"), script);
    expectAll(r, {"owner == \"ada\" = true", "null == \"ada\" = false", "\"\" != null = true", "Basket: done"});
    EXPECT_EQ(r.status, 0) << r.out;
}

TEST(Dremdb, CallsInExpressionsRunTheDebuggeesMethods) {
    // touch adds its argument to calls and returns the total: touch(5) gives 5, and touch(2) then
    // gives 7, so the set leaves 107. The program's own call adds 1, hence the 108 in its last
    // line. Breakpoint 2 sits in touch to show that a call from an expression passes over it; it
    // is cleared so the program's own call does not stop there.
    std::string script = "break Values:" + std::to_string(values("main")) +
                         "\n"
                         "break Values:" +
                         std::to_string(values("touch")) +
                         "\n"
                         "run\n"
                         "print v.touch(5)\n"
                         "print Values.calls * 10\n"
                         "print v.name.length() + v.squares.length\n"
                         "print Values.slow(10)\n"
                         "print v.squares[99999]\n"
                         "print v.missing()\n"
                         "set Values.calls = v.touch(2) + 100\n"
                         "clear 2\n"
                         "run\n";
    Session r = dremdb(launchValues({"vals"}), script);
    // The name has 4 characters and the array 100000 elements, together 100004. The last element
    // is 99999 squared, 9999800001, which needs a long.
    expectAll(r, {
                     "v.touch(5) = 5\n(Breakpoint 2 at Values.touch(Values.java:" + std::to_string(values("touch")) +
                         ") was passed over: the evaluation's call ran into it)",
                     "Values.calls * 10 = 50",
                     "v.name.length() + v.squares.length = 100004",
                     "Values.slow(10) = \"slept 10\"",
                     "v.squares[99999] = 9999800001",
                     "print v.missing()\nerror: ",
                     "Values.calls = 107",
                     // The program goes on with what the calls and the set left.
                     "Values: vals 108 108 9999800001",
                 });
    EXPECT_EQ(r.status, 0) << r.out;
}

TEST(Dremdb, StackLocalsValuesSteppingAndCatching) {
    // Changes values on the way and follows them to the output. With prices[1] raised from 30 to
    // 100, s is 157; adding 3 gives 160, and with the discount set to 0 the program pays 160
    // instead of its usual 79. The amount then refused is 320, twice that, just as 158 is twice 79
    // in an untouched run.
    std::string script = "break Basket:" + basket("checkout") +
                         "\n"
                         "catch java.lang.IllegalStateException\n"
                         "run\n"
                         "where\n"
                         "locals\n"
                         "print this.owner\n"
                         "print prices[1]\n"
                         "print owner.length() + 1\n"
                         "set this.prices[1] = 100\n"
                         "step\n"
                         "next\n"
                         "finish\n"
                         "set discountPercent = 0\n"
                         "next\n"
                         "print s\n"
                         "set s = s + 3\n"
                         "run\n"
                         "print amount\n"
                         "run\n";
    Session r = dremdb(launch("Basket"), script);
    for (const std::string& expected : {
             std::string("Breakpoint 1 hit: thread 1 \"main\", Basket.checkout(Basket.java:") + basket("checkout") +
                 ")",
             std::string("=>[0] Basket.checkout(Basket.java:") + basket("checkout") + ")",
             std::string("  [1] Basket.main(Basket.java:") + basket("main") + ")",
             std::string("this = Basket (id="),
             std::string("print this.owner\nthis.owner = \"ada\""),
             std::string("prices[1] = 30"),
             std::string("owner.length() + 1 = 4"),
             std::string("this.prices[1] = 100"),
             std::string("Step completed: thread 1 \"main\", Basket.sum(Basket.java:"),
             std::string("discountPercent = 0"),
             std::string("s = 157"),
             std::string("Exception thrown (catch 2): thread 1 \"main\", Basket.validate(Basket.java:") +
                 basket("throw") + ")",
             std::string("exception java.lang.IllegalStateException (id="),
             std::string("s = 160"),
             std::string("amount = 320"),
             std::string("Basket: ada pays 160"),
             std::string("Basket: refused: amount too high: 320"),
         }) {
        EXPECT_NE(r.out.find(expected), std::string::npos) << "missing: " << expected << "\n" << r.out;
    }
    EXPECT_EQ(r.status, 0) << r.out;
}

// dremdb on a pseudo-terminal, as a person runs it.
struct Terminal {
    pid_t pid = -1;
    // The test's side of the terminal. Whatever is typed is written here, and both the program's
    // output and the echo of the typing are read from it.
    int master = -1;
    std::string out;
    // Each expect starts its search here, so repeated texts such as the prompt are matched one
    // after the other and the order of the calls is enforced.
    std::size_t matched = 0;  // where the last expected text ended

    Terminal(const std::filesystem::path& home, const std::vector<std::string>& args) {
        // The child gets the terminal's other side as its standard input, output and error and as
        // its controlling terminal, which is what makes Ctrl-C work as a key.
        pid = forkpty(&master, nullptr, nullptr, nullptr);
        if (pid == 0) {
            // Set in the child only. A home folder of its own keeps the user's history file out of
            // the test and the test's commands out of that file, and a fixed TERM keeps the line
            // editing independent of where the tests are run.
            setenv("HOME", home.c_str(), 1);
            setenv("TERM", "dumb", 1);
            std::vector<std::string> all = {DREMDB_PROGRAM};
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (auto& a : all) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    ~Terminal() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (master >= 0) close(master);
    }
    // Waits for the text to appear after the last one expected.
    void expect(const std::string& text) {
        // Each expected text gets its own 60 seconds, in contrast to dremdb(), where one deadline
        // covers the session.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            if (auto at = out.find(text, matched); at != std::string::npos) {
                matched = at + text.size();
                return;
            }
            pollfd fd{master, POLLIN, 0};
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count());
            char buffer[4096];
            // When no time is left, poll is skipped, since a negative timeout would wait for ever.
            // On Linux, reading fails rather than returning 0 once the other side of the terminal
            // is closed, so both results count as the end.
            ssize_t n = left > 0 && poll(&fd, 1, left) > 0 ? read(master, buffer, sizeof buffer) : -1;
            if (n <= 0) {
                ADD_FAILURE() << "no '" << text << "' in:\n" << out;
                return;
            }
            out.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // Sends raw bytes as a keyboard would: a tab, a delete character or Ctrl-C acts as the key,
    // and a command is sent off only if the text contains its newline.
    void type(const std::string& keys) {
        if (write(master, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) ADD_FAILURE() << "not typed";
    }
    // Its status; killed when it has not ended within a minute.
    int wait() {
        int w = 0;
        // 600 tries with pauses of 100 ms make the minute. Nothing is read meanwhile, so callers
        // first expect the last text the program prints; otherwise it might still be blocked on
        // writing.
        for (int i = 0; i < 600 && waitpid(pid, &w, WNOHANG) == 0; ++i) usleep(100000);
        // If the loop has already collected the child, this call returns -1 rather than 0, the
        // branch is skipped, and w keeps the status from the loop. Only a child that is still
        // running gives 0 here.
        if (waitpid(pid, &w, WNOHANG) == 0) {
            ADD_FAILURE() << "dremdb did not end:\n" << out;
            kill(pid, SIGKILL);
            waitpid(pid, &w, 0);
        }
        pid = -1;
        return WIFEXITED(w) ? WEXITSTATUS(w) : 128 + WTERMSIG(w);
    }
};

TEST(Dremdb, OnATerminalLinesAreEditedCompletedAndKeptInTheHistory) {
    // The process id keeps runs at the same time apart, and the other terminal tests add a letter
    // of their own to the name.
    std::filesystem::path home = std::filesystem::temp_directory_path() / ("dremdb_home_" + std::to_string(getpid()));
    std::filesystem::create_directories(home);
    Terminal t(home, launch("Basket"));
    ASSERT_GE(t.pid, 0);
    auto expect = [&t](const std::string& text) { t.expect(text); };
    auto type = [&t](const std::string& keys) { t.type(keys); };
    expect("(dremdb) ");
    // No blank is typed between the tab and the method: the completion must supply it, or the
    // command would not be understood.
    type("tbre\tBasket.checkout\n");  // the command completed
    expect("Breakpoint 1 (once) deferred until Basket is loaded");
    expect("(dremdb) ");
    type("run\n");
    expect("Breakpoint 1 hit");
    expect("(dremdb) ");
    type("fields Bask\t\n");  // a loaded class completed
    expect("static int discountPercent");
    expect("(dremdb) ");
    // The delete character removes the r of ownr, and er then makes it owner. The text is split
    // into two literals because a hexadecimal escape takes in every hex digit that follows, and
    // the e would become part of it.
    type(
        "print ownr\x7f"
        "er\n");  // edited before it is sent
    expect("owner = \"ada\"");
    expect("(dremdb) ");
    type("\x1b[A\x1b[A\x1b[A\n");  // the history, three back: run
    expect("The debuggee ended with exit status 0.");
    EXPECT_EQ(t.wait(), 0) << t.out;
    // Read only after the debugger has ended. The completed and corrected forms are expected in
    // it, not the keys that were typed.
    std::ifstream history(home / ".dremdb_history");
    std::string kept((std::istreambuf_iterator<char>(history)), std::istreambuf_iterator<char>());
    // The library keeps blanks as octal escapes.
    for (std::size_t at; (at = kept.find("\\040")) != std::string::npos;) kept.replace(at, 4, " ");
    for (const char* line : {"tbreak Basket.checkout", "run", "fields Basket", "print owner"})
        EXPECT_NE(kept.find(line), std::string::npos) << line << " not in:\n" << kept;
    std::filesystem::remove_all(home);
}

TEST(Dremdb, OnATerminalAStopOrTheEndIsShownWhileTheUserTypes) {
    std::filesystem::path home = std::filesystem::temp_directory_path() / ("dremdb_home_r" + std::to_string(getpid()));
    std::filesystem::create_directories(home);
    Terminal t(home, launch("Basket"));
    ASSERT_GE(t.pid, 0);
    t.expect("(dremdb) ");
    // resume, unlike run, gives the prompt back while the program runs, so the breakpoint hit
    // arrives while the debugger is waiting for input. Both lines are typed at once; the second
    // waits in the terminal until it is read.
    t.type("break Basket.checkout\nresume\n");
    t.expect("All threads resumed.");
    t.expect("Breakpoint 1 hit: thread 1 \"main\", Basket.checkout(Basket.java:" + basket("checkout") + ")");
    t.expect("(dremdb) ");
    t.type("print owner\nresume\n");
    t.expect("owner = \"ada\"");
    t.expect("All threads resumed.");
    t.expect("The debuggee ended with exit status 0.");
    EXPECT_EQ(t.wait(), 0) << t.out;
    std::filesystem::remove_all(home);
}

TEST(Dremdb, OnATerminalTheProgramsOutputGoesAboveTheLineBeingTyped) {
    std::filesystem::path home = std::filesystem::temp_directory_path() / ("dremdb_home_o" + std::to_string(getpid()));
    std::filesystem::create_directories(home);
    // The second argument makes the program nap after its first line, which leaves time to type
    // something before it prints again and ends.
    Terminal t(home, launchValues({"vals", "1500"}));
    ASSERT_GE(t.pid, 0);
    t.expect("(dremdb) ");
    t.type("resume\n");
    t.expect("All threads resumed.");
    t.expect("Values: vals 1 1 9999800001");  // then it naps, and says so when done
    t.expect("(dremdb) ");
    // Without a newline this stays an unfinished command. The carriage return and erase sequence
    // expected next clear that line, so that the program's text starts at its left edge.
    t.type("whe");
    // The typed text is taken off the screen for the program's line and
    // comes back after it, still being typed.
    t.expect("\r\033[KValues: napped\r\n");
    t.expect("The debuggee ended with exit status 0.");
    EXPECT_EQ(t.wait(), 0) << t.out;
    std::filesystem::remove_all(home);
}

TEST(Dremdb, CtrlCSuspendsTheRunningDebuggeeInsteadOfEndingIt) {
    std::filesystem::path home = std::filesystem::temp_directory_path() / ("dremdb_home_c" + std::to_string(getpid()));
    std::filesystem::create_directories(home);
    // The nap is far longer than the time any expect allows, so the program can end only because
    // the test interrupts it and then sets naps to 0.
    Terminal t(home, launchValues({"vals", "600000"}));
    ASSERT_GE(t.pid, 0);
    t.expect("(dremdb) ");
    t.type("run\n");
    t.expect("Values: vals 1 1 9999800001");  // then it naps
    // The byte that the Ctrl-C key sends. It arrives while run is waiting for the program, and
    // must bring back the prompt with the program suspended and both processes alive.
    t.type("\x03");
    t.expect("Suspended: thread 1 \"main\"");
    t.expect("(dremdb) ");
    t.type("where\n");
    t.expect("Values.main(Values.java:");
    t.expect("(dremdb) ");
    t.type("set Values.naps = 0\nrun\n");  // the naps end
    t.expect("The debuggee ended with exit status 0.");
    EXPECT_EQ(t.wait(), 0) << t.out;
    std::filesystem::remove_all(home);
}

}  // namespace

// ---- The second part: expressions against Java, breakpoint management,
// flow, inspection, sessions ----

namespace {

int flow(const std::string& marker) { return tools("Flow.java", marker); }

// A text-mode session of a fixture of the tools folder.
Session toolsSession(const std::vector<std::string>& programArgs, const std::string& script,
                     const std::vector<std::string>& options = {}) {
    // Options of the debugger go first; programArgs starts with the main class and so has to come
    // last.
    std::vector<std::string> a = options;
    a.insert(a.end(), {"--sourcepath", DREMDB_TOOLS_SOURCES, "-cp", DREMDB_TOOLS_CLASSES});
    a.insert(a.end(), programArgs.begin(), programArgs.end());
    return dremdb(a, script);
}

}  // namespace

// The fixture computes each case with Java and prints it; the debugger,
// stopped in the same program, is asked for the same text.
TEST(Dremdb, ExpressionsComputeWhatJavaComputes) {
    // The first session only runs the program, to collect its table of expressions with the values
    // and types that Java gave them.
    Session java = toolsSession({"Exprs"}, "run\n");
    struct Case {
        std::string text, value, type;
    };
    std::vector<Case> cases;
    std::istringstream lines(java.out);
    for (std::string l; std::getline(lines, l);) {
        if (!l.starts_with("case ")) continue;
        // A line reads "case text => value : type". The first arrow and the last colon are taken
        // because an expression or a value may itself contain a colon. For "case 1 + 2 => 3 : int"
        // the arrow is at 10 and the colon at 15, which gives the text "1 + 2", the value "3" and
        // the type "int".
        auto arrow = l.find(" => "), colon = l.rfind(" : ");
        ASSERT_TRUE(arrow != std::string::npos && colon != std::string::npos) << l;
        cases.push_back({l.substr(5, arrow - 5), l.substr(arrow + 4, colon - arrow - 4), l.substr(colon + 3)});
    }
    // Without this check a fixture that printed no cases would leave the loops below empty, and
    // the test would pass having compared nothing.
    ASSERT_GT(cases.size(), 100u) << java.out;
    std::string script = "break Exprs:" + std::to_string(tools("Exprs.java", "table")) + "\nrun\n";
    // Each expression is asked for twice, once for its value and once for its static type. The
    // command text is what result() later finds the answers by.
    for (const Case& c : cases) script += "print " + c.text + "\nwhatis " + c.text + "\n";
    script += "run\n";
    std::vector<std::string> a = {"--json", "--sourcepath", DREMDB_TOOLS_SOURCES, "-cp", DREMDB_TOOLS_CLASSES, "Exprs"};
    Session r = dremdb(a, script);
    std::vector<Json> all = objects(r.out);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Json* printed = result(all, "print " + c.text);
        const Json* typed = result(all, "whatis " + c.text);
        ASSERT_TRUE(printed && typed) << r.out;
        // Compared with the empty string rather than tested for presence, so that a failure prints
        // the debugger's own message.
        EXPECT_EQ(printed->value("error", ""), "");
        // An answer without output is compared as an empty string, because indexing an empty array
        // is not allowed.
        EXPECT_EQ((*printed)["output"].size() > 0 ? (*printed)["output"][0].get<std::string>() : "",
                  c.text + " = " + c.value);
        EXPECT_EQ((*typed)["output"].size() > 0 ? (*typed)["output"][0].get<std::string>() : "", "type = " + c.type);
    }
    EXPECT_EQ(r.status, 0) << r.out;
}

// The defects a new user met, each in the session that showed it.
TEST(Dremdb, WhatMisledANewUser) {
    const std::string nest = "demo/Nest.java";
    struct Case {
        const char* what;
        // The main class followed by the program's arguments.
        std::vector<std::string> program;
        std::string script;
        std::vector<std::string> expected;
    };
    // A few rows depend on counts or settings. continue 3 at i = 1 passes the hits at 2 and 3 and
    // stops at 4, and next 2 then goes once round the loop to 5. stop-on-uncaught is turned off in
    // the row about NullPointerException, so only the catch can cause the stop. A tbreak is gone
    // after its hit, so the listing that follows it must be empty.
    const Case cases[] = {
        {"a class named without its package",
         {"demo.Nest"},
         "break Nest:" + std::to_string(tools(nest, "anonymous")) + "\nrun\nquit\n",
         {"Breakpoint 1 hit: thread 1 \"main\", demo.Nest$1.apply(Nest.java:" +
          std::to_string(tools(nest, "anonymous")) + ")"}},
        {"an exception named without its package",
         {"Flow", "npe"},
         "set stop-on-uncaught off\ncatch NullPointerException\nrun\nquit\n",
         {"Catch 1: catch java.lang.NullPointerException",
          "Exception thrown (catch 1): thread 1 \"main\", Flow.main(Flow.java:" + std::to_string(flow("npe")) + ")"}},
        {"step up and step out run to the caller",
         {"Flow"},
         "break Flow.twice\nrun\nstep up\nrun\nstep out\nquit\n",
         {"(dremdb) step up\nStep completed: thread 1 \"main\", Flow.main(Flow.java:" + std::to_string(flow("call")),
          "(dremdb) step out\nStep completed: thread 1 \"main\", Flow.main(Flow.java:" +
              std::to_string(flow("call"))}},
        {"counts on next and continue",
         {"Hits"},
         "break Hits:" + std::to_string(tools("Hits.java", "round")) +
             "\nrun\ncontinue 3\nprint i\nnext 2\nprint i\nquit\n",
         {"Will pass breakpoint 1 2 more times.", "(dremdb) print i\ni = 4",
          "(dremdb) next 2\nStep completed: thread 1 \"main\", Hits.main(Hits.java:" +
              std::to_string(tools("Hits.java", "round")),
          "(dremdb) print i\ni = 5"}},
        {"words a command does not take",
         {"Flow"},
         "next x\nstep 0\nfinish now\nwhere some\nbreak Flow.twice extra\nquit\n",
         {"error: usage: next [n]", "error: usage: step [n | up | out]", "error: usage: finish",
          "error: usage: where [all]", "error: usage: break <Class:line | Class.method> [if <condition>]"}},
        {"a condition on tbreak",
         {"Flow"},
         "tbreak Flow.twice if n == 2\nrun\nprint n\nbreakpoints\nquit\n",
         {"Breakpoint 1 (once) deferred until Flow is loaded if n == 2", "(dremdb) print n\nn = 2",
          "(dremdb) breakpoints\nNo breakpoints."}},
        {"statics while the program runs",
         {"Values", "vals", "3000"},
         "break Values:" + std::to_string(values("nap")) + "\nrun\nclear all\nresume\nprint Values.naps > -1\nprint v\nquit\n",
         {"Values.naps > -1 = true",
          "no class named 'v'; its locals and fields need a stopped thread, and the thread is running: suspend the "
          "program (suspend) or stop it at a breakpoint first"}},
        {"the state of suspended threads",
         {"Locks"},
         "break Locks:" + std::to_string(tools("Locks.java", "ready")) + "\nrun\nthreads\nrun\n",
         {"\"sleeper\"  sleeping, suspended", "\"waiter\"  waiting, suspended",
          "\"blocked\"  waiting for a monitor, suspended"}},
        {"an exception's message and $exception",
         {"Flow", "npe"},
         "run\nprint $exception\nprint $exception.getMessage()\nquit\n",
         {"Uncaught exception: thread 1 \"main\", Flow.main(Flow.java:" + std::to_string(flow("npe")) +
              ")\n  exception java.lang.NullPointerException (id=",
          "Cannot invoke \"Object.hashCode()\" because \"nothing\" is null; nothing catches it",
          "$exception = java.lang.NullPointerException (id=",
          "$exception.getMessage() = \"Cannot invoke \\\"Object.hashCode()\\\" because \\\"nothing\\\" is null\""}},
        {"down at the innermost frame, up at the outermost",
         {"Flow"},
         "break Flow.twice\nrun\ndown\nup\nup\nquit\n",
         {"(dremdb) down\nerror: already at the innermost frame", "(dremdb) up\nerror: already at the outermost frame"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new session for each row, so breakpoint numbers start at 1 again and no setting
        // carries over.
        Session r = toolsSession(c.program, c.script);
        expectAll(r, c.expected);
    }
}

TEST(Dremdb, BreakpointsAreManagedAfterTheyAreSet) {
    const std::string round = std::to_string(tools("Hits.java", "round"));
    // The first stop is at i = 1. With i % 3 == 0 and one hit to ignore, 3 is passed and 6 stops.
    // Breakpoint 1 then loses its condition and is disabled, so only the temporary one stops, at
    // 9; enabled again, the first stops at 10. The temporary one has gone by then, which is why
    // delete reports a single breakpoint.
    Session r = toolsSession({"Hits"}, "break Hits:" + round +
                                           "\nrun\ncondition 1 i % 3 == 0\nignore 1 1\ninfo breakpoints\nrun\n"
                                           "print i\ncondition 1\ndisable 1\nbreakpoints\ntbreak Hits:" +
                                           round + " if i == 9\nrun\nprint i\nenable 1\nrun\nprint i\n"
                                                   "delete\nbreakpoints\nrun\n");
    expectAll(r, {
                     "1  Hits:" + round + "  set at Hits.main:" + round +
                         "  if i % 3 == 0  [condition evaluated in the agent]  (hit 1 time)  (passes the next 1 over)",
                     // A condition changed after the breakpoint was set goes to the agent too.
                     "Breakpoint 1 stops only if i % 3 == 0. [condition evaluated in the agent]",
                     // i == 3 is passed over, 6 stops.
                     "(dremdb) print i\ni = 6",
                     "Breakpoint 1 now stops unconditionally.",
                     "1  Hits:" + round + "  disabled  (hit ",
                     "Breakpoint 2 (once) set at Hits.main:" + round + " if i == 9",
                     "Breakpoint 2 hit",
                     "(dremdb) print i\ni = 9",
                     "(dremdb) print i\ni = 10",
                     "Deleted 1 breakpoint(s).",
                     "(dremdb) breakpoints\nNo breakpoints.",
                     "Hits: 55",
                 });
    EXPECT_EQ(r.status, 0) << r.out;
}

TEST(Dremdb, DisplaysAreShownAtEveryStop) {
    const std::string round = std::to_string(tools("Hits.java", "round"));
    // total is shown before the current i is added: 0 at i = 1 and 1 at i = 2, while i * 2 gives 2
    // and 4. Removing display 1 leaves the other with its number 2, and at i = 3 only "2: i * 2 =
    // 6" may appear.
    Session r = toolsSession({"Hits"}, "break Hits:" + round +
                                           "\nrun\ndisplay total\ndisplay i * 2\nrun\nundisplay 1\ninfo display\n"
                                           "run\nundisplay\ndelete\nrun\n");
    expectAll(r, {"(dremdb) display total\n1: total = 0", "2: i * 2 = 2", "1: total = 1\n2: i * 2 = 4",
                  "(dremdb) info display\n2: i * 2\n", "\n2: i * 2 = 6\n", "Hits: 55"});
    // At the third stop total is 3, so this text would show up if undisplay 1 had not taken
    // effect.
    EXPECT_EQ(r.out.find("1: total = 3"), std::string::npos) << r.out;
}

TEST(Dremdb, FlowCommandsReturnPopRestartAndRunToAPlace) {
    const std::string call = std::to_string(flow("call")), twice = std::to_string(flow("twice"));
    // advance names a line of main while twice is running; leaving the frame ends it, so the stop
    // is at the call in main and not at the line asked for. After restart the class is not loaded
    // yet, so the breakpoint is deferred again with its count at 0. It has number 2 because the
    // number of the cleared one is not used again.
    Session r = toolsSession(
        {"Flow"}, "break Flow.twice\nrun\nreturn 100\nprint sum\nrun\nuntil\nclear all\nadvance " +
                      std::to_string(flow("after")) +
                      "\nreturn 1\nbreak Flow.twice\nrun\npop\nwhere\nstep\nrestart frame\nprint n\nadvance " +
                      std::to_string(flow("after")) + "\nrestart\nbreakpoints\nrun\nkill\n");
    expectAll(r, {
                     "Returned 100 from twice.\nStep completed: thread 1 \"main\", Flow.main(Flow.java:" + call + ")",
                     "(dremdb) print sum\nsum = 0",  // the return value is added as the line goes on
                     "(dremdb) until\nStep completed: thread 1 \"main\", Flow.twice(Flow.java:" +
                         std::to_string(flow("twice") + 1) + ")",
                     "Popped; the caller stands at the call again:\n[0] Flow.main(Flow.java:" + call + ")",
                     "(dremdb) restart frame\nStep completed: thread 1 \"main\", Flow.twice(Flow.java:" + twice + ")",
                     "(dremdb) advance " + std::to_string(flow("after")) +
                         "\nStep completed: thread 1 \"main\", Flow.main(Flow.java:" + call + ")",
                     "error: main returns nothing (void): type return without a value",
                     "Launched again.\nThe debuggee is suspended before its main method",
                     "Removed 1 breakpoint(s).",
                     // A frame entered again is run out of as any other.
                     "(dremdb) print n\nn = 2\n(dremdb) advance " + std::to_string(flow("after")) +
                         "\nStep completed: thread 1 \"main\", Flow.main(Flow.java:" + call + ")",
                     "(dremdb) breakpoints\n2  Flow.twice  deferred until Flow is loaded  (hit 0 times)",
                     "(dremdb) kill\nKilled the debuggee.",
                 });
}

TEST(Dremdb, CollectionsAndObjectsArePrintedWithTheirContents) {
    // The stop is in twice, but the collections are locals of main, so up has to select the
    // caller's frame before they can be printed.
    Session r = toolsSession({"Flow"}, "break Flow.twice\nrun\nup\nprint list\nprint map\nprint text\n"
                                       "set print tostring off\nprint text\nprint/x 255\nquit\n");
    expectAll(r, {"list = java.util.ArrayList (id=", ") size=2\n  \"a\"\n  \"b\"\n",
                  ") size=2\n  \"fig\" -> 5\n  \"kiwi\" -> 3\n", "text = java.lang.StringBuilder (id=",
                  ") \"so far\"\n", "Objects are printed without their toString().",
                  "print/x 255\n255 = 0xff"});
}

TEST(Dremdb, MonitorsThreadGroupsAndInterrupts) {
    // At the marked line main owns a monitor while the other threads are blocked, waiting or
    // asleep. Only main's thread number is part of the expected texts; the others are recognised
    // by name.
    Session r = toolsSession({"Locks"}, "break Locks:" + std::to_string(tools("Locks.java", "ready")) +
                                            "\nrun\nlocks\nthreadgroups\ninterrupt sleeper\nrun\n");
    expectAll(r, {"owned by thread 1 \"main\", entered 1 time\n  blocked entering it: ", "\"blocked\"",
                  "waiting in its wait(): ", "\"waiter\"", "group \"system\"", "  group \"main\"\n    thread 1 \"main\"",
                  "Interrupted thread ", "Locks: sleeper interrupted", "Locks: done"});
    EXPECT_EQ(r.status, 0) << r.out;
}

TEST(Dremdb, CommandFilesHelpAndRepeatedCommands) {
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("dremdb_x_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // dremdb starts. This file runs the second one with source, to check that command files nest.
    std::ofstream((dir / "first.cmds").string()) << "# breakpoints first\nbreak Hits:"
                                                  << tools("Hits.java", "round") << "\nsource " << (dir / "more.cmds").string()
                                                  << "\n";
    // The unknown command ends the file, so print 99 after it must not run, while the commands on
    // standard input still do.
    std::ofstream((dir / "more.cmds").string()) << "run\nprint i\nfrobnicate\nprint 99\n";
    // The file given with -x runs first and leaves the program stopped at i = 1. next and the two
    // empty lines then make three steps; as two steps go once round the loop, i has become 2,
    // where a single next would have left it at 1.
    Session r = toolsSession({"Hits"}, "help until\nnext\n\n\nprint i\nquit\n", {"-x", (dir / "first.cmds").string()});
    expectAll(r, {"(dremdb) source " + (dir / "first.cmds").string(), "(dremdb) run\nBreakpoint 1 set at", "i = 1",
                  "unknown command 'frobnicate'", "until [line]\n  runs to a later line",
                  "Enter on an empty line runs it again.",
                  // next, then Enter twice: two more steps.
                  "(dremdb) print i\ni = 2"});
    EXPECT_EQ(r.out.find("99 = 99"), std::string::npos) << r.out;  // a failure ends the file
    std::filesystem::remove_all(dir);
}

TEST(Dremdb, OnATerminalTabCompletesMembersAndCtrlCReachesARunningProgramOrCall) {
    std::filesystem::path home = std::filesystem::temp_directory_path() / ("dremdb_home_t" + std::to_string(getpid()));
    std::filesystem::create_directories(home);
    Terminal t(home, launchValues({"vals", "600000"}));
    ASSERT_GE(t.pid, 0);
    t.expect("(dremdb) ");
    t.type("break Values:" + std::to_string(values("nap")) + "\nrun\n");
    t.expect("Breakpoint 1 hit");
    t.expect("(dremdb) ");
    t.type("print v.nam\t\n");  // a field after a dot
    t.expect("v.name = \"vals\"");
    t.expect("(dremdb) ");
    t.type("print Values.slow(600000)\n");
    // The echoed line end shows that the command has been taken. Ctrl-C sent any earlier would
    // only drop the line being typed.
    t.expect("slow(600000)\r\n");  // the line is taken: the call runs
    t.type("\x03");                 // and is given up on
    t.expect("interrupted; the method runs on in its thread");
    t.expect("(dremdb) ");
    t.type("where\n");
    t.expect("still runs Values.slow(), the call given up on");
    t.expect("(dremdb) ");
    // The call given up on still occupies main's thread, so the program goes on running after
    // resume although naps is 0, and the next Ctrl-C finds something to suspend.
    t.type("clear all\nset Values.naps = 0\nresume\n");
    t.expect("All threads resumed.");
    t.type("\x03");  // after resume, not only during run
    t.expect("Suspended: thread ");
    t.expect("(dremdb) ");
    t.type("quit\n");
    t.expect("Session ended.");
    EXPECT_EQ(t.wait(), 0) << t.out;
    std::filesystem::remove_all(home);
}

// On a terminal an empty line steps again after next, and gives only a new
// prompt after where; a line given up on with Ctrl-C leaves "^C" after it,
// and the next command is shown once, as typed.
TEST(Dremdb, OnATerminalEnterRepeatsAStepAndCtrlCDropsTheLineTyped) {
    std::filesystem::path home = std::filesystem::temp_directory_path() / ("dremdb_home_e" + std::to_string(getpid()));
    std::filesystem::create_directories(home);
    Terminal t(home, launchTools("Flow"));
    ASSERT_GE(t.pid, 0);
    const std::string twice = "Flow.twice(Flow.java:";
    t.expect("(dremdb) ");
    t.type("break Flow.twice\nrun\n");
    t.expect("Breakpoint 1 hit: thread 1 \"main\", " + twice + std::to_string(flow("twice")) + ")");
    t.expect("(dremdb) ");
    t.type("next\n");
    t.expect("Step completed: thread 1 \"main\", " + twice + std::to_string(flow("twice") + 1) + ")");
    t.expect("(dremdb) ");
    t.type("\n");
    // The line break directly before the result is the echo of Enter alone: the step is repeated
    // without the command being typed or shown again.
    t.expect("\r\nStep completed: thread 1 \"main\", Flow.main(Flow.java:" + std::to_string(flow("call")) + ")");
    t.expect("(dremdb) ");
    t.type("where\n");
    t.expect("=>[0] Flow.main(Flow.java:");
    t.expect("(dremdb) ");
    t.type("\n");
    // where is not repeated by Enter, so nothing but a new prompt may follow the line break.
    t.expect("\r\n(dremdb) ");
    t.type("wher");
    // Waits for the echo so that the letters are in the edited line before Ctrl-C is sent to drop
    // them.
    t.expect("wher");
    t.type("\x03");
    t.expect("^C\r\n(dremdb) ");
    t.type("where\n");
    t.expect("where\r\n=>[0] Flow.main(Flow.java:");
    t.expect("(dremdb) ");
    t.type("quit\n");
    t.expect("Session ended.");
    EXPECT_EQ(t.wait(), 0) << t.out;
    // Each command once after the prompt: none shown twice.
    EXPECT_EQ(t.out.find("where\r\nwhere"), std::string::npos) << t.out;
    EXPECT_EQ(t.out.find("(dremdb) (dremdb) "), std::string::npos) << t.out;
    std::filesystem::remove_all(home);
}

// redefine replaces a loaded class whose class file changed since the launch:
// the frame that runs the old code is named and finishes in it, the next call
// runs the new code and stops at the breakpoint set again in it; a change of
// shape is refused with the VM's reason, and nothing changed is said so.
TEST(Dremdb, RedefineReplacesTheClassesThatChanged) {
    // The class path points to a private copy of the class, as the test overwrites the class file
    // while the program runs.
    std::filesystem::path home = std::filesystem::temp_directory_path() / ("dremdb_home_h" + std::to_string(getpid()));
    std::filesystem::path folder = home / "classes";
    std::filesystem::create_directories(folder);
    // Puts one version of Swap.class in place of the one before; without overwrite_existing the
    // second copy would fail.
    auto put = [&folder](const std::string& version) {
        std::filesystem::copy_file(std::filesystem::path(DREMDB_HOTSWAP_CLASSES) / version / "Swap.class",
                                   folder / "Swap.class", std::filesystem::copy_options::overwrite_existing);
    };
    // Version 1 has to be there before the launch, both to be run and as the state that later
    // changes are measured against.
    put("v1");
    // Taken from the source of version 1 but also expected after the replacement, so word must
    // stay on the same line in version 2.
    const std::string word = std::to_string(tools("hotswap/v1/Swap.java", "word"));
    Terminal t(home, {"--sourcepath", std::string(DREMDB_TOOLS_SOURCES) + "/hotswap/v1", "-cp", folder.string(), "Swap"});
    ASSERT_GE(t.pid, 0);
    t.expect("(dremdb) ");
    t.type("break Swap.word\nrun\n");
    t.expect("Breakpoint 1 hit: thread 1 \"main\", Swap.word(Swap.java:" + word + ")");
    t.expect("(dremdb) ");
    t.type("redefine\n");
    t.expect("No class file has changed since the launch.");
    t.expect("(dremdb) ");
    // Copied only after the first redefine has answered, so that command is sure to have found
    // nothing changed.
    put("v2");
    t.type("redefine\n");
    t.expect("Replaced Swap.");
    t.expect("Frame 0 of thread 1 \"main\" still runs the old code");
    t.expect("(dremdb) ");
    t.type("run\n");
    // The suspended frame finishes in the old code and prints old; only the next call enters the
    // new code, where the breakpoint must have been set again to stop it.
    t.expect("Swap: old");
    t.expect("Breakpoint 1 hit: thread 1 \"main\", Swap.word(Swap.java:" + word + ")");
    t.expect("(dremdb) ");
    // Version 3 changes the shape of the class, which the VM refuses. The new printed further down
    // comes from version 2, so the refusal left the earlier replacement in place.
    put("v3");
    t.type("redefine\n");
    t.expect("Not replaced Swap: ");
    t.expect("SCHEMA_CHANGE_NOT_IMPLEMENTED");
    t.expect("error: no class was replaced");
    t.expect("(dremdb) ");
    t.type("run\n");
    t.expect("Swap: new");
    t.expect("The debuggee ended with exit status 0.");
    EXPECT_EQ(t.wait(), 0) << t.out;
    std::filesystem::remove_all(home);
}
