// Names the Java side uses for hashes and the identifiers the two key systems want.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace ostrel {

struct HashAlgorithm {
    std::string_view javaName;
    std::uint32_t algId;        // CryptoAPI ALG_ID
    const wchar_t* cngName;     // CNG algorithm name, or null
};

inline constexpr std::array<HashAlgorithm, 9> kHashAlgorithms{{
    {"SHA", 0x8004, L"SHA1"},
    {"SHA1", 0x8004, L"SHA1"},
    {"SHA-1", 0x8004, L"SHA1"},
    {"SHA1+MD5", 0x8008, nullptr},
    {"SHA-256", 0x800C, L"SHA256"},
    {"SHA-384", 0x800D, L"SHA384"},
    {"SHA-512", 0x800E, L"SHA512"},
    {"MD5", 0x8003, nullptr},
    {"MD2", 0x8001, nullptr},
}};

constexpr const HashAlgorithm* findHash(std::string_view javaName) {
    for (const auto& hash : kHashAlgorithms) {
        if (hash.javaName == javaName) {
            return &hash;
        }
    }
    return nullptr;
}

// ALG_ID for a Java hash name, 0 when unknown.
constexpr std::uint32_t hashAlgId(std::string_view javaName) {
    const HashAlgorithm* hash = findHash(javaName);
    return hash ? hash->algId : 0;
}

// CNG hash name for a Java hash name, null when there is none.
constexpr const wchar_t* cngHashName(std::string_view javaName) {
    const HashAlgorithm* hash = findHash(javaName);
    return hash ? hash->cngName : nullptr;
}

// Padding types of the CNG signature methods; other values mean none.
enum class CngPadding : std::int32_t { none = 0, pkcs1 = 1, pss = 2 };

struct CngPaddingInfo {
    CngPadding type;
    std::uint32_t flags;  // NCRYPT_PAD_* flag
};

inline constexpr std::array<CngPaddingInfo, 3> kCngPaddings{{
    {CngPadding::none, 0},
    {CngPadding::pkcs1, 2},
    {CngPadding::pss, 8},
}};

constexpr CngPaddingInfo cngPadding(std::int32_t type) {
    for (const auto& padding : kCngPaddings) {
        if (static_cast<std::int32_t>(padding.type) == type) {
            return padding;
        }
    }
    return kCngPaddings[0];
}

// CKey.getKeyType names by ALG_ID; other identifiers are shown in decimal.
struct KeyTypeName {
    std::uint32_t algId;
    const char* name;
};

inline constexpr std::array<KeyTypeName, 2> kKeyTypeNames{{
    {0x2400, "Signature"},
    {0xA400, "Exchange"},
}};

// The dwKeySpec (AT_KEYEXCHANGE or AT_SIGNATURE) that goes with a key's ALG_ID
// when a certificate is tied to it.
struct KeySpecOfAlg {
    std::uint32_t algId;
    std::uint32_t keySpec;
};

inline constexpr std::array<KeySpecOfAlg, 4> kKeySpecs{{
    {0x2200, 2},  // CALG_DSS_SIGN: AT_SIGNATURE
    {0x2400, 2},  // CALG_RSA_SIGN: AT_SIGNATURE
    {0xA400, 1},  // CALG_RSA_KEYX: AT_KEYEXCHANGE
    {0xAA01, 1},  // CALG_DH_SF: AT_KEYEXCHANGE
}};

constexpr std::uint32_t keySpecOf(std::uint32_t algId) {
    for (const auto& entry : kKeySpecs) {
        if (entry.algId == algId) {
            return entry.keySpec;
        }
    }
    return 0;
}

// What the store loader reports for a certificate whose private key is a CNG
// key, from the key's "Algorithm Name" property and the certificate's key length.
enum class CngKeyReport {
    nothing,      // the property could not be read
    unknownName,  // the property bytes are dumped, the chain is not reported
    rsa,          // reported with true
    ec,           // reported with false
};

// The loader reads at most this many bytes of the property.
inline constexpr std::size_t kCngAlgorithmNameBytes = 32;

// The EC key lengths the Java side has curves for.
inline constexpr std::array<std::uint32_t, 3> kReportedEcLengths{256, 384, 521};

namespace detail {

// Whether the UTF-16LE text in `bytes` begins with `prefix`; a terminator or
// the end of the bytes before the prefix is complete means no.
constexpr bool beginsWith(std::span<const std::uint8_t> bytes, std::u16string_view prefix) {
    if (bytes.size() / 2 < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const auto unit = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        if (unit != prefix[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace detail

// `name` is the property as read (not necessarily terminated), none when the
// read failed; bytes past kCngAlgorithmNameBytes are never looked at.
constexpr CngKeyReport cngKeyReport(std::optional<std::span<const std::uint8_t>> name, std::uint32_t keyLength) {
    if (!name) {
        return CngKeyReport::nothing;
    }
    const auto bytes = name->first(name->size() < kCngAlgorithmNameBytes ? name->size() : kCngAlgorithmNameBytes);
    if (detail::beginsWith(bytes, u"RSA")) {
        return CngKeyReport::rsa;
    }
    if (detail::beginsWith(bytes, u"EC")) {
        for (std::uint32_t length : kReportedEcLengths) {
            if (length == keyLength) {
                return CngKeyReport::ec;
            }
        }
    }
    return CngKeyReport::unknownName;
}

}  // namespace ostrel
