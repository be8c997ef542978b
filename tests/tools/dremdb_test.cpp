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
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::json;

struct Session {
    std::string out;
    int status = -1;
};

// Runs dremdb with the script on its standard input; killed after the deadline.
// seen is told the output so far after each read.
Session dremdb(const std::vector<std::string>& args, const std::string& script,
               const std::function<void(const std::string&)>& seen = {}, int seconds = 120) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(in[1]);
        close(out[0]);
        std::vector<std::string> all = {DREMDB_PROGRAM};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    signal(SIGPIPE, SIG_IGN);
    if (write(in[1], script.data(), script.size()) < 0) ADD_FAILURE() << "script not written";
    close(in[1]);
    Session r;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        pollfd p{out[0], POLLIN, 0};
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0 || poll(&p, 1, left) <= 0) {
            ADD_FAILURE() << "dremdb did not end in time; output so far:\n" << r.out;
            kill(pid, SIGKILL);
            break;
        }
        char buffer[4096];
        ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        r.out.append(buffer, static_cast<std::size_t>(n));
        if (seen) seen(r.out);
    }
    close(out[0]);
    int w = 0;
    waitpid(pid, &w, 0);
    r.status = WIFEXITED(w) ? WEXITSTATUS(w) : 128 + WTERMSIG(w);
    return r;
}

std::vector<std::string> launch(const std::string& mainClass, const std::vector<std::string>& programArgs = {},
                                bool json = false) {
    std::vector<std::string> a = {"--sourcepath", DREMDB_SAMPLE_SOURCES, "-cp",
                                  std::string(DREMDB_SAMPLE_CLASSES) + ":" + DREMDB_TOOLS_CLASSES};
    if (json) a.push_back("--json");
    a.push_back(mainClass);
    a.insert(a.end(), programArgs.begin(), programArgs.end());
    return a;
}

int line(const std::string& file, const std::string& marker) {
    std::ifstream in(file);
    std::string text;
    for (int n = 1; std::getline(in, text); ++n) {
        if (text.find("// @" + marker) != std::string::npos) return n;
    }
    ADD_FAILURE() << "no @" << marker << " in " << file;
    return 0;
}

std::string basket(const std::string& marker) {
    return std::to_string(line(std::string(DREMDB_SAMPLE_SOURCES) + "/Basket.java", marker));
}

// Command results and events of a --json run, one object a line.
std::vector<Json> objects(const std::string& out) {
    std::vector<Json> all;
    std::size_t start = 0;
    while (start < out.size()) {
        std::size_t nl = out.find('\n', start);
        if (nl == std::string::npos) nl = out.size();
        Json j = Json::parse(out.substr(start, nl - start), nullptr, false);
        if (!j.is_discarded()) all.push_back(j);
        start = nl + 1;
    }
    return all;
}

const Json* result(const std::vector<Json>& all, const std::string& command, int nth = 0) {
    for (const Json& j : all) {
        if (j.value("command", "") == command && nth-- == 0) return &j;
    }
    return nullptr;
}

int values(const std::string& marker) { return line(std::string(DREMDB_TOOLS_SOURCES) + "/Values.java", marker); }

std::vector<std::string> launchValues(const std::vector<std::string>& programArgs = {}) {
    std::vector<std::string> a = {"--sourcepath", DREMDB_TOOLS_SOURCES, "-cp", DREMDB_TOOLS_CLASSES, "Values"};
    a.insert(a.end(), programArgs.begin(), programArgs.end());
    return a;
}

