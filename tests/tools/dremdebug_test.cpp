// The debugger logic's pure parts: the expression parser and the formatting
// of types and values, as tables of cases; and the compiling of breakpoint
// conditions to the agent's form, against a fake agent that knows one class.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <limits>

#include "dremdebug/breakpoints.h"
#include "dremdebug/conditions.h"
#include "dremdebug/expr.h"
#include "dremdebug/format.h"
#include "dremdebug/program.h"
#include "dremdebug/source.h"
#include "dremwire/condition.h"
#include "fake_agent.h"

namespace {

using namespace dremdebug;
using dremwire::Value;

// One row for parseExpression. A non-empty tree means the text must parse and print as that tree;
// an empty tree means it must fail, and then both error and column are checked.
struct ParseCase {
    const char* text;
    const char* tree;   // the parenthesised form, or "" for an error
    const char* error;  // part of the message for an error
    // Zero-based offset into the text, compared only for rows that must fail. In "new int(3)" the
    // offending '(' is at 7.
    std::size_t column = 0;
};

// toString puts parentheses around every operation, so the printed tree shows grouping that the
// source text leaves to precedence. "1 + 2 * 3 - 4 / 2 % 3" must come back as ((1 + (2 * 3)) - ((4
// / 2) % 3)): products first, and operators of one level grouped from the left.
TEST(ExpressionParser, ParsesWhatTheDebuggerEvaluates) {
    // Literals print as their value, not their spelling. Hexadecimal and octal ints may fill all
    // 32 bits, so 0xffffffff and 037777777777 are both -1, while 040000000000 is 2^32 and is
    // refused. A decimal 2147483648 is accepted only with its minus sign, which then belongs to
    // the literal and gets no parentheses, unlike (-x). A parenthesised name is ambiguous:
    // "(String) o" is a cast because an operand follows, but "(a) - b" is a subtraction, and
    // "(long) -1" is a cast because long can only be a type.
    const ParseCase cases[] = {
        {"x", "x", ""},
        {"this", "this", ""},
        {"this.owner.length()", "((this.owner).length())", ""},
        {"basket.prices[i + 1]", "((basket.prices)[(i + 1)])", ""},
        {"a[1][2]", "((a[1])[2])", ""},
        {"java.lang.Integer.MAX_VALUE", "(((java.lang).Integer).MAX_VALUE)", ""},
        {"m(1, \"two\", '3')", "(m(1, \"two\", '3'))", ""},
        {"list.get(0).name", "((list.get(0)).name)", ""},
        {"1 + 2 * 3 - 4 / 2 % 3", "((1 + (2 * 3)) - ((4 / 2) % 3))", ""},
        {"a < b == c >= d", "((a < b) == (c >= d))", ""},
        {"a || b && !c", "(a || (b && (!c)))", ""},
        {"-x", "(-x)", ""},
        {"(a + b) * c", "((a + b) * c)", ""},
        {"-2147483648", "-2147483648", ""},
        {"-9223372036854775808L", "-9223372036854775808L", ""},
        {"0x7fffffff", "2147483647", ""},
        {"0xffffffff", "-1", ""},
        {"1_000", "1000", ""},
        {"2.5", "2.5", ""},
        {"1e3", "1000.0", ""},
        {"1.5f", "1.5f", ""},
        {"3d", "3.0", ""},
        {"'\\n'", "'\\n'", ""},
        {"\"a\\\"b\\\\\"", "\"a\\\"b\\\\\"", ""},
        {"true && false", "(true && false)", ""},
        {"null", "null", ""},
        // Java's literal forms.
        {"010", "8", ""},
        {"0x10 + 010", "(16 + 8)", ""},
        {"0b101", "5", ""},
        {"0B1111_0000", "240", ""},
        {"0", "0", ""},
        {"0L", "0L", ""},
        {"0777L", "511L", ""},
        {"037777777777", "-1", ""},
        {"0x1p4", "16.0", ""},
        {"1__0", "10", ""},
        {"09.5", "9.5", ""},
        {"1F", "1.0f", ""},
        {"'\\u0041'", "'A'", ""},
        {"'\\101'", "'A'", ""},
        {"'\\s'", "' '", ""},
        {"'\\0'", "'\\u0000'", ""},
        {"\"\\u00e9\"", "\"\xc3\xa9\"", ""},
        // Operators with Java's precedence.
        {"a | b ^ c & d", "(a | (b ^ (c & d)))", ""},
        {"a << 1 + 2", "(a << (1 + 2))", ""},
        {"a >>> 2 < b >> 1", "((a >>> 2) < (b >> 1))", ""},
        {"a == b & c", "((a == b) & c)", ""},
        {"~a + -b", "((~a) + (-b))", ""},
        {"c ? a : b ? x : y", "(c ? a : (b ? x : y))", ""},
        {"a || b ? 1 : 2", "((a || b) ? 1 : 2)", ""},
        {"(int) x + 1", "(((int) x) + 1)", ""},
        {"(long) -1", "((long) -1)", ""},
        {"(String) o", "((String) o)", ""},
        {"(java.util.List) o", "((java.util.List) o)", ""},
        {"(int[]) o", "((int[]) o)", ""},
        {"(a) - b", "(a - b)", ""},
        {"(a) + (b)", "(a + b)", ""},
        {"(double) (a + b)", "((double) (a + b))", ""},
        {"o instanceof java.util.Map && x", "((o instanceof java.util.Map) && x)", ""},
        {"o instanceof String[]", "(o instanceof String[])", ""},
        {"new java.util.ArrayList()", "(new java.util.ArrayList())", ""},
        {"new StringBuilder(\"a\").append(1)", "((new StringBuilder(\"a\")).append(1))", ""},
        {"new int[3]", "(new int[3])", ""},
        {"new String[n + 1][]", "(new String[(n + 1)][])", ""},
        {"new int(3)", "", "no class", 7},
        {"new Foo", "", "expected '(' or '['", 7},
        {"c ? a", "", "expected ':'", 5},
        {"08", "", "malformed number", 0},
        {"0b2", "", "malformed number", 0},
        {"1_", "", "malformed number", 0},
        {"0x_1", "", "malformed number", 0},
        {"'\\u00'", "", "four hexadecimal digits", 1},
        {"0x100000000", "", "too large for an int", 0},
        {"040000000000", "", "too large for an int", 0},
        {"1e999", "", "too large for a double", 0},
        {"", "", "expected an expression, found the end", 0},
        {"1 +", "", "expected an expression, found the end", 3},
        {"a.", "", "expected a name after '.'", 2},
        {"a[1", "", "expected ']'", 3},
        {"f(1,", "", "expected an expression", 4},
        {"f(1 2)", "", "expected ',' or ')'", 4},
        {"(a", "", "expected ')'", 2},
        {"a b", "", "unexpected 'b' after the expression", 2},
        {"\"open", "", "unterminated string", 0},
        {"'ab'", "", "one character", 0},
        {"'\\q'", "", "unknown escape", 1},
        {"a # b", "", "unexpected character '#'", 2},
        {"2147483648", "", "too large for an int", 0},
        {"99999999999999999999L", "", "too large for a long", 0},
        {"1.2.3", "", "malformed number", 0},
        {"0x", "", "malformed number", 0},
    };
    for (const ParseCase& c : cases) {
        // Adds the row's text to each failure message of this round, since the assertions
        // themselves carry the same line number for every row.
        SCOPED_TRACE(c.text);
        auto e = parseExpression(c.text);
        if (*c.tree) {
            // This has to be an ASSERT, because the next line dereferences the result. A failure
            // ends the whole test, so the rows after it are not tried. The message, with its
            // e.error(), is built only when the parse has failed.
            ASSERT_TRUE(e) << explain(c.text, e.error());
            // Two dereferences: the first takes the value out of the result, the second follows
            // the pointer to the expression.
            EXPECT_EQ(toString(**e), c.tree);
        } else {
            // The streamed tree is evaluated only when the assertion fails, which is when e does
            // hold an expression, so the dereference is valid there.
            ASSERT_FALSE(e) << toString(**e);
            // Only a part of the message is compared, so the wording around it may change, but the
            // position below has to match exactly.
            EXPECT_NE(e.error().message.find(c.error), std::string::npos) << e.error().message;
            EXPECT_EQ(e.error().position, c.column);
        }
    }
}

// The left side must be a name, a field or an array element; a call or a literal is refused even
// though it parses as an expression. Only target and value are compared, so for "x += 2" the row
// expects the value 2, the right side as written, and not x + 2.
TEST(ExpressionParser, AssignmentsTakeOnlyStorablePlaces) {
    struct Case {
        const char* text;
        const char* target;
        const char* value;
        const char* error;
    };
    const Case cases[] = {
        {"x = 3", "x", "3", ""},
        {"this.prices[1] = -100", "((this.prices)[1])", "-100", ""},
        {"Basket.discountPercent = 50", "(Basket.discountPercent)", "50", ""},
        {"s = \"a\" + b", "s", "(\"a\" + b)", ""},
        {"x == 3", "", "", "expected '=' after the variable"},
        {"f() = 3", "", "", "only a variable, a field or an array element"},
        {"1 = 2", "", "", "only a variable, a field or an array element"},
        {"x = ", "", "", "expected an expression"},
        {"x = 1 2", "", "", "after the value"},
        {"x += 2", "x", "2", ""},
        {"a[i] >>>= 1", "(a[i])", "1", ""},
        {"s += \"!\" + 1", "s", "(\"!\" + 1)", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto a = parseAssignment(c.text);
        // An empty target marks a row that must be refused; its message must then contain the
        // error text.
        if (*c.target) {
            ASSERT_TRUE(a) << a.error().message;
            EXPECT_EQ(toString(*a->target), c.target);
            EXPECT_EQ(toString(*a->value), c.value);
        } else {
            EXPECT_FALSE(a);
            EXPECT_NE(a.error().message.find(c.error), std::string::npos) << a.error().message;
        }
    }
}

// Ties the zero-based position to what the user reads. The '*' is at offset 3, so the message says
// col 4, and the caret follows five spaces: two for the indent of the echoed text and three for
// the offset.
TEST(ExpressionParser, ExplainsWithACaret) {
    auto e = parseExpression("a +* b");
    ASSERT_FALSE(e);
    EXPECT_EQ(explain("a +* b", e.error()), "col 4: expected an expression, found '*'\n  a +* b\n     ^");
}

// formatPrimitive has to choose the form from the value's tag, since the same number reads
// differently as an int, a char or a boolean. A value that is no primitive gives an empty string,
// as the last row shows.
TEST(ValueFormat, PrimitivesReadAsJavaSource) {
    struct Case {
        Value value;
        const char* text;
    };
    // The smallest int is written as -2147483647 - 1 because 2147483648 does not fit a C++ int, so
    // the plain literal would have a wider type. The float 0.1f must read 0.1, which holds only if
    // it is printed with a float's precision; widened to a double first, it would show further
    // digits. Whole doubles keep ".0", and negative zero keeps its sign. A char outside ASCII is
    // escaped, whereas quote leaves such text in strings as it is.
    const Case cases[] = {
        {Value::ofInt(42), "42"},
        {Value::ofInt(-2147483647 - 1), "-2147483648"},
        {Value::ofLong(-9000000000LL), "-9000000000"},
        {Value::ofByte(-1), "-1"},
        {Value::ofShort(300), "300"},
        {Value::ofBoolean(true), "true"},
        {Value::ofChar('a'), "'a'"},
        {Value::ofChar('\''), "'\\''"},
        {Value::ofChar('\n'), "'\\n'"},
        {Value::ofChar(0x00e9), "'\\u00e9'"},
        {Value::ofChar(0), "'\\u0000'"},
        {Value::ofDouble(1.0), "1.0"},
        {Value::ofDouble(0.1), "0.1"},
        {Value::ofDouble(1e300), "1e+300"},
        {Value::ofDouble(-0.0), "-0.0"},
        {Value::ofFloat(0.1f), "0.1"},
        {Value::ofFloat(3.0f), "3.0"},
        {Value::ofDouble(0.0 / 0.0), "NaN"},
        {Value::ofDouble(-1.0 / 0.0), "-Infinity"},
        {Value::ofObject('L', 5), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(formatPrimitive(c.value), c.text);
    }
}

// Negative numbers show their two's complement in exactly the width of their type. A byte of -1 is
// 0xff, not 0xffffffff, and a long of -10 is 2^64 - 10, 0xfffffffffffffff6. Positive numbers get
// no leading zeros. Doubles and booleans keep their ordinary form.
TEST(ValueFormat, WholeNumbersInHexadecimalInTheWidthOfTheirType) {
    struct Case {
        Value value;
        const char* text;
    };
    const Case cases[] = {
        {Value::ofInt(10), "0xa"},
        {Value::ofInt(-1), "0xffffffff"},
        {Value::ofInt(std::numeric_limits<std::int32_t>::min()), "0x80000000"},
        {Value::ofLong(-10), "0xfffffffffffffff6"},
        {Value::ofLong(100000000000), "0x174876e800"},
        {Value::ofByte(-1), "0xff"},
        {Value::ofShort(-2), "0xfffe"},
        {Value::ofChar('a'), "'a'"},  // a character stays one
        {Value::ofDouble(2.5), "2.5"},
        {Value::ofBoolean(true), "true"},
    };
    for (const Case& c : cases) EXPECT_EQ(formatHex(c.value), c.text) << c.text;
}

TEST(ValueFormat, StringsAreQuotedWithEscapes) {
    struct Case {
        const char* text;
        const char* quoted;
    };
    const Case cases[] = {
        {"ada", "\"ada\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a\\b", "\"a\\\\b\""},
        {"line\nnext\ttab", "\"line\\nnext\\ttab\""},
        {"\x01", "\"\\u0001\""},
        {"gr\xc3\xbc\xc3\x9f", "\"gr\xc3\xbc\xc3\x9f\""},
        {"", "\"\""},
    };
    for (const Case& c : cases) EXPECT_EQ(quote(c.text), c.quoted) << c.text;
}

// The two conversions must be inverses of each other, so each row is checked in both directions.
// Each leading '[' becomes a trailing "[]", and slashes become dots. The '$' of a nested class
// stays, because turning it into a dot would make the way back ambiguous.
TEST(ValueFormat, TypeNamesAndSignatures) {
    struct Case {
        const char* signature;
        const char* name;
    };
    const Case cases[] = {
        {"I", "int"},
        {"Z", "boolean"},
        {"Ljava/lang/String;", "java.lang.String"},
        {"[I", "int[]"},
        {"[[Ljava/util/Map$Entry;", "java.util.Map$Entry[][]"},
        {"LBasket;", "Basket"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(typeName(c.signature), c.name);
        EXPECT_EQ(signatureOf(c.name), c.signature);
    }
    // Only the part after the last dot is kept.
    EXPECT_EQ(simpleName("java.util.List"), "List");
    EXPECT_EQ(formatObjectRef("java.util.ArrayList", 26), "java.util.ArrayList (id=26)");
}

// A pattern without a star must equal the full name, so a bare simple name does not match a class
// in a package. A star stands for any run of characters, dots included: "*Exception" reaches
// java.io.IOException across two packages. The empty pattern does not match "x".
TEST(ValueFormat, ClassPatterns) {
    struct Case {
        const char* pattern;
        const char* name;
        bool matches;
    };
    const Case cases[] = {
        {"java.lang.IllegalStateException", "java.lang.IllegalStateException", true},
        {"IllegalStateException", "java.lang.IllegalStateException", false},
        {"*.IllegalStateException", "java.lang.IllegalStateException", true},
        {"*Exception", "java.io.IOException", true},
        {"java.io.*", "java.io.IOException", true},
        {"java.io.*", "java.nio.file.NoSuchFileException", false},
        {"*", "anything", true},
        {"", "x", false},
    };
    for (const Case& c : cases) EXPECT_EQ(matchesPattern(c.pattern, c.name), c.matches) << c.pattern << " " << c.name;
}

TEST(LaunchArguments, AStringIsSplitAsAShellSplitsIt) {
    struct Case {
        const char* text;
        std::vector<std::string> words;
        const char* error;  // part of the message, "" when it splits
    };
    // Quoted and unquoted pieces that touch form one word, so 'it''s' loses its inner quotes and
    // an empty "" still counts as a word, while an empty or blank text gives no words. Single
    // quotes keep everything literally. Inside double quotes a backslash is dropped before a quote
    // or a dollar sign but kept before n, and $HOME is not expanded. The column in an error counts
    // from one: the quote in "a 'open" is at offset 2 and reported as 3.
    const Case cases[] = {
        {"-Xmx64m  -Da=1\t-ea", {"-Xmx64m", "-Da=1", "-ea"}, ""},
        {"", {}, ""},
        {"   ", {}, ""},
        {"-Dgreeting=\"hello world\" x", {"-Dgreeting=hello world", "x"}, ""},
        {"'-Dq=it''s' \"\"", {"-Dq=its", ""}, ""},
        {"'a \"b\" \\c'", {"a \"b\" \\c"}, ""},
        {"\"say \\\"hi\\\" \\$HOME \\n\"", {"say \"hi\" $HOME \\n"}, ""},
        {"a\\ b c\\'d", {"a b", "c'd"}, ""},
        {"-Dp=\"/opt/my app\"/lib", {"-Dp=/opt/my app/lib"}, ""},
        {"\"open", {}, "no closing \" for the one at column 1"},
        {"a 'open", {}, "no closing ' for the one at column 3"},
        {"end\\", {}, "a backslash at the end"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto words = splitArguments(c.text);
        // A non-empty error marks the rows that must fail. An empty word list could not serve for
        // this, since blank text splits successfully into none.
        if (*c.error) {
            EXPECT_FALSE(words);
            EXPECT_NE(words.status().message.find(c.error), std::string::npos) << words.status().message;
        } else {
            ASSERT_TRUE(words) << words.status().message;
            EXPECT_EQ(*words, c.words);
        }
    }
}

TEST(Sources, ClassOfASourceFileFollowsItsPackage) {
    struct Case {
        const char* text;
        const char* cls;
    };
    // The second row has a package declaration inside a block comment that must be passed over
    // before the real one is found, with a space allowed before its semicolon. Without a package
    // the class name stands alone.
    const Case cases[] = {
        {"public class Shop {}\n", "Shop"},
        {"// a comment\n/* block\n package not.this; */\npackage a.b ;\nclass Shop {}\n", "a.b.Shop"},
        {"import java.util.List;\nclass Shop {}\n", "Shop"},
    };
    // One path serves all the rows, so each round overwrites the file of the round before.
    std::string path = ::testing::TempDir() + "/Shop.java";
    for (const Case& c : cases) {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before classOfSource opens the file. A named stream still open here could leave the text
        // in its buffer.
        std::ofstream(path) << c.text;
        EXPECT_EQ(classOfSource(path), c.cls) << c.text;
    }
    std::remove(path.c_str());
    // Empty entries are dropped, both between two colons and after the last one.
    EXPECT_EQ(splitPath("a::b:"), (std::vector<std::string>{"a", "b"}));
}

// Where a method's line table has a gap, the source tells whether the gap
// is the body of a type of its own (whose class is loaded later) or only
// lines without code.
TEST(Sources, TypeBodiesAreToldFromTheLinesAroundThem) {
    // The numbers in the comments count from one, as the line numbers in the cases do, so line n
    // is lines[n - 1]. Adding a line in the middle shifts every case after it.
    const std::vector<std::string> lines = {
        /* 1 */ "void main() {",
        /* 2 */ "    Op plus = new Op() {  // a { in a comment",
        /* 3 */ "        public int apply(int a) {",
        /* 4 */ "            return a + 1;",
        /* 5 */ "        }",
        /* 6 */ "    };",
        /* 7 */ "    String s = \"{ new X() {\";",
        /* 8 */ "",
        /* 9 */ "    class Times implements Op {",
        /* 10 */ "        public int apply(int a) { return a * 2; }",
        /* 11 */ "    }",
        /* 12 */ "    if (s == new Object()) {",
        /* 13 */ "        Runnable r = () -> {",
        /* 14 */ "            go(Foo.class);",
        /* 15 */ "        };",
        /* 16 */ "        Comparator<String> c = new Comparator<>() {",
        /* 17 */ "            int[] a = new int[] {1};",
        /* 18 */ "        };",
        /* 19 */ "    }",
        /* 20 */ "    /* new Y() {",
        /* 21 */ "     */ record Point(int x) {",
        /* 22 */ "    }",
        /* 23 */ "}",
    };
    struct Case {
        int from, to;
        bool type;
    };
    const Case cases[] = {
        {2, 4, true},     // in the anonymous class's method
        {2, 2, true},     // its body opens on the line itself
        {4, 5, false},    // within the class from its own line
        {2, 7, false},    // the anonymous class closed again; a string is no code
        {7, 8, false},    // a blank line between statements
        {8, 10, true},    // in the local class
        {12, 14, false},  // a block and a lambda are no types; .class is no declaration
        {12, 17, true},   // an anonymous class with type arguments; an array initializer inside it
        {17, 18, false},  // closed on the line of the last
        {19, 21, true},   // a record after a comment that looks like code
        {22, 23, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(opensTypeBody(lines, c.from, c.to), c.type) << "lines " << c.from << " to " << c.to;
}

// A condition is tried in two steps: parseHitCondition accepts or refuses the text, then matches
// is asked about each hit count. A bare number means that hit alone, so "3" stops once and not
// from the third hit on.
TEST(Breakpoints, HitConditionsInEveryForm) {
    struct Case {
        const char* text;
        std::vector<int> stops;  // of hits 1 to 10; empty for a refused condition
    };
    const Case cases[] = {
        {"3", {3}},         {"== 4", {4}},     {">= 8", {8, 9, 10}},
        {"> 8", {9, 10}},   {"< 3", {1, 2}},   {"<= 2", {1, 2}},
        {"% 3", {3, 6, 9}}, {"  %4 ", {4, 8}}, {"% 0", {}},  // every 0th: never
        {"every 3", {}},    {"3x", {}},        {"", {}},
        {"-2", {}},         {"== ", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto h = parseHitCondition(c.text);
        // An empty list stands for a refused text, with one exception: "% 0" parses but does not
        // match any of the hits, so it must be kept apart by its text. It also makes sure that
        // matching does not divide by zero.
        bool refused = c.stops.empty() && std::string(c.text) != "% 0";
        ASSERT_EQ(h.ok(), !refused) << h.status().message;
        if (!h) {
            EXPECT_NE(h.status().message.find("bad hit condition"), std::string::npos) << h.status().message;
            // A refused condition has no value to ask, so the loop below must not be reached.
            continue;
        }
        std::vector<int> stops;
        // Hits count from one. The upper end of 10 is also why ">= 8" lists just 8, 9 and 10, and
        // "% 3" just 3, 6 and 9.
        for (int hit = 1; hit <= 10; ++hit) {
            if (h->matches(hit)) stops.push_back(hit);
        }
        EXPECT_EQ(stops, c.stops);
    }
}

// ---- Conditions for the agent ----

namespace cw = dremwire::condition;
using COp = dremproto::condition::Op;
namespace ptag = dremproto::tag;

// The ids are shared by the fake's replies and the expected code below, so a compiled condition
// matches only if the id travelled from the reply into the bytes.
constexpr std::uint64_t kShop = 100, kString = 200, kCheck = 7, kStatic = 8;
constexpr std::uint64_t kLimit = 11, kLabel = 12, kRate = 13, kNext = 14;

// Reads the string at the start of the packet's data; anything after it is ignored.
std::string readString(const dremwire::Packet& p) { return dremwire::Reader(p.data).readString(); }

// A fake agent whose one class p.Shop has an instance method check() with
// the locals count (int), name (String), prices (int[]) and total (long)
// live at index 5, and the fields limit (int), label (String), next (Shop)
// and the static rate (double).
struct ShopAgent {
    // All handlers are registered before the agent starts, and the session opens last because it
    // needs the port. With extension false, nothing is registered for command set 128, and the
    // other replies stay the same.
    explicit ShopAgent(bool extension) {
        using fake::Reply;
        using dremwire::Writer;
        // Any id other than kShop is answered with the String signature, so a wrong id shows up as
        // a wrong type and not as an error.
        agent.on(2, 1, [](const dremwire::Packet& p) {
            std::uint64_t id = dremwire::Reader(p.data).readReferenceTypeId();
            return Reply::of(Writer().writeString(id == kShop ? "Lp/Shop;" : "Ljava/lang/String;").take());
        });
        // The leading count must agree with the entries written after it. The two methods share a
        // signature and differ in name, id and flags: 0x0009 has the static bit 0x0008, 0x0001
        // does not.
        agent.on(2, 5, [](const dremwire::Packet&) {
            Writer w;
            w.writeInt(2);
            w.writeMethodId(kCheck).writeString("check").writeString("()V").writeInt(0x0001);
            w.writeMethodId(kStatic).writeString("stat").writeString("()V").writeInt(0x0009);
            return Reply::of(w.take());
        });
        // The packet is not looked at, so both methods get this one table. Each local starts at 0
        // with a length of 20, which covers index 5, and the slots 1 to 4 are the ones the
        // expected code names.
        agent.on(6, 2, [](const dremwire::Packet&) {
            Writer w;
            w.writeInt(1).writeInt(4);
            for (auto [name, sig, slot] : {std::tuple{"count", "I", 1}, std::tuple{"name", "Ljava/lang/String;", 2},
                                           std::tuple{"prices", "[I", 3}, std::tuple{"total", "J", 4}}) {
                w.writeLong(0).writeString(name).writeString(sig).writeInt(20).writeInt(slot);
            }
            return Reply::of(w.take());
        });
        // Only rate has the static bit 0x0008. That decides whether a field is read from the class
        // or needs an object to read it from.
        agent.on(2, 4, [](const dremwire::Packet&) {
            Writer w;
            w.writeInt(4);
            w.writeFieldId(kLimit).writeString("limit").writeString("I").writeInt(0);
            w.writeFieldId(kLabel).writeString("label").writeString("Ljava/lang/String;").writeInt(0);
            w.writeFieldId(kRate).writeString("rate").writeString("D").writeInt(0x0008);
            w.writeFieldId(kNext).writeString("next").writeString("Lp/Shop;").writeInt(0);
            return Reply::of(w.take());
        });
        agent.on(3, 1, [](const dremwire::Packet&) { return Reply::of(Writer().writeReferenceTypeId(0).take()); });
        // A signature other than these two gets a count of zero: a successful reply with no
        // classes, not a failure.
        agent.on(1, 2, [](const dremwire::Packet& p) {
            std::string sig = readString(p);
            Writer w;
            if (sig == "Lp/Shop;" || sig == "Ljava/lang/String;") {
                w.writeInt(1).writeByte(1).writeReferenceTypeId(sig == "Lp/Shop;" ? kShop : kString).writeInt(7);
            } else {
                w.writeInt(0);
            }
            return Reply::of(w.take());
        });
        // These handlers make the agent one that has the extension but turns definitions down.
        if (extension) {
            agent.on(128, 1, [](const dremwire::Packet&) {
                return Reply::of(Writer().writeInt(1).writeInt(1).writeInt(4096).writeInt(256).writeInt(32).take());
            });
            agent.on(128, 2, [](const dremwire::Packet&) { return Reply::failing(103); });
            // This text must reach the user: the last test expects it at the end of the message
            // from define.
            agent.on(128, 4, [](const dremwire::Packet&) {
                return Reply::of(Writer().writeInt(3).writeString("at byte 3: no such thing").take());
            });
        }
        agent.start();
        // An EXPECT, because an ASSERT returns from the function and gtest does not allow that in
        // a constructor. The test goes on after a failure here.
        EXPECT_TRUE(session.open("", agent.port()).ok());
    }

    // Members are built in this order and destroyed in reverse, so the target goes before the
    // session it refers to, and the agent outlives the session connected to it.
    fake::Agent agent;
    dremclient::Session session{std::chrono::milliseconds(5000)};
    Target target{session};
};

TEST(AgentConditions, ConditionsCompileWhenEveryPartHasAnAgentForm) {
    // The agent has no extension, yet conditions compile: compiling only asks about types,
    // methods, fields and locals.
    ShopAgent fake(false);
    // Names are resolved against this place: check is an instance method, so both its locals and
    // the fields of this are in reach.
    const Location at{1, kShop, kCheck, 5};
    // The expected code is assembled from these parts. Tag and slot must match the fake's table of
    // locals, so count is an int in slot 1 and total a long in slot 4.
    const cw::Bytes count = cw::local(ptag::int_, 1), name = cw::local(ptag::object, 2),
                    prices = cw::local(ptag::array, 3), total = cw::local(ptag::long_, 4);
    const cw::Bytes self = cw::this_();
    // An instance field carries the code for the object it is read from, here self, so a bare
    // limit and this.limit mean the same. The static rate has no such part.
    const cw::Bytes limit = cw::field(ptag::int_, kShop, kLimit, self),
                    label = cw::field(ptag::object, kShop, kLabel, self),
                    next = cw::field(ptag::object, kShop, kNext, self), rate = cw::staticField(ptag::double_, kShop, kRate);
    struct Case {
        const char* text;
        cw::Bytes code;       // empty: refused
        const char* refusal = "";  // part of the reason
    };
    // Conversions must sit exactly where Java puts them. In "count * 2 < 1.5f" the product is
    // computed as an int and only its result converted to float; converting count first would give
    // other results for large values. In "rate / count >= -2" the literal is the int -2, then
    // converted to double. Inequality has no single form: numbers use NE, while a null or string
    // comparison is the equality wrapped in NOT. The refused rows have empty code and name the
    // reason the user must see.
    const Case cases[] = {
        {"count > 3", cw::binary(COp::GT, count, cw::int_(3))},
        // Java's promotion: the int widened to the long.
        {"total == count", cw::binary(COp::EQ, total, cw::convert(ptag::long_, count))},
        {"count * 2 < 1.5f", cw::binary(COp::LT, cw::convert(ptag::float_, cw::binary(COp::MUL, count, cw::int_(2))),
                                        cw::float_(1.5f))},
        {"rate / count >= -2", cw::binary(COp::GE, cw::binary(COp::DIV, rate, cw::convert(ptag::double_, count)),
                                          cw::convert(ptag::double_, cw::int_(-2)))},
        {"!(count % 2 == 0) || -count != limit",
         cw::binary(COp::OR_ELSE, cw::unary(COp::NOT, cw::binary(COp::EQ, cw::binary(COp::REM, count, cw::int_(2)), cw::int_(0))),
                    cw::binary(COp::NE, cw::unary(COp::NEG, count), limit))},
        {"prices[count] < limit && prices.length > 0",
         cw::binary(COp::AND_THEN, cw::binary(COp::LT, cw::arrayElement(ptag::int_, prices, count), limit),
                    cw::binary(COp::GT, cw::arrayLength(ptag::int_, prices), cw::int_(0)))},
        {"next != null && this.next.limit == 'a'",
         cw::binary(COp::AND_THEN, cw::unary(COp::NOT, cw::unary(COp::IS_NULL, next)),
                    cw::binary(COp::EQ, cw::field(ptag::int_, kShop, kLimit, next), cw::char_('a')))},
        {"Shop.rate > 0.5", cw::binary(COp::GT, rate, cw::double_(0.5))},
        // Bitwise operators in the promoted type, ~ as ^ -1, a shift's
        // distance an int whatever its type, & | ^ of booleans as they are.
        {"(count & 4) != 0", cw::binary(COp::NE, cw::binary(COp::AND, count, cw::int_(4)), cw::int_(0))},
        {"~count == -1", cw::binary(COp::EQ, cw::binary(COp::XOR, count, cw::int_(-1)), cw::int_(-1))},
        {"(total | count) > 0",
         cw::binary(COp::GT, cw::binary(COp::OR, total, cw::convert(ptag::long_, count)), cw::convert(ptag::long_, cw::int_(0)))},
        {"total >> count > 0", cw::binary(COp::GT, cw::binary(COp::SHR, total, count), cw::convert(ptag::long_, cw::int_(0)))},
        {"count << total == 0",
         cw::binary(COp::EQ, cw::binary(COp::SHL, count, cw::convert(ptag::int_, total)), cw::int_(0))},
        {"(count > 0) ^ (limit > 0)",
         cw::binary(COp::XOR, cw::binary(COp::GT, count, cw::int_(0)), cw::binary(COp::GT, limit, cw::int_(0)))},
        {"(count & 1.5) > 0", {}, "between these kinds of values"},
        {"rate >>> 1 > 0", {}, "not an integer"},
        {"count > 0 ? limit > 0 : false", {}, "the conditional operator"},
        {"(long) count > 0", {}, "a cast"},
        // Strings: a literal's contents; a null is no string; two strings
        // equal when both are null or both have one text.
        {"name == \"ada\"", cw::binary(COp::STRING_EQUALS, cw::string("ada"), name)},
        {"\"ada\" != label", cw::unary(COp::NOT, cw::binary(COp::STRING_EQUALS, cw::string("ada"), label))},
        {"label.equals(name)", cw::binary(COp::STRING_EQUALS, label, name)},
        {"name == label",
         cw::binary(COp::OR_ELSE, cw::binary(COp::AND_THEN, cw::unary(COp::IS_NULL, name), cw::unary(COp::IS_NULL, label)),
                    cw::binary(COp::AND_THEN, cw::unary(COp::NOT, cw::unary(COp::IS_NULL, name)),
                               cw::binary(COp::STRING_EQUALS, name, label)))},
        {"next == this", cw::binary(COp::SAME, next, self)},
        {"name == null", cw::unary(COp::IS_NULL, name)},
        {"name.length() > 2", {}, "a call of length() runs in the debuggee"},
        {"\"a\" + count == \"a1\"", {}, "string concatenation makes a new string"},
        {"count", {}, "not a boolean"},
        {"missing > 0", {}, "no local variable or field named 'missing' here"},
        {"count == true", {}, "between these kinds of values"},
        {"limit.x > 0", {}, "is not an object with fields"},
        {"prices.size == 0", {}, "an array has no field size"},
        {"next.rate > 0", {}, "a static field read through an object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parseExpression(c.text);
        // The refused rows must parse as well: the refusal has to come from compileCondition, not
        // from the grammar.
        ASSERT_TRUE(parsed) << parsed.error().message;
        auto code = compileCondition(fake.target, **parsed, at);
        // No valid condition has empty code, so empty code can mark a refusal.
        if (c.code.empty()) {
            ASSERT_FALSE(code) << "compiled";
            EXPECT_NE(code.status().message.find(c.refusal), std::string::npos) << code.status().message;
        } else {
            ASSERT_TRUE(code) << code.status().message;
            // The comparison is of the complete encoded bytes, so the order of operands counts
            // too: for name == "ada" the literal must come first.
            EXPECT_EQ(*code, cw::encode(c.code));
        }
    }
    // In the static method there is no this, and no instance field.
    const Location inStatic{1, kShop, kStatic, 5};
    // The first text names this directly, the second needs it unspoken, because limit is an
    // instance field.
    for (const char* text : {"this == null", "limit > 0"}) {
        auto parsed = parseExpression(text);
        ASSERT_TRUE(parsed);
        EXPECT_FALSE(compileCondition(fake.target, **parsed, inStatic)) << text;
    }
}

// An agent without the extension answers NOT_IMPLEMENTED, and the
// debugger evaluates conditions itself; one with it says why it refuses a
// definition.
TEST(AgentConditions, AnAgentWithoutTheExtensionLeavesConditionsToTheDebugger) {
    {
        ShopAgent standard(false);
        AgentConditions conditions(standard.target);
        auto available = conditions.available();
        // The result has two layers: the question must succeed, and its answer is then false. A
        // missing extension is thus an ordinary answer and not an error for the caller to report.
        ASSERT_TRUE(available) << available.status().message;
        EXPECT_FALSE(*available);
    }
    ShopAgent ours(true);
    AgentConditions conditions(ours.target);
    auto available = conditions.available();
    ASSERT_TRUE(available) << available.status().message;
    EXPECT_TRUE(*available);
    // The condition is the constant true, about the smallest there is, so the refusal comes from
    // the fake's replies and not from the code sent.
    auto id = conditions.define(cw::encode(cw::boolean(true)));
    ASSERT_FALSE(id);
    // The message joins the debugger's own prefix to the agent's text, which the fake supplies in
    // a separate reply.
    EXPECT_EQ(id.status().message, "the agent refused it: at byte 3: no such thing");
}

}  // namespace
