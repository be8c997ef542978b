// Windows parts of the core: resource reading and system error texts.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <iostream>
#include <sstream>

#include "MsiUtils.h"
#include "Resources.h"
#include "WinErrorHandling.h"

namespace {

// Passing a null module asks for the path of the running program, so the fixture is found whatever
// the current directory is. The returned count leaves out the terminator.
std::filesystem::path exeDir() {
    wchar_t buf[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
    return std::filesystem::path(std::wstring(buf, n)).parent_path();
}

// Loads the fixture program as data, which gives access to its resources without running its code.
// GoogleTest builds a new object for each test, so each one loads and frees the module itself.
class FixtureModule : public testing::Test {
protected:
    void SetUp() override {
        module_ = LoadLibraryExW((exeDir() / L"wendal_fixture_target.exe").c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        // A failed ASSERT here skips the test body, but TearDown still runs, hence its null check.
        ASSERT_NE(module_, nullptr);
    }
    void TearDown() override {
        if (module_) FreeLibrary(module_);
    }
    HMODULE module_ = nullptr;
};

TEST_F(FixtureModule, StringsAcrossBlocks) {
    // Windows stores strings in blocks of 16, in block id / 16 + 1 at index id % 16. Ids 15 and 16
    // lie on either side of a block border, and 1627 is index 11 of block 102. The empty slots 17
    // and 19 must read as empty text, without throwing or shifting their neighbours.
    const struct {
        unsigned id;
        std::wstring text;
    } cases[] = {{1, L"first"}, {15, L"end of block 0"}, {16, L"start of block 1"}, {17, L""},
                 {18, L"\u00e9t\u00e9"}, {19, L""}, {1627, L"Function failed"}};
    for (const auto& c : cases) {
        EXPECT_EQ(Resource(c.id, 6u, module_).asText(), c.text) << c.id;
    }
}

TEST_F(FixtureModule, MissingResourcesNameThemselves) {
    // Numeric names and types are shown with a leading '#', textual ones as they are.
    const struct {
        ResourceId name, type;
        const char* text;
    } cases[] = {
        {40u, 6u, "cannot find resource (name='#40', type='#6')"},
        {L"NOPE", 10u, "cannot find resource (name='NOPE', type='#10')"},
        {7u, L"CUSTOM", "cannot find resource (name='#7', type='CUSTOM')"},
    };
    for (const auto& c : cases) {
        try {
            Resource(c.name, c.type, module_).getPtr();
            ADD_FAILURE() << c.text;
        } catch (const std::runtime_error& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find("Resources.cpp("), std::string::npos) << what;
            EXPECT_NE(what.find(c.text), std::string::npos) << what;
            EXPECT_NE(what.find(". System error [181"), std::string::npos) << what; // 1813 or 1814
        }
    }
    // The bytes have an explicit size and need no terminator, so the string is built from both.
    const Resource::Data data = Resource(7u, 10u, module_).getPtr();
    EXPECT_EQ(std::string(static_cast<const char*>(data.ptr), data.size), "original data");
}

TEST(SysErrorText, Composition) {
    // The description in the inner brackets comes from the system and varies with its language, so
    // the test checks the text around it and its shape instead of its wording.
    const std::string text = SysError("BeginUpdateResource(x.exe) failed", reinterpret_cast<const void*>(&CreateFileW), 5).what();
    const std::string start = "BeginUpdateResource(x.exe) failed. System error [5](system error 5 (";
    ASSERT_EQ(text.substr(0, start.size()), start) << text;
    ASSERT_EQ(text.substr(text.size() - 2), "))") << text;
    const std::string description = text.substr(start.size(), text.size() - start.size() - 2);
    EXPECT_FALSE(description.empty());
    EXPECT_NE(description.back(), '.') << "trailing period and line end are trimmed: " << text;
    EXPECT_EQ(description.find_first_of("\r\n"), std::string::npos) << text;

    // A message that already ends in a period gets no second one, while "m" below gets one.
    EXPECT_EQ(std::string(SysError("Done.", nullptr, 5).what()).substr(0, 24), "Done. System error [5](s");
    // Windows reserves bit 29 for application-defined codes, so the system has no text for
    // 0x2000DEAD and the fallback appears.
    EXPECT_EQ(errorDescription(0x2000DEAD, nullptr), L"No description available");
    EXPECT_EQ(std::string(SysError("m", nullptr, 0x2000DEAD, nullptr).what()),
              "m. Some error [536927917](system error 536927917 (No description available))");
}

// Each wrapped kind keeps its own type and code and gets the position.
TEST(SysErrorText, WrappedKindsKeepTheirState) {
    // Just the file name of this path may appear in the message; the expected texts start with
    // "MsiDb.cpp(60)", without directories.
    const SourcePosition pos{"C:\\src\\MsiDb.cpp", "fetch", 60};
    try {
        throwError(msi::NoMoreItemsError("No more items in [q] query"), pos);
    } catch (const msi::Error& e) {
        EXPECT_EQ(e.code(), 259u);
        const std::string what = e.what();
        // rfind with position 0 can match only at the start, which makes this a prefix test.
        EXPECT_EQ(what.rfind("MsiDb.cpp(60) at fetch(): No more items in [q] query. MSI error [259](", 0), 0u) << what;
        // The plain message is the same text without the position in front.
        EXPECT_EQ(dynamic_cast<const WdErrorBase&>(e).plainMessage(), what.substr(what.find("No more")));
    }
    try {
        // Caught through the standard base class, the object must still be an msi::Error; the
        // reference cast throws std::bad_cast if wrapping had reduced it to the base.
        throwError(msi::Error("MsiOpenDatabase(x, MSIDBOPEN_READONLY) failed", 1627), pos);
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(dynamic_cast<const msi::Error&>(e).code(), 1627u);
        EXPECT_NE(std::string(e.what()).find("failed. MSI error [1627]("), std::string::npos) << e.what();
    }
    try {
        throwError(SysError("GetShortPathName(x) failed", nullptr, 2), pos);
    } catch (const SysError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("MsiDb.cpp(60) at fetch(): GetShortPathName(x) failed. System error [2](", 0), 0u)
            << e.what();
    }
}

TEST(SysErrorText, ApiOutsideAnyModuleIsLogged) {
    std::ostringstream captured;
    // The warning goes to std::cout, so its buffer is swapped for the call. The old buffer has to
    // be back before captured is destroyed, or std::cout would write into a dead object.
    std::streambuf* old = std::cout.rdbuf(captured.rdbuf());
    static int notCode = 0;
    const std::string text = SysError("Failed", &notCode, 5).what();
    std::cout.rdbuf(old);
    // The test program is a module too; a heap address is not.
    auto heap = std::make_unique<int>(0);
    std::cout.rdbuf(captured.rdbuf());
    const std::string heapText = SysError("Failed", heap.get(), 5).what();
    std::cout.rdbuf(old);
    // With no module for the address, the bracketed description is dropped and just the code
    // remains, whereas the static variable's address above still yields one.
    EXPECT_EQ(heapText, "Failed. System error [5]");
    EXPECT_NE(captured.str().find("\tWARNING: GetModuleHandleEx() failed for "), std::string::npos) << captured.str();
    EXPECT_NE(captured.str().find(" address.\n"), std::string::npos) << captured.str();
    EXPECT_NE(text.find("(system error 5 ("), std::string::npos) << text;
}

} // namespace