void expectAll(const Session& r, const std::vector<std::string>& expected) {
    for (const std::string& e : expected)
        EXPECT_NE(r.out.find(e), std::string::npos) << "missing: " << e << "\n" << r.out;
}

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
    const Json* hit = result(all, "run");
    ASSERT_TRUE(hit && hit->contains("stop")) << r.out;
    EXPECT_EQ((*hit)["stop"]["reason"], "breakpoint");
    EXPECT_EQ((*hit)["stop"]["breakpoint"], 1);
    EXPECT_EQ((*hit)["stop"]["class"], "Basket");
    EXPECT_EQ((*hit)["stop"]["method"], "checkout");
    EXPECT_EQ((*hit)["stop"]["line"], std::stoi(basket("checkout")));
    EXPECT_EQ((*hit)["stop"]["threadName"], "main");
    const Json* where = result(all, "where");
    ASSERT_TRUE(where) << r.out;
    EXPECT_EQ((*where)["output"], Json::array({"=>[0] Basket.checkout(Basket.java:" + basket("checkout") + ")",
                                               "  [1] Basket.main(Basket.java:" + basket("main") + ")"}))
        << r.out;
    // One instruction on: still the same line.
    const Json* stepped = result(all, "stepi");
    ASSERT_TRUE(stepped && stepped->contains("stop")) << r.out;
    EXPECT_EQ((*stepped)["stop"]["reason"], "step");
    EXPECT_EQ((*stepped)["stop"]["method"], "checkout");
    EXPECT_EQ((*stepped)["stop"]["line"], std::stoi(basket("checkout")));
    const Json* listed = result(all, "breakpoints", 1);
    ASSERT_TRUE(listed) << r.out;
    EXPECT_NE((*listed)["output"][0].get<std::string>().find("set at Basket.checkout:" + basket("checkout")),
              std::string::npos)
        << r.out;
    EXPECT_NE((*listed)["output"][1].get<std::string>().find("set at Basket.sum:" + basket("loop")), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\"Basket: ada pays 79\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("{\"event\":\"exited\",\"status\":0}"), std::string::npos) << r.out;
    EXPECT_EQ(r.status, 0) << r.out;
}

TEST(Dremdb, BadInputGetsAMessageAndTheSessionGoesOn) {
    struct Case {
        const char* command;
        const char* message;
    };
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
        ASSERT_TRUE(j) << r.out;
        EXPECT_FALSE((*j)["ok"].get<bool>());
        EXPECT_NE((*j).value("error", "").find(c.message), std::string::npos) << j->dump();
    }
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Basket: done"), std::string::npos) << r.out;
}

TEST(Dremdb, ADebuggeeThatDiesEndsTheSessionWithItsStatus) {
    struct Case {
        std::vector<std::string> launch;
        std::string script;  // its last command is one the debuggee dies in
        int status;
        std::string message;  // what the command it died in answers, if anything
    };
    const std::string stop = "break Values:" + std::to_string(values("main")) + "\nrun\n";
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
        EXPECT_EQ(r.out.find("(dremdb) print 1"), std::string::npos) << r.out;
    }
}

// A JVM started under the agent by hand, as for attaching; its output is
// read from out.
struct Vm {
    pid_t pid = -1;
    int out = -1;
    int in = -1;  // its standard input, open until closeInput
    std::string printed;

    Vm(const std::string& agentOptions, const std::vector<std::string>& programArgs,
       const std::string& classPath = DREMDB_SAMPLE_CLASSES) {
        std::filesystem::path bin = std::filesystem::path(DREMDB_PROGRAM).parent_path();
        std::vector<std::string> all = {
            (bin / "jvmhost").string(), "-Dzeph.boot.library.path=" + (bin / "../lib").string(),
            "-agentpath:" + (bin / "../lib/libdrem.so").string() + "=transport=netwire," + agentOptions, "-cp",
            classPath};
        all.insert(all.end(), programArgs.begin(), programArgs.end());
        int p[2], q[2];
        if (pipe(p) != 0) return;
        if (pipe(q) != 0) return;
        pid = fork();
        if (pid == 0) {
            dup2(p[1], 1);
            dup2(q[0], 0);
            close(p[0]);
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
    ~Vm() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0) close(out);
        closeInput();
    }
    void closeInput() {
        if (in >= 0) close(in);
        in = -1;
    }
    // Reads until the text appears or the output ends; the rest of the line is returned.
    std::string readUntil(const std::string& text) {
        for (;;) {
            if (auto at = printed.find(text); at != std::string::npos) {
                auto nl = printed.find('\n', at);
                if (nl != std::string::npos) return printed.substr(at + text.size(), nl - at - text.size());
            }
            pollfd fd{out, POLLIN, 0};
            char buffer[4096];
            ssize_t n = poll(&fd, 1, 60000) > 0 ? read(out, buffer, sizeof buffer) : -1;
            if (n <= 0) return {};
            printed.append(buffer, static_cast<std::size_t>(n));
        }
    }
    int wait() {
        readUntil("\n\n\n");  // to the end of its output
        int w = 0;
        waitpid(pid, &w, 0);
        pid = -1;
        return WIFEXITED(w) ? WEXITSTATUS(w) : 128 + WTERMSIG(w);
    }
};

