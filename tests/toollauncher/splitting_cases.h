// Command lines and the arguments that the launcher library's splitting makes
// of them, shared by the Windows launcher tests and the Linux host tests.
#pragma once

#include <string>
#include <vector>

// One command line and the full argument list expected from it, the program name included as the
// first entry.
struct SplittingCase {
    const char* name;
    const char* commandLine;
    std::vector<std::string> args;
};

// The static in an inline function is built at the first call and shared by the source files that
// include this header; the reference stays valid until the program ends.
inline const std::vector<SplittingCase>& splittingCases() {
    // The program name follows other rules than the rest: its backslashes are plain, so a quoted
    // name ending in two keeps both, while the later argument "a\\" keeps one.
    static const std::vector<SplittingCase> cases = {
        {"blanks separate", "tool a  b\tc", {"tool", "a", "b", "c"}},
        {"quotes group", R"(tool "a b" c)", {"tool", "a b", "c"}},
        {"quotes inside a word", R"(tool a"b c"d)", {"tool", "ab cd"}},
        {"lone backslashes are plain", R"(tool a\b c\\ \\server\share\)",
         {"tool", R"(a\b)", R"(c\\)", R"(\\server\share\)"}},
        {"odd backslashes escape a quote", R"(tool a\"b a\\\"b)", {"tool", R"(a"b)", R"(a\"b)"}},
        {"even backslashes before a quote halve", R"(tool "a\\" b "c\\\\")",
         {"tool", R"(a\)", "b", R"(c\\)"}},
        {"empty arguments", R"(tool "" x "")", {"tool", "", "x", ""}},
        {"doubled quote inside quotes", R"(tool "a""b" "")", {"tool", R"(a"b)", ""}},
        {"doubled quote outside quotes", R"(tool a""b)", {"tool", "ab"}},
        {"unterminated quote", R"(tool "a b)", {"tool", "a b"}},
        {"leading and trailing blanks", "tool   x   ", {"tool", "x"}},
        {"program name takes no escapes", R"("C:\dir with space\x\\" y)",
         {R"(C:\dir with space\x\\)", "y"}},
        {"program name quotes only group", R"(C:\a"b c"\t.exe z)", {R"(C:\ab c\t.exe)", "z"}},
    };
    return cases;
}
