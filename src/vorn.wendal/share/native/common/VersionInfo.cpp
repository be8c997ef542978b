/*
 * Builds the bytes of a Windows version resource from a set of named properties. The resource is a
 * tree of blocks, each with a length, a value length, a type and a key before its content. Nested
 * callbacks write that content, and the length is patched in afterwards, so the output stream must
 * be seekable. Properties with the fixed prefix supply the binary version numbers, and the rest
 * become entries of the string table.
 */
#include "VersionInfo.h"

#include <cstdint>
#include <cwchar>
#include <sstream>

#include "ErrorHandling.h"

namespace {

const tstring fixedPrefix = L"FIXEDFILEINFO_";
const tstring fileVersionKey = L"FIXEDFILEINFO_FileVersion";
const tstring productVersionKey = L"FIXEDFILEINFO_ProductVersion";

enum BlockType : unsigned { Binary = 0, Text = 1 };

// Takes a wide signed type so that oversized values arrive intact and are refused rather than cut.
// Text relies on this too: a character above 0xFFFF raises.
void writeWORD(std::ostream& out, std::streamoff value) {
    if (value < 0 || value > 0xFFFF) {
        WD_THROW(std::runtime_error("Invalid WORD value"));
    }
    const char bytes[2] = {static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF)};
    out.write(bytes, 2);
}

void writeDWORD(std::ostream& out, uint32_t value) {
    const char bytes[4] = {static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF),
                           static_cast<char>((value >> 16) & 0xFF), static_cast<char>((value >> 24) & 0xFF)};
    out.write(bytes, 4);
}

void writeText(std::ostream& out, const tstring& s) {
    for (wchar_t c : s) {
        writeWORD(out, static_cast<std::streamoff>(c));
    }
    writeWORD(out, 0);
}

// Alignment is measured from the start of the stream, so the resource has to begin at a multiple
// of 4. Position 10 gets one zero WORD and becomes 12. Odd positions raise, as whole WORDs cannot
// produce them.
void add32bitPadding(std::ostream& out) {
    const std::streamoff pos = out.tellp();
    if (pos % 2 != 0) {
        WD_THROW(std::runtime_error("Invalid data written in the stream"));
    }
    if (pos % 4 == 2) {
        writeWORD(out, 0);
    }
}

// The length WORD at the start of a block.  Unlike a destructor-driven
// bookkeeping, finish() throws, so a block too long to encode fails the
// whole resource instead of leaving a wrong length behind.
class StreamSize {
public:
    // The start is taken before the placeholder WORD is written, so the final length counts the
    // length field itself.
    explicit StreamSize(std::ostream& out) : out_(out), start_(out.tellp()) { writeWORD(out_, 0); }

    void finish() {
        const std::streamoff size = out_.tellp() - start_;
        if (size < 0) {
            WD_THROW(std::runtime_error("Invalid negative size value"));
        }
        out_.seekp(start_);
        writeWORD(out_, size);
        // Returns to the end, or the next block would overwrite what follows the length field.
        out_.seekp(0, std::ios::end);
    }

private:
    std::ostream& out_;
    std::streampos start_;
};

// The header order is fixed by the format. Whatever body writes, nested blocks and padding
// included, counts in this block's length. An exception from body skips finish() and leaves the
// placeholder zero in the stream.
template <class Body>
void writeBlock(std::ostream& out, unsigned valueLength, BlockType type, const tstring& key, Body body) {
    StreamSize size(out);
    writeWORD(out, valueLength);
    writeWORD(out, type);
    writeText(out, key);
    add32bitPadding(out);
    body();
    size.finish();
}

// packed(1, 2) is 0x00010002.
uint32_t packed(int high, int low) {
    return (static_cast<uint32_t>(high) & 0xFFFF) << 16 | (static_cast<uint32_t>(low) & 0xFFFF);
}

} // namespace

FixedFileVersion::FixedFileVersion(const tstring& text) {
    auto& n = numbers_;
    // swscanf returns the number of fields it filled, so "1.2.3" gives 3 and raises.
    if (std::swscanf(text.c_str(), L"%d.%d.%d.%d", &n[0], &n[1], &n[2], &n[3]) != 4) {
        WD_THROW(std::runtime_error("Malformed file version value: [" + tstrings::toUtf8(text) + "]"));
    }
}

void VersionInfo::putProperty(const tstring& key, const tstring& value) {
    props_[key] = value;
    // Only the file version is checked on entry; a malformed product version is accepted here and
    // replaced in write().
    if (key == fileVersionKey) {
        FixedFileVersion check(value);
    }
}

void VersionInfo::write(std::ostream& out) const {
    const auto fileIt = props_.find(fileVersionKey);
    if (fileIt == props_.end()) {
        WD_THROW(std::runtime_error("Missing mandatory FILEVERSION property"));
    }
    const FixedFileVersion fileVersion(fileIt->second);
    // The product version starts as the file version and keeps it if the property is absent or
    // malformed. The file version has no such fallback.
    FixedFileVersion productVersion = fileVersion;
    if (const auto it = props_.find(productVersionKey); it != props_.end()) {
        try {
            productVersion = FixedFileVersion(it->second);
        } catch (const std::runtime_error&) {
            productVersion = fileVersion;
        }
    }
    const auto& f = fileVersion.numbers();
    const auto& p = productVersion.numbers();

    writeBlock(out, 52, Binary, L"VS_VERSION_INFO", [&] {
        for (uint32_t field : {0xFEEF04BDu, 0x00010000u, packed(f[0], f[1]), packed(f[2], f[3]),
                               packed(p[0], p[1]), packed(p[2], p[3]), 0u, 0u, 0x00040004u, 1u, 0u, 0u, 0u}) {
            writeDWORD(out, field);
        }
        add32bitPadding(out);
        // A value length of 0 marks a block that holds only child blocks.
        writeBlock(out, 0, Text, L"StringFileInfo", [&] {
            writeBlock(out, 0, Text, tstrings::formatWide(L"%08X", 0x040904B0u), [&] {
                for (const auto& property : props_) {
                    // Plain references: clang 14 cannot capture structured bindings.
                    const tstring& key = property.first;
                    const tstring& value = property.second;
                    // These properties belong to the fixed block above and must not appear as
                    // strings as well.
                    if (key.starts_with(fixedPrefix)) {
                        continue;
                    }
                    const auto length = static_cast<unsigned>(value.size());
                    if (length > 0xFFFF) {
                        WD_THROW(std::runtime_error("Invalid WORD value"));
                    }
                    // For text the length is in characters, without the terminator. A one-letter
                    // key with value "1.00" starting at offset 0 takes 6 + 4 bytes, 2 of padding,
                    // then 10 and 2 more: the block length is 24, since the last padding is
                    // written inside the body, and the next block starts aligned.
                    writeBlock(out, length, Text, key, [&] {
                        writeText(out, value);
                        add32bitPadding(out);
                    });
                }
            });
        });
        writeBlock(out, 0, Text, L"VarFileInfo", [&] {
            // Here the value length is in bytes: one DWORD is 4.
            writeBlock(out, 4, Binary, L"Translation", [&] { writeDWORD(out, 0); });
        });
    });
}

std::string VersionInfo::resourceBytes() const {
    std::ostringstream out(std::ios::binary);
    // Without this, a failed write would only set a flag and cut-off bytes could be returned; now
    // it raises. The fresh stream also starts at position 0, as the padding needs.
    out.exceptions(std::ios::failbit | std::ios::badbit);
    write(out);
    return out.str();
}
