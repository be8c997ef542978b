// Modified and standard UTF-8.
#include <gtest/gtest.h>

#include <string>

#include "utf_util.h"

namespace {

// Converts in two steps: the length function measures first, then the converter fills a buffer of
// that size. Each change makes the text longer (a NUL goes from one byte to two, a four-byte
// character to six), so an equal length means there is nothing to convert.
std::string toModified(const std::string& standard) {
    const auto* in = reinterpret_cast<const jbyte*>(standard.data());
    int length = static_cast<int>(standard.size());
    int newLength = utf8sToUtf8mLength(in, length);
    if (newLength == length) return standard;
    std::string out(static_cast<size_t>(newLength) + 1, '\0');
    utf8sToUtf8m(in, length, reinterpret_cast<jbyte*>(out.data()), newLength);
    out.resize(static_cast<size_t>(newLength));
    return out;
}

// The reverse only ever shortens, two bytes to one and six to four, so an equal length again means
// unchanged text.
std::string toStandard(const std::string& modified) {
    const auto* in = reinterpret_cast<const jbyte*>(modified.data());
    int length = static_cast<int>(modified.size());
    int newLength = utf8mToUtf8sLength(in, length);
    if (newLength == length) return modified;
    std::string out(static_cast<size_t>(newLength) + 1, '\0');
    utf8mToUtf8s(in, length, reinterpret_cast<jbyte*>(out.data()), newLength);
    out.resize(static_cast<size_t>(newLength));
    return out;
}

TEST(ModifiedUtf8, BothDirections) {
    using namespace std::string_literals;
    // The s suffix keeps the NUL, where a plain literal would end. In the third case U+1F600 less
    // 0x10000 is 0xF600, which splits into D83D and DE00, each written as three bytes. The fourth
    // uses U+10000, the lowest character that needs a pair, and grows from 11 bytes to 13.
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"a\0"s, "a\xC0\x80"},
        {"\xF0\x9F\x98\x80", "\xED\xA0\xBD\xED\xB8\x80"},
        {"x\xC3\xA9\xE2\x82\xAC\xF0\x90\x80\x80y", "x\xC3\xA9\xE2\x82\xAC\xED\xA0\x80\xED\xB0\x80y"},
        {""s, ""s},
    };
    for (const auto& [standard, modified] : cases) {
        EXPECT_EQ(toModified(standard), modified);
        EXPECT_EQ(toStandard(modified), standard);
    }
}

TEST(ModifiedUtf8, MalformedInputIsLeftAlone) {
    const std::string cases[] = {
        "\xC3",                  // cut short
        "\xE2\x82",              // cut short
        "\xC3\x41",              // not a continuation
        "\xFF\x00\xF0\x9F\x98",  // bad lead byte
        "ok\x80",                // stray continuation
    };
    // Both length functions report the input's own length, which the helpers above take as the
    // sign to return the text as it is.
    for (const std::string& text : cases) {
        const auto* p = reinterpret_cast<const jbyte*>(text.data());
        int n = static_cast<int>(text.size());
        EXPECT_EQ(utf8sToUtf8mLength(p, n), n);
        EXPECT_EQ(utf8mToUtf8sLength(p, n), n);
    }
    // Half a surrogate pair is an ordinary three-byte sequence.
    EXPECT_EQ(toStandard("\xED\xA0\xBD"), "\xED\xA0\xBD");
}

}  // namespace
