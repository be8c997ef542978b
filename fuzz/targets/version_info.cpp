// The packager's version properties, written as an RT_VERSION resource:
// whatever the keys and values, what comes out is a well-formed block tree
// that holds exactly the string properties.
#include <map>
#include <stdexcept>

#include "VersionInfo.h"
#include "fuzz_input.h"

namespace {

struct Reader {
    std::string_view bytes;

    unsigned word(std::size_t at) const {
        fuzz::check(at + 2 <= bytes.size(), "read inside the resource");
        return static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8;
    }
    // A block at `at` of at most `limit` bytes: its key, value and children.
    struct Block {
        std::size_t length, valueLength, type;
        std::wstring key;
        std::size_t valueAt, end;
    };
    Block block(std::size_t at, std::size_t limit) const {
        Block b{};
        b.length = word(at);
        fuzz::check(b.length >= 6 && b.length <= limit, "block length inside its parent");
        b.end = at + b.length;
        b.valueLength = word(at + 2);
        b.type = word(at + 4);
        fuzz::check(b.type <= 1, "block type");
        std::size_t p = at + 6;
        for (;;) {
            fuzz::check(p + 2 <= b.end, "key ends inside the block");
            const unsigned unit = word(p);
            p += 2;
            if (unit == 0) {
                break;
            }
            b.key.push_back(static_cast<wchar_t>(unit));
        }
        b.valueAt = (p + 3) & ~std::size_t{3};
        return b;
    }
    std::vector<Block> children(const Block& parent, std::size_t from) const {
        std::vector<Block> out;
        std::size_t at = (from + 3) & ~std::size_t{3};
        while (at < parent.end) {
            out.push_back(block(at, parent.end - at));
            at = (out.back().end + 3) & ~std::size_t{3};
        }
        return out;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Key and value pairs separated by NUL bytes; the first byte decides
    // whether a valid file version goes in first.
    if (size == 0) {
        return 0;
    }
    const bool withVersion = data[0] & 1;
    const auto parts = fuzz::fields(fuzz::text(data + 1, size - 1), '\0', 16);
    VersionInfo info;
    std::map<std::wstring, std::wstring> strings;
    try {
        if (withVersion) {
            info.putProperty(L"FIXEDFILEINFO_FileVersion", L"1.2.3.4");
        }
        for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
            const std::wstring key = fuzz::widen(parts[i]);
            const std::wstring value = fuzz::widen(parts[i + 1]);
            info.putProperty(key, value);
            if (!key.starts_with(L"FIXEDFILEINFO_")) {
                strings[key] = value;
            }
        }
    } catch (const std::runtime_error&) {
        return 0;  // a malformed file version is refused at once
    }
    std::string resource;
    try {
        resource = info.resourceBytes();
    } catch (const std::runtime_error&) {
        return 0;  // no file version, or a block too long for its length word
    }
    const Reader r{resource};
    const auto root = r.block(0, resource.size());
    fuzz::check(root.length == resource.size(), "the root block is the whole resource");
    fuzz::check(root.key == L"VS_VERSION_INFO" && root.valueLength == 52, "root block");
    fuzz::check(r.word(root.valueAt) == 0x04BD && r.word(root.valueAt + 2) == 0xFEEF, "fixed part signature");
    const auto top = r.children(root, root.valueAt + 52);
    fuzz::check(top.size() == 2 && top[0].key == L"StringFileInfo" && top[1].key == L"VarFileInfo",
                "the two information blocks");
    const auto tables = r.children(top[0], top[0].valueAt);
    fuzz::check(tables.size() == 1 && tables[0].key == L"040904B0", "one string table");
    const auto entries = r.children(tables[0], tables[0].valueAt);
    fuzz::check(entries.size() == strings.size(), "one entry per string property");
    auto expected = strings.begin();
    for (const auto& e : entries) {
        fuzz::check(e.key == expected->first, "entries in key order");
        fuzz::check(e.valueLength == expected->second.size(), "value length in characters");
        std::wstring value;
        for (std::size_t i = 0; i < e.valueLength; ++i) {
            value.push_back(static_cast<wchar_t>(r.word(e.valueAt + 2 * i)));
        }
        fuzz::check(value == expected->second, "the value itself");
        fuzz::check(r.word(e.valueAt + 2 * e.valueLength) == 0, "value ends with a NUL");
        ++expected;
    }
    return 0;
}
