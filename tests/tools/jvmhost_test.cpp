// The JVM host must pass options through and report the JVM's status the way
// the java launcher does, since every agent test depends on it.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// A status of -1 survives only when popen fails, and no test expects that number, so a host that
// could not be started does not look like a normal result.
struct Result {
    int status = -1;
    std::string output;  // standard output and standard error together
};

// Wraps a string for the shell behind popen and std::system. A single quote cannot appear inside
// single quotes, so each one closes them, adds an escaped quote and reopens them: it's becomes
// 'it'\''s'.
std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

Result run(const std::vector<std::string>& args) {
    std::string cmd = quote(std::string(VORN_BIN_DIR) + "/jvmhost");
    for (const std::string& a : args) cmd += " " + quote(a);
    // The redirection stays outside quote() so that the shell acts on it; popen's pipe carries
    // standard output alone.
    cmd += " 2>&1";
    Result r;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return r;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.output.append(buf.data(), n);
    // Reading to the end comes first: pclose waits for the child, and a child blocked on a full
    // pipe would not exit.
    int st = pclose(p);
    // An exit with 3 gives 3; death by signal 6 gives 128 + 6 = 134, the number a shell would
    // report.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

Result runFixture(const std::vector<std::string>& fixtureArgs) {
    std::vector<std::string> args{"-Xcheck:jni", "-cp", VORN_TOOLS_FIXTURES, "Hello"};
    args.insert(args.end(), fixtureArgs.begin(), fixtureArgs.end());
    return run(args);
}

TEST(JvmHost, RunsMainWithArgumentsUnderCheckJni) {
    Result r = runFixture({"print", "one", "два 𝄞"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("hello from the fixture\narg: one\narg: два 𝄞\n"), std::string::npos) << r.output;
    // The JNI checker prints misuse as WARNING lines, so their absence covers the host's own JNI
    // calls too.
    EXPECT_EQ(r.output.find("WARNING"), std::string::npos) << r.output;
}

TEST(JvmHost, StatusFollowsTheJvm) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* text;
    };
    // The thread row needs the other thread's text in the output, so the host must not end the
    // process before that thread is done.
    const Case cases[] = {
        {{"print"}, 0, "hello"},
        {{"exit", "3"}, 3, ""},
        {{"exit", "0"}, 0, ""},
        {{"throw"}, 1, "java.lang.IllegalStateException: fixture failure"},
        {{"thread"}, 0, "late thread done"},
    };
    for (const Case& c : cases) {
        Result r = runFixture(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << ": " << r.output;
        EXPECT_NE(r.output.find(c.text), std::string::npos) << c.args[0] << ": " << r.output;
    }
}

TEST(JvmHost, PassesSystemProperties) {
    Result r = run({"-Dvorn.test=value 1", "-cp", VORN_TOOLS_FIXTURES, "Hello", "property", "vorn.test"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("value 1"), std::string::npos) << r.output;
}

TEST(JvmHost, MissingMainClassOrBadOptionFails) {
    Result missing = run({"-cp", VORN_TOOLS_FIXTURES, "NoSuchClass"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.output.find("NoClassDefFoundError"), std::string::npos) << missing.output;

    // Options without a main class get their own status, 2, apart from the 1 of a failed start.
    Result none = run({"-Xcheck:jni"});
    EXPECT_EQ(none.status, 2);

    Result badOption = run({"-XX:+NoSuchVmFlagHere", "Hello"});
    EXPECT_EQ(badOption.status, 1) << badOption.output;
}

TEST(JvmHost, CompilesThroughTheCompilerApi) {
    std::string dir = ::testing::TempDir() + "jvmhost_javac";
    std::string src = dir + "/Gen.java";
    ASSERT_EQ(std::system(("mkdir -p " + quote(dir)).c_str()), 0);
    FILE* f = std::fopen(src.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("public class Gen { public static void main(String[] a) { System.out.println(\"generated\"); } }\n", f);
    std::fclose(f);
    Result c = run({"--javac", "-d", dir, src});
    // Running Gen needs the class file from this step, so a failed compilation ends the test.
    ASSERT_EQ(c.status, 0) << c.output;
    Result r = run({"-cp", dir, "Gen"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("generated"), std::string::npos);

    std::string bad = dir + "/Bad.java";
    f = std::fopen(bad.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("public class Bad { int x = ; }\n", f);
    std::fclose(f);
    Result e = run({"--javac", "-d", dir, bad});
    EXPECT_NE(e.status, 0);
    EXPECT_NE(e.output.find("error"), std::string::npos) << e.output;
}

}  // namespace
