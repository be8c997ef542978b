// The source-map (SMAP) parser and its strata, without a JVM: which texts
// are maps, and the line of another stratum that a Java line becomes.
#include <gtest/gtest.h>

#include <string>

#include "SDE.h"
#include "eventFilter.h"

namespace {

constexpr jint kNone = -1;
constexpr jint kFile1 = 65536;

// The nine-line map: Java lines 10 to 14 are lines 1 to 5 of Foo.jsp.
const std::string kFoo = "SMAP\nFoo.java\nJSP\n*S JSP\n*F\n1 Foo.jsp\n*L\n1#1,5:10\n*E\n";

TEST(SourceMap, WhatIsAMap) {
    struct Case {
        const char* what;
        std::string text;
        bool map;
    };
    const Case cases[] = {
        {"the nine-line map", kFoo, true},
        {"CRLF line ends", "SMAP\r\nFoo.java\r\nJSP\r\n*S JSP\r\n*F\r\n1 Foo.jsp\r\n*L\r\n1#1,5:10\r\n*E\r\n", true},
        {"CR line ends", "SMAP\rFoo.java\rJSP\r*S JSP\r*F\r1 Foo.jsp\r*L\r1#1,5:10\r*E\r", true},
        {"a file with its path", "SMAP\nFoo.java\nJSP\n*S JSP\n*F\n+ 1 Foo.jsp\nweb/Foo.jsp\n*L\n1#1:10\n*E\n", true},
        {"a section of unknown letter", "SMAP\nFoo.java\nJSP\n*V\nvendor text\n*S JSP\n*F\n1 Foo.jsp\n*L\n1:10\n*E\n", true},
        {"only the header", "SMAP", false},
        {"four bytes after all", "SMAPX", false},
        {"another header", "SMAQ\nFoo.java\nJSP\n*E\n", false},
        {"empty", "", false},
        {"no end section", "SMAP\nFoo.java\nJSP\n*S JSP\n*F\n1 Foo.jsp\n*L\n1#1,5:10\n", false},
        {"a line entry without ':'", "SMAP\nFoo.java\nJSP\n*S JSP\n*F\n1 Foo.jsp\n*L\n1#1,5 10\n*E\n", false},
        {"a section without '*'", "SMAP\nFoo.java\nJSP\nS JSP\n*E\n", false},
        {"cut in the header", "SMAP\nFoo.java", false},
        {"cut in a line entry", "SMAP\nFoo.java\nJSP\n*S JSP\n*L\n1#1,", false},
    };
    // Without assertions on, a map that does not parse says nothing.
    ::testing::internal::CaptureStderr();
    for (const Case& c : cases) EXPECT_EQ(SDE_parsesAsMap(c.text.c_str()), c.map) << c.what;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(SourceMap, JavaLinesInTheJspStratum) {
    struct Case {
        const char* stratum;  // null: none chosen, the map's default
        jint javaLine;
        jint line;
    };
    const Case cases[] = {
        {"JSP", 12, kFile1 + 3}, {nullptr, 12, kFile1 + 3}, {"", 12, kFile1 + 3}, {"JSP", 10, kFile1 + 1},
        {"JSP", 14, kFile1 + 5}, {"JSP", 9, kNone},         {"JSP", 15, kNone},   {"Java", 12, kNone},
        {"Nope", 12, kFile1 + 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SDE_mapLine(kFoo.c_str(), c.stratum, c.javaLine), c.line)
            << (c.stratum == nullptr ? "(none)" : c.stratum) << " " << c.javaLine;
    }
}

TEST(SourceMap, IncrementsFilesAndStrata) {
    // Each JSP line of file 2 becomes two Java lines from 20 on; a second
    // stratum of its own lines; a stratum without content is replaced by
    // the next one opened.
    const std::string map =
        "SMAP\nBar.java\nJSP\n*S Empty\n*S JSP\n*F\n1 Bar.jsp\n2 inc.jspf\n*L\n5#2,3:20,2\n1#1:30\n"
        "*S XSL\n*F\n1 Bar.xsl\n*L\n7#1:20\n*E\n";
    ASSERT_TRUE(SDE_parsesAsMap(map.c_str()));
    EXPECT_EQ(SDE_mapLine(map.c_str(), "JSP", 20), 2 * kFile1 + 5);
    EXPECT_EQ(SDE_mapLine(map.c_str(), "JSP", 21), 2 * kFile1 + 5);
    EXPECT_EQ(SDE_mapLine(map.c_str(), "JSP", 24), 2 * kFile1 + 7);
    EXPECT_EQ(SDE_mapLine(map.c_str(), "JSP", 26), kNone);
    EXPECT_EQ(SDE_mapLine(map.c_str(), "JSP", 30), kFile1 + 1);
    EXPECT_EQ(SDE_mapLine(map.c_str(), "XSL", 20), kFile1 + 7);
    EXPECT_EQ(SDE_mapLine(map.c_str(), "XSL", 30), kNone);
    EXPECT_EQ(SDE_mapLine(map.c_str(), "Empty", 30), kFile1 + 1) << "replaced: the default stratum answers";
}

TEST(SourceMap, ADefaultStratumThatNoSectionDeclares) {
    const std::string map = "SMAP\nFoo.java\nKotlin\n*S JSP\n*F\n1 Foo.jsp\n*L\n1#1,5:10\n*E\n";
    EXPECT_EQ(SDE_mapLine(map.c_str(), nullptr, 12), kNone);
    EXPECT_EQ(SDE_mapLine(map.c_str(), "JSP", 12), kFile1 + 3);
}

// Numbers beyond 32 bits wrap instead of overflowing, and the rest of the
// map stays usable; an increment of 0 maps no line.
TEST(SourceMap, HugeNumbersAndZeroIncrements) {
    const std::string huge = "SMAP\nFoo.java\nJSP\n*S JSP\n*F\n99999999999999999999 Foo.jsp\n*L\n"
                             "99999999999999999999#99999999999999999999,99999999999999999999:"
                             "99999999999999999999,99999999999999999999\n"
                             "1#2147483647,2147483647:2147483647,2147483647\n"
                             "*S XSL\n*F\n1 Foo.xsl\n*L\n1#1:5\n3#1:7,0\n*E\n";
    ASSERT_TRUE(SDE_parsesAsMap(huge.c_str()));
    for (jint line : {0, 1, 5, 2147483647, -2147483647 - 1}) SDE_mapLine(huge.c_str(), "JSP", line);
    EXPECT_EQ(SDE_mapLine(huge.c_str(), "XSL", 5), kFile1 + 1);
    EXPECT_EQ(SDE_mapLine(huge.c_str(), "XSL", 7), kNone);
}

TEST(SourceMap, SourceNamePatterns) {
    struct Case {
        const char* pattern;
        const char* name;
        bool matches;
    };
    const Case cases[] = {
        {"java.lang.*", "java.lang.String", true}, {"java.lang.*", "java.util.List", false},
        {"*Test", "FooTest", true},                {"*Test", "Test", true},
        {"*LongerThanTheName", "Name", false},     {"Foo*", "Foo", true},
        {"*", "anything", true},                   {"*", "", true},
        {"", "", true},                            {"", "x", false},
        {"Exact", "Exact", true},                  {"Exact", "Exactly", false},
        {"*both*", "both*", true},                 {"*both*", "xboth", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(eventFilter_patternMatches(c.pattern, c.name), c.matches) << c.pattern << " " << c.name;
    }
    EXPECT_FALSE(eventFilter_patternMatches(nullptr, "x"));
    EXPECT_FALSE(eventFilter_patternMatches("x", nullptr));
}

}  // namespace
