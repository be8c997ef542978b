/*
 * Checks an icon file held in memory and derives the resource directory from it. The header is
 * copied, then each file entry is rewritten with a resource id in place of its file offset, while
 * the offset and size go to the image list. Image bytes are not copied, so the caller needs the
 * same file data to use the spans. A bad entry raises and no partial result is returned.
 */
#include "IconFile.h"

#include "ErrorHandling.h"

namespace {

constexpr size_t headerSize = 6;
constexpr size_t fileEntrySize = 16;

// Little-endian: bytes 80 01 give 0x0180, or 384. The casts keep a byte above 7F from being
// sign-extended. The caller must have checked that at + 1 lies inside b.
uint16_t word(std::string_view b, size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

uint32_t dword(std::string_view b, size_t at) {
    return word(b, at) | static_cast<uint32_t>(word(b, at + 2)) << 16;
}

void putWord(std::string& out, uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}

void putDword(std::string& out, uint32_t v) {
    putWord(out, static_cast<uint16_t>(v & 0xFFFF));
    putWord(out, static_cast<uint16_t>(v >> 16));
}

} // namespace

IconSet parseIconFile(std::string_view file) {
    if (file.size() < headerSize) {
        WD_THROW(std::runtime_error("Icon file of " + std::to_string(file.size())
                                    + " bytes is too short for an icon directory"));
    }
    const uint16_t count = word(file, 4);
    // The subtraction cannot wrap, because the size test above has run. Two images need 32 bytes
    // after the header, so 38 in all.
    if (static_cast<uint64_t>(count) * fileEntrySize > file.size() - headerSize) {
        WD_THROW(std::runtime_error("Icon directory claims " + std::to_string(count) + " images, a file of "
                                    + std::to_string(file.size()) + " bytes cannot hold them"));
    }

    IconSet set;
    std::string& group = set.groupDirectory;
    group.append(file.substr(0, headerSize));
    for (uint16_t i = 0; i < count; ++i) {
        const size_t e = headerSize + i * fileEntrySize;
        const uint32_t bytes = dword(file, e + 8);
        const uint32_t offset = dword(file, e + 12);
        // Comparing with the remaining size avoids an overflow in offset + bytes: in a file of 100
        // bytes, offset 90 leaves 10, so an image of 20 is refused.
        if (offset > file.size() || bytes > file.size() - offset) {
            WD_THROW(std::runtime_error("Icon image " + std::to_string(i + 1) + " (offset "
                                        + std::to_string(offset) + ", " + std::to_string(bytes)
                                        + " bytes) lies outside the file of " + std::to_string(file.size())
                                        + " bytes"));
        }
        group.append(file.substr(e, 8)); // width, height, colours, reserved, planes, bit count
        putDword(group, bytes);
        // A group entry is 8 + 4 + 2 = 14 bytes, against 16 in the file. The id is the index in
        // images plus one, so both must keep the same order.
        putWord(group, static_cast<uint16_t>(i + 1));
        set.images.push_back({offset, bytes});
    }
    return set;
}
