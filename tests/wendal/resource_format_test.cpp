// Byte layouts of the version resource and the icon group directory.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "IconFile.h"
#include "VersionInfo.h"
#include "ico_builder.h"
#include "tstrings.h"

namespace {

using namespace icotest;

// The casts to unsigned char stop a byte of 0x80 or more from being sign-extended into the high
// half; bytes 34 12 give 0x1234. at() throws when the resource is too short, so a bad offset ends
// the test instead of reading past the buffer.
uint16_t word(const std::string& b, size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(b.at(at)) | static_cast<unsigned char>(b.at(at + 1)) << 8);
}
// The high word is widened to uint32_t before the shift, because as a promoted int a value of
// 0x8000 or more would run into the sign bit.
uint32_t dword(const std::string& b, size_t at) { return word(b, at) | uint32_t(word(b, at + 2)) << 16; }

// Rounds up to the next multiple of four: 10 becomes 12, and 12 stays 12.
size_t aligned(size_t pos) { return (pos + 3) & ~size_t(3); }

// One block of the version resource, read back independently of the writer.
struct Block {
    // start and valueStart are offsets into the whole resource, not into the block, so the tests
    // can pass them straight to word() and dword().
    size_t start = 0;
    // For a string entry valueLength counts UTF-16 units without the terminator; for binary data
    // (type 0) it counts bytes.
    uint16_t length = 0, valueLength = 0, type = 0;
    tstring key;
    size_t valueStart = 0;
    std::vector<Block> children;
};

// Reads a block and, recursively, the blocks inside it. depth is 0 for the root, 1 for
// StringFileInfo and VarFileInfo, 2 for the string table and 3 for its entries. The depth is
// needed because containers are also marked type 1 and carry no text. A failed EXPECT is recorded
// and reading goes on.
Block readBlock(const std::string& b, size_t start, int depth = 0) {
    EXPECT_EQ(start % 4, 0u);
    Block blk;
    blk.start = start;
    blk.length = word(b, start);
    blk.valueLength = word(b, start + 2);
    blk.type = word(b, start + 4);
    size_t pos = start + 6;
    // The loop stops on the key's terminator, which the step to valueStart then skips. For the
    // root, 6 header bytes and 15 characters end at 36, the terminator at 38, and padding brings
    // the value to 40.
    while (word(b, pos) != 0) {
        blk.key.push_back(static_cast<wchar_t>(word(b, pos)));
        pos += 2;
    }
    blk.valueStart = aligned(pos + 2);
    // Entries of the string table (depth 3) hold their text and its terminator.
    const size_t valueBytes = blk.type == 1 ? (depth == 3 ? (blk.valueLength + 1) * 2u : 0u) : blk.valueLength;
    // Children begin after the padded value. For a string entry this position is already the end
    // of the block, so the loop below finds no children.
    size_t child = aligned(blk.valueStart + valueBytes);
    const size_t end = start + blk.length;
    EXPECT_LE(end, b.size());
    while (child < end) {
        blk.children.push_back(readBlock(b, child, depth + 1));
        // A block's length includes its own trailing padding, so the next sibling starts right
        // behind it without further rounding.
        child += blk.children.back().length;
        EXPECT_EQ(child % 4, 0u) << "block at " << child - blk.children.back().length << " not padded";
    }
    // Value and children must fill the block exactly; a wrong length at a deeper level shows up
    // here as a gap or an overrun.
    EXPECT_EQ(child, end) << tstrings::toUtf8(blk.key);
    return blk;
}


// Zero units are copied like others, so a caller can ask for one character more than the text and
// check its terminator.
tstring textAt(const std::string& b, size_t at, size_t chars) {
    tstring s;
    for (size_t i = 0; i < chars; ++i) s.push_back(static_cast<wchar_t>(word(b, at + 2 * i)));
    return s;
}

