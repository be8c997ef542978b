// Values larger than a reply's usual pieces, read whole through the wire
// and compared byte for byte with what the Large fixture's rules make: a
// string of a million characters of every UTF-8 length, in standard and in
// modified UTF-8; arrays of every primitive type, whole and in regions; and
// thousands of object identifiers read, stored back and disposed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "debuggee.h"
#include "debugger.h"

namespace {

using namespace drem_test;

constexpr std::int32_t kText = 1000003;

// Large.textAt.
std::uint16_t textAt(std::int32_t i) {
    if (i % 8192 == 8191) return 0xD83D;
    if (i % 8192 == 0 && i > 0) return 0xDE00;
    if (i % 1000 == 7) return 0;
    if (i % 1000 == 11) return 0x00E9;
    if (i % 1000 == 13) return 0x20AC;
    if (i % 5003 == 17) return 0xDBFF;
    if (i % 7001 == 19) return 0xDC00;
    return static_cast<std::uint16_t>('a' + i % 26);
}

// Large.latinAt.
std::uint16_t latinAt(std::int32_t i) {
    if (i % 997 == 3) return 0;
    if (i % 31 == 5) return static_cast<std::uint16_t>(0x80 + i % 128);
    return static_cast<std::uint16_t>('a' + i % 26);
}

void putUtf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// The text in standard UTF-8 (pairs as four bytes, a lone surrogate as
// three) or in modified UTF-8 (NUL as C0 80, each surrogate as three).
std::string expectedText(bool modified, std::uint16_t (*at)(std::int32_t) = textAt) {
    std::string out;
    for (std::int32_t i = 0; i < kText; ++i) {
        std::uint16_t c = at(i);
        if (c == 0 && modified) {
            out += "\xC0\x80";
        } else if (!modified && c >= 0xD800 && c <= 0xDBFF && i + 1 < kText && at(i + 1) >= 0xDC00 &&
                   at(i + 1) <= 0xDFFF) {
            putUtf8(out, 0x10000 + ((c - 0xD800u) << 10) + (at(i + 1) - 0xDC00u));
            ++i;
        } else {
            putUtf8(out, c);
        }
    }
    return out;
}

// Where two byte strings first differ, or "" when they are the same.
std::string firstDifference(const std::string& got, const std::string& want) {
    if (got == want) return "";
    std::size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    return "lengths " + std::to_string(got.size()) + " and " + std::to_string(want.size()) +
           ", first difference at byte " + std::to_string(i);
}

class LargeValues : public WireTest {
protected:
    DebuggeeSetup setup() const override {
        return DebuggeeSetup{DREM_LIBRARY,
                             "transport=netwire,server=y,suspend=y,address=0" + extraOptions(),
                             "Large",
                             {},
                             {"-Xmx1g"},
                             0};
    }
    virtual std::string extraOptions() const { return ""; }

    void SetUp() override {
        WireTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        std::string line;
        ASSERT_TRUE(debuggee_->waitForLine("^ready$", line, std::chrono::seconds(60))) << debuggee_->err();
        d_ = std::make_unique<Debugger>(wire_);
        classId_ = d_->classBySignature("LLarge;");
        ASSERT_NE(classId_, 0u);
    }

public:
    std::uint64_t objectOf(const std::string& field) {
        return d_->staticValues(classId_, {d_->fieldId(classId_, field)})[0].asObject();
    }

protected:
    std::uint64_t object(const std::string& field) { return objectOf(field); }

    // A region's reply as it came: the tag, the count and the values.
    std::vector<std::uint8_t> region(std::uint64_t array, std::int32_t first, std::int32_t length) {
        return d_->ok(proto::ArrayReference::GetValues,
                      Writer().writeObjectId(array).writeInt(first).writeInt(length).take())
            .data;
    }

