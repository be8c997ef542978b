/*
 * Lays out RSA key blobs in a caller-supplied buffer: a 20-byte header, then the numbers in
 * fixed-width little-endian fields. The caller sizes the buffer with the size function and passes
 * the same bit length to the fill function, which converts each number through one shared routine.
 * A number too large for its field stops the fill, leaving the buffer partly written.
 */
#include "keyblob.h"

#include <algorithm>
#include <cstring>

namespace ostrel {

namespace {

void putLe32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

}  // namespace

int toLittleEndian(Bytes number, std::span<std::uint8_t> dest) {
    if (number.size() > dest.size()) {
        // A 2048-bit modulus may arrive as 257 bytes with a leading 00; dropping that byte leaves
        // the 256 the field holds.
        if (number.size() != dest.size() + 1 || number[0] != 0) {
            return -1;
        }
        number = number.subspan(1);
    }
    std::reverse_copy(number.begin(), number.end(), dest.begin());
    std::fill(dest.begin() + static_cast<std::ptrdiff_t>(number.size()), dest.end(), std::uint8_t{0});
    return static_cast<int>(dest.size());
}

std::size_t rsaKeyBlobSize(std::int32_t bits, bool isPrivate) {
    if (bits < 0) {
        return 0;
    }
    // For 2048 bits l is 256: a public blob takes 20 + 256 = 276 bytes, a private one 20 + 128 +
    // 1024 = 1172.
    const std::size_t l = static_cast<std::size_t>(bits) / 8;
    return isPrivate ? kBlobHeaderSize + static_cast<std::size_t>(bits) / 16 + 4 * l
                     : kBlobHeaderSize + l;
}

BlobStatus fillRsaKeyBlob(std::span<std::uint8_t> dest, std::int32_t bits, const RsaNumbers& numbers) {
    const bool isPrivate = numbers.isPrivate();
    std::fill(dest.begin(), dest.end(), std::uint8_t{0});
    std::uint8_t* p = dest.data();
    p[0] = isPrivate ? kPrivateKeyBlob : kPublicKeyBlob;
    p[1] = kBlobVersion;
    putLe32(p + 4, kCalgRsaKeyx);
    putLe32(p + 8, isPrivate ? kRsaPrivateMagic : kRsaPublicMagic);
    putLe32(p + 12, static_cast<std::uint32_t>(bits));
    if (numbers.publicExponent.size() > kMaxExponentSize) {
        return BlobStatus::exponentTooLong;
    }

    const std::size_t l = static_cast<std::size_t>(bits) / 8;
    const std::size_t h = l / 2;
    std::size_t offset = kBlobHeaderSize;
    auto put = [&](Bytes number, std::size_t size) {
        const bool fits = toLittleEndian(number, dest.subspan(offset, size)) >= 0;
        offset += size;
        return fits;
    };
    // The exponent's span has its own length, so 01 00 01 becomes 01 00 01 00 with the byte zeroed
    // earlier.
    if (toLittleEndian(numbers.publicExponent, dest.subspan(16, numbers.publicExponent.size())) < 0 ||
        !put(numbers.modulus, l)) {
        return BlobStatus::doesNotFit;
    }
    if (isPrivate) {
        // The order is the blob's field order, since put only moves forward.
        for (const auto& half : {numbers.primeP, numbers.primeQ, numbers.exponentP, numbers.exponentQ,
                                 numbers.coefficient}) {
            if (!put(*half, h)) {
                return BlobStatus::doesNotFit;
            }
        }
        if (!put(*numbers.privateExponent, l)) {
            return BlobStatus::doesNotFit;
        }
    }
    return BlobStatus::ok;
}

}  // namespace ostrel