// A vector keeps the order in which the properties are put, which lets a test show that the
// written order does not depend on it.
std::string build(const std::vector<std::pair<tstring, tstring>>& props) {
    VersionInfo info;
    for (const auto& [k, v] : props) info.putProperty(k, v);
    return info.resourceBytes();
}

TEST(VersionResource, LayoutOfAFullSet) {
    const std::string b = build({
        {L"FIXEDFILEINFO_FileVersion", L"1.2.3.4"},
        {L"FIXEDFILEINFO_ProductVersion", L"5.6.7.65544"},
        {L"ProductName", L"Abc"},
        {L"productName", L"lower"},
        {L"CompanyName", L"Vorn \u00e9"},
        {L"FileDescription", L""},
    });
    ASSERT_EQ(b.size() % 4, 0u);
    const Block root = readBlock(b, 0);
    EXPECT_EQ(root.length, b.size());
    EXPECT_EQ(root.key, L"VS_VERSION_INFO");
    EXPECT_EQ(root.valueLength, 52);
    EXPECT_EQ(root.type, 0);
    EXPECT_EQ(root.valueStart, 40u);

    const uint32_t expectedFixed[13] = {0xFEEF04BD, 0x00010000, 0x00010002, 0x00030004, 0x00050006, 0x00070008,
                                        0, 0, 0x00040004, 1, 0, 0, 0};
    for (size_t i = 0; i < 13; ++i) {
        EXPECT_EQ(dword(b, root.valueStart + 4 * i), expectedFixed[i]) << "fixed field " << i;
    }

    // The size checks before indexing are ASSERTs, since going on with too few children would read
    // outside the vector.
    ASSERT_EQ(root.children.size(), 2u);
    const Block& sfi = root.children[0];
    EXPECT_EQ(sfi.key, L"StringFileInfo");
    EXPECT_EQ(sfi.type, 1);
    ASSERT_EQ(sfi.children.size(), 1u);
    const Block& table = sfi.children[0];
    EXPECT_EQ(table.key, L"040904B0");
    EXPECT_EQ(table.valueLength, 0);

    // The expected order is by character code, not the order of insertion: upper case sorts before
    // lower, and keys that differ in case stay separate. An empty value still gets an entry, while
    // the two FIXEDFILEINFO properties get none.
    const struct {
        tstring key, value;
    } strings[] = {{L"CompanyName", L"Vorn \u00e9"}, {L"FileDescription", L""}, {L"ProductName", L"Abc"},
                   {L"productName", L"lower"}};
    ASSERT_EQ(table.children.size(), std::size(strings));
    for (size_t i = 0; i < std::size(strings); ++i) {
        const Block& s = table.children[i];
        EXPECT_EQ(s.key, strings[i].key);
        EXPECT_EQ(s.type, 1);
        EXPECT_EQ(s.valueLength, strings[i].value.size());
        EXPECT_EQ(textAt(b, s.valueStart, s.valueLength + 1), strings[i].value + tstring(1, 0));
        // The length takes in terminator and padding. For CompanyName the value starts at 32, its
        // seven units end at 46, and the block is 48 bytes long.
        EXPECT_EQ(s.length, aligned(s.valueStart + 2 * (s.valueLength + 1)) - s.start);
    }

    const Block& vfi = root.children[1];
    EXPECT_EQ(vfi.key, L"VarFileInfo");
    ASSERT_EQ(vfi.children.size(), 1u);
    const Block& tr = vfi.children[0];
    EXPECT_EQ(tr.key, L"Translation");
    EXPECT_EQ(tr.valueLength, 4);
    EXPECT_EQ(tr.type, 0);
    EXPECT_EQ(dword(b, tr.valueStart), 0u);
    EXPECT_EQ(tr.start + tr.length, b.size());
}

// Goes from the root through StringFileInfo and the table to the first string. The file version is
// put in as well because resourceBytes() throws without one. The offsets in the returned block
// refer to the bytes stored through the last parameter.
Block onlyString(const tstring& key, const tstring& value, std::string* bytes = nullptr) {
    const std::string b = build({{L"FIXEDFILEINFO_FileVersion", L"1.0.0.0"}, {key, value}});
    if (bytes) *bytes = b;
    return readBlock(b, 0).children.at(0).children.at(0).children.at(0);
}

