// RSA key blobs built from the big-endian numbers Java hands over: every
// number that fits lands little-endian in its field, the rest is zero, and
// nothing is written outside the blob.
#include <cstring>
#include <optional>

#include "fuzz_input.h"
#include "keyblob.h"

namespace {

// The number as it must appear in a field of `size` bytes, or nullopt when
// it does not fit (the one sign byte of a number one byte too long aside).
std::optional<std::vector<std::uint8_t>> expectedField(ostrel::Bytes number, std::size_t size) {
    if (number.size() > size) {
        if (number.size() != size + 1 || number[0] != 0) {
            return std::nullopt;
        }
        number = number.subspan(1);
    }
    std::vector<std::uint8_t> field(size, 0);
    for (std::size_t i = 0; i < number.size(); ++i) {
        field[i] = number[number.size() - 1 - i];
    }
    return field;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Two bytes of bit length (up to 65535 bits keeps blobs small), one byte
    // naming the private components given, then eight numbers, each a length
    // byte and its bytes.
    if (size < 3) {
        return 0;
    }
    const std::int32_t bits = data[0] | data[1] << 8;
    const unsigned present = data[2];
    std::size_t at = 3;
    std::vector<std::uint8_t> numbers[8];
    for (auto& number : numbers) {
        const std::size_t length = at < size ? data[at++] * 2u : 0;
        const std::size_t take = length < size - at ? length : size - at;
        number.assign(data + at, data + at + take);
        at += take;
    }
    auto span = [&](int i) { return ostrel::Bytes(numbers[i].data(), numbers[i].size()); };
    auto optional = [&](int i) -> std::optional<ostrel::Bytes> {
        if (!(present & (1u << i))) {
            return std::nullopt;
        }
        return span(i);
    };
    const ostrel::RsaNumbers rsa{span(0),     span(1),     optional(2), optional(3),
                                 optional(4), optional(5), optional(6), optional(7)};

    const std::size_t blobSize = ostrel::rsaKeyBlobSize(bits, rsa.isPrivate());
    // Guard bytes on both sides catch writes outside the blob.
    std::vector<std::uint8_t> buffer(blobSize + 64, 0xA5);
    const std::span<std::uint8_t> blob(buffer.data() + 32, blobSize);
    const ostrel::BlobStatus status = ostrel::fillRsaKeyBlob(blob, bits, rsa);
    for (std::size_t i = 0; i < 32; ++i) {
        fuzz::check(buffer[i] == 0xA5 && buffer[buffer.size() - 1 - i] == 0xA5, "nothing written outside the blob");
    }
    fuzz::check(blob[0] == (rsa.isPrivate() ? 7 : 6) && blob[1] == 2, "blob type and version");

    const std::size_t l = static_cast<std::size_t>(bits) / 8;
    const std::size_t h = l / 2;
    const bool exponentFits = numbers[1].size() <= ostrel::kMaxExponentSize;
    if (!exponentFits) {
        fuzz::check(status == ostrel::BlobStatus::exponentTooLong, "a long exponent is refused");
        return 0;
    }
    struct Field {
        int number;
        std::size_t offset, size;
    };
    std::vector<Field> layout = {{1, 16, numbers[1].size()}, {0, 20, l}};
    if (rsa.isPrivate()) {
        std::size_t offset = 20 + l;
        for (int i : {3, 4, 5, 6, 7}) {
            layout.push_back({i, offset, h});
            offset += h;
        }
        layout.push_back({2, offset, l});
    }
    bool allFit = true;
    for (const Field& f : layout) {
        const auto expected = expectedField(span(f.number), f.size);
        if (!expected) {
            allFit = false;
            break;
        }
        fuzz::check(f.size == 0 || std::memcmp(blob.data() + f.offset, expected->data(), f.size) == 0,
                    "a field holds its number");
    }
    fuzz::check((status == ostrel::BlobStatus::ok) == allFit, "ok exactly when every number fits");
    return 0;
}
