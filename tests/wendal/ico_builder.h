// Icon files built in memory, for the tests that read or embed them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace icotest {

struct IcoImage {
    uint8_t width, height;  // 0 stands for 256
    uint16_t bitCount;
    std::string data;
};

inline void put16(std::string& s, uint16_t v) {
    s.push_back(char(v & 0xFF));
    s.push_back(char(v >> 8));
}
inline void put32(std::string& s, uint32_t v) {
    put16(s, uint16_t(v & 0xFFFF));
    put16(s, uint16_t(v >> 16));
}

// The directory of the images, then their data in the same order.
inline std::string makeIco(const std::vector<IcoImage>& images) {
    std::string f;
    put16(f, 0);
    put16(f, 1);
    put16(f, uint16_t(images.size()));
    uint32_t offset = uint32_t(6 + 16 * images.size());
    for (const auto& img : images) {
        f.push_back(char(img.width));
        f.push_back(char(img.height));
        f.push_back(0);
        f.push_back(0);
        put16(f, 1);
        put16(f, img.bitCount);
        put32(f, uint32_t(img.data.size()));
        put32(f, offset);
        offset += uint32_t(img.data.size());
    }
    for (const auto& img : images) f += img.data;
    return f;
}

// A square 32-bit DIB icon image of one colour.
inline IcoImage solidImage(int size, uint32_t argb) {
    std::string img;
    put32(img, 40);
    put32(img, uint32_t(size));
    put32(img, uint32_t(2 * size));
    put16(img, 1);
    put16(img, 32);
    for (int i = 0; i < 6; ++i) put32(img, 0);
    for (int i = 0; i < size * size; ++i) put32(img, argb);
    img.append(size_t(((size + 31) / 32) * 4 * size), '\0');
    return {uint8_t(size), uint8_t(size), 32, img};
}

}  // namespace icotest