TEST(VersionResource, StringPadding) {
    // The keys and values vary both paddings independently. "Kx" with its terminator ends exactly
    // at 12 and needs none before the value; an empty value still takes two bytes for its
    // terminator, so 14 is padded to 16.
    const struct {
        tstring key, value;
        size_t valueOffset, length;
    } cases[] = {
        {L"K", L"abc", 12, 20},     // header + "K\0" = 10, padded to 12; value ends at 20
        {L"Key", L"abc", 16, 24},
        {L"Key", L"abcd", 16, 28},  // value ends at 26: two zero bytes of padding
        {L"Kx", L"abc", 12, 20},
        {L"Kx", L"", 12, 16},
    };
    for (const auto& c : cases) {
        std::string b;
        const Block s = onlyString(c.key, c.value, &b);
        EXPECT_EQ(s.valueLength, c.value.size());
        EXPECT_EQ(s.valueStart - s.start, c.valueOffset) << tstrings::toUtf8(c.key);
        EXPECT_EQ(s.length, c.length) << tstrings::toUtf8(c.key + L"=" + c.value);
        for (size_t i = s.valueStart + 2 * c.value.size(); i < s.start + s.length; ++i) {
            EXPECT_EQ(b[i], 0) << "terminator or padding at " << i;
        }
    }
}

TEST(VersionResource, OnlyFileVersion) {
    const std::string b = build({{L"FIXEDFILEINFO_FileVersion", L"10.20.30.40"}});
    const Block root = readBlock(b, 0);
    // Without string properties the table is still written, just with no entries.
    EXPECT_TRUE(root.children.at(0).children.at(0).children.empty());
    // Offsets 8 and 12 hold the file version and 16 and 20 the product version, which takes over
    // the file version when none is given.
    EXPECT_EQ(dword(b, root.valueStart + 16), dword(b, root.valueStart + 8));
    EXPECT_EQ(dword(b, root.valueStart + 20), dword(b, root.valueStart + 12));
    EXPECT_EQ(dword(b, root.valueStart + 8), (10u << 16) | 20u);
}

TEST(VersionResource, ProductVersionFallsBackToFileVersion) {
    // A malformed product version is no error, unlike a malformed file version, which
    // putProperty() rejects.
    for (const tstring bad : {L"1.2", L"x", L""}) {
        const std::string b = build({{L"FIXEDFILEINFO_FileVersion", L"1.2.3.4"}, {L"FIXEDFILEINFO_ProductVersion", bad}});
        const Block root = readBlock(b, 0);
        EXPECT_EQ(dword(b, root.valueStart + 16), 0x00010002u);
        EXPECT_EQ(dword(b, root.valueStart + 20), 0x00030004u);
    }
}

TEST(VersionResource, FileVersionErrors) {
    VersionInfo info;
    // A malformed version is refused as soon as it is put, but a missing one can be noticed only
    // when the bytes are built.
    try {
        info.putProperty(L"FIXEDFILEINFO_FileVersion", L"1.2.3");
        ADD_FAILURE() << "accepted 1.2.3";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Malformed file version value: [1.2.3]"), std::string::npos);
    }
    VersionInfo empty;
    empty.putProperty(L"ProductName", L"x");
    try {
        empty.resourceBytes();
        ADD_FAILURE() << "no file version accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Missing mandatory FILEVERSION property"), std::string::npos);
    }
}

TEST(VersionResource, BlockTooLongFailsTheWhole) {
    VersionInfo info;
    info.putProperty(L"FIXEDFILEINFO_FileVersion", L"1.0.0.0");
    // One string takes about 40,000 bytes and fits a 16-bit length; the two together exceed 65535,
    // so it is the enclosing table that overflows.
    info.putProperty(L"A", tstring(20000, L'a'));
    info.putProperty(L"B", tstring(20000, L'b'));
    try {
        info.resourceBytes();
        ADD_FAILURE() << "a string table over 65535 bytes was encoded";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Invalid WORD value"), std::string::npos) << e.what();
    }
}

