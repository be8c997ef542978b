// The launcher builds run under Wine against the recording trel.dll.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "built_tools.h"
#include "shipped_tools.h"
#include "process.h"
#include "record.h"
#include "splitting_cases.h"

namespace {

// Built launchers are run as processes with a chosen command line and environment, and the
// recording library they load leaves a record of the calls and values it was handed. runLauncher
// returns the exit status, both streams and that record, parseRecord makes it searchable by key,
// and the tests compare entries with the table or with literals. Arguments travel as a UTF-16
// command line, then as code page bytes, then as a split vector, and callsFor spells out the
// allocations along that way. The runs of the shipped builds are made once and shared by two
// tests.
std::wstring wide(const std::string& utf8) {
    // With -1 as the length, the count includes the terminator: "jar" gives 4, so the string is
    // made 3 long. A failed conversion gives 0 and thus an empty string.
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
    std::wstring out(n > 0 ? n - 1 : 0, L'\0');
    if (n > 1) MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, out.data(), n);
    return out;
}

// argv as the record shows it: the arguments and the null after them.
std::vector<Text> vectorOf(const std::vector<std::string>& args) {
    std::vector<Text> v(args.begin(), args.end());
    v.push_back(std::nullopt);
    return v;
}

std::string callsFor(int argFlag2, size_t commandLineBytes, int argc) {
    // The order is part of the expectation: the converted line is allocated as #1, parsed and
    // freed before the vector is allocated as #2, with one pointer more than argc for the closing
    // null. With argc 3 and 8-byte pointers that is 32 bytes. The size uses this test's own
    // pointer width, so the test and the launchers must be built for the same one.
    return "InitArgProcessing(1," + std::to_string(argFlag2) + ") MemAlloc(" +
           std::to_string(commandLineBytes) + ")=#1 CmdToArgs(#1) MemFree(#1) GetStdArgc()=" +
           std::to_string(argc) + " MemAlloc(" + std::to_string((argc + 1) * sizeof(char*)) +
           ")=#2 GetStdArgs()";
}

const std::wstring kPlainTail = LR"( one "two three")";

// Every shipped build run once with the same arguments.
const std::map<std::string, RunResult>& shippedRuns() {
    // The function-local static starts the processes on the first call and keeps their results for
    // later ones.
    static const std::map<std::string, RunResult> runs = [] {
        std::map<std::string, RunResult> m;
        for (const ExpectedTool& t : kTools) {
            std::wstring name = wide(t.name);
            m[t.name] = runLauncher({name, name + kPlainTail, {}, true});
        }
        return m;
    }();
    return runs;
}

TEST(ShippedBuilds, AreTheListedTools) {
    std::set<std::string> built(std::begin(kBuiltTools), std::end(kBuiltTools));
    std::set<std::string> listed;
    for (const ExpectedTool& t : kTools) listed.insert(t.name);
    EXPECT_EQ(built, listed) << "launcher/tools.cmake and shipped_tools.h name other tools";
    // A set swallows duplicates, so a name listed twice shows only as a difference in size.
    EXPECT_EQ(built.size(), std::size(kBuiltTools)) << "a tool is built twice";
}

