// The Windows platform module under Wine: text conversion through the ANSI
// code page and library-path building.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "drem_md.h"
#include "transport.h"
#include "util_java.h"
#include "util.h"

namespace {

// Checks text conversion, library-path building, library loading and the debugger launch by
// calling the md_ functions and transport_loadLibrary from the test process itself. toPlatform and
// toUtf8 wrap the two conversions and also compare the returned length with the terminated text.
// Expectations tied to one code page sit under Cp1252, which skips elsewhere. The tests that load
// through a boot path set up the global data first and put gdata back to null afterwards, because
// it is shared by the whole process. The launch test starts a copied helper program and learns
// what it received from a record file.
std::string toPlatform(const std::string& utf8) {
    char out[512];
    int n = md_utf8ToPlatform(utf8.data(), static_cast<int>(utf8.size()), out, sizeof out);
    EXPECT_EQ(n, static_cast<int>(std::strlen(out)));
    return out;
}

std::string toUtf8(const std::string& platform) {
    char out[512];
    int n = md_platformToUtf8(platform.data(), static_cast<int>(platform.size()), out, sizeof out);
    EXPECT_EQ(n, static_cast<int>(std::strlen(out)));
    return out;
}

class Cp1252 : public ::testing::Test {
protected:
    void SetUp() override {
        if (GetACP() != 1252) GTEST_SKIP() << "the ANSI code page here is " << GetACP();
    }
};

TEST_F(Cp1252, ConvertsBothWays) {
    // The euro literals are split because a hex escape takes in each hex digit that follows:
    // "\xAC5" would be one escape, not a byte and the digit 5. The three UTF-8 bytes of the euro
    // sign become the single byte 0x80 in 1252.
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xE9"},
        {"\xE2\x82\xAC" "5", "\x80" "5"},
        {"\xC3\x9F\xC3\xBC", "\xDF\xFC"},
    };
    for (const auto& [utf8, cp1252] : cases) {
        EXPECT_EQ(toPlatform(utf8), cp1252) << utf8;
        EXPECT_EQ(toUtf8(cp1252), utf8) << utf8;
    }
    // Outside the code page: the system's default character.
    EXPECT_EQ(toPlatform("\xD0\xB6"), "?");
    EXPECT_EQ(toPlatform(""), "");
    EXPECT_EQ(toUtf8(""), "");
}

TEST_F(Cp1252, OutputIsCutToItsBuffer) {
    char out[4];
    int n = md_utf8ToPlatform("ab", 2, out, sizeof out);
    EXPECT_EQ(n, 2);
    EXPECT_STREQ(out, "ab");
    // Four characters and a terminator need five bytes. The asserted condition is outputBufSize >
    // len, here 4 > 4, so the call ends the process instead of cutting the text; "ab" passes with
    // 4 > 2.
    EXPECT_DEATH(md_utf8ToPlatform("abcd", 4, out, sizeof out), "UTF ERROR \\[.*\\]: ASSERT ERROR outputBufSize > len");
}

std::string tempDirectory(const wchar_t* leaf) {
    wchar_t base[MAX_PATH];
    GetTempPathW(MAX_PATH, base);
    std::wstring dir = std::wstring(base) + leaf;
    CreateDirectoryW(dir.c_str(), nullptr);
    char utf8[MAX_PATH * 4];
    WideCharToMultiByte(CP_UTF8, 0, dir.c_str(), -1, utf8, sizeof utf8, nullptr, nullptr);
    return utf8;
}

TEST(LinkerMd, PlainNameAndSeparator) {
    char holder[512];
    ASSERT_TRUE(md_buildPlainLibraryName(holder, sizeof holder, "netwire"));
    EXPECT_STREQ(holder, "netwire.dll");
    EXPECT_EQ(md_pathSeparator(), ';');
    // 257 characters and ".dll" fit the 262-byte buffer, 258 do not.
    EXPECT_TRUE(md_buildPlainLibraryName(holder, sizeof holder, std::string(257, 'n').c_str()));
    EXPECT_FALSE(md_buildPlainLibraryName(holder, sizeof holder, std::string(258, 'n').c_str()));
}

