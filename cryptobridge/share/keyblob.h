// CryptoAPI RSA key blobs built from the unsigned big-endian numbers that
// Java's BigInteger produces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace ostrel {

using Bytes = std::span<const std::uint8_t>;

inline constexpr std::uint8_t kPublicKeyBlob = 6;
inline constexpr std::uint8_t kPrivateKeyBlob = 7;
inline constexpr std::uint8_t kBlobVersion = 2;
inline constexpr std::uint32_t kCalgRsaKeyx = 0xA400;
inline constexpr std::uint32_t kRsaPublicMagic = 0x31415352;   // "RSA1"
inline constexpr std::uint32_t kRsaPrivateMagic = 0x32415352;  // "RSA2"
inline constexpr std::size_t kBlobHeaderSize = 20;
inline constexpr std::size_t kMaxExponentSize = 4;

// Writes `number` least significant byte first into dest and zero-fills the
// rest.  A number one byte longer than dest is accepted only when that byte is
// a leading zero (the sign byte).  Returns dest.size(), or -1 when it does not fit.
int toLittleEndian(Bytes number, std::span<std::uint8_t> dest);

// Components of an RSA key; a private blob needs all six optional ones.
struct RsaNumbers {
    Bytes modulus;
    Bytes publicExponent;
    std::optional<Bytes> privateExponent;
    std::optional<Bytes> primeP;
    std::optional<Bytes> primeQ;
    std::optional<Bytes> exponentP;
    std::optional<Bytes> exponentQ;
    std::optional<Bytes> coefficient;

    bool isPrivate() const {
        return privateExponent && primeP && primeQ && exponentP && exponentQ && coefficient;
    }
};

// Size of the blob for a key of `bits` bits; 0 for a negative bit length.
std::size_t rsaKeyBlobSize(std::int32_t bits, bool isPrivate);

enum class BlobStatus { ok, exponentTooLong, doesNotFit };

// Fills dest, which holds exactly rsaKeyBlobSize(bits, numbers.isPrivate()) bytes.
BlobStatus fillRsaKeyBlob(std::span<std::uint8_t> dest, std::int32_t bits, const RsaNumbers& numbers);

}  // namespace ostrel
