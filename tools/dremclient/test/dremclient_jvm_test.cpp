// The main job's path end to end: the JVM host starts Sample under the agent,
// the client finds the agent, prints the report and disposes, and Sample
// runs to its end.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "dremclient/report.h"

namespace {

const std::string kLibDir = DREMCLIENT_LIB_DIR;
const std::string kFixtures = DREMCLIENT_FIXTURES;

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

TEST(DremClientMainJob, ReportsTheSampleVm) {
    if (!exists(kLibDir + "/libdrem.so") || !exists(kLibDir + "/libnetwire.so"))
        GTEST_SKIP() << "the agent and transport are not part of this build";
    // out is called from both the forwarder thread and the test's own, so the vectors need a lock.
    std::mutex lock;
    std::vector<std::string> out, err;
    auto sink = [&lock](std::vector<std::string>& to) {
        return [&lock, &to](const std::string& l) {
            std::lock_guard<std::mutex> g(lock);
            to.push_back(l);
        };
    };
    dremclient::ReportOptions options;
    // The limit covers the wait for the agent and, separately, each command's answer.
    options.timeout = std::chrono::seconds(20);
    // Address 0 names no usable port; runLaunch takes the real one from the agent's listening
    // line.
    int rc =
        dremclient::runLaunch({DREMCLIENT_JVMHOST, "-Xcheck:jni",
                               "-agentpath:" + kLibDir + "/libdrem.so=transport=netwire,server=y,suspend=y,address=0",
                               "-Dzeph.boot.library.path=" + kLibDir, "-cp", kFixtures, "Sample"},
                              options, sink(out), sink(err));
    // runLaunch has destroyed its Debuggee and joined the forwarder by now, so the vectors are
    // read without the lock.
    std::string all;
    for (const auto& l : out) all += l + "\n";
    for (const auto& l : err) all += "err: " + l + "\n";
    ASSERT_EQ(rc, 0) << all;

    // Whole lines are compared, so the two leading spaces count.
    auto has = [&out](const std::string& line) { return std::find(out.begin(), out.end(), line) != out.end(); };
    EXPECT_TRUE(has("  JVM Debug Interface version 25.0")) << all;
    EXPECT_TRUE(has("  protocol version 25.0")) << all;
    EXPECT_TRUE(has("ID sizes: field 8, method 8, object 8, reference type 8, frame 8")) << all;
    EXPECT_TRUE(has("Class path: 1 entry")) << all;
    EXPECT_TRUE(has("  " + kFixtures)) << all;
    EXPECT_TRUE(has("Disposed of the session.")) << all;
    // Comes from the child's own output, not from the report, so it shows that the child's lines
    // were passed on.
    EXPECT_TRUE(has("Sample: done")) << all;
    std::smatch m;
    // The leading newline ties the match to the start of a line, and [1-9] rules out a count of
    // zero.
    EXPECT_TRUE(std::regex_search(all, m, std::regex("\nThreads: ([1-9][0-9]*)\n"))) << all;
    EXPECT_TRUE(std::regex_search(all, m, std::regex("\nTop-level thread groups: 1\n"))) << all;
    // ASSERT, because stoi would throw on the empty m[1] of a failed match.
    ASSERT_TRUE(std::regex_search(all, m, std::regex("\nLoaded classes: ([0-9]+)\n"))) << all;
    EXPECT_GT(std::stoi(m[1]), 100);
}

}  // namespace