TEST(Dremdb, AttachesToAListeningAgentAndListensForOne) {
    const std::string script = "break Basket.checkout\nrun\nprint this.owner\nrun\n";
    {
        SCOPED_TRACE("attach");
        Vm vm("server=y,suspend=y,address=127.0.0.1:0", {"Basket", "bob"});
        std::string address = vm.readUntil("Listening for transport netwire at address: ");
        ASSERT_FALSE(address.empty()) << vm.printed;
        Session r = dremdb({"--sourcepath", DREMDB_SAMPLE_SOURCES, "--attach", address}, script);
        EXPECT_NE(r.out.find("print this.owner\nthis.owner = \"bob\""), std::string::npos) << r.out;
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(vm.wait(), 0) << vm.printed;
        EXPECT_NE(vm.printed.find("Basket: bob pays 79"), std::string::npos) << vm.printed;
    }
    {
        SCOPED_TRACE("listen");
        std::unique_ptr<Vm> vm;
        const std::string listening = "Listening for the debuggee at 127.0.0.1:";
        Session r =
            dremdb({"--sourcepath", DREMDB_SAMPLE_SOURCES, "--listen", "0"}, script, [&](const std::string& out) {
                auto at = out.find(listening);
                auto nl = at == std::string::npos ? at : out.find('\n', at);
                if (vm || nl == std::string::npos) return;
                std::string port = out.substr(at + listening.size(), nl - at - listening.size());
                vm = std::make_unique<Vm>("server=n,suspend=y,address=127.0.0.1:" + port,
                                          std::vector<std::string>{"Basket", "cy"});
            });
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
    Vm vm("server=y,suspend=n,address=127.0.0.1:0", {"Ticker"}, DREMDB_TOOLS_CLASSES);
    std::string address = vm.readUntil("Listening for transport netwire at address: ");
    ASSERT_FALSE(address.empty()) << vm.printed;
    vm.readUntil("Ticker: running");
    Session r = dremdb({"--sourcepath", DREMDB_TOOLS_SOURCES, "--attach", address},
                       "break Ticker.tick\nrun\nprint ticks > 0\nclear all\nquit\n");
    expectAll(r, {"Attached to the debuggee.",
                  "Breakpoint 1 hit: thread 1 \"main\", Ticker.tick(Ticker.java:" +
                      std::to_string(line(std::string(DREMDB_TOOLS_SOURCES) + "/Ticker.java", "tick")) + ")",
                  "print ticks > 0\nticks > 0 = true", "Session ended."});
    EXPECT_EQ(r.status, 0) << r.out;
    vm.closeInput();
    EXPECT_EQ(vm.wait(), 0) << vm.printed;
}

TEST(Dremdb, RunLetsEveryThreadGoWhateverWasSuspendedAtTheStop) {
    // Suspensions added at a stop, and one thread resumed alone: run still
    // lets the program end (the thread that ends the VM starts while the
    // rest would be suspended).
    Session r =
        dremdb(launch("Basket"), "break Basket.sum\nrun\nsuspend\nsuspend 2\nsuspend\nresume 1\nthreads\nrun\n");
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
    const Case cases[] = {
        {"catch java.lang.IllegalStateException", true},
        {"catch caught *StateException", true},
        {"catch all java.lang.*", true},
        {"catch uncaught java.lang.IllegalStateException", false},
        {"catch caught *ArgumentException", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        Session r = dremdb(launch("Basket"), std::string(c.command) + "\nrun\nrun\n");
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
    args.insert(args.begin(), {"--timeout", "1000"});
    Session r = dremdb(args, script);
    expectAll(r,
              {
                  "the method has not returned within 1000 ms; it runs on in its thread and its result will be dropped",
                  "1 + 1 = 2",
                  "THREAD_NOT_SUSPENDED (13): the thread is running",
                  "(The call given up on in thread 1 \"main\" has returned; the thread runs on.)",
                  "Values: values 1 1 9999800001",
              });
    EXPECT_EQ(r.status, 0) << r.out;
}

TEST(Dremdb, ThreadsFramesListingsAndSources) {
    std::string script =
        "break Basket.sum\nrun\nwhere all\nup\ndown\n"
        "classes Basket*\nmethods Basket\nfields Basket\n"
        "sourcepath /nonexistent\nlist\nsourcepath " DREMDB_SAMPLE_SOURCES "\nlist Basket:5\nrun\n";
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
        EXPECT_EQ((*stepped)["stop"]["reason"], "step") << r.out;
        EXPECT_EQ((*stepped)["stop"]["method"], c.method) << r.out;
        EXPECT_EQ((*stepped)["stop"]["line"], tools(nest, c.to)) << r.out;
    }
}

// What the debuggee writes to either stream is forwarded, each in its
// order; in JSON with the stream named.
TEST(Dremdb, BothStreamsOfTheDebuggeeAreForwarded) {
    Session r = dremdb(launchTools("Streams", true), "run\n");
    std::map<std::string, std::vector<std::string>> seen;
    for (const Json& j : objects(r.out)) {
        if (j.value("event", "") == "output") seen[j.value("stream", "")].push_back(j.value("text", ""));
    }
    EXPECT_EQ(seen["stdout"], (std::vector<std::string>{"out 1", "out 2", "out 3"})) << r.out;
    EXPECT_EQ(seen["stderr"], (std::vector<std::string>{"err 1", "err 2", "err 3"})) << r.out;
    EXPECT_EQ(r.status, 0) << r.out;
}

TEST(Dremdb, WatchpointsStopWhereTheFieldIsReadOrChanged) {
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
    EXPECT_EQ(r.out.find("i = 5"), std::string::npos) << r.out;
    EXPECT_EQ(r.status, 0) << r.out;
}

// A string literal equals a string of its text, and never null.
TEST(Dremdb, AStringLiteralIsNeverEqualToNull) {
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
    int master = -1;
    std::string out;
    std::size_t matched = 0;  // where the last expected text ended

    Terminal(const std::filesystem::path& home, const std::vector<std::string>& args) {
        pid = forkpty(&master, nullptr, nullptr, nullptr);
        if (pid == 0) {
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
            ssize_t n = left > 0 && poll(&fd, 1, left) > 0 ? read(master, buffer, sizeof buffer) : -1;
            if (n <= 0) {
                ADD_FAILURE() << "no '" << text << "' in:\n" << out;
                return;
            }
            out.append(buffer, static_cast<std::size_t>(n));
        }
    }
    void type(const std::string& keys) {
        if (write(master, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) ADD_FAILURE() << "not typed";
    }
    // Its status; killed when it has not ended within a minute.
    int wait() {
        int w = 0;
        for (int i = 0; i < 600 && waitpid(pid, &w, WNOHANG) == 0; ++i) usleep(100000);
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
    std::filesystem::path home = std::filesystem::temp_directory_path() / ("dremdb_home_" + std::to_string(getpid()));
    std::filesystem::create_directories(home);
    Terminal t(home, launch("Basket"));
    ASSERT_GE(t.pid, 0);
    auto expect = [&t](const std::string& text) { t.expect(text); };
    auto type = [&t](const std::string& keys) { t.type(keys); };
    expect("(dremdb) ");
    type("tbre\tBasket.checkout\n");  // the command completed
    expect("Breakpoint 1 (once) deferred until Basket is loaded");
    expect("(dremdb) ");
    type("run\n");
    expect("Breakpoint 1 hit");
    expect("(dremdb) ");
    type("fields Bask\t\n");  // a loaded class completed
    expect("static int discountPercent");
    expect("(dremdb) ");
    type(
        "print ownr\x7f"
        "er\n");  // edited before it is sent
    expect("owner = \"ada\"");
    expect("(dremdb) ");
    type("\x1b[A\x1b[A\x1b[A\n");  // the history, three back: run
    expect("The debuggee ended with exit status 0.");
    EXPECT_EQ(t.wait(), 0) << t.out;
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
    Terminal t(home, launchValues({"vals", "1500"}));
    ASSERT_GE(t.pid, 0);
    t.expect("(dremdb) ");
    t.type("resume\n");
    t.expect("All threads resumed.");
    t.expect("Values: vals 1 1 9999800001");  // then it naps, and says so when done
    t.expect("(dremdb) ");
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
    Terminal t(home, launchValues({"vals", "600000"}));
    ASSERT_GE(t.pid, 0);
    t.expect("(dremdb) ");
    t.type("run\n");
    t.expect("Values: vals 1 1 9999800001");  // then it naps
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
