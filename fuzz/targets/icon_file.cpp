// .ico files as the packager's icon swap reads them.
#include <stdexcept>

#include "IconFile.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view file = fuzz::text(data, size);
    IconSet set;
    try {
        set = parseIconFile(file);
    } catch (const std::runtime_error&) {
        return 0;  // refused, with a message: the library's answer to a bad file
    }
    // The size check ahead of the loop matters: the raw reads below count on 14 bytes being there
    // for each image.
    const std::size_t count = set.images.size();
    fuzz::check(set.groupDirectory.size() == 6 + 14 * count, "group directory size");
    fuzz::check(set.groupDirectory.compare(0, 6, file.substr(0, 6)) == 0, "group header copied");
    for (std::size_t i = 0; i < count; ++i) {
        const IconSet::Image& image = set.images[i];
        // Subtracting from size, once offset is known not to exceed it, avoids a sum of offset and
        // size that could wrap around.
        fuzz::check(image.offset <= size && image.size <= size - image.offset, "image inside the file");
        const auto* entry = reinterpret_cast<const unsigned char*>(set.groupDirectory.data()) + 6 + 14 * i;
        // Little-endian, low byte first. The top byte is cast before its shift because a byte
        // promotes to int, where 0x80 << 24 would not fit.
        const unsigned bytes = entry[8] | entry[9] << 8 | entry[10] << 16 | static_cast<unsigned>(entry[11]) << 24;
        const unsigned id = entry[12] | entry[13] << 8;
        fuzz::check(bytes == image.size, "group entry size");
        fuzz::check(id == i + 1, "group entry id");
    }
    return 0;
}