TEST_F(Cp1252, FindsTheLibraryInADirectoryWithANonAsciiName) {
    std::string dir = tempDirectory(L"drem_\u00e9");
    std::wstring wdir(dir.size(), L'\0');
    // The UTF-8 byte count is an upper bound for the wide length, so wdir starts large enough.
    // With -1 the returned count includes the terminator, hence the capacity of size() + 1 and the
    // final - 1. The accented letter takes two bytes but one wide unit, so the string shrinks by
    // one.
    wdir.resize(MultiByteToWideChar(CP_UTF8, 0, dir.c_str(), -1, wdir.data(), static_cast<int>(wdir.size() + 1)) - 1);
    std::wstring lib = wdir + L"\\fake.dll";
    HANDLE h = CreateFileW(lib.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);

    char holder[512];
    std::string paths = "C:\\nonexistent\\a;" + dir + ";C:\\nonexistent\\b";
    ASSERT_TRUE(md_buildLibraryName(holder, sizeof holder, paths.c_str(), "fake"));
    EXPECT_EQ(std::string(holder), toPlatform(dir) + "\\fake.dll");
    // Neither directory holds the library, and an empty entry sits between the two semicolons. The
    // call still returns true and leaves holder empty: finding nothing is not a failure, while a
    // path that does not fit returns false.
    ASSERT_TRUE(md_buildLibraryName(holder, sizeof holder, "C:\\nonexistent;;C:\\none", "fake"));
    EXPECT_STREQ(holder, "");
    DeleteFileW(lib.c_str());
    RemoveDirectoryW(wdir.c_str());
}

TEST(LinkerMd, OverLongPathsAreRefused) {
    char holder[512];
    // A directory list of 620 bytes does not fit the conversion buffer.
    EXPECT_FALSE(md_buildLibraryName(holder, sizeof holder, ("C:\\" + std::string(617, 'd')).c_str(), "x"));
    EXPECT_TRUE(md_buildLibraryName(holder, sizeof holder, ("C:\\" + std::string(200, 'd')).c_str(), "x"));
    // A candidate of 262 characters does not fit its buffer.
    std::string dir = "C:\\" + std::string(250, 'd');
    // 253 characters of directory, a backslash and toolong.dll make 265. The list itself is far
    // shorter than the 620 bytes refused above, so this refusal is about the joined candidate.
    EXPECT_FALSE(md_buildLibraryName(holder, sizeof holder, dir.c_str(), "toolong"));
}

TEST(LinkerMd, OverLongBootPathEndsTheAgent) {
    static std::string path = "C:\\" + std::string(700, 'd');
    util_resetGlobalData(nullptr, nullptr);
    javaRuntime_mutable().propBootLibraryPath = path.data();
    // On Windows a death test starts the test program again and runs this body up to the
    // statement, so the global data and the path must be set earlier in this same test.
    EXPECT_EXIT(transport_loadLibrary("netwire"), ::testing::ExitedWithCode(1),
                "DREM exit error JVMTI_ERROR_INVALID_LOCATION\\(24\\): One or more of the library paths supplied to "
                "drem, likely by zeph\\.boot\\.library\\.path, is too long\\.");
    EXPECT_EXIT(transport_loadLibrary(std::string(300, 'n').c_str()), ::testing::ExitedWithCode(1),
                "Can't call JNI FatalError\\(NULL, \"DREM One or more of the library paths");
    gdata = nullptr;
}

TEST(LinkerMd, StaticallyLinkedRuntimeUsesTheProgramItself) {
    static std::string path = "C:\\" + std::string(700, 'd');
    util_resetGlobalData(nullptr, nullptr);
    javaRuntime_mutable().propBootLibraryPath = path.data();
    SetEnvironmentVariableA("ZEPHVM_STATIC", "1");
    EXPECT_TRUE(md_isStaticallyLinked());
    // The same 703-byte boot path ends the agent in the test before. Here the call returns the
    // handle of the running program, so with the variable set the path's length no longer matters.
    EXPECT_EQ(transport_loadLibrary("netwire"), reinterpret_cast<void*>(GetModuleHandleA(nullptr)));
    SetEnvironmentVariableA("ZEPHVM_STATIC", nullptr);
    EXPECT_FALSE(md_isStaticallyLinked());
    gdata = nullptr;
}

TEST(LinkerMd, LoadFailureIsReported) {
    char err[256] = "";
    EXPECT_EQ(md_loadLibrary("C:\\nonexistent\\nothing.dll", err, sizeof err), nullptr);
    EXPECT_NE(err[0], '\0');
    std::string text = err;
    EXPECT_TRUE(text.empty() || (text.back() != '\n' && text.back() != '\r' && text.back() != '.')) << text;
}

