// The host build's platform module: library names and paths.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "drem_md.h"
#include "transport.h"
#include "util_java.h"
#include "util.h"

namespace {

// The host build turns a bare name into "lib" plus the name plus ".so", so "netwire" becomes 13
// characters. The second call offers only 10 bytes, too few for those and the terminator, and must
// return false.
TEST(LinkerMd, PlainNameAndSeparator) {
    char holder[64];
    ASSERT_TRUE(md_buildPlainLibraryName(holder, sizeof holder, "netwire"));
    EXPECT_STREQ(holder, "libnetwire.so");
    EXPECT_FALSE(md_buildPlainLibraryName(holder, 10, "netwire"));
    EXPECT_EQ(md_pathSeparator(), ':');
    EXPECT_FALSE(md_isStaticallyLinked());
}

TEST(LinkerMd, FirstDirectoryHoldingTheLibrary) {
    std::string dir = ::testing::TempDir() + "drem_md_" + std::to_string(getpid());
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    std::string lib = dir + "/libfake.so";
    // An empty file is enough here: the search only has to find the name and nothing gets loaded.
    std::fclose(std::fopen(lib.c_str(), "w"));
    char holder[4096];
    std::string paths = "/nonexistent/a:" + dir + ":/nonexistent/b";
    ASSERT_TRUE(md_buildLibraryName(holder, sizeof holder, paths.c_str(), "fake"));
    EXPECT_EQ(std::string(holder), lib);
    // Finding nothing is no failure: the call returns true with an empty holder. Only a path that
    // does not fit gives false, as the 5001-byte one below shows.
    ASSERT_TRUE(md_buildLibraryName(holder, sizeof holder, "/nonexistent/a::/nonexistent/b", "fake"));
    EXPECT_STREQ(holder, "");
    std::string tooLong = "/" + std::string(5000, 'd');
    EXPECT_FALSE(md_buildLibraryName(holder, sizeof holder, tooLong.c_str(), "fake"));
    std::remove(lib.c_str());
    rmdir(dir.c_str());
}

TEST(LinkerMd, OverLongBootPathEndsTheAgent) {
    // Static, because the runtime data is given a bare pointer into this string.
    static std::string path = "/" + std::string(5000, 'd');
    util_resetGlobalData(nullptr, nullptr);
    javaRuntime_mutable().propBootLibraryPath = path.data();
    EXPECT_EXIT(transport_loadLibrary("netwire"), ::testing::ExitedWithCode(1),
                "DREM exit error JVMTI_ERROR_INVALID_LOCATION\\(24\\): One or more of the library paths supplied to "
                "drem, likely by zeph.boot.library.path, is too long\\.");
    // gdata is shared by the whole test program, so it is cleared for the tests that follow.
    gdata = nullptr;
}

TEST(UtfMd, Utf8PassesUnchangedInAUtf8Locale) {
    const char text[] = "caf\xC3\xA9 \xF0\x9F\x98\x80";
    char out[64];
    int n = md_utf8ToPlatform(text, static_cast<int>(sizeof text - 1), out, sizeof out);
    EXPECT_EQ(n, static_cast<int>(sizeof text - 1));
    EXPECT_STREQ(out, text);
    n = md_platformToUtf8("", 0, out, sizeof out);
    EXPECT_EQ(n, 0);
    EXPECT_STREQ(out, "");
}

}  // namespace
