// The bridge's portable helpers: key blob layout, number conversion, message
// texts, the hex dump and the algorithm tables.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "algorithms.h"
#include "keyblob.h"
#include "message.h"
#include "trace.h"

namespace {

using ostrel::BlobStatus;
using ostrel::Bytes;
using Vec = std::vector<std::uint8_t>;

// Byte vectors with known contents go through the bridge's helpers, and the results are compared
// with literal bytes, texts or codes. For key blobs, SmallKey supplies the big-endian numbers,
// build sizes and fills a buffer, and slice, reversed and le32 pick the result apart at fixed
// offsets. Destination buffers start out filled with 0xEE, so that a byte the code under test
// forgets to write shows up. The remaining tests are mostly tables of inputs and expected results.
Vec range(std::uint8_t first, std::size_t count) {
    Vec v(count);
    for (std::size_t i = 0; i < count; ++i) {
        v[i] = static_cast<std::uint8_t>(first + i);
    }
    return v;
}

Vec reversed(Vec v) {
    return Vec(v.rbegin(), v.rend());
}

Vec slice(const Vec& v, std::size_t offset, std::size_t size) {
    return Vec(v.begin() + static_cast<std::ptrdiff_t>(offset), v.begin() + static_cast<std::ptrdiff_t>(offset + size));
}

// The top byte is widened to unsigned before its shift, since a byte of 0x80 or more would
// otherwise reach the sign bit of an int. Bytes 01 00 01 00 give 0x10001. Nothing checks the
// range, so offset + 3 must lie inside the vector.
std::uint32_t le32(const Vec& v, std::size_t offset) {
    return v[offset] | v[offset + 1] << 8 | v[offset + 2] << 16 | static_cast<std::uint32_t>(v[offset + 3]) << 24;
}

TEST(LittleEndian, ConvertsOrRejects) {
    // A success returns the size of the destination and not that of the number: {1, 2} into 4
    // bytes gives 4 and 02 01 00 00. One surplus leading byte is tolerated if it is zero, because
    // a big-endian number with its top bit set may carry one as a sign byte.
    struct Case {
        const char* name;
        Vec number;
        std::size_t destSize;
        int result;
        Vec expected;
    } cases[] = {
        {"exact length", {1, 2, 3, 4}, 4, 4, {4, 3, 2, 1}},
        {"shorter is zero-filled", {1, 2}, 4, 4, {2, 1, 0, 0}},
        {"empty is zero", {}, 3, 3, {0, 0, 0}},
        {"one leading sign byte is skipped", {0, 0x80, 2, 3}, 3, 3, {3, 2, 0x80}},
        {"one extra byte that is not zero", {1, 0x80, 2, 3}, 3, -1, {}},
        {"two extra bytes, both zero", {0, 0, 2, 3}, 2, -1, {}},
    };
    for (const auto& c : cases) {
        Vec dest(c.destSize, 0xEE);
        EXPECT_EQ(ostrel::toLittleEndian(c.number, dest), c.result) << c.name;
        if (c.result >= 0) {
            EXPECT_EQ(dest, c.expected) << c.name;
        }
    }
}

TEST(RsaKeyBlob, Sizes) {
    // With L = bits / 8 and H = L / 2, a private blob takes 20 + L + 5 * H + L bytes: 20 + 256 +
    // 640 + 256 = 1172. A public one stops after the modulus, at 20 + 256 = 276.
    EXPECT_EQ(ostrel::rsaKeyBlobSize(2048, true), 1172u);
    EXPECT_EQ(ostrel::rsaKeyBlobSize(2048, false), 276u);
    EXPECT_EQ(ostrel::rsaKeyBlobSize(1024, false), 148u);
    EXPECT_EQ(ostrel::rsaKeyBlobSize(1024, true), 20u + 64 + 512);
    EXPECT_EQ(ostrel::rsaKeyBlobSize(0, false), 20u);
    EXPECT_EQ(ostrel::rsaKeyBlobSize(-8, true), 0u);
}

// A 64-bit key: L = 8, H = 4, small enough to check every byte.
struct SmallKey {
    // Each number starts at a different high digit, so a field written to the wrong place cannot
    // pass for its neighbour. The bytes are big-endian, which makes e 0x010001.
    Vec n = range(0x10, 8), e = {1, 0, 1}, d = range(0x20, 8);
    Vec p = range(0x30, 4), q = range(0x40, 4), dp = range(0x50, 4), dq = range(0x60, 4), c = range(0x70, 4);