// --- icon files --------------------------------------------------------

TEST(IconFile, GroupDirectoryOfThreeImages) {
    // The data sizes are not multiples of four and put the images at offsets 54, 94 and 171, so a
    // parser that assumed padding would return the wrong bytes.
    const std::vector<IcoImage> images = {{16, 16, 32, std::string(40, 'a')},
                                          {32, 32, 8, std::string(77, 'b')},
                                          {0, 0, 32, std::string(5, 'c')}};
    const std::string file = makeIco(images);
    const IconSet set = parseIconFile(file);
    ASSERT_EQ(set.images.size(), 3u);
    ASSERT_EQ(set.groupDirectory.size(), 6 + 14 * 3u);
    EXPECT_EQ(set.groupDirectory.substr(0, 6), file.substr(0, 6));
    for (size_t i = 0; i < 3; ++i) {
        const std::string& g = set.groupDirectory;
        const size_t e = 6 + 14 * i;
        // A group entry shares its first 12 bytes with the file's entry, then has a 2-byte image
        // number, counted from 1, where the file has a 4-byte offset. That makes it 14 bytes
        // instead of 16.
        EXPECT_EQ(g.substr(e, 8), file.substr(6 + 16 * i, 8));
        EXPECT_EQ(dword(g, e + 8), images[i].data.size());
        EXPECT_EQ(word(g, e + 12), i + 1);
        EXPECT_EQ(file.substr(set.images[i].offset, set.images[i].size), images[i].data);
    }
}

TEST(IconFile, EmptyDirectory) {
    const IconSet set = parseIconFile(makeIco({}));
    EXPECT_TRUE(set.images.empty());
    EXPECT_EQ(set.groupDirectory.size(), 6u);
}

TEST(IconFile, HostileFilesAreRefused) {
    // The directory takes 38 bytes, so the images start at 38 and 78 and the file ends at 138. The
    // cases below patch or cut this layout.
    const std::string good = makeIco({{16, 16, 32, std::string(40, 'a')}, {32, 32, 32, std::string(60, 'b')}});
    auto withDword = [&](size_t at, uint32_t v) {
        std::string f = good;
        for (int i = 0; i < 4; ++i) f[at + i] = char((v >> (8 * i)) & 0xFF);
        return f;
    };
    auto withCount = [&](uint16_t n) {
        std::string f = good;
        f[4] = char(n & 0xFF);
        f[5] = char(n >> 8);
        return f;
    };
    // The wrapping cases need sums wider than 32 bits: 0xFFFFFFF0 + 40 would wrap to 24 and seem
    // to lie inside the file. Cutting the last byte must blame image 2, as image 1 is still
    // complete.
    const struct {
        const char* name;
        std::string file;
        const char* text;
    } cases[] = {
        {"empty", "", "too short"},
        {"header cut", good.substr(0, 5), "too short"},
        {"entries cut", good.substr(0, 6 + 16 + 3), "cannot hold them"},
        {"huge count", withCount(0xFFFF), "claims 65535 images"},
        {"images cut", good.substr(0, good.size() - 1), "Icon image 2"},
        {"offset past end", withDword(6 + 12, uint32_t(good.size() + 1)), "Icon image 1"},
        {"size past end", withDword(6 + 16 + 8, 0x7FFFFFFF), "Icon image 2"},
        {"offset wraps", withDword(6 + 12, 0xFFFFFFF0), "lies outside the file"},
        {"size wraps", withDword(6 + 8, 0xFFFFFFFF), "lies outside the file"},
    };
    for (const auto& c : cases) {
        try {
            parseIconFile(c.file);
            ADD_FAILURE() << c.name << " accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << c.name << ": " << e.what();
        }
    }
}

} // namespace