TEST(ShippedBuilds, HandTheirConstantsToTheLaunch) {
    for (const ExpectedTool& t : kTools) {
        SCOPED_TRACE(t.name);
        const RunResult& run = shippedRuns().at(t.name);
        EXPECT_EQ(run.status, 0u);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "");
        ASSERT_TRUE(run.recordText.has_value());
        Record r = parseRecord(*run.recordText);

        EXPECT_EQ(r.number("argc"), 3);
        EXPECT_EQ(r.list("argv"), vectorOf({t.name, "one", "two three"}));
        // The order matters: the build's own options with -J in front, then the heap option, then
        // -m and the main class. A tool with two options of its own therefore hands over five.
        std::vector<Text> options;
        for (const char* o : t.own) options.push_back(std::string("-J") + o);
        options.push_back(kCommon.heapOption);
        options.push_back("-m");
        options.push_back(t.main);
        EXPECT_EQ(r.number("optionCount"), static_cast<long>(options.size()));
        EXPECT_EQ(r.list("options"), options);
        EXPECT_EQ(r.number("appClassCount"), 0);
        EXPECT_EQ(r.raw("appClasses"), "null");
        EXPECT_EQ(r.text("fullVersion"), kCommon.fullVersion);
        EXPECT_EQ(r.text("dotVersion"), kCommon.dotVersion);
        EXPECT_EQ(r.text("programName"), t.name);
        EXPECT_EQ(r.text("launcherName"), kCommon.launcherName);
        EXPECT_EQ(r.number("flagA"), kCommon.flagA);
        EXPECT_EQ(r.number("flagB"), t.flagB);
        EXPECT_EQ(r.number("windowed"), t.windowed);
        EXPECT_EQ(r.number("policy"), kCommon.policy);

        // For a tool named jar, 3 characters, 16 in the tail and 1 for the terminator make 20
        // bytes.
        size_t lineBytes = std::string(t.name).size() + narrow(kPlainTail).size() + 1;
        EXPECT_EQ(r.raw("calls"), callsFor(t.argFlag2, lineBytes, 3));
        EXPECT_EQ(r.raw("argvBlock"), "#2");
        EXPECT_EQ(r.raw("argvShared"), "1");
    }
}

// The set as a whole, read from what the builds did rather than from the table.
TEST(ShippedBuilds, FormTheSetOfSixteen) {
    int windowed = 0, flag2Off = 0, flagBOn = 0;
    std::set<long> counts;
    for (const auto& [name, run] : shippedRuns()) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(run.recordText.has_value());
        Record r = parseRecord(*run.recordText);
        windowed += r.number("windowed") == 1;
        flagBOn += r.number("flagB") == 1;
        flag2Off += r.raw("calls").rfind("InitArgProcessing(1,0) ", 0) == 0;
        EXPECT_EQ(r.raw("calls").rfind("InitArgProcessing(1,", 0), 0u);

        long n = r.number("optionCount");
        counts.insert(n);
        // Three entries are common to the builds, so these counts stand for 0, 2 and 6 options of
        // their own.
        EXPECT_TRUE(n == 3 || n == 5 || n == 9) << n;
        auto options = r.list("options");
        ASSERT_TRUE(options.has_value());
        ASSERT_EQ(static_cast<long>(options->size()), n);
        for (long i = 0; i + 3 < n; ++i) {
            ASSERT_TRUE((*options)[i].has_value());
            EXPECT_EQ((*options)[i]->rfind("-J-", 0), 0u) << *(*options)[i];
        }
        EXPECT_EQ((*options)[n - 3], Text("-J-Xms8m"));
        EXPECT_EQ((*options)[n - 2], Text("-m"));
        ASSERT_TRUE((*options)[n - 1].has_value());
        const std::string& target = *(*options)[n - 1];
        size_t slash = target.find('/');
        // Requires exactly one slash with text on either side, as in module/class.
        EXPECT_TRUE(slash != std::string::npos && slash > 0 && slash + 1 < target.size() &&
                    target.find('/', slash + 1) == std::string::npos)
            << target;

        EXPECT_EQ(r.text("launcherName"), Text("larkin"));
        EXPECT_EQ(r.text("fullVersion"), Text("25.0.5.1+2-LTS"));
        EXPECT_EQ(r.text("dotVersion"), Text("0.0"));
    }
    EXPECT_EQ(shippedRuns().size(), 16u);
    // Fixed totals reveal a flag set on the wrong number of builds even if the table held the same
    // mistake.
    EXPECT_EQ(windowed, 1);
    EXPECT_EQ(flag2Off, 3);
    EXPECT_EQ(flagBOn, 7);
}

