// The session fuzzer in the test command: every kept seed, then a few short
// runs of fixed seeds.  With DREM_SESSION_FUZZ_SECONDS set, the Long test
// runs seed after seed for that long instead (tools/fuzz.sh session).
//
//   DREM_SESSION_FUZZ_SECONDS   the long run's length; unset: no long run
//   DREM_SESSION_FUZZ_SEED      the long run's first seed (default: from the clock)
//   DREM_SESSION_FUZZ_FINDINGS  where the long run keeps a failing seed's
//                               trace (default: the test's temporary folder)
//   DREM_SESSION_FUZZ_AVOID_KNOWN=1  steer clear of the faults reported before
//                               the fuzzer (Options::avoidKnownFaults)
//   DREM_SESSION_FUZZ_OPEN=1    also go where the fuzzer's own findings not yet
//                               fixed are (Options::avoidOpenFaults)
//   DREM_SESSION_FUZZ_TRACE     a file for every command of a kept or short run
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>

#include "debuggee.h"
#include "fuzzer.h"

namespace {

using namespace sessionfuzz;

#if defined(DREM_FUZZ_SANITIZED)
constexpr int kShortCommands = 60;
#else
constexpr int kShortCommands = 150;
#endif

struct Case {
    std::uint64_t seed;
    int sessions;
    int commands;
    std::string note;
};

std::ostream& operator<<(std::ostream& out, const Case& c) { return out << "seed " << c.seed; }

std::vector<Case> keptSeeds() {
    std::vector<Case> out;
    std::ifstream in(SESSION_FUZZ_SEEDS);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        Case c{};
        if (!(fields >> c.seed >> c.sessions >> c.commands)) continue;
        std::getline(fields, c.note);
        out.push_back(c);
    }
    return out;
}

bool avoidKnownFaults() {
    const char* v = std::getenv("DREM_SESSION_FUZZ_AVOID_KNOWN");
    return v != nullptr && std::string(v) == "1";
}

std::string crashFile() { return ::testing::TempDir() + "drem_session_fuzz_hs_err_"; }

drem_test::DebuggeeSetup debuggeeSetup() {
    return drem_test::DebuggeeSetup{
        DREM_LIBRARY,
        "transport=netwire,server=y,suspend=y,address=0,assert=y",
        "SessionTarget",
        {},
        {"-Xmx256m", "-XX:ErrorFile=" + crashFile() + "%p.log"},
        0,
        SESSION_FUZZ_FIXTURES};
}

Result runOnce(const Case& c, const std::string& trace) {
    Options o;
    o.seed = c.seed;
    o.sessions = c.sessions;
    o.commands = c.commands;
    o.avoidKnownFaults = avoidKnownFaults();
    const char* open = std::getenv("DREM_SESSION_FUZZ_OPEN");
    o.avoidOpenFaults = open == nullptr || std::string(open) != "1";
    o.classDir = SESSION_FUZZ_FIXTURES;
    o.traceFile = trace;
    o.crashFile = crashFile();
    drem_test::Debuggee debuggee(debuggeeSetup());
    Fuzzer fuzzer(o, debuggee);
    return fuzzer.run();
}

std::string report(const Result& r) {
    std::ostringstream text;
    text << "seed " << r.seed << ": " << r.finding << "\n  after " << r.sessions << " sessions, " << r.commands
         << " commands, " << r.events << " events; the last commands:\n"
         << r.trace;
    return text.str();
}

class SessionFuzz : public ::testing::TestWithParam<Case> {};

TEST_P(SessionFuzz, EndsWithTheVerdict) {
    if (!drem_test::netwireBuilt()) GTEST_SKIP() << "netwire is not built in this tree";
    const char* trace = std::getenv("DREM_SESSION_FUZZ_TRACE");
    Result r = runOnce(GetParam(), trace != nullptr ? trace : "");
    EXPECT_EQ(r.finding, "") << report(r);
}

INSTANTIATE_TEST_SUITE_P(Kept, SessionFuzz, ::testing::ValuesIn(keptSeeds()));
INSTANTIATE_TEST_SUITE_P(Short, SessionFuzz,
                         ::testing::Values(Case{1, 3, kShortCommands, ""}, Case{2, 4, kShortCommands, ""},
                                           Case{3, 2, kShortCommands * 2, ""}));

// Seed after seed until the time is spent; each failing seed's trace is
// kept, and the figures are printed at the end.
TEST(SessionFuzzLong, Runs) {
    const char* seconds = std::getenv("DREM_SESSION_FUZZ_SECONDS");
    if (seconds == nullptr) GTEST_SKIP() << "DREM_SESSION_FUZZ_SECONDS is not set";
    if (!drem_test::netwireBuilt()) GTEST_SKIP() << "netwire is not built in this tree";
    const char* first = std::getenv("DREM_SESSION_FUZZ_SEED");
    const char* dir = std::getenv("DREM_SESSION_FUZZ_FINDINGS");
    std::string findings = dir != nullptr ? std::string(dir) + "/" : ::testing::TempDir();
    std::uint64_t seed = first != nullptr ? std::strtoull(first, nullptr, 10)
                                          : static_cast<std::uint64_t>(std::time(nullptr)) * 1000 + getpid() % 1000;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::atol(seconds));
    long runs = 0, sessions = 0, commands = 0, events = 0;
    std::map<std::string, int> endings;
    std::vector<std::string> found;
    while (std::chrono::steady_clock::now() < end) {
        Case c{seed, 4, 200, ""};
        std::string trace = findings + "session_fuzz_" + std::to_string(seed) + ".trace";
        Result r = runOnce(c, trace);
        ++runs;
        sessions += r.sessions;
        commands += r.commands;
        events += r.events;
        for (const auto& [how, n] : r.endings) endings[how] += n;
        if (!r.finding.empty()) {
            found.push_back(report(r));
            ADD_FAILURE() << report(r) << "\n  every command: " << trace << "\n  keep it: " << seed << " 4 200";
        } else {
            unlink(trace.c_str());
        }
        ++seed;
    }
    std::cout << "session fuzz: " << runs << " seeds, " << sessions << " sessions, " << commands << " commands, "
              << events << " events, " << found.size() << " findings\n  sessions ended by:";
    for (const auto& [how, n] : endings) std::cout << " " << how << " " << n;
    std::cout << "\n  next seed: " << seed << "\n";
}

}  // namespace