// ---- The launched debugger's command line ----

std::wstring programDirectory() {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring p(path, n);
    return p.substr(0, p.find_last_of(L'\\'));
}

std::string utf8Of(const std::wstring& wide) {
    char out[MAX_PATH * 4];
    int n = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, out, sizeof out, nullptr, nullptr);
    return std::string(out, n > 0 ? n - 1 : 0);
}

// What drem_launched recorded: the program that ran, then its arguments.
std::vector<std::string> waitForRecord(const std::wstring& file) {
    // The launched program runs on its own, so the record may not exist yet or may be half
    // written. A last line of "end" marks it whole. 600 attempts 50 ms apart allow about 30
    // seconds, after which one placeholder line keeps lines[0] valid in the callers' messages.
    for (int attempt = 0; attempt < 600; ++attempt) {
        FILE* in = _wfopen(file.c_str(), L"rb");
        if (in != nullptr) {
            std::vector<std::string> lines;
            char buffer[1024];
            while (std::fgets(buffer, sizeof buffer, in) != nullptr) {
                std::string line(buffer);
                if (!line.empty() && line.back() == '\n') line.pop_back();
                lines.push_back(line);
            }
            std::fclose(in);
            if (!lines.empty() && lines.back() == "end") {
                lines.pop_back();
                return lines;
            }
        }
        Sleep(50);
    }
    return {"no record"};
}

TEST(LinkerMd, LaunchKeepsEachArgumentWhole) {
    // A program in a folder with a blank, and the program an unquoted
    // command line would run instead.
    std::wstring dir = programDirectory() + L"\\launch_md";
    std::wstring spaced = dir + L"\\with blank";
    CreateDirectoryW(dir.c_str(), nullptr);
    CreateDirectoryW(spaced.c_str(), nullptr);
    std::wstring launched = programDirectory() + L"\\drem_launched.exe";
    std::wstring program = spaced + L"\\debugger.exe";
    ASSERT_TRUE(CopyFileW(launched.c_str(), program.c_str(), FALSE)) << GetLastError();
    // Given an unquoted path, Windows tries to end the program name at each blank, so "with
    // blank\debugger.exe" would first be tried as "with.exe". This copy would then run and record
    // its own path, which the check of lines[0] catches.
    ASSERT_TRUE(CopyFileW(launched.c_str(), (dir + L"\\with.exe").c_str(), FALSE)) << GetLastError();
    std::wstring record = dir + L"\\record.txt";
    SetEnvironmentVariableW(L"WINHOST_LAUNCH_RECORD", record.c_str());

    struct Case {
        const char* name;
        const char* address;
    };
    // Blanks, tabs and an empty name need quotes to stay one argument. Inside quotes, backslashes
    // before a quote must be doubled and the quote escaped: the two in the fourth address become
    // five before its quote.
    const Case cases[] = {
        {"netwire", "127.0.0.1:8000"},
        {"two words", "[::1]:8000"},
        {"", "trailing\\"},
        {"a\"quote", "back\\\\\"slash"},
        {"tab\there", "end\\ with\\"},
    };
    std::string command = toPlatform(utf8Of(program));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " | " + c.address);
        DeleteFileW(record.c_str());
        ASSERT_TRUE(md_launch(command.c_str(), c.name, c.address));
        std::vector<std::string> lines = waitForRecord(record);
        ASSERT_EQ(lines.size(), 3u) << lines[0];
        EXPECT_EQ(lines[0], "program " + utf8Of(program));
        EXPECT_EQ(lines[1], std::string("arg ") + c.name);
        EXPECT_EQ(lines[2], std::string("arg ") + c.address);
    }
    // A command line of the writer's own making stays as written.
    DeleteFileW(record.c_str());
    // The command already begins with a quote and has an argument of its own. The name and address
    // are appended after it, giving four lines: program, first, netwire, x.
    std::string own = "\"" + command + "\" first";
    ASSERT_TRUE(md_launch(own.c_str(), "netwire", "x"));
    std::vector<std::string> lines = waitForRecord(record);
    ASSERT_EQ(lines.size(), 4u) << lines[0];
    EXPECT_EQ(lines[1], "arg first");
    EXPECT_EQ(lines[3], "arg x");
    SetEnvironmentVariableW(L"WINHOST_LAUNCH_RECORD", nullptr);
}

}  // namespace
