// The Linux host builds: the launch sequence over the real trel, which
// starts the JVM and the tool.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "commandline.h"
#include "shipped_tools.h"
#include "splitting_cases.h"
#include "trel.h"

// Launcher builds are started as real processes through run, which hands back the exit status and
// both output streams, and the tests compare those with what the tool or the VM prints or with the
// dump of the arguments. The splitting tests stay in this process instead. They call the trel
// library, which holds the parsed arguments until they are read back, so splitThroughTrel parses
// and copies in one go.
extern char** environ;

namespace {

struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

std::string slurp(int fd) {
    std::string s;
    // The child writes through a duplicate of this descriptor, which shares its offset, so after a
    // run the offset stands at the end of the output.
    lseek(fd, 0, SEEK_SET);
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) s.append(buffer, static_cast<size_t>(n));
    return s;
}

int tempFile() {
    char name[] = "/tmp/toollauncher-XXXXXX";
    int fd = mkstemp(name);
    // Unlinked at once: the file lasts as long as a descriptor to it is open and needs no cleanup.
    if (fd >= 0) unlink(name);
    return fd;
}

// Runs a program with the given arguments (argv[0] is the program's path)
// and extra environment entries "NAME=value".
Result run(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {}) {
    Result r;
    int out = tempFile(), err = tempFile();
    if (out < 0 || err < 0) {
        ADD_FAILURE() << "cannot make temporary files";
        return r;
    }
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> envStore;
    for (char** e = environ; *e != nullptr; ++e) {
        // The debug variable is dropped from the inherited environment, or a value set outside the
        // test would add a dump to the tool's output. A test that wants it passes it in extraEnv.
        if (std::string(*e).rfind("_JAVA_LAUNCHER_DEBUG=", 0) != 0) envStore.emplace_back(*e);
    }
    envStore.insert(envStore.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp;
    // Pointers are taken after the store is complete, since a growing vector would move its
    // strings.
    for (std::string& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Files instead of pipes let the parent wait first and read later, without a full pipe
    // blocking the child.
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << args[0] << ": " << rc;
    } else {
        int status = 0;
        waitpid(pid, &status, 0);
        // A signal is reported the way shells do it: a child killed by signal 9 gives 137.
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = slurp(out);
        r.err = slurp(err);
    }
    close(out);
    close(err);
    return r;
}

std::string tool(const std::string& name) { return std::string(VORN_BIN_DIR) + "/" + name; }

std::vector<std::string> splitThroughTrel(const std::string& line) {
    std::string copy = line;
    TREL_CmdToArgs(copy.data());
    std::vector<std::string> out;
    TREL_StdArg* records = TREL_GetStdArgs();
    for (int i = 0; i < TREL_GetStdArgc(); ++i) out.emplace_back(records[i].arg);
    return out;
}

TEST(HostBuilds, RunTheirToolForReal) {
    struct Case {
        const char* tool;
        std::vector<std::string> args;
        int status;
        const char* outPrefix;
    } cases[] = {
        {"jar", {"--version"}, 0, "jar 25"},
        {"javadoc", {"--version"}, 0, "javadoc 25"},
        {"jlink", {"--version"}, 0, "25"},
        {"jar", {"--no-such-option"}, 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + (c.args.empty() ? "" : c.args[0]));
        std::vector<std::string> args{tool(c.tool)};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Result r = run(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out.rfind(c.outPrefix, 0), 0u) << r.out;
    }
}

TEST(HostBuilds, ArgumentsReachTheToolUnchanged) {
    for (const char* name : {R"(no such "file.java)", R"(a\ b\\.java)", R"(q\\" x.java)", " .java", "\t.java"}) {
        SCOPED_TRACE(name);
        Result r = run({tool("jar"), "tf", name});
        EXPECT_EQ(r.status, 1);
        // The tool echoes the name it was given, and the newline directly after it shows that
        // nothing was added at the end.
        EXPECT_NE(r.err.find(std::string("java.nio.file.NoSuchFileException: ") + name + "\n"), std::string::npos)
            << r.err;
    }
}

TEST(HostBuilds, UserJOptionsGoToTheVm) {
    // The VM gets the option without -J and refuses to start, which is why --version prints
    // nothing.
    Result r = run({tool("jar"), "-J-XX:+NoSuchVmOption", "--version"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("NoSuchVmOption"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST(HostBuilds, DebugVariableDumpsTheArguments) {
    std::string jar = tool("jar");
    Result r = run({jar, "--version"}, {"_JAVA_LAUNCHER_DEBUG="});
    EXPECT_EQ(r.status, 0);
    std::string dump = "Windows original main args:\nwwwd_args[0] = " + jar + "\nwwwd_args[1] = --version\n";
    EXPECT_EQ(r.out.substr(0, dump.size()), dump);
    // The tool's own output has to begin exactly where the dump ends.
    EXPECT_EQ(r.out.find("jar 25", dump.size()), dump.size()) << r.out;
}

// Every tool of the table names a main class that this JDK's class library has.
TEST(ToolTable, MainClassesExistInTheClassLibrary) {
    std::vector<std::string> args{tool("jvmhost"), "--add-modules=ALL-SYSTEM", "-cp",
                                  VORN_TOOLLAUNCHER_FIXTURES, "MainCheck"};
    for (const ExpectedTool& t : kTools) args.emplace_back(t.main);
    Result r = run(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Five fixed arguments and sixteen class names; a table that shrank would otherwise pass
    // unnoticed.
    EXPECT_EQ(args.size(), 5u + 16u);
}

TEST(Splitting, FollowsTheWindowsRules) {
    for (const SplittingCase& c : splittingCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(splitThroughTrel(c.commandLine), c.args);
    }
    EXPECT_TRUE(splitThroughTrel("").empty());
    EXPECT_TRUE(splitThroughTrel(" \t ").empty());
}

// The host entry joins its arguments into one command line; the library's
// splitting must give them back.
TEST(Splitting, JoinedHostArgumentsSplitBack) {
    const std::vector<std::vector<std::string>> vectors = {
        {"/usr/bin/tool", "plain", "two words", "tab\there"},
        {"/opt/my tools/jar", "", "\"", "\"\"", "a\"b"},
        {"tool", "back\\slash", "trailing\\", "trailing\\\\", "\\\"", "\\\\\"x\\\\"},
        {"tool", "\\\\server\\share\\", "C:\\dir with space\\", "-Dx=\"y z\""},
        {"tool", "\xC3\xA9\xE4\xB8\xAD", "'single'", "*", "a b\\"},
    };
    for (const auto& v : vectors) {
        std::vector<char*> argv;
        for (const std::string& a : v) argv.push_back(const_cast<char*>(a.c_str()));
        std::string line = launcher::platform::quoteCommandLine(static_cast<int>(argv.size()), argv.data());
        SCOPED_TRACE(line);
        EXPECT_EQ(splitThroughTrel(line), v);
    }
}

}  // namespace