TEST(NamelessBuild, FallsBackToTheFirstArgument) {
    // Without a built-in name, the first argument serves as both program and launcher name. It is
    // taken after splitting, so quotes are gone and blanks in front are skipped. With no argument,
    // both names are null.
    struct Case {
        const wchar_t* commandLine;
        Text first;
        int argc;
    } cases[] = {
        {LR"("C:\some dir\alias.exe" x)", R"(C:\some dir\alias.exe)", 2},
        {L"   renamed", "renamed", 1},
        // Nothing to fall back to: the vector is just its null entry.
        {L"  \t ", std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(narrow(c.commandLine));
        RunResult run = runLauncher({L"toollauncher-nameless", c.commandLine, {}, true});
        EXPECT_EQ(run.status, 0u);
        ASSERT_TRUE(run.recordText.has_value());
        Record r = parseRecord(*run.recordText);
        EXPECT_EQ(r.number("argc"), c.argc);
        auto argv = r.list("argv");
        ASSERT_TRUE(argv.has_value());
        // For the blank line the vector is a single null, which front and back then both refer to.
        ASSERT_EQ(static_cast<int>(argv->size()), c.argc + 1);
        EXPECT_EQ(argv->front(), c.first);
        EXPECT_EQ(argv->back(), std::nullopt);
        EXPECT_EQ(r.text("programName"), c.first);
        EXPECT_EQ(r.text("launcherName"), c.first);
        // The other constants are still the build's own.
        EXPECT_EQ(r.text("fullVersion"), Text("25.0.5.1+2-LTS"));
        EXPECT_EQ(r.list("options"),
                  (std::vector<Text>{"-J-Xms8m", "-m", "test.module/test.Main"}));
    }
}

TEST(CommandLine, SplitsByTheWindowsRules) {
    for (const SplittingCase& c : splittingCases()) {
        SCOPED_TRACE(c.name);
        // The executable and the command line are given separately, so the first word of a case
        // need not be jar.
        RunResult run = runLauncher({L"jar", wide(c.commandLine), {}, true});
        EXPECT_EQ(run.status, 0u);
        ASSERT_TRUE(run.recordText.has_value());
        Record r = parseRecord(*run.recordText);
        EXPECT_EQ(r.number("argc"), static_cast<long>(c.args.size()));
        EXPECT_EQ(r.list("argv"), vectorOf(c.args));
        EXPECT_EQ(r.raw("argvShared"), "1");
    }
}

TEST(CommandLine, UnrepresentableCharactersBecomeTheDefaultCharacter) {
    if (GetACP() != 1252) GTEST_SKIP() << "expectations are for code page 1252, this is " << GetACP();
    // e-acute is in the code page; A-macron and infinity have best-fit
    // look-alikes (A, 8) that must not be used; the ideograph has none.
    RunResult run = runLauncher({L"jar", L"jar \u00E9\u0100\u221E\u4E2D x", {}, true});
    EXPECT_EQ(run.status, 0u);
    ASSERT_TRUE(run.recordText.has_value());
    Record r = parseRecord(*run.recordText);
    EXPECT_EQ(r.list("argv"), vectorOf({"jar", "\xE9???", "x"}));
    // The converted line is jar, a blank, four characters, a blank, x and the terminator: 3 + 1 +
    // 4 + 1 + 1 + 1 = 11 bytes.
    EXPECT_EQ(r.raw("calls"), callsFor(1, 11, 3));
}

TEST(CommandLine, CodePagesThatRejectTheFlagsStillConvert) {
    // Windows refuses the flag against best-fit characters for UTF-8 and UTF-7, so the conversion
    // has to work without it. In UTF-7 the UTF-16 bytes 00 E9 4E 2D become AOlOLQ in base64, set
    // between + and -.
    struct Case {
        const wchar_t* exe;
        std::string converted;
    } cases[] = {
        {L"toollauncher-utf8", "\xC3\xA9\xE4\xB8\xAD"},
        {L"toollauncher-utf7", "+AOlOLQ-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(narrow(c.exe));
        RunResult run = runLauncher({c.exe, L"x \u00E9\u4E2D y", {}, true});
        EXPECT_EQ(run.status, 0u);
        EXPECT_EQ(run.err, "");
        ASSERT_TRUE(run.recordText.has_value());
        Record r = parseRecord(*run.recordText);
        EXPECT_EQ(r.list("argv"), vectorOf({"x", c.converted, "y"}));
    }
}

TEST(CommandLine, ConversionFailureEndsWithStatusOne) {
    RunResult run = runLauncher({L"toollauncher-badcodepage", L"badcodepage x", {}, true});
    EXPECT_EQ(run.status, 1u);
    EXPECT_EQ(run.out, "");
    // The unknown code page is an invalid argument, not "Success" or "No error".
    EXPECT_EQ(run.err, "command line encoding conversion failure: Invalid argument\n");
    // A record would mean that the library was still called after the failure.
    EXPECT_FALSE(run.recordText.has_value()) << "launched anyway";
}

std::string expectedDump(const std::vector<std::string>& args) {
    std::string s = "Windows original main args:\n";
    for (size_t i = 0; i < args.size(); ++i) {
        s += "wwwd_args[" + std::to_string(i) + "] = " + args[i] + "\n";
    }
    return s;
}

TEST(DebugDump, PresenceOfTheVariableWritesTheRunTimeArguments) {
    for (const wchar_t* exe : {L"jar", L"jconsole"}) {
        // Even an empty value and false switch the dump on, since what counts is that the variable
        // exists.
        for (const wchar_t* value : {L"", L"1", L"false"}) {
            SCOPED_TRACE(narrow(exe) + " with _JAVA_LAUNCHER_DEBUG='" + narrow(value) + "'");
            std::wstring line = std::wstring(exe) + L" one \"two three\"";
            RunResult run = runLauncher({exe, line, {{L"_JAVA_LAUNCHER_DEBUG", value}}, true});
            EXPECT_EQ(run.status, 0u);
            EXPECT_EQ(run.out, expectedDump({narrow(exe), "one", "two three"}));
            EXPECT_EQ(run.err, "");
            EXPECT_TRUE(run.recordText.has_value());
        }
    }
}

TEST(DebugDump, ComesBeforeTheLaunchOnTheSameStream) {
    // With false as the last argument the record is not kept apart but arrives on standard output,
    // where its place after the dump shows the order of the two.
    RunResult run = runLauncher({L"jar", L"jar a", {{L"_JAVA_LAUNCHER_DEBUG", L""}}, false});
    std::string dump = expectedDump({"jar", "a"});
    // Fatal because the cut below needs output at least as long as the dump.
    ASSERT_EQ(run.out.substr(0, dump.size()), dump);
    Record r = parseRecord(run.out.substr(dump.size()));
    EXPECT_EQ(r.list("argv"), vectorOf({"jar", "a"}));
}

TEST(DebugDump, AbsentVariableLeavesBothStreamsEmpty) {
    for (const wchar_t* exe : {L"jar", L"jconsole", L"toollauncher-nameless"}) {
        SCOPED_TRACE(narrow(exe));
        RunResult run = runLauncher({exe, std::wstring(exe) + L" \"a b\" c", {}, true});
        EXPECT_EQ(run.status, 0u);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(run.recordText.has_value());
    }
}

TEST(ExitStatus, IsTheLaunchResult) {
    struct Case {
        // The full 32 bits come through: -1 arrives as 0xFFFFFFFF, and 70000 is not cut to 16
        // bits. No value stands for an unset variable, which gives status 0.
        std::optional<std::wstring> value;
        DWORD status;
    } cases[] = {
        {std::nullopt, 0}, {L"0", 0}, {L"7", 7}, {L"255", 255}, {L"-1", 0xFFFFFFFFu}, {L"70000", 70000},
    };
    for (const wchar_t* exe : {L"jar", L"jconsole"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(narrow(exe) + " status " + (c.value ? narrow(*c.value) : "unset"));
            RunResult run = runLauncher({exe, exe, {{L"VORN_TREL_STATUS", c.value}}, true});
            EXPECT_EQ(run.status, c.status);
            EXPECT_TRUE(run.recordText.has_value());
            EXPECT_EQ(run.err, "");
        }
    }
}

}  // namespace