    ostrel::RsaNumbers numbers(bool withPrivate = true) const {
        ostrel::RsaNumbers r{n, e, {}, {}, {}, {}, {}, {}};
        if (withPrivate) {
            r.privateExponent = Bytes(d);
            r.primeP = Bytes(p);
            r.primeQ = Bytes(q);
            r.exponentP = Bytes(dp);
            r.exponentQ = Bytes(dq);
            r.coefficient = Bytes(c);
        }
        return r;
    }
};

Vec build(std::int32_t bits, const ostrel::RsaNumbers& numbers, BlobStatus expected = BlobStatus::ok) {
    // The buffer is sized from isPrivate, so the size function and the writer must agree on the
    // layout. The blob is returned even when the fill is expected to fail.
    Vec blob(ostrel::rsaKeyBlobSize(bits, numbers.isPrivate()), 0xEE);
    EXPECT_EQ(ostrel::fillRsaKeyBlob(blob, bits, numbers), expected);
    return blob;
}

TEST(RsaKeyBlob, PublicLayout) {
    const SmallKey key;
    const Vec blob = build(64, key.numbers(false));
    ASSERT_EQ(blob.size(), 28u);
    EXPECT_EQ(slice(blob, 0, 12), (Vec{6, 2, 0, 0, 0x00, 0xA4, 0, 0, 'R', 'S', 'A', '1'}));
    EXPECT_EQ(le32(blob, 12), 64u);
    EXPECT_EQ(le32(blob, 16), 0x10001u);
    EXPECT_EQ(slice(blob, 20, 8), reversed(key.n));
}

TEST(RsaKeyBlob, PrivateLayout) {
    const SmallKey key;
    const Vec blob = build(64, key.numbers());
    ASSERT_EQ(blob.size(), 20u + 4 + 32);
    EXPECT_EQ(slice(blob, 0, 12), (Vec{7, 2, 0, 0, 0x00, 0xA4, 0, 0, 'R', 'S', 'A', '2'}));
    EXPECT_EQ(le32(blob, 12), 64u);
    EXPECT_EQ(le32(blob, 16), 0x10001u);
    EXPECT_EQ(slice(blob, 20, 8), reversed(key.n));
    // The five half-length numbers follow one another in steps of 4. The private exponent comes
    // last, at 48, with the full 8 bytes, which ends the blob at 56.
    EXPECT_EQ(slice(blob, 28, 4), reversed(key.p));
    EXPECT_EQ(slice(blob, 32, 4), reversed(key.q));
    EXPECT_EQ(slice(blob, 36, 4), reversed(key.dp));
    EXPECT_EQ(slice(blob, 40, 4), reversed(key.dq));
    EXPECT_EQ(slice(blob, 44, 4), reversed(key.c));
    EXPECT_EQ(slice(blob, 48, 8), reversed(key.d));
}

TEST(RsaKeyBlob, MissingPrivatePartGivesPublicLayout) {
    const SmallKey key;
    ostrel::RsaNumbers numbers = key.numbers();
    // One absent private number is enough to fall back to the public form, although the other five
    // are still there.
    numbers.coefficient.reset();
    const Vec blob = build(64, numbers);
    EXPECT_EQ(blob.size(), 28u);
    EXPECT_EQ(blob[0], 6);
}

TEST(RsaKeyBlob, NumbersThatDoNotFit) {
    struct Case {
        const char* name;
        // Each change touches a single number. One leading zero is accepted on the modulus or a
        // prime, but two are not: q then has 6 bytes for a 4-byte field. The exponent has its own
        // status and goes by length alone: 00 00 01 00 01 is still 65537, yet it is 5 bytes long
        // for a 4-byte field.
        void (*change)(SmallKey&);
        BlobStatus status;
    } cases[] = {
        {"modulus with a sign byte", [](SmallKey& k) { k.n.insert(k.n.begin(), 0); }, BlobStatus::ok},
        {"modulus one byte too long", [](SmallKey& k) { k.n.insert(k.n.begin(), 1); }, BlobStatus::doesNotFit},
        {"prime with a sign byte", [](SmallKey& k) { k.q.insert(k.q.begin(), 0); }, BlobStatus::ok},
        {"prime two bytes too long", [](SmallKey& k) { k.q.insert(k.q.begin(), 2, 0); }, BlobStatus::doesNotFit},
        {"coefficient too long", [](SmallKey& k) { k.c.insert(k.c.begin(), 9); }, BlobStatus::doesNotFit},
        {"private exponent too long", [](SmallKey& k) { k.d.push_back(1); }, BlobStatus::doesNotFit},
        {"exponent of 4 bytes", [](SmallKey& k) { k.e = {0, 1, 0, 1}; }, BlobStatus::ok},
        {"exponent of 5 bytes", [](SmallKey& k) { k.e = {0, 0, 1, 0, 1}; }, BlobStatus::exponentTooLong},
    };
    for (const auto& c : cases) {
        SmallKey key;
        c.change(key);
        build(64, key.numbers(), c.status);
    }
}

TEST(RsaKeyBlob, ShortNumbersAreZeroPadded) {
    SmallKey key;
    key.p = {0x7F};
    const Vec blob = build(64, key.numbers());
    EXPECT_EQ(slice(blob, 28, 4), (Vec{0x7F, 0, 0, 0}));
}

std::string text(const ostrel::Message& message) {
    // The copy ends at the first null character, so a message that was cut has to be terminated as
    // well.
    return message.data();
}

TEST(Messages, Forms) {
    EXPECT_EQ(text(ostrel::errorMessage(5, "Access is denied.\r\n")), "error 5, Access is denied.\r\n");
    // The code is printed as unsigned decimal, so one with the top bit set does not turn negative.
    // A null text is replaced by a fixed phrase.
    EXPECT_EQ(text(ostrel::errorMessage(0x80090008, nullptr)), "error 2148073480, Unknown error");
    EXPECT_EQ(text(ostrel::prefixedErrorMessage("CryptGenKey failure", 87, "The parameter is incorrect.\r\n")),
              "CryptGenKey failure: error 87, The parameter is incorrect.\r\n");
    const std::string longText(2000, 'x');
    const std::string cut = text(ostrel::errorMessage(1, longText.c_str()));
    EXPECT_EQ(cut.size(), ostrel::kMaxMessage);
    EXPECT_EQ(cut.substr(0, 9), "error 1, ");
    EXPECT_EQ(text(ostrel::prefixedErrorMessage(longText.c_str(), 1, "x")).size(), ostrel::kMaxMessage);
}

std::string dump(const char* title, const Vec& bytes) {
    std::FILE* f = std::tmpfile();
    ostrel::writeHexDump(f, title, bytes);
    std::rewind(f);
    std::string out;
    // ch is an int so that a byte of 0xFF stays distinct from EOF.
    for (int ch; (ch = std::fgetc(f)) != EOF;) {
        out += static_cast<char>(ch);
    }
    std::fclose(f);
    return out;
}

TEST(HexDump, Format) {
    Vec bytes = range(0x41, 16);
    bytes.insert(bytes.end(), {0x00, 0x7F, 0x80, 0x20});
    // The short row is padded so that its text column lines up: 4 missing bytes of 3 characters,
    // the 2 extra blanks in the middle and 8 more bytes of 3, together 38 spaces. In the text
    // column 00 and 80 become dots, while 7F and the space are written as they are.
    EXPECT_EQ(dump("Title", bytes),
              std::string("==== Title ====\n") +
              "0000: 41 42 43 44 45 46 47 48   49 4A 4B 4C 4D 4E 4F 50 ABCDEFGHIJKLMNOP\n" +
              "0010: 00 7F 80 20 " + std::string(4 * 3 + 2 + 8 * 3, ' ') + ".\x7F. \n");
    EXPECT_EQ(dump("Empty", {}), "==== Empty ====\n");
}

TEST(Algorithms, HashNames) {
    struct Case {
        // Names match exactly: SHA-256 is known, but sha-256 and SHA256 give 0 and null. SHA1+MD5,
        // MD5 and MD2 have an id and yet no CNG name.
        const char* name;
        std::uint32_t algId;
        const wchar_t* cng;
    } cases[] = {
        {"SHA", 0x8004, L"SHA1"},      {"SHA1", 0x8004, L"SHA1"},       {"SHA-1", 0x8004, L"SHA1"},
        {"SHA1+MD5", 0x8008, nullptr}, {"SHA-256", 0x800C, L"SHA256"},  {"SHA-384", 0x800D, L"SHA384"},
        {"SHA-512", 0x800E, L"SHA512"}, {"MD5", 0x8003, nullptr},       {"MD2", 0x8001, nullptr},
        {"sha-256", 0, nullptr},       {"SHA256", 0, nullptr},          {"", 0, nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ostrel::hashAlgId(c.name), c.algId) << c.name;
        const wchar_t* cng = ostrel::cngHashName(c.name);
        EXPECT_EQ(cng == nullptr, c.cng == nullptr) << c.name;
        if (cng && c.cng) {
            EXPECT_EQ(std::wstring(cng), std::wstring(c.cng)) << c.name;
        }
    }
}

TEST(Algorithms, PaddingsAndKeySpecs) {
    EXPECT_EQ(ostrel::cngPadding(1).flags, 2u);
    EXPECT_EQ(ostrel::cngPadding(2).flags, 8u);
    EXPECT_EQ(ostrel::cngPadding(3).type, ostrel::CngPadding::none);
    EXPECT_EQ(ostrel::cngPadding(-1).flags, 0u);
    EXPECT_EQ(ostrel::keySpecOf(0x2200), 2u);
    EXPECT_EQ(ostrel::keySpecOf(0x2400), 2u);
    EXPECT_EQ(ostrel::keySpecOf(0xA400), 1u);
    EXPECT_EQ(ostrel::keySpecOf(0xAA01), 1u);
    EXPECT_EQ(ostrel::keySpecOf(0x6610), 0u);
}

// The "Algorithm Name" property as CNG gives it: UTF-16LE, terminated.
std::vector<std::uint8_t> cngName(std::u16string_view text, bool terminated = true) {
    std::vector<std::uint8_t> bytes;
    for (char16_t unit : text) {
        bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    if (terminated) {
        bytes.insert(bytes.end(), {0, 0});
    }
    return bytes;
}

TEST(Algorithms, CngKeyReports) {
    using ostrel::CngKeyReport;
    constexpr auto rsa = CngKeyReport::rsa, ec = CngKeyReport::ec, unknown = CngKeyReport::unknownName;
    const std::vector<std::uint8_t> oddLength = {'R', 0, 'S', 0, 'A'};
    const std::vector<std::uint8_t> bigEndian = {0, 'R', 0, 'S', 0, 'A', 0, 0};
    // RSA is recognised by the start of the name, and the key length is ignored. A name starting
    // with EC also needs a length of 256, 384 or 521: ECDSA_P256 with 192 bits is unknown, so the
    // length decides and not the digits in the name. The 32-byte names carry no terminator and
    // must be read without one.
    struct Case {
        const char* what;
        std::vector<std::uint8_t> name;
        std::uint32_t keyLength;
        CngKeyReport expected;
    } cases[] = {
        {"RSA", cngName(u"RSA"), 2048, rsa},
        {"RSA, length not looked at", cngName(u"RSA"), 0, rsa},
        {"RSA_SIGN-like name", cngName(u"RSA_SIGN"), 1024, rsa},
        {"P-256", cngName(u"ECDSA_P256"), 256, ec},
        {"P-384 key agreement", cngName(u"ECDH_P384"), 384, ec},
        {"P-521", cngName(u"ECDSA_P521"), 521, ec},
        {"named-curve EC", cngName(u"ECDSA"), 384, ec},
        {"EC of 192 bits", cngName(u"ECDSA_P256"), 192, unknown},
        {"EC of 224 bits", cngName(u"ECDH"), 224, unknown},
        {"EC of 512 bits", cngName(u"ECDSA"), 512, unknown},
        {"EC of no length", cngName(u"ECDSA"), 0, unknown},
        {"DSA", cngName(u"DSA"), 1024, unknown},
        {"lower case", cngName(u"rsa"), 2048, unknown},
        {"lower case EC", cngName(u"ecdsa_p256"), 256, unknown},
        {"terminator inside the prefix", cngName(u"E"), 256, unknown},
        {"empty", {}, 2048, unknown},
        {"half a unit short of RSA", oddLength, 2048, unknown},
        {"big-endian text", bigEndian, 2048, unknown},
        {"bare EC, no terminator", cngName(u"EC", false), 256, ec},
        {"32 bytes, no terminator, RSA", cngName(u"RSA_WITHOUT_ENDS", false), 4096, rsa},
        {"32 bytes, no terminator, EC", cngName(u"ECDSA_P256XXXXXX", false), 256, ec},
        {"32 bytes, no terminator, other", cngName(u"AAAAAAAAAAAAAAAA", false), 256, unknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ostrel::cngKeyReport(std::span<const std::uint8_t>(c.name), c.keyLength), c.expected);
    }
    EXPECT_EQ(cngName(u"RSA_WITHOUT_ENDS", false).size(), ostrel::kCngAlgorithmNameBytes);
    // A name that could not be read is reported apart from an empty one, which counts as unknown.
    for (std::uint32_t length : {0u, 256u, 2048u}) {
        EXPECT_EQ(ostrel::cngKeyReport(std::nullopt, length), CngKeyReport::nothing) << "a failed read";
    }
}

}  // namespace
