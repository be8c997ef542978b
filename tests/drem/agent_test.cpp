// The agent loaded into JVMs started through jvmhost, with -Xcheck:jni.
#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The outcome of one child process. A default value has status -1, which equals none of the exit
// statuses the tests name, so a run that could not be started fails their equality checks instead
// of passing as a clean exit.
struct JvmRun {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Starts jvmhost with the arguments and extra environment, and collects
// both output streams and the status.
JvmRun runJvm(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    int outPipe[2], errPipe[2];
    // Without both pipes nothing is started, and the caller gets the default status -1 with empty
    // streams.
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        close(outPipe[0]);
        close(errPipe[0]);
        // The agent appends this variable to its options, so a value inherited from the tester's
        // shell would change every case. It is removed before the loop below, which may set it
        // again on purpose.
        unsetenv("_JAVA_DREM_OPTIONS");
        // putenv keeps the pointer instead of copying the text, so the strings must stay alive
        // until execv. They belong to the caller's vector, which outlives this loop.
        for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> argv;
        std::string host = DREM_JVMHOST;
        argv.push_back(host.data());
        // execv wants writable char pointers and args is const, hence the copy. The vector must
        // not change once pointers into it have been taken, and host must live just as long.
        std::vector<std::string> copy = args;
        for (std::string& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(host.c_str(), argv.data());
        // Reached only when execv failed. _exit skips the exit handlers and buffered test output
        // that the fork duplicated, and 127 is the shell's customary status for a command that
        // could not be run.
        _exit(127);
    }
    // The parent has to drop its own write ends, or the pipes would never report end of file and
    // the loop below would run into its timeout.
    close(outPipe[1]);
    close(errPipe[1]);
    JvmRun run;
    // Both pipes are watched together. Reading one to its end first could deadlock: the child
    // would block on the other pipe once that was full, and never close the first.
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open = 2;
    while (open > 0) {
        // The limit of 60000 ms is on silence, not on the whole run, since each call starts the
        // wait anew. On a timeout or a poll error the child is killed, what was read so far is
        // kept, and the status becomes 128 + 9 = 137.
        if (poll(fds, 2, 60000) <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A closed pipe may report POLLHUP without POLLIN, and it still has to be read to
            // drain it and see the end of file. Testing for POLLIN alone could spin here for ever.
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                // Zero bytes is end of file and a negative count an error; either finishes this
                // stream. poll ignores an entry whose descriptor is -1, so the array keeps its two
                // places and i still selects the right sink.
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int wstatus = 0;
    // The streams can close before the process is gone, so this waits for the real end and also
    // leaves no zombie behind.
    waitpid(pid, &wstatus, 0);
    // Exit code 2 stays 2, while a death by signal 6 gives 134, so the two kinds do not overlap
    // for the small exit codes expected here.
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return run;
}

const std::string kAgent = DREM_LIBRARY;
// Used where DremTrigger needs its native trigger, which kAgent does not have;
// ReleaseLibraryHasNoTrigger checks that difference.
const std::string kTestAgent = DREM_TEST_LIBRARY;
const std::string kFixtures = DREM_FIXTURES;
// Points the agent's library search at a directory that should not exist, so that a lookup of
// netwire fails the same way on every machine, whatever Java runtime is installed there.
const std::string kNoTransportDir = "-Dzeph.boot.library.path=/nonexistent/drem";

// Builds the command line for runJvm. Order matters: the JVM takes its own options only before the
// main class, and whatever follows that class goes to the Java program. The agent options are
// passed unaltered, so an empty string leaves a bare "=" after the library path.
std::vector<std::string> withAgent(const std::string& options, const std::string& mainClass = "Hello",
                                   const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"-Xcheck:jni", "-XX:-CreateCoredumpOnCrash", kNoTransportDir,
                                     "-agentpath:" + kAgent + "=" + options, "-cp", kFixtures, mainClass};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// The warnings come from the -Xcheck:jni switch, so the check means something only for runs
// started with it. Both streams are searched, and a failure does not stop the calling test.
void expectNoJniWarnings(const JvmRun& run) {
    EXPECT_EQ(run.out.find("WARNING in native method"), std::string::npos) << run.out;
    EXPECT_EQ(run.err.find("WARNING in native method"), std::string::npos) << run.err;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ---- help ----

TEST(AgentHelp, PrintsBothBlocksAndEndsWithZero) {
    // The second environment holds bogus=1, which is a syntax error in other cases. Help has to
    // win over it: status 0 and nothing on stderr.
    for (const std::vector<std::string>& env :
         {std::vector<std::string>{}, std::vector<std::string>{"_JAVA_DREM_OPTIONS=transport=x,bogus=1"}}) {
        JvmRun run = runJvm(withAgent("help"), env);
        EXPECT_EQ(run.status, 0) << run.err;
        for (const char* line : {"Java Debugger DREM Agent Library",
                                 "drem usage: java -agentlib:drem=[help]|[<option>=<value>, ...]",
                                 "Option Name and Value", "suspend=y|n", "wait on startup?",
                                 "A timeout value of 0 (the default) is no timeout.", "strict=y|n", "stdalloc=y|n",
                                 "-Xrun"}) {
            EXPECT_TRUE(contains(run.out, line)) << line << "\n" << run.out;
        }
        // The agent does accept logflags, errorexit, datadump and debugflags, as other tests here
        // show, but the help text must not mention them.
        for (const char* hidden : {"logflags", "errorexit", "datadump", "debugflags", "coredump"}) {
            EXPECT_FALSE(contains(run.out, hidden)) << hidden;
        }
        // Hello prints "hello" when it runs, so its absence shows that the JVM ended before the
        // application's main method did its work. Other tests use the same sign.
        EXPECT_FALSE(contains(run.out, "hello"));
        EXPECT_EQ(run.err, "");
    }
}

// The table is longer than one printed message may be: every row of it
// arrives, each whole and in the table's order.
TEST(AgentHelp, EveryRowOfTheTableArrivesWhole) {
    JvmRun run = runJvm(withAgent("help"), {});
    EXPECT_EQ(run.status, 0) << run.err;
    const char* rows[] = {
        "suspend=y|n                      wait on startup?                  y\n",
        "transport=<name>                 transport spec                    none\n",
        "address=<listen/attach address>  transport spec                    \"\"\n",
        "server=y|n                       listen for debugger?              n\n",
        "allow=<IP|IP-list>               If server=y, allows connections only from the IP addresses/subnets specified.\n",
        "launch=<command line>            run debugger on event             none\n",
        "onthrow=<exception name>         debug on throw                    none\n",
        "onuncaught=y|n                   debug on any uncaught?            n\n",
        "timeout=<timeout value>          for listen/attach in milliseconds n\n",
        "includevirtualthreads=y|n        List of all threads includes virtual threads as well as platform threads.\n",
        "mutf8=y|n                        output modified utf-8             n\n",
        "quiet=y|n                        control over terminal messages    n\n",
        "Obsolete Options\n",
        "  - The older -Xrun form of loading the agent is deprecated; use -agentlib:drem.\n",
    };
    size_t at = 0;
    for (const char* row : rows) {
        // Each search starts where the previous row ended, which enforces the order. Since a row's
        // text includes its line end, a row cut short or split by other output is not found.
        size_t found = run.out.find(row, at);
        // This must stop the test: going on with npos would make the next start offset wrap round
        // to a small number and the later searches meaningless.
        ASSERT_NE(found, std::string::npos) << row << "\n" << run.out;
        at = found + std::strlen(row);
    }
}

// ---- option errors ----

struct OptionError {
    // A borrowed pointer, so the text must outlive the loop that uses it. Null is allowed only in
    // the placeholder row, because withAgent makes a std::string from it.
    const char* options;
    const char* env;  // _JAVA_DREM_OPTIONS, or null
    // Lines without their line ends. Joined with "\n" they must equal the whole of stderr, so an
    // extra message fails the case as surely as a missing one.
    std::vector<std::string> errLines;
};

// The argument is the option string after the environment's part has been joined on:
// "transport=netwire" with "server=y,bogus=1" in the variable is reported as
// "transport=netwire,server=y,bogus=1".
std::string syntax(const std::string& effective) {
    return "ERROR: DREM option syntax error: -agentlib:drem=" + effective;
}

// For example, "no transport specified" with "server=y" gives "ERROR: DREM no transport specified:
// -agentlib:drem=server=y".
std::string failure(const std::string& message, const std::string& effective) {
    return "ERROR: DREM " + message + ": -agentlib:drem=" + effective;
}

// Runs one JVM per case and compares its stderr exactly. The cases cover malformed values, options
// in the wrong order, missing or repeated transports, removed options, and strings completed from
// the environment.
TEST(AgentOptions, ErrorsPrintTheirMessageAndEndWithOne) {
    const std::string longName(100, 'n');
    const std::string longerValue = std::string(80, 'y');
    // Order within the string counts: address, allow and timeout need a transport named before
    // them, so "address=8000,transport=netwire" fails although a transport follows. Names and y/n
    // values are case-sensitive, as the Transport= and server=Y rows show.
    const std::vector<OptionError> cases = {
        {"transport=netwire,address=", nullptr, {syntax("transport=netwire,address=")}},
        {"transport=netwire,server=y,address", nullptr, {syntax("transport=netwire,server=y,address")}},
        {"transport=netwire,server", nullptr, {syntax("transport=netwire,server")}},
        {"transport=netwire,server=maybe", nullptr, {syntax("transport=netwire,server=maybe")}},
        {"transport=netwire,server=Y", nullptr, {syntax("transport=netwire,server=Y")}},
        {"transport=netwire,assert=yes", nullptr, {syntax("transport=netwire,assert=yes")}},
        {"bogus=1,transport=netwire", nullptr, {syntax("bogus=1,transport=netwire")}},
        {"Transport=netwire", nullptr, {syntax("Transport=netwire")}},
        {nullptr, nullptr, {}},  // placeholder for the long name, filled below
        {"address=8000,transport=netwire", nullptr,
         {failure("address specified without transport", "address=8000,transport=netwire")}},
        {"allow=*,transport=netwire", nullptr,
         {failure("allow specified without transport", "allow=*,transport=netwire")}},
        {"timeout=10,transport=netwire", nullptr,
         {failure("timeout specified without transport", "timeout=10,transport=netwire")}},
        {"server=y", nullptr, {failure("no transport specified", "server=y")}},
        {"", nullptr, {failure("no transport specified", "")}},
        {"transport=a,transport=b,server=y", nullptr,
         {failure("multiple transports are not supported in this release", "transport=a,transport=b,server=y")}},
        {"transport=netwire", nullptr,
         {"ERROR: DREM Non-server transport netwire must have a connection address specified through the "
          "'address=' option",
          failure("invalid option", "transport=netwire")}},
        {"transport=netwire,server=y,onthrow=java.io.IOException", nullptr,
         {failure("Specify launch=<command line> when using onthrow or onuncaught suboption",
                  "transport=netwire,server=y,onthrow=java.io.IOException")}},
        {"transport=netwire,server=y,onuncaught=y", nullptr,
         {failure("Specify launch=<command line> when using onthrow or onuncaught suboption",
                  "transport=netwire,server=y,onuncaught=y")}},
        {"transport=netwire,server=y,exitpause=y", nullptr,
         {failure("The exitpause option removed, use -XX:OnError", "transport=netwire,server=y,exitpause=y")}},
        {"precrash=y,transport=netwire,server=y", nullptr,
         {failure("The precrash option removed, use -XX:OnError", "precrash=y,transport=netwire,server=y")}},
        {"transport=netwire", "server=y,bogus=1", {syntax("transport=netwire,server=y,bogus=1")}},
        {"transport=netwire", "address=1,transport=b",
         {failure("multiple transports are not supported in this release", "transport=netwire,address=1,transport=b")}},
    };
    // A copy that can be altered, since cases is const and the rows with computed texts are still
    // to be put in.
    std::vector<OptionError> all = cases;
    // Named variables rather than temporaries, because the rows store only c_str() pointers.
    // Neither string may be changed or go out of scope before the loop ends.
    std::string longOptions = "transport=netwire," + longName + "=1";
    // Index 8 is the placeholder row, counted from zero. A row added or removed above it moves the
    // placeholder, and then this line overwrites a real case while the null options reach the
    // loop.
    all[8] = {longOptions.c_str(), nullptr, {syntax(longOptions)}};
    std::string longYesNo = "transport=netwire,server=" + longerValue;
    all.push_back({longYesNo.c_str(), nullptr, {syntax(longYesNo)}});

    for (const OptionError& c : all) {
        SCOPED_TRACE(c.options);
        std::vector<std::string> env;
        if (c.env != nullptr) env.push_back(std::string("_JAVA_DREM_OPTIONS=") + c.env);
        JvmRun run = runJvm(withAgent(c.options), env);
        EXPECT_EQ(run.status, 1) << run.err;
        std::string expected;
        for (const std::string& line : c.errLines) expected += line + "\n";
        EXPECT_EQ(run.err, expected);
        EXPECT_FALSE(contains(run.out, "hello"));
        expectNoJniWarnings(run);
    }
}

// No transport library can be found in these runs, so they still fail. Acceptance shows in how
// they fail: the parser raises no syntax error and the agent gets as far as trying to load
// netwire.
TEST(AgentOptions, AcceptedStringsReachTheTransport) {
    struct Accepted {
        const char* options;
        const char* env;
    };
    // An empty address is accepted when another option follows it, as in the first row, whereas
    // the same "address=" at the very end of the string is a syntax error in the test above. The
    // fourth row becomes valid only once the environment adds server=y.
    const Accepted cases[] = {
        {"transport=netwire,address=,server=y", nullptr},
        {"transport=netwire,server=y,suspend=n,strict=y,stdalloc=n,mutf8=y,quiet=y,timeout=5", nullptr},
        {"transport=netwire,address=localhost:1", nullptr},
        {"transport=netwire", "server=y"},
        {"transport=netwire,server=y,includevirtualthreads=y,datadump=y,assert=fatal,debugflags=0x1", nullptr},
    };
    for (const Accepted& c : cases) {
        SCOPED_TRACE(c.options);
        std::vector<std::string> env;
        if (c.env != nullptr) env.push_back(std::string("_JAVA_DREM_OPTIONS=") + c.env);
        JvmRun run = runJvm(withAgent(c.options), env);
        EXPECT_FALSE(contains(run.err, "option syntax error")) << run.err;
        EXPECT_TRUE(contains(run.err, "ERROR: transport library not found: netwire\n")) << run.err;
        EXPECT_TRUE(contains(run.err, "ERROR: DREM Transport netwire failed to initialize, TRANSPORT_LOAD(509)\n"))
            << run.err;
        expectNoJniWarnings(run);
    }
}

// ---- start-up without a transport library ----

TEST(AgentStartup, MissingTransportEndsThroughTheFatalExit) {
    JvmRun run = runJvm(withAgent("transport=netwire,server=y"));
    EXPECT_EQ(run.status, 1);
    // The three lines must follow one another directly and in this order. Only the source line
    // number in brackets is left open, so that edits to the agent's code do not break the test.
    EXPECT_TRUE(std::regex_search(
        run.err, std::regex("ERROR: transport library not found: netwire\n"
                            "ERROR: DREM Transport netwire failed to initialize, TRANSPORT_LOAD\\(509\\)\n"
                            "DREM exit error AGENT_ERROR_TRANSPORT_LOAD\\(196\\): No transports initialized "
                            "\\[debugInit\\.cpp:[0-9]+\\]\n")))
        << run.err;
    // This text is looked for in both streams joined together, so the test does not depend on
    // which one the JVM writes it to.
    EXPECT_TRUE(contains(run.out + run.err, "FATAL ERROR in native method: DREM No transports initialized, "
                                            "jvmtiError=AGENT_ERROR_TRANSPORT_LOAD(196)"))
        << run.out;
    EXPECT_FALSE(contains(run.out, "hello"));
    expectNoJniWarnings(run);
}

// The argument list is written out here because withAgent would always add the library path
// property, and its absence is the case under test. The agent then stops with a null pointer error
// instead of reporting a missing transport.
TEST(AgentStartup, MissingBootLibraryPathIsFatal) {
    std::vector<std::string> args = {"-Xcheck:jni", "-XX:-CreateCoredumpOnCrash",
                                     "-agentpath:" + kAgent + "=transport=netwire,server=y", "-cp", kFixtures,
                                     "Hello"};
    JvmRun run = runJvm(args);
    EXPECT_NE(run.status, 0);
    EXPECT_TRUE(contains(run.err, "ERROR: DREM Can't get property value for zeph.boot.library.path\n")) << run.err;
    EXPECT_TRUE(contains(run.err, "DREM exit error AGENT_ERROR_NULL_POINTER(201): ")) << run.err;
}

// With errorexit=y the first error message itself ends the process. The code is therefore 181 for
// the requested exit, not the 196 that the same missing transport gives otherwise.
TEST(AgentStartup, ErrorExitEndsAtTheFirstErrorMessage) {
    JvmRun run = runJvm(withAgent("transport=netwire,server=y,errorexit=y"));
    EXPECT_NE(run.status, 0);
    EXPECT_TRUE(std::regex_search(run.err,
                                  std::regex("ERROR: transport library not found: netwire\n"
                                             "DREM exit error AGENT_ERROR_INTERNAL\\(181\\): Requested errorexit=y "
                                             "exit\\(\\) \\[error_messages\\.cpp:[0-9]+\\]\n")))
        << run.err;
    EXPECT_TRUE(contains(run.out + run.err, "FATAL ERROR in native method: DREM Requested errorexit=y exit(), "
                                            "jvmtiError=AGENT_ERROR_INTERNAL(181)"));
    // This message normally comes second, after the "not found" line, so it must not be reached.
    EXPECT_FALSE(contains(run.err, "failed to initialize"));
}

// The first agent gets onuncaught=y and launch=x so that it puts off starting its transport.
// Without them it would end the JVM over the missing library before the second agent was loaded.
TEST(AgentStartup, SecondLoadIsRefused) {
    std::vector<std::string> args = {"-Xcheck:jni", kNoTransportDir,
                                     "-agentpath:" + kAgent + "=transport=netwire,server=y,onuncaught=y,launch=x",
                                     "-agentpath:" + kAgent + "=transport=netwire,server=y",
                                     "-cp", kFixtures, "Hello"};
    JvmRun run = runJvm(args);
    EXPECT_NE(run.status, 0);
    EXPECT_TRUE(contains(run.err, "ERROR: Cannot load this JVM TI agent twice, check your java command line for "
                                  "duplicate drem options.\n"))
        << run.err;
    EXPECT_FALSE(contains(run.out, "hello"));
}

// Thrower raises a FileNotFoundException and then an IOException. The first is a subclass of the
// second and must not trigger, because the agent compares the exact class signature.
TEST(AgentStartup, OnThrowWaitsForExactlyThatClass) {
    // The process id keeps test processes that run at the same time out of each other's directory.
    std::string dir = ::testing::TempDir() + "drem_onthrow_" + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    std::string log = dir + "/log";
    // Flag 0x8 selects the MISC records, among which the messages checked below are expected.
    JvmRun run = runJvm(withAgent("transport=netwire,server=y,suspend=n,onthrow=java.io.IOException,launch=/bin/true,"
                               "logfile=" + log + ",logflags=0x8",
                               "Thrower"));
    EXPECT_EQ(run.status, 0) << run.err;
    // Both lines appear although the transport failed, so neither the missed nor the matching
    // exception stops the application.
    EXPECT_EQ(run.out, "after subclass\nafter exact\n");
    // The exact comparison also shows that start-up was tried only once; a second attempt would
    // repeat these lines.
    EXPECT_EQ(run.err,
              "ERROR: transport library not found: netwire\n"
              "ERROR: DREM Transport netwire failed to initialize, TRANSPORT_LOAD(509)\n");
    // The log shows the trigger in signature form and the one match.
    std::string text;
    // The agent adds the JVM's process id to the log name, and the test does not know that id, so
    // the file is found by its "log." prefix.
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (std::strncmp(e->d_name, "log.", 4) == 0) {
                std::ifstream in(dir + "/" + e->d_name);
                std::stringstream ss;
                ss << in.rdbuf();
                text = ss.str();
                // The file has to go before the rmdir below, which succeeds only on an empty
                // directory.
                std::remove((dir + "/" + e->d_name).c_str());
            }
        }
        closedir(d);
    }
    rmdir(dir.c_str());
    EXPECT_TRUE(contains(text, "Checking specific exception: looking for Ljava/io/IOException;, got "
                               "Ljava/io/FileNotFoundException;"))
        << text;
    EXPECT_TRUE(contains(text, "No initialization, didn't find right exception"));
    EXPECT_TRUE(contains(text, "Checking specific exception: looking for Ljava/io/IOException;, got "
                               "Ljava/io/IOException;"));
    size_t first = text.find("Initializing on specific exception");
    EXPECT_NE(first, std::string::npos);
    // The search resumes one character after the first hit, so it finds only a second one. If
    // there was no first hit, npos + 1 wraps to zero and the search covers the whole text again.
    EXPECT_EQ(text.find("Initializing on specific exception", first + 1), std::string::npos);
    expectNoJniWarnings(run);
}

// Started by an exception with suspend=y, but no transport could start:
// nobody can ever connect, so the thread that threw goes on and the
// application runs to its end.
TEST(AgentStartup, TriggerWithoutATransportDoesNotHoldTheThread) {
    struct Case {
        const char* trigger;
        const char* mainClass;
        const char* out;
    };
    const Case cases[] = {
        {"onthrow=java.io.IOException", "Thrower", "after subclass\nafter exact\n"},
        {"onuncaught=y", "Uncaught", "after uncaught\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trigger);
        // A thread that was held would leave the JVM silent until runJvm killed it, and the status
        // would be 137 instead of 0.
        JvmRun run = runJvm(
            withAgent(std::string("transport=netwire,server=y,suspend=y,launch=/bin/true,") + c.trigger, c.mainClass));
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, c.out);
        EXPECT_TRUE(contains(run.err, "ERROR: transport library not found: netwire\n"
                                      "ERROR: DREM Transport netwire failed to initialize, TRANSPORT_LOAD(509)\n"))
            << run.err;
        // A transport that fails while the agent is being loaded ends in this fatal exit. One that
        // fails later, at the trigger, must only print its errors and leave the application
        // running.
        EXPECT_FALSE(contains(run.err, "DREM exit error")) << run.err;
        expectNoJniWarnings(run);
    }
}

// ---- transport libraries that fail ----

TEST(AgentTransportLoad, EachRefusalHasItsMessageAndStatus) {
    // One refusal: name becomes the transport to load, mode reaches the fake library through
    // DREM_FAKE_TRANSPORT, and options follow the transport name in the agent's option string.
    struct Case {
        const char* name;
        const char* mode;
        const char* options;
        std::vector<std::string> lines;  // after the transport's own lines come the agent's
        // It is 2 when the library loaded but could not be started (code 197), and 1 when it has
        // no usable entry point (code 196).
        int status;
        // Borrowed from the two strings below, which must outlive the table. The text stops before
        // the bracketed source position, which would change with the agent's code.
        const char* exitLine;
    };
    const std::string transportInit =
        "DREM exit error AGENT_ERROR_TRANSPORT_INIT(197): No transports initialized";
    const std::string transportLoad =
        "DREM exit error AGENT_ERROR_TRANSPORT_LOAD(196): No transports initialized";
    // The v10 rows without allow get past the version check and fail later with the transport's
    // own error text, for a listening server and for an address to attach to alike. With allow,
    // the agent refuses the transport itself.
    const std::vector<Case> cases = {
        {"faketransport", "nothing", "server=y",
         {"ERROR: transport doesn't recognize all supported versions: { 1_1, 1_0 }",
          "ERROR: DREM Transport faketransport failed to initialize, TRANSPORT_INIT(510)"},
         2, transportInit.c_str()},
        {"faketransport", "enomem", "server=y",
         {"ERROR: insufficient memory to complete initialization",
          "ERROR: DREM Transport faketransport failed to initialize, TRANSPORT_INIT(510)"},
         2, transportInit.c_str()},
        {"faketransport", "eexist", "server=y",
         {"ERROR: transport doesn't support multiple environments",
          "ERROR: DREM Transport faketransport failed to initialize, TRANSPORT_INIT(510)"},
         2, transportInit.c_str()},
        {"faketransport", "seven", "server=y",
         {"ERROR: unrecognized error 7 from transport",
          "ERROR: DREM Transport faketransport failed to initialize, TRANSPORT_INIT(510)"},
         2, transportInit.c_str()},
        // Version 1.0 knows no allow list.
        {"faketransport", "v10", "server=y,allow=127.0.0.1",
         {"ERROR: Allow parameter is specified but transport doesn't support it",
          "ERROR: DREM Transport faketransport failed to initialize, TRANSPORT_INIT(510)"},
         2, transportInit.c_str()},
        {"faketransport", "v10", "server=y",
         {"ERROR: transport error 202: fake listen failure",
          "ERROR: DREM Transport faketransport failed to initialize, TRANSPORT_INIT(510)"},
         2, transportInit.c_str()},
        {"faketransport", "v10", "address=somewhere",
         {"ERROR: transport error 202: fake listen failure",
          "ERROR: DREM Transport faketransport failed to initialize, TRANSPORT_INIT(510)"},
         2, transportInit.c_str()},
        {"noentry", "nothing", "server=y",
         {"ERROR: transport library missing onLoad entry: noentry",
          "ERROR: DREM Transport noentry failed to initialize, TRANSPORT_LOAD(509)"},
         1, transportLoad.c_str()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.mode + " " + c.options);
        // The library path lists two directories separated by a colon. The first does not exist,
        // so a transport is found only if the search goes on to the second.
        std::vector<std::string> args = {
            "-Xcheck:jni", "-XX:-CreateCoredumpOnCrash",
            std::string("-Dzeph.boot.library.path=/nonexistent:") + DREM_FAKE_TRANSPORTS,
            "-agentpath:" + kAgent + "=transport=" + c.name + "," + c.options, "-cp", kFixtures, "Hello"};
        JvmRun run = runJvm(args, {std::string("DREM_FAKE_TRANSPORT=") + c.mode});
        EXPECT_EQ(run.status, c.status) << run.err;
        std::string expected;
        for (const std::string& line : c.lines) expected += line + "\n";
        expected += c.exitLine;
        // Only the beginning is compared, since the source position and possibly more lines
        // follow. If stderr is shorter, substr returns what there is and the comparison fails
        // without an exception.
        EXPECT_EQ(run.err.substr(0, expected.size()), expected) << run.err;
        EXPECT_FALSE(contains(run.out, "hello"));
        expectNoJniWarnings(run);
    }
}

// ---- log file ----

struct LogFiles {
    // The directory is already deleted when the caller gets this; the path is kept because the
    // logged option string contains it.
    std::string dir;
    std::vector<std::string> names;
    std::string text;
};

// Runs Hello with a log file and returns the names and joined contents of the files left behind.
// With onuncaught=y and no uncaught exception, the agent never tries its transport, so the run
// ends normally and the log holds start-up records. Empty flags leave logflags out altogether.
LogFiles runWithLog(const std::string& flags) {
    LogFiles files;
    // Some tests call this several times in one process, so the process id alone would not give
    // each run its own directory; the random number tells those runs apart.
    files.dir = ::testing::TempDir() + "drem_log_" + std::to_string(getpid()) + "_" + std::to_string(rand());
    mkdir(files.dir.c_str(), 0700);
    std::string options = "transport=netwire,server=y,onuncaught=y,launch=x,logfile=" + files.dir + "/drem.log";
    if (!flags.empty()) options += ",logflags=" + flags;
    JvmRun run = runJvm(withAgent(options));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "hello\n");
    if (DIR* d = opendir(files.dir.c_str())) {
        while (dirent* e = readdir(d)) {
            // Skips "." and "..", which would otherwise count as log files in names.
            if (e->d_name[0] == '.') continue;
            files.names.push_back(e->d_name);
            std::string path = files.dir + "/" + e->d_name;
            std::ifstream in(path);
            std::stringstream ss;
            ss << in.rdbuf();
            files.text += ss.str();
            std::remove(path.c_str());
        }
        closedir(d);
    }
    rmdir(files.dir.c_str());
    return files;
}

TEST(AgentLog, RecordsHaveTheirFixedForm) {
    LogFiles files = runWithLog("0xff");
    ASSERT_EQ(files.names.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(files.names[0], m, std::regex("drem\\.log\\.([0-9]+)")));
    // Copied now, because m is used again for every record below. The number in the file name must
    // equal the PID field of each record.
    const std::string pid = m[1];
    std::istringstream lines(files.text);
    std::string line;
    // The groups are the flavour, the process id and the message. Each line must match as a whole,
    // so a record may not spread over several lines, and its milliseconds are always written as
    // 000.
    const std::regex record(
        "\\[#\\|[0-9]{2}\\.[0-9]{2}\\.[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.000 [^|]*\\|FINEST\\|Orla1\\.5\\|drem\\|"
        "LOC=(JVM|JNI|JVMTI|MISC|STEP|LOC|CB|ERROR):\"[A-Za-z_]+\\.cpp\":[0-9]+;;PID=([0-9]+);THR=t@[0-9]+\\|:(.*)\\|#\\]");
    int count = 0;
    bool sawOnload = false, sawDone = false, sawJvmti = false;
    while (std::getline(lines, line)) {
        ++count;
        // Stops at the first malformed record, since the groups read below have no meaning without
        // a match.
        ASSERT_TRUE(std::regex_match(line, m, record)) << line;
        EXPECT_EQ(m[2], pid);
        const std::string message = m[3];
        // The record must repeat the option string exactly as runWithLog built it. The flags
        // gather over all lines, because the wanted records may stand anywhere in the log.
        sawOnload |= m[1] == "MISC" &&
                     message == "Onload: transport=netwire,server=y,onuncaught=y,launch=x,logfile=" + files.dir +
                                    "/drem.log,logflags=0xff";
        sawDone |= message == "OnLoad: DONE";
        sawJvmti |= m[1] == "JVMTI" && message == "SetEventCallbacks()";
    }
    EXPECT_GT(count, 3);
    EXPECT_TRUE(sawOnload) << files.text;
    EXPECT_TRUE(sawDone);
    EXPECT_TRUE(sawJvmti);
}

TEST(AgentLog, FlagsSelectFlavours) {
    // 010 is octal: the same MISC bit as 0x8 and 8.
    for (const char* flags : {"8", "0x8", "010"}) {
        SCOPED_TRACE(flags);
        LogFiles files = runWithLog(flags);
        ASSERT_EQ(files.names.size(), 1u);
        EXPECT_TRUE(contains(files.text, "|:OnLoad: DONE|#]"));
        EXPECT_FALSE(contains(files.text, "LOC=JVMTI:"));
    }
    // The opposite choice: bit 4 selects JVMTI and leaves out MISC, so together with the loop
    // above each flavour is shown both present and absent.
    LogFiles jvmtiOnly = runWithLog("4");
    ASSERT_EQ(jvmtiOnly.names.size(), 1u);
    EXPECT_FALSE(contains(jvmtiOnly.text, "LOC=MISC:"));
    EXPECT_TRUE(contains(jvmtiOnly.text, "|:AddCapabilities()|#]"));
}

// A log file name alone creates nothing. Flags that are missing, zero or not a number, such as
// "zero", all count as no flags.
TEST(AgentLog, NoFlagsNoFile) {
    for (const char* flags : {"", "0", "zero"}) {
        SCOPED_TRACE(flags);
        EXPECT_TRUE(runWithLog(flags).names.empty());
    }
}

// ---- fatal exit ----

struct FatalCase {
    // Passed to DremTrigger as text. It decides the exit status: 0 gives 0, 197 gives 2, and the
    // other codes used here give 1.
    int code;
    const char* how;  // "java": on a Java thread; "native": where no JNI environment exists
    int status;
    // A regular expression, so its parentheses and brackets are escaped, unlike fatalText, which
    // is searched for as plain text.
    const char* exitLine;
    // Null where no such text is checked, as for the codes 0 and 197 and for the native cases.
    const char* fatalText;
};

// Code 181 runs both ways to show the difference: on a Java thread the agent ends through JNI
// FatalError, while without a JNI environment it can only print the call it could not make, yet
// still exits with 1.
TEST(AgentFatalExit, StatusesAndLinesPerFamily) {
    const FatalCase cases[] = {
        {0, "java", 0, "DREM exit error JVMTI_ERROR_NONE\\(0\\): test trigger \\[test_hooks\\.cpp:[0-9]+\\]\n", nullptr},
        {197, "java", 2,
         "DREM exit error AGENT_ERROR_TRANSPORT_INIT\\(197\\): test trigger \\[test_hooks\\.cpp:[0-9]+\\]\n", nullptr},
        {110, "java", 1,
         "DREM exit error JVMTI_ERROR_OUT_OF_MEMORY\\(110\\): test trigger \\[test_hooks\\.cpp:[0-9]+\\]\n",
         "FATAL ERROR in native method: DREM test trigger, jvmtiError=JVMTI_ERROR_OUT_OF_MEMORY(110)"},
        {181, "java", 1,
         "DREM exit error AGENT_ERROR_INTERNAL\\(181\\): test trigger \\[test_hooks\\.cpp:[0-9]+\\]\n",
         "FATAL ERROR in native method: DREM test trigger, jvmtiError=AGENT_ERROR_INTERNAL(181)"},
        {181, "native", 1,
         "DREM exit error AGENT_ERROR_INTERNAL\\(181\\): test trigger \\[test_hooks\\.cpp:[0-9]+\\]\n"
         // JVM TI refuses a thread it does not know; the exit goes on.
         "ERROR: DREM unable to dispose of JVMTI environment: JVMTI_ERROR_UNATTACHED_THREAD\\(115\\)\n"
         "ERROR: DREM: Can't call JNI FatalError\\(NULL, \"DREM test trigger, "
         "jvmtiError=AGENT_ERROR_INTERNAL\\(181\\)\"\\)\n",
         nullptr},
        {0, "native", 0, "DREM exit error JVMTI_ERROR_NONE\\(0\\): test trigger \\[test_hooks\\.cpp:[0-9]+\\]\n",
         nullptr},
    };
    for (const FatalCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " " + c.how);
        // The agent waits for an exception named "none", so it stays idle until DremTrigger acts;
        // launch=x is there because onthrow requires it. The library path is given twice, once to
        // load the agent and once as an argument to the Java program.
        std::vector<std::string> args = {"-Xcheck:jni", "-XX:-CreateCoredumpOnCrash",
                                         "--enable-native-access=ALL-UNNAMED", kNoTransportDir,
                                         "-agentpath:" + kTestAgent + "=transport=netwire,server=y,onthrow=none,launch=x",
                                         "-cp", kFixtures, "DremTrigger", kTestAgent, std::to_string(c.code), c.how};
        JvmRun run = runJvm(args);
        // Without core dumps the JVM ends a FatalError with status 1.
        EXPECT_EQ(run.status, c.status) << run.err;
        // Anchored at the start of stderr, so nothing may be printed before the exit line, not
        // even a warning from the JVM.
        EXPECT_TRUE(std::regex_search(run.err, std::regex("^" + std::string(c.exitLine)))) << run.err;
        if (c.fatalText != nullptr) {
            EXPECT_TRUE(contains(run.out + run.err, c.fatalText)) << run.out << run.err;
        }
        // Holds for code 0 as well: an exit without an error must still end the process and not
        // return to the Java program.
        EXPECT_FALSE(contains(run.out, "still alive"));
        expectNoJniWarnings(run);
    }
}

// The ordinary library is loaded the same way, but the native call cannot be linked. The uncaught
// UnsatisfiedLinkError ends the JVM with status 1, so the missing "DREM exit error" line is what
// tells this from a fatal exit.
TEST(AgentFatalExit, ReleaseLibraryHasNoTrigger) {
    std::vector<std::string> args = {"-Xcheck:jni", "--enable-native-access=ALL-UNNAMED", kNoTransportDir,
                                     "-agentpath:" + kAgent + "=transport=netwire,server=y,onthrow=none,launch=x",
                                     "-cp", kFixtures, "DremTrigger", kAgent, "0"};
    JvmRun run = runJvm(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(contains(run.err, "java.lang.UnsatisfiedLinkError")) << run.err;
    EXPECT_FALSE(contains(run.err, "DREM exit error"));
}

}  // namespace