    std::unique_ptr<Debugger> d_;
    std::uint64_t classId_ = 0;
};

class LargeValuesInModifiedUtf8 : public LargeValues {
protected:
    std::string extraOptions() const override { return ",mutf8=y"; }
};

// Without compact strings no string is held as Latin-1 bytes.
class LargeValuesUncompacted : public LargeValues {
protected:
    DebuggeeSetup setup() const override {
        DebuggeeSetup s = LargeValues::setup();
        s.jvmOptions.push_back("-XX:-CompactStrings");
        return s;
    }
};

std::uint16_t asciiAt(std::int32_t i) { return static_cast<std::uint16_t>('A' + i % 26); }

// Each of the fixture's long strings, in the form the options ask for:
// characters of every UTF-8 length, plain ASCII, and characters of one
// byte each with NULs among them.
void expectLongStrings(LargeValues& t, Debugger& d, bool modified) {
    const struct {
        const char* field;
        std::uint16_t (*at)(std::int32_t);
    } strings[] = {{"text", textAt}, {"ascii", asciiAt}, {"latin", latinAt}};
    for (const auto& s : strings) {
        SCOPED_TRACE(s.field);
        EXPECT_EQ(firstDifference(d.stringValue(t.objectOf(s.field)), expectedText(modified, s.at)), "");
    }
}

TEST_F(LargeValues, LongStringsReadWhole) {
    expectLongStrings(*this, *d_, false);
    exitWith(0);
}

TEST_F(LargeValuesInModifiedUtf8, LongStringsReadWhole) {
    expectLongStrings(*this, *d_, true);
    exitWith(0);
}

TEST_F(LargeValuesUncompacted, LongStringsReadWhole) {
    expectLongStrings(*this, *d_, false);
    exitWith(0);
}

// What the reply of a whole array or a region holds, by the fixture's
// rules: the tag, the count, each value big-endian.
struct ArrayCase {
    const char* field;
    char tag;
    std::int32_t length;
    int width;
    std::uint64_t (*bits)(std::int32_t i);
};

std::uint64_t floatBits(float f) {
    std::uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}
std::uint64_t doubleBits(double d) {
    std::uint64_t b;
    std::memcpy(&b, &d, 8);
    return b;
}

const ArrayCase kArrays[] = {
    {"ints", 'I', 3000001, 4,
     [](std::int32_t i) { return std::uint64_t{static_cast<std::uint32_t>(i) * static_cast<std::uint32_t>(-1640531535)}; }},
    {"longs", 'J', 700001, 8, [](std::int32_t i) -> std::uint64_t { return static_cast<std::uint64_t>(i) * 0x9E3779B97F4A7C15ull; }},
    {"shorts", 'S', 500003, 2, [](std::int32_t i) { return std::uint64_t{static_cast<std::uint16_t>(i * 40503)}; }},
    {"chars", 'C', 500009, 2, [](std::int32_t i) { return std::uint64_t{static_cast<std::uint16_t>(i * 31)}; }},
    {"bytes", 'B', 1000001, 1, [](std::int32_t i) { return std::uint64_t{static_cast<std::uint8_t>(i * 7)}; }},
    {"booleans", 'Z', 400007, 1, [](std::int32_t i) { return std::uint64_t{i % 3 == 1 ? 1u : 0u}; }},
    {"floats", 'F', 300001, 4, [](std::int32_t i) { return floatBits(static_cast<float>(i) * 0.5f - 1000); }},
    {"doubles", 'D', 300007, 8,
     [](std::int32_t i) { return doubleBits(static_cast<double>(i) * -0.25 + 1e300 / (i + 1)); }},
};

std::vector<std::uint8_t> expectedRegion(const ArrayCase& c, std::int32_t first, std::int32_t length) {
    std::vector<std::uint8_t> out = Writer().writeByte(static_cast<std::uint8_t>(c.tag)).writeInt(length).take();
    out.reserve(out.size() + static_cast<std::size_t>(length) * static_cast<std::size_t>(c.width));
    for (std::int32_t i = first; i < first + length; ++i) {
        std::uint64_t v = c.bits(i);
        for (int b = c.width - 1; b >= 0; --b) out.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
    }
    return out;
}

TEST_F(LargeValues, ArraysOfEveryTypeReadWholeAndInRegions) {
    for (const ArrayCase& c : kArrays) {
        SCOPED_TRACE(c.field);
        std::uint64_t array = object(c.field);
        EXPECT_TRUE(region(array, 0, -1) == expectedRegion(c, 0, c.length));
        // A region that starts and ends off the pieces' edges.
        EXPECT_TRUE(region(array, 12345, 100003) == expectedRegion(c, 12345, 100003));
        EXPECT_TRUE(region(array, c.length - 70001, 70001) == expectedRegion(c, c.length - 70001, 70001));
    }
    exitWith(0);
}

// Twenty thousand identifiers at once, each found again: stored back in
// reverse order in one command, then most disposed while some are kept.
TEST_F(LargeValues, ThousandsOfObjectIdentifiersReadStoredAndDisposed) {
    std::uint64_t objects = object("objects");
    std::uint64_t reversed = object("reversed");
    std::vector<Value> read = d_->arrayValues(objects);
    ASSERT_EQ(read.size(), 20000u);
    std::vector<std::uint64_t> ids;
    std::uint64_t highest = 0;
    for (std::size_t i = 0; i < read.size(); ++i) {
        ids.push_back(read[i].asObject());
        highest = std::max(highest, ids.back());
        EXPECT_EQ(ids.back() == 0, i % 1000 == 999) << i;
    }
    Writer store;
    store.writeObjectId(reversed).writeInt(0).writeInt(static_cast<std::int32_t>(ids.size()));
    for (auto id = ids.rbegin(); id != ids.rend(); ++id) store.writeObjectId(*id);
    d_->ok(proto::ArrayReference::SetValues, store.take());

    // All but every hundredth given back in one command.
    Writer dispose;
    std::vector<std::uint64_t> released;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (ids[i] != 0 && i % 100 != 0) released.push_back(ids[i]);
    }
    dispose.writeInt(static_cast<std::int32_t>(released.size()));
    for (std::uint64_t id : released) dispose.writeObjectId(id).writeInt(1);
    d_->ok(proto::VirtualMachine::DisposeObjects, dispose.take());
    for (std::uint64_t id : {released.front(), released.back()}) {
        EXPECT_EQ(d_->call(proto::ObjectReference::ReferenceType, Writer().writeObjectId(id).take()).errorCode,
                  proto::errorValue(proto::Error::INVALID_OBJECT));
    }
    // Read again: the kept ones come with their identifiers, the others
    // with new ones.
    std::vector<Value> again = d_->arrayValues(objects);
    ASSERT_EQ(again.size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (ids[i] == 0) continue;
        if (i % 100 == 0) {
            EXPECT_EQ(again[i].asObject(), ids[i]) << i;
        } else {
            EXPECT_GT(again[i].asObject(), highest) << i;
        }
    }
    ASSERT_TRUE(debuggee_->send(""));
    std::string line;
    EXPECT_TRUE(debuggee_->waitForLine("^reversed (true|false)$", line)) << debuggee_->err();
    EXPECT_EQ(line, "true");
    EXPECT_EQ(debuggee_->wait(), 0) << debuggee_->err();
}

}  // namespace
