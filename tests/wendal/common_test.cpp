// The portable core: strings, errors, log format, GUID forms, paths.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "ErrorHandling.h"
#include "FileUtils.h"
#include "Guid.h"
#include "Log.h"
#include "Toolbox.h"
#include "tstrings.h"

namespace {

// Each row is converted both ways, so an error in one direction cannot be hidden by a matching
// error in the other.
TEST(Tstrings, Utf8RoundTrip) {
    const struct {
        std::string utf8;
        tstring wide;
    } cases[] = {
        {"", L""},
        {"plain ASCII", L"plain ASCII"},
        {"\xC3\xA9t\xC3\xA9", {0xE9, L't', 0xE9}},
        {"\xE2\x82\xAC", {0x20AC}},
        // Outside the BMP: two UTF-16 units on every platform.
        {"\xF0\x9F\x98\x80", {wchar_t(0xD83D), wchar_t(0xDE00)}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tstrings::fromUtf8(c.utf8), c.wide) << c.utf8;
        EXPECT_EQ(tstrings::toUtf8(c.wide), c.utf8) << c.utf8;
    }
}

TEST(Tstrings, InvalidUtf8GivesEmptyString) {
    // In order: a byte UTF-8 does not use, a sequence cut short, an overlong form of the slash, an
    // encoded surrogate, and a continuation byte with no lead. One bad byte voids the whole
    // string: "ab\xC3" does not give "ab".
    for (const std::string bad : {"\xFF", "ab\xC3", "\xC0\xAF", "\xED\xA0\x80", "x\x80y"}) {
        EXPECT_EQ(tstrings::fromUtf8(bad), L"") << testing::PrintToString(bad);
    }
}

TEST(Tstrings, CaseFolding) {
    EXPECT_EQ(tstrings::lowerCase(L"C:\\Program FILES\\X"), L"c:\\program files\\x");
    // Only ASCII letters fold.
    const tstring accented = {0xC9, L'A'};
    EXPECT_EQ(tstrings::lowerCase(accented), (tstring{0xC9, L'a'}));
    EXPECT_TRUE(tstrings::equalsIgnoringCase(L"ABC", L"abc"));
    EXPECT_FALSE(tstrings::equalsIgnoringCase(L"ABC", L"abcd"));
    EXPECT_FALSE(tstrings::equals(L"ABC", L"abc"));
    EXPECT_TRUE(tstrings::equals(L"abc", L"abc"));
}

TEST(Tstrings, FormatWideGrowsPastItsFirstBuffer) {
    // %ls names a wide string on every platform, while the meaning of %s in wide formats differs
    // between Windows and the rest.
    EXPECT_EQ(tstrings::formatWide(L"%d-%ls-%04u", -5, L"x", 7u), L"-5-x-0007");
    // The brackets add two characters, so the results are 257, 258, 259 and 1002 long. Comparing
    // whole strings shows a cut tail or a lost last character.
    for (size_t n : {255u, 256u, 257u, 1000u}) {
        const tstring big(n, L'q');
        EXPECT_EQ(tstrings::formatWide(L"[%ls]", big.c_str()), L"[" + big + L"]");
    }
}

TEST(FileUtils, Paths) {
    using namespace FileUtils;
    const struct {
        tstring a, b, joined;
    } joins[] = {
        {L"a\\", L"\\b", L"a\\b"}, {L"", L"b", L"b"},       {L"a", L"", L"a"},
        {L"a//\\", L"/b", L"a\\b"}, {L"a", L"b\\c", L"a\\b\\c"}, {L"a", L"\\\\b", L"a\\\\b"},
    };
    for (const auto& c : joins) {
        EXPECT_EQ(joinPath(c.a, c.b), c.joined);
    }
    EXPECT_EQ(baseNameOf(L"C:\\dir/sub\\file.exe"), L"file.exe");
    EXPECT_EQ(baseNameOf(L"file.exe"), L"file.exe");
    EXPECT_EQ(baseNameOf(L"dir\\"), L"");
    EXPECT_EQ(stripTrailingSeparators(L"C:\\a\\/\\"), L"C:\\a");
    EXPECT_EQ(stripTrailingSeparators(L"\\\\"), L"");
}

TEST(ErrorTexts, JoinErrorTexts) {
    // Both texts are trimmed, then joined with one space. A period is added only where the first
    // text does not already end in punctuation: "Failed" gets one, "Failed?" and "Failed:" do not.
    const struct {
        std::string first, second, joined;
    } cases[] = {
        {"Failed.", "System error [5]", "Failed. System error [5]"},
        {"Failed", "System error [5]", "Failed. System error [5]"},
        {"Failed?  \n", "  text \t", "Failed? text"},
        {"Failed:", "x", "Failed: x"},
        {"Failed", "", "Failed"},
        {"Failed.  ", " \r\n ", "Failed."},
        {"", "text", "text"},
        {"  ", "  text", "text"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(joinErrorTexts(c.first, c.second), c.joined) << c.first << "|" << c.second;
    }
}

// Sends an exception through throwError and returns the text it arrives with. Catching it as
// std::runtime_error also proves that the thrown object keeps its standard base class.
template <class T>
std::string thrownText(const T& e, const SourcePosition& pos, std::string* plain = nullptr) {
    try {
        throwError(e, pos);
    } catch (const std::runtime_error& caught) {
        // The caught object must derive from WdErrorBase as well as from the standard exception;
        // otherwise this cast to a reference throws std::bad_cast and the test fails.
        if (plain) {
            *plain = dynamic_cast<const WdErrorBase&>(caught).plainMessage();
        }
        return caught.what();
    }
    return "not thrown";
}

TEST(ErrorTexts, PositionedMessages) {
    // The file name is what follows the last separator of either kind, so mixed\dir/File.cpp gives
    // File.cpp.
    const struct {
        SourcePosition pos;
        std::string message, expected;
    } cases[] = {
        {{"/src/vorn.wendal/share/x.cpp", "apply", 12}, "boom", "x.cpp(12) at apply(): boom"},
        {{"C:\\build\\src\\ResourceEditor.cpp", "lock", 7}, "m", "ResourceEditor.cpp(7) at lock(): m"},
        {{"mixed\\dir/File.cpp", "f", 0}, "", "File.cpp(0) at f(): "},
        {{"noDir.cpp", "g", 123456}, "text (with) [brackets]", "noDir.cpp(123456) at g(): text (with) [brackets]"},
    };
    for (const auto& c : cases) {
        std::string plain;
        EXPECT_EQ(thrownText(std::runtime_error(c.message), c.pos, &plain), c.expected);
        // An empty message stays empty in the positioned text, but plainMessage() puts "Unknown
        // exception" in its place.
        EXPECT_EQ(plain, c.message.empty() ? "Unknown exception" : c.message);
    }
}

TEST(ErrorTexts, ThrowSiteIsRecorded) {
    try {
        // The expected position is worked out as __LINE__ - 2, so the throw, the catch and the
        // start of the expected text must stay on three consecutive lines. Anything put between
        // them fails the test.
        WD_THROW(std::runtime_error("here"));
    } catch (const std::runtime_error& e) {
        const std::string expected = std::string("common_test.cpp(") + std::to_string(__LINE__ - 2) + ") at "
            + __func__ + "(): here";
        EXPECT_EQ(e.what(), expected);
    }
}

TEST(GuidForms, ParseAndPrint) {
    const tstring braced = L"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}";
    const Guid reference(braced);
    // Braces and dashes may each be left out, and the case of the digits does not matter.
    for (const tstring text : {L"{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}", L"0A1B2C3D4E5F60718293A4B5C6D7E8F9",
                               L"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"}) {
        EXPECT_EQ(Guid(text), reference) << tstrings::toUtf8(text);
    }
    // The first field is checked as a number and the last byte by its index, which would show
    // swapped byte order that a parse and print round trip could hide.
    EXPECT_EQ(reference.value().data1, 0x0A1B2C3Du);
    EXPECT_EQ(reference.value().data4[7], 0xF9);
    EXPECT_EQ(reference.toString(), braced);
    EXPECT_EQ(reference.toString(Guid::NoBraces), L"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");
    EXPECT_EQ(reference.toString(Guid::NoDashes), L"{0A1B2C3D4E5F60718293A4B5C6D7E8F9}");
    EXPECT_EQ(reference.toString(Guid::NoBraces | Guid::NoDashes | Guid::LowerCaseHex),
              L"0a1b2c3d4e5f60718293a4b5c6d7e8f9");
}

TEST(GuidForms, BadTextIsRefusedWithItsText) {
    for (const tstring text : {L"", L"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F}", L"not a guid at all, but quite long",
                               L"{0A1B2C3D4E5F60718293A4B5C6D7E8F9", L"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8FG}"}) {
        try {
            Guid g(text);
            // This records the failure without leaving the loop, so the remaining texts are still
            // tried.
            ADD_FAILURE() << "accepted " << tstrings::toUtf8(text);
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("IIDFromString(" + tstrings::toUtf8(text) + ") failed"),
                      std::string::npos)
                << e.what();
        }
    }
}

TEST(Log, EntryFormat) {
    // The time fields follow the SYSTEMTIME order, with the day of the week third: 2026, 3, 2, 4
    // prints as 2026/03/04 and the 2 is dropped. The thread id, 4321, comes before the process id,
    // 99, but is printed after it.
    const LogRecord r{{2026, 3, 2, 4, 5, 6, 7, 8}, 4321, 99, L"wendal.dll", L"ERROR", L"x.cpp", 42,
                      L"Java_f", L"message \u00e9"};
    EXPECT_EQ(StreamLogAppender::format(r),
              L"[2026/03/04 05:06:07.008, wendal.dll (PID: 99, TID: 4321), x.cpp:42 (Java_f)]\n\tERROR: message \u00e9");
    std::ostringstream out;
    StreamLogAppender(out).append(r);
    EXPECT_EQ(out.str(), "[2026/03/04 05:06:07.008, wendal.dll (PID: 99, TID: 4321), x.cpp:42 (Java_f)]\n"
                         "\tERROR: message \xC3\xA9\n");
    EXPECT_STREQ(logLevelName(LOG_TRACE), L"TRACE");
    EXPECT_STREQ(logLevelName(LOG_WARNING), L"WARNING");
    // Numbers on both sides of the known levels are tried, since a plain table lookup would read
    // out of bounds.
    EXPECT_STREQ(logLevelName(7), L"UNKNOWN");
    EXPECT_STREQ(logLevelName(-1), L"UNKNOWN");
}

// Captures what the process-wide logger writes to std::cout.
class CoutCapture {
public:
    // buf_ must stay declared before old_: members are built in that order, and the initializer of
    // old_ already uses the buffer of buf_.
    CoutCapture() : old_(std::cout.rdbuf(buf_.rdbuf())) {}
    // The destructor body runs before buf_ is destroyed, so std::cout is not left pointing at a
    // dead buffer.
    ~CoutCapture() { std::cout.rdbuf(old_); }
    std::string text() const { return buf_.str(); }

private:
    std::ostringstream buf_;
    std::streambuf* old_;
};

TEST(Log, CatchAllLines) {
    CoutCapture capture;
    try {
        throw std::runtime_error("inner text");
    }
    WD_CATCH_ALL
    try {
        throw std::runtime_error("");
    }
    WD_CATCH_ALL
    try {
        // An int has no message to show, so it must end up in the macro's branch for unknown
        // exceptions.
        throw 42;
    }
    WD_CATCH_ALL
    const std::string out = capture.text();
    // The name comes from the variable the program itself provides, so the test does not depend on
    // what its executable is called.
    const std::string module = tstrings::toUtf8(moduleNameForLog);
    EXPECT_FALSE(module.empty());
    EXPECT_NE(out.find(", " + module + " (PID: "), std::string::npos) << out;
    EXPECT_NE(out.find("common_test.cpp:"), std::string::npos) << out;
    EXPECT_NE(out.find(" (TestBody)]\n\tERROR: Exception with message 'inner text' caught\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" (TestBody)]\n\tERROR: Exception with message '' caught\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" (TestBody)]\n\tERROR: Unknown exception caught\n"), std::string::npos) << out;
}

TEST(Toolbox, AtEndOfScopeLogsInsteadOfThrowing) {
    CoutCapture capture;
    int runs = 0;
    {
        // The function runs when the inner block ends, inside a destructor. An exception leaving a
        // destructor would normally end the process, so it has to be logged there.
        AtEndOfScope guard([&] {
            ++runs;
            WD_THROW(std::runtime_error("guard failed"));
        });
    }
    {
        AtEndOfScope guard([&] { ++runs; throw 1; });
    }
    {
        AtEndOfScope guard([&] { ++runs; });
        guard.cancel();
    }
    // The first two guards run although they throw; the cancelled one would have made it 3.
    EXPECT_EQ(runs, 2);
    const std::string out = capture.text();
    EXPECT_NE(out.find("ERROR: Exception with message 'common_test.cpp("), std::string::npos) << out;
    // The throw sits in a lambda, whose __func__ differs between compilers, so only the text after
    // the function name is matched.
    EXPECT_NE(out.find("(): guard failed' caught"), std::string::npos) << out;
    EXPECT_NE(out.find("ERROR: Unknown exception caught"), std::string::npos) << out;
}

} // namespace
