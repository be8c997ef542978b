// The natives of signatures, cipher, key blobs, keys and random seeds,
// called through the library's exports as the JVM would.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "bridge.h"
#include "crypto_kit.h"
#include "freed_blocks.h"
#include "java_model.h"
#include "jnienv/gtest.h"

namespace ostrel_test {
namespace {

// Calls the exports for blobs, keys, signatures, ciphers and seeds against the system's own
// providers, and compares results and exceptions. BridgeTest converts between C++ bytes and Java
// arrays, and its two exception checks also take the pending exception, so a failing call is
// followed by a check before the next native is called. Fixtures derived from it remember the key
// containers they make and delete them when the test ends. Where an error code depends on the
// provider, the test often makes the same system call itself to learn which code to expect.
constexpr unsigned long kNteBadType = 0x8009000A;
constexpr unsigned long kNteBadLen = 0x80090004;

class BridgeTest : public jnienv::VmTest {
protected:
    BridgeTest() : model(vm), n(bridge()) {}

    // A null pointer stays a null jstring, which lets a table row ask for a call without a hash
    // algorithm name.
    jstring str(const char* s) { return s ? vm.newString(s) : nullptr; }
    jbyteArray bytes(const Bytes& b) { return javaBytes(vm, b); }
    Bytes got(jbyteArray a) { return bytesOf(vm, a); }
    // The message has to match in full. With nothing pending the class name is empty, so a missing
    // exception fails the first comparison.
    void expectThrown(const char* cls, const std::string& message) {
        const Thrown t = takeException(vm);
        EXPECT_EQ(t.className, cls);
        EXPECT_EQ(t.message, message);
    }
    void expectNoException() {
        const Thrown t = takeException(vm);
        EXPECT_EQ(t.className, "") << t.message;
    }

    JavaModel model;
    const Natives& n;
};

// A big-endian number of `size` bytes whose top bit is set, with the sign
// byte that BigInteger.toByteArray puts before it.
Bytes javaNumber(std::size_t size) {
    Bytes b = randomBytes(size);
    // With the top bit clear, BigInteger would need no sign byte and could even return a shorter
    // array. Forcing the bit fixes the length: size 128 always gives 129 bytes, a zero followed by
    // a byte of at least 0x80.
    b[0] |= 0x80;
    b.insert(b.begin(), 0);
    return b;
}

TEST_F(BridgeTest, PrivateKeyBlobThroughTheExport) {
    // Sizes for a 2048-bit key: 256 bytes for the modulus and private exponent and 128 for the
    // other five, each one byte longer in its Java form.
    const Bytes modulus = javaNumber(256), d = javaNumber(256), p = javaNumber(128), q = javaNumber(128),
                dp = javaNumber(128), dq = javaNumber(128), c = javaNumber(128);
    const Bytes e{1, 0, 1};
    const Bytes blob = got(n.generateRSAPrivateKeyBlob(env, model.newKeyStore(), 2048, bytes(modulus), bytes(e),
                                                       bytes(d), bytes(p), bytes(q), bytes(dp), bytes(dq), bytes(c)));
    expectNoException();
    // The parts add up as 20 bytes of header, 256 of modulus, five times 128 for the primes,
    // exponents and coefficient, and 256 of private exponent: 20 + 256 + 640 + 256 = 1172.
    ASSERT_EQ(blob.size(), 1172u);
    EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 12), (Bytes{7, 2, 0, 0, 0, 0xA4, 0, 0, 0x52, 0x53, 0x41, 0x32}));
    // The modulus follows the 20-byte header in little-endian order, without its sign byte;
    // begin() + 1 skips that byte before the comparison.
    EXPECT_EQ(Bytes(blob.begin() + 20, blob.begin() + 276), reversed(Bytes(modulus.begin() + 1, modulus.end())));
    // The private exponent comes last, at offset 916, also reversed and without its sign byte.
    EXPECT_EQ(Bytes(blob.end() - 256, blob.end()), reversed(Bytes(d.begin() + 1, d.end())));
}

TEST_F(BridgeTest, KeyBlobFailures) {
    const Bytes modulus = randomBytes(128);
    Bytes tooLong = modulus;
    // The extra leading byte is 1, not 0, so it cannot pass for a sign byte: the number really
    // needs 129 bytes where a 1024-bit modulus has 128.
    tooLong.insert(tooLong.begin(), 1);

    // A number that does not fit: null, no exception.
    EXPECT_EQ(n.generatePublicKeyBlob(env, vm.findClass("zeph/security/mscapi/CSignature$RSA"), 1024, bytes(tooLong),
                                      bytes({1, 0, 1})),
              nullptr);
    expectNoException();

    // Unlike the oversized modulus above, which gives a silent null, this five-byte exponent array
    // is answered with an exception.
    EXPECT_EQ(n.generatePublicKeyBlob(env, nullptr, 1024, bytes(modulus), bytes({0, 1, 0, 0, 1})), nullptr);
    expectThrown("java/security/InvalidKeyException", errorText(kNteBadType));

    // A negative bit length would size the blob from a negative number.
    EXPECT_EQ(n.generatePublicKeyBlob(env, nullptr, -1024, bytes(modulus), bytes({1, 0, 1})), nullptr);
    expectThrown("java/security/InvalidKeyException", errorText(kNteBadLen));

    const Bytes blob = got(n.generatePublicKeyBlob(env, nullptr, 1024, bytes(modulus), bytes({1, 0, 1})));
    // 20 bytes of header and 128 of modulus. The public blob starts with type byte 6, where the
    // private one above starts with 7.
    ASSERT_EQ(blob.size(), 148u);
    EXPECT_EQ(blob[0], 6);
    EXPECT_EQ(Bytes(blob.begin() + 8, blob.begin() + 12), (Bytes{0x52, 0x53, 0x41, 0x31}));
}

TEST_F(BridgeTest, PublicBlobReaders) {
    const Bytes modulus = randomBytes(128);
    const Bytes blob = got(n.generatePublicKeyBlob(env, nullptr, 1024, bytes(modulus), bytes({1, 0, 1})));
    ASSERT_EQ(blob.size(), 148u);

    EXPECT_EQ(got(n.getModulus(env, nullptr, bytes(blob))), modulus);
    // The blob keeps the exponent in a 32-bit field, so it comes back as four bytes: 1, 0, 1 went
    // in and 0, 1, 0, 1 comes out.
    EXPECT_EQ(got(n.getExponent(env, nullptr, bytes(blob))), (Bytes{0, 1, 0, 1}));
    expectNoException();

    struct Case {
        const char* name;
        Bytes blob;
        // Set for the blob cut to 100 bytes: its 20-byte header is whole but 80 of 128 modulus
        // bytes are left, so only getModulus is expected to fail. At 19 bytes not even the header
        // is complete, and both readers must refuse.
        bool modulusOnly;
        // Null stands for the system's text for kNteBadType, which is looked up when the case
        // runs.
        const char* message;
    } cases[] = {
        {"cut to 100 bytes", Bytes(blob.begin(), blob.begin() + 100), true, "Invalid key length"},
        {"19 bytes", Bytes(blob.begin(), blob.begin() + 19), false, "Invalid BLOB"},
        {"private blob type", [&] { Bytes b = blob; b[0] = 7; return b; }(), false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message = c.message ? c.message : errorText(kNteBadType);
        EXPECT_EQ(n.getModulus(env, nullptr, bytes(c.blob)), nullptr);
        expectThrown("java/security/KeyException", message);
        if (!c.modulusOnly) {
            EXPECT_EQ(n.getExponent(env, nullptr, bytes(c.blob)), nullptr);
            expectThrown("java/security/KeyException", message);
        }
    }
}

// The handles in key are the test's to release with cleanUp; the container outlives them and is
// deleted by the fixture.
struct GeneratedPair {
    KeyObject key;
    std::string container;
};

// Makes key pairs in containers of their own and deletes the containers after the test, even when
// an assertion has ended it early.
class KeyPairTest : public BridgeTest {
protected:
    GeneratedPair generate(jint bits) {
        const std::string container = uniqueName("ostrel-pair");
        jobject pair = n.generateCKeyPair(env, nullptr, str("RSA"), bits, str(container.c_str()));
        expectNoException();
        if (pair == nullptr) {
            // ASSERT macros return without a value and cannot be used in a function that returns
            // one. The failure is recorded instead, and the empty pair carries zero handles.
            ADD_FAILURE() << "no key pair";
            return {};
        }
        made.push_back(container);
        return {model.keyObject(pair), container};
    }
    ~KeyPairTest() override {
        for (const auto& c : made) {
            HCRYPTPROV gone = 0;
            // A container belongs to one provider type, so the second type is tried when the first
            // finds nothing. CRYPT_DELETEKEYSET yields no usable handle, so there is nothing to
            // release afterwards.
            if (!CryptAcquireContextA(&gone, c.c_str(), nullptr, PROV_RSA_AES, CRYPT_DELETEKEYSET)) {
                CryptAcquireContextA(&gone, c.c_str(), nullptr, PROV_RSA_FULL, CRYPT_DELETEKEYSET);
            }
        }
    }
    std::vector<std::string> made;
};

TEST_F(KeyPairTest, GeneratedPairsOfSeveralSizes) {
    for (jint bits : {512, 1024, 2048}) {
        SCOPED_TRACE(bits);
        const GeneratedPair pair = generate(bits);
        EXPECT_EQ(pair.key.className, kCKeyPair);
        EXPECT_EQ(pair.key.algorithm, "RSA");
        EXPECT_EQ(pair.key.keyLength, bits);
        ASSERT_NE(pair.key.first, 0);
        ASSERT_NE(pair.key.second, 0);

        const Bytes blob = got(n.getPublicKeyBlob(env, nullptr, pair.key.first, pair.key.second));
        expectNoException();
        // Header plus modulus: 84 bytes for 512 bits, 148 for 1024 and 276 for 2048.
        ASSERT_EQ(blob.size(), 20u + static_cast<std::size_t>(bits) / 8);
        EXPECT_EQ(blob[0], 6);
        std::uint32_t blobBits = 0;
        // The key's bit length is a 32-bit little-endian field at offset 12 of the header. memcpy
        // reads it without asking anything of the buffer's alignment.
        std::memcpy(&blobBits, blob.data() + 12, 4);
        EXPECT_EQ(blobBits, static_cast<std::uint32_t>(bits));
        EXPECT_EQ(got(n.getModulus(env, nullptr, bytes(blob))).size(), static_cast<std::size_t>(bits) / 8);

        EXPECT_EQ(vm.utf8(n.getContainerName(env, nullptr, pair.key.first)), pair.container);
        EXPECT_EQ(vm.utf8(n.getKeyType(env, nullptr, pair.key.second)), "Exchange");
        n.cleanUp(env, nullptr, pair.key.first, pair.key.second);
    }
}

TEST_F(KeyPairTest, GenerationFailures) {
    const GeneratedPair pair = generate(1024);
    // This releases the handles but not the container, so the name is still taken when the next
    // call asks for it.
    n.cleanUp(env, nullptr, pair.key.first, pair.key.second);

    EXPECT_EQ(n.generateCKeyPair(env, nullptr, str("RSA"), 1024, str(pair.container.c_str())), nullptr);
    expectThrown("java/security/KeyException",
                 prefixedErrorText("CryptAcquireContext failure", static_cast<unsigned long>(NTE_EXISTS)));
    // The failed call must not treat the existing container as its own and delete it while
    // cleaning up.
    EXPECT_TRUE(containerExists(pair.container, PROV_RSA_AES)) << "a container made before is left alone";

    // A size the provider refuses: the container made for the pair goes again.
    for (jint bits : {1, 100}) {
        SCOPED_TRACE(bits);
        const std::string container = uniqueName("ostrel-badsize");
        // Recorded before the call, so the fixture removes the container even if the export should
        // leave it behind.
        made.push_back(container);
        EXPECT_EQ(n.generateCKeyPair(env, nullptr, str("RSA"), bits, str(container.c_str())), nullptr);
        const Thrown t = takeException(vm);
        EXPECT_EQ(t.className, "java/security/KeyException");
        // A reverse search that starts at position 0 can match only there, so 0 means that the
        // message begins with this text. The code after it is the provider's choice and is left
        // out of the comparison.
        EXPECT_EQ(t.message.rfind("CryptGenKey failure: error ", 0), 0u) << t.message;
        EXPECT_FALSE(containerExists(container, PROV_RSA_AES));
        EXPECT_FALSE(containerExists(container, PROV_RSA_FULL));
    }
}

TEST_F(BridgeTest, DssKeyTypeIsItsAlgId) {
    if (runningOnWine()) {
        GTEST_SKIP() << "Wine's DSS provider has no CPGetKeyParam";
    }
    CapiKey dss(PROV_DSS, AT_SIGNATURE, 1024);
    // A key that is neither an exchange nor a signature key of the RSA kind gets no word for its
    // type, but the algorithm identifier as decimal text.
    EXPECT_EQ(vm.utf8(n.getKeyType(env, nullptr, static_cast<jlong>(dss.key()))), "8704");
}

TEST_F(BridgeTest, KeyInformation) {
    CapiKey signature(PROV_RSA_FULL, AT_SIGNATURE, 1024);
    EXPECT_EQ(vm.utf8(n.getKeyType(env, nullptr, static_cast<jlong>(signature.key()))), "Signature");
    EXPECT_EQ(vm.utf8(n.getContainerName(env, nullptr, static_cast<jlong>(signature.provider()))),
              signature.container());

    // A zero handle is answered with a placeholder text, not with an exception.
    EXPECT_EQ(vm.utf8(n.getKeyType(env, nullptr, 0)), "<Unknown>");
    // Here too a zero handle is no error: the result is a real, empty string. The assertion keeps
    // a null from reaching utf8().
    jstring none = n.getContainerName(env, nullptr, 0);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(vm.utf8(none), "");
    expectNoException();
}

// Imports private keys into containers of their own, so that signing runs on handles the library
// itself produced, and deletes the containers afterwards.
class SignatureTest : public BridgeTest {
protected:
    // The key imported into PROV_RSA_FULL, whose provider lacks the SHA-2 hashes.
    KeyObject importedKey(const CapiKey& from) {
        const std::string container = uniqueName("ostrel-imported");
        // The name is noted before the import. If the import fails there may be nothing to delete,
        // and the destructor ignores the result of trying.
        containers.push_back(container);
        jobject key = n.storePrivateKey(env, model.newKeyStore(), str("RSA"), bytes(from.exportBlob(PRIVATEKEYBLOB)),
                                        str(container.c_str()), 1024);
        expectNoException();
        // After a failure the handles are zero, which the caller can assert on before signing.
        return key ? model.keyObject(key) : KeyObject{};
    }
    ~SignatureTest() override {
        for (const auto& c : containers) {
            HCRYPTPROV gone = 0;
            CryptAcquireContextA(&gone, c.c_str(), nullptr, PROV_RSA_FULL, CRYPT_DELETEKEYSET);
        }
    }
    std::vector<std::string> containers;
};

TEST_F(SignatureTest, CryptoApiSignAndVerifyEachHash) {
    // The source key lives in an AES-type provider, but importedKey moves it to PROV_RSA_FULL. The
    // SHA-256, SHA-384 and SHA-512 rows therefore pass only if the library gets by without those
    // hashes in the key's own provider.
    CapiKey source(PROV_RSA_AES, AT_KEYEXCHANGE, 1024);
    const KeyObject key = importedKey(source);
    ASSERT_NE(key.second, 0);
    EXPECT_EQ(key.className, kCPrivateKey);
    EXPECT_EQ(key.keyLength, 1024);

    struct Case {
        const char* name;
        // Digest length in bytes. The combined SHA1+MD5 digest is 20 + 16 = 36 bytes.
        std::size_t size;
    } cases[] = {{"SHA", 20},     {"SHA1", 20},    {"SHA-1", 20}, {"SHA-256", 32}, {"SHA-384", 48},
                 {"SHA-512", 64}, {"MD5", 16},     {"MD2", 16},   {"SHA1+MD5", 36}};
    for (const auto& c : cases) {
        for (bool noOid : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (noOid ? " without OID" : ""));
            const Bytes hash = randomBytes(c.size);
            jbyteArray signature = n.signHash(env, nullptr, noOid, bytes(hash), static_cast<jint>(c.size),
                                              str(c.name), key.first, key.second);
            expectNoException();
            Bytes sig = got(signature);
            ASSERT_EQ(sig.size(), 128u);
            if (noOid) {
                continue;  // CryptVerifySignature has no counterpart of CRYPT_NOHASHOID here
            }
            EXPECT_TRUE(n.verifySignedHash(env, nullptr, bytes(hash), static_cast<jint>(c.size), str(c.name),
                                           bytes(sig), 128, key.first, key.second));
            // One flipped bit is enough to spoil the signature. The answer must be false with
            // nothing pending, since a mismatch is not an error.
            sig[5] ^= 1;
            EXPECT_FALSE(n.verifySignedHash(env, nullptr, bytes(hash), static_cast<jint>(c.size), str(c.name),
                                            bytes(sig), 128, key.first, key.second));
            expectNoException();
        }
    }
}

TEST_F(SignatureTest, VerifiesWithAnImportedPublicKey) {
    CapiKey source(PROV_RSA_AES, AT_KEYEXCHANGE, 1024);
    jobject publicKey = n.importPublicKey(env, nullptr, str("RSA"), bytes(source.exportBlob(PUBLICKEYBLOB)), 1024);
    expectNoException();
    ASSERT_NE(publicKey, nullptr);
    const KeyObject pub = model.keyObject(publicKey);
    EXPECT_EQ(pub.className, kCPublicKey);
    EXPECT_EQ(pub.keyLength, 1024);

    // The private half goes into a separate container, so a signature made there and accepted
    // below shows that the imported public key is the matching one.
    const KeyObject priv = importedKey(source);
    const Bytes hash = randomBytes(32);
    const Bytes sig = got(n.signHash(env, nullptr, false, bytes(hash), 32, str("SHA-256"), priv.first, priv.second));
    ASSERT_EQ(sig.size(), 128u);
    EXPECT_TRUE(n.verifySignedHash(env, nullptr, bytes(hash), 32, str("SHA-256"), bytes(sig), 128, pub.first,
                                   pub.second));
    n.cleanUp(env, nullptr, pub.first, pub.second);

    // Four bytes are fewer than a blob header needs, so the import has to fail. The code is the
    // provider's, and only the start of the message is checked.
    EXPECT_EQ(n.importPublicKey(env, nullptr, str("RSA"), bytes({6, 2, 0, 0}), 1024), nullptr);
    const Thrown t = takeException(vm);
    EXPECT_EQ(t.className, "java/security/KeyStoreException");
    EXPECT_EQ(t.message.rfind("error ", 0), 0u) << t.message;
}

TEST_F(SignatureTest, SignatureFailures) {
    CapiKey key(PROV_RSA_AES, AT_KEYEXCHANGE, 1024);
    const jlong prov = static_cast<jlong>(key.provider()), k = static_cast<jlong>(key.key());
    const Bytes hash = randomBytes(32);

    SetLastError(0);
    EXPECT_EQ(n.signHash(env, nullptr, false, bytes(hash), 32, str("SHA-3"), prov, k), nullptr);
    HCRYPTHASH h = 0;
    // An unknown hash name is expected to fail in the same way as algorithm identifier 0. Asking
    // the provider directly gives the code that this system uses, and it is read at once, before
    // another call can overwrite it.
    CryptCreateHash(key.provider(), 0, 0, 0, &h);
    const unsigned long unknownHash = GetLastError();
    expectThrown("java/security/SignatureException", errorText(unknownHash));

    EXPECT_FALSE(n.verifySignedHash(env, nullptr, bytes(hash), 32, str("SHA-3"), bytes(randomBytes(128)), 128, prov, k));
    expectThrown("java/security/SignatureException", errorText(unknownHash));

    // A hash size beyond the array is refused before anything reads it.
    EXPECT_EQ(n.signHash(env, nullptr, false, bytes(hash), 64, str("SHA-256"), prov, k), nullptr);
    // The caller claims 64 bytes of a 32-byte array. The exception is the one JNI raises for a
    // region that does not fit.
    expectThrown("java/lang/ArrayIndexOutOfBoundsException", "Array region out of bounds");

    // A signature that does not verify is an answer, not an error.
    EXPECT_FALSE(n.verifySignedHash(env, nullptr, bytes(hash), 32, str("SHA-256"), bytes(randomBytes(128)), 128, prov, k));
    expectNoException();
}

TEST_F(BridgeTest, CngSignatures) {
    CngKey key(2048);
    const jlong k = static_cast<jlong>(key.get());
    struct Case {
        const char* name;
        // 1 selects PKCS#1 padding and 2 selects PSS. The salt length matters to PSS alone; its
        // rows use a salt as long as the digest, and the others pass 0.
        jint padding;
        const char* hashName;
        std::size_t hashSize;
        jint salt;
    } cases[] = {
        {"PKCS#1 SHA-256", 1, "SHA-256", 32, 0},
        {"PKCS#1 SHA-1", 1, "SHA-1", 20, 0},
        {"PKCS#1 SHA-512", 1, "SHA-512", 64, 0},
        {"PKCS#1 without algorithm", 1, nullptr, 32, 0},
        {"PSS SHA-256", 2, "SHA-256", 32, 32},
        {"PSS SHA-384", 2, "SHA-384", 48, 48},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.hashName == nullptr && runningOnWine()) {
            continue;  // Wine's provider wants an algorithm with PKCS#1 padding
        }
        const Bytes hash = randomBytes(c.hashSize);
        const jint size = static_cast<jint>(c.hashSize);
        Bytes sig = got(n.signCngHash(env, nullptr, c.padding, bytes(hash), size, c.salt, str(c.hashName), k, 0));
        expectNoException();
        ASSERT_EQ(sig.size(), 256u);
        EXPECT_TRUE(n.verifyCngSignedHash(env, nullptr, c.padding, bytes(hash), size, bytes(sig), 256, c.salt,
                                          str(c.hashName), k, 0));
        // The damaged signature keeps its full length of 256 bytes, so it is refused for its
        // contents and not for its size.
        sig[0] ^= 0x40;
        EXPECT_FALSE(n.verifyCngSignedHash(env, nullptr, c.padding, bytes(hash), size, bytes(sig), 256, c.salt,
                                           str(c.hashName), k, 0));
        expectNoException();
    }

    const Bytes hash = randomBytes(32);
    for (jint padding : {1, 2}) {
        SCOPED_TRACE(padding);
        EXPECT_EQ(n.signCngHash(env, nullptr, padding, bytes(hash), 32, 32, str("MD5"), k, 0), nullptr);
        expectThrown("java/security/SignatureException", "Unrecognised hash algorithm");
        // The digest stands in for a signature here. The algorithm name has to be rejected before
        // the signature is looked at, or the message would be a different one.
        EXPECT_FALSE(n.verifyCngSignedHash(env, nullptr, padding, bytes(hash), 32, bytes(hash), 32, 32, str("MD5"), k, 0));
        expectThrown("java/security/SignatureException", "Unrecognised hash algorithm");
    }
    // A missing name is acceptable with PKCS#1 padding, as in the row without algorithm above. PSS
    // cannot do without one, because the hash is part of how the padding is built.
    EXPECT_EQ(n.signCngHash(env, nullptr, 2, bytes(hash), 32, 32, nullptr, k, 0), nullptr);
    expectThrown("java/security/SignatureException", "Unrecognised hash algorithm");
}

TEST_F(BridgeTest, CryptoApiCipher) {
    CapiKey key(PROV_RSA_AES, AT_KEYEXCHANGE, 1024);
    const jlong k = static_cast<jlong>(key.key());
    const Bytes secret = randomBytes(20);
    // The array is as long as the key's block, 1024 / 8 = 128 bytes, but only the first 20 are
    // plaintext. The length argument tells the export where the data ends.
    Bytes buffer(128, 0);
    std::copy(secret.begin(), secret.end(), buffer.begin());
    // Starts at -1 so that the 0 checked after the decryption must have been written by the call.
    jintArray status = static_cast<jintArray>(vm.newArray(std::vector<jint>{-1}));

    const Bytes cipher = got(n.encryptDecrypt(env, nullptr, status, bytes(buffer), 20, k, JNI_TRUE));
    expectNoException();
    ASSERT_EQ(cipher.size(), 128u);
    // One more than the 128 bytes the array holds, which must be caught before any encryption.
    EXPECT_EQ(n.encryptDecrypt(env, nullptr, status, bytes(buffer), 129, k, JNI_TRUE), nullptr);
    expectThrown("java/lang/ArrayIndexOutOfBoundsException", "Array region out of bounds");

    // The result is cut to the 20 bytes that were encrypted, not returned as a whole block.
    EXPECT_EQ(got(n.encryptDecrypt(env, nullptr, status, bytes(cipher), 128, k, JNI_FALSE)), secret);
    EXPECT_EQ(vm.elements<jint>(status)[0], 0);

    // Garbage: 48 zero bytes and the error in the status, never an exception.
    const Bytes failed = got(n.encryptDecrypt(env, nullptr, status, bytes(randomBytes(128)), 128, k, JNI_FALSE));
    expectNoException();
    EXPECT_EQ(failed, Bytes(48, 0));
    EXPECT_NE(vm.elements<jint>(status)[0], 0);

    // A key that cannot encrypt: KeyException with the error.
    EXPECT_EQ(n.encryptDecrypt(env, nullptr, status, bytes(buffer), 20, 0, JNI_TRUE), nullptr);
    // The call above passed key handle 0. Encryption reports its errors by exception, in contrast
    // to decryption, which puts them in the status array.
    const Thrown t = takeException(vm);
    EXPECT_EQ(t.className, "java/security/KeyException");
    EXPECT_EQ(t.message.rfind("error ", 0), 0u) << t.message;
}

TEST_F(BridgeTest, CngCipher) {
    CngKey key(2048);
    const jlong k = static_cast<jlong>(key.get());
    const Bytes secret = randomBytes(24);
    Bytes buffer(256, 0);
    std::copy(secret.begin(), secret.end(), buffer.begin());
    jintArray status = static_cast<jintArray>(vm.newArray(std::vector<jint>{-1}));

    const Bytes cipher = got(n.cngEncryptDecrypt(env, nullptr, status, bytes(buffer), 24, k, JNI_TRUE));
    expectNoException();
    ASSERT_EQ(cipher.size(), 256u);

    const Bytes plain = got(n.cngEncryptDecrypt(env, nullptr, status, bytes(cipher), 256, k, JNI_FALSE));
    expectNoException();
    const jint decryptStatus = vm.elements<jint>(status)[0];
    // The status decides which result to expect: 0 means the provider did decrypt and the secret
    // must be back, anything else calls for the 48 zero bytes of a failed decryption.
    if (decryptStatus == 0) {
        EXPECT_EQ(plain, secret);
    } else {
        // Wine's key storage provider cannot decrypt (NTE_NOT_SUPPORTED).
        EXPECT_EQ(plain, Bytes(48, 0));
    }

    const Bytes failed = got(n.cngEncryptDecrypt(env, nullptr, status, bytes(randomBytes(256)), 256, k, JNI_FALSE));
    expectNoException();
    EXPECT_EQ(failed, Bytes(48, 0));
    EXPECT_NE(vm.elements<jint>(status)[0], 0);

    // More than PKCS#1 padding leaves room for: KeyException with the status.
    EXPECT_EQ(n.cngEncryptDecrypt(env, nullptr, status, bytes(buffer), 256, k, JNI_TRUE), nullptr);
    // PKCS#1 padding takes at least 11 bytes, so a 256-byte block has room for 245 bytes of data,
    // and the 256 asked for cannot fit.
    const Thrown t = takeException(vm);
    EXPECT_EQ(t.className, "java/security/KeyException");
    EXPECT_EQ(t.message.rfind("error ", 0), 0u) << t.message;
}

// No data or no status array: encryption fails with KeyException, a
// decryption reports the failure in the status as ever, and a missing
// status array is simply not written.
TEST_F(BridgeTest, CipherWithoutDataOrStatus) {
    CapiKey capi(PROV_RSA_AES, AT_KEYEXCHANGE, 1024);
    CngKey cng(2048);
    using Cipher = jbyteArray (*)(JNIEnv*, jclass, jintArray, jbyteArray, jint, jlong, jboolean);
    // The two exports share one signature, so a single loop can hold both to the same rules. Block
    // sizes follow from the keys: 1024 / 8 = 128 and 2048 / 8 = 256.
    const struct {
        const char* name;
        Cipher cipher;
        jlong key;
        std::size_t blockSize;
    } ciphers[] = {
        {"CryptoAPI", n.encryptDecrypt, static_cast<jlong>(capi.key()), 128},
        {"CNG", n.cngEncryptDecrypt, static_cast<jlong>(cng.get()), 256},
    };
    for (const auto& c : ciphers) {
        SCOPED_TRACE(c.name);
        jintArray status = static_cast<jintArray>(vm.newArray(std::vector<jint>{-1}));
        // Null data with length 0 is refused as an invalid parameter. Encryption turns that into
        // an exception; the decryption below puts the same code into the status and returns 48
        // zero bytes.
        EXPECT_EQ(c.cipher(env, nullptr, status, nullptr, 0, c.key, JNI_TRUE), nullptr);
        expectThrown("java/security/KeyException", errorText(ERROR_INVALID_PARAMETER));

        EXPECT_EQ(got(c.cipher(env, nullptr, status, nullptr, 0, c.key, JNI_FALSE)), Bytes(48, 0));
        expectNoException();
        EXPECT_EQ(vm.elements<jint>(status)[0], static_cast<jint>(ERROR_INVALID_PARAMETER));

        // Random data is not a valid ciphertext, so the decryption fails with nowhere to write its
        // error. The zero bytes must still come back, with no exception.
        EXPECT_EQ(got(c.cipher(env, nullptr, nullptr, bytes(randomBytes(c.blockSize)), static_cast<jint>(c.blockSize),
                               c.key, JNI_FALSE)),
                  Bytes(48, 0));
        expectNoException();
    }
}

TEST_F(BridgeTest, EcPublicKeyImportFailure) {
    // A point that is not on the curve.
    Bytes blob{0x45, 0x43, 0x53, 0x31, 32, 0, 0, 0};
    // Two coordinates of 32 bytes, the size given in the blob's header. Random values satisfy the
    // curve's equation with a chance of about one in 2 to the power 256.
    const Bytes xy = randomBytes(64);
    blob.insert(blob.end(), xy.begin(), xy.end());
    EXPECT_EQ(n.importECPublicKey(env, nullptr, str("EC"), bytes(blob), 256), nullptr);
    const Thrown t = takeException(vm);
    EXPECT_EQ(t.className, "java/security/SignatureException");
    EXPECT_EQ(t.message.rfind("error ", 0), 0u) << t.message;
}

TEST_F(BridgeTest, TracedEcImportDumpsTheBlob) {
    // Tracing belongs to the loaded copy, so this one can print while the copy behind bridge()
    // stays quiet in the same process.
    const Natives& traced = tracedBridge();
    Bytes blob{0x45, 0x43, 0x53, 0x31, 32, 0, 0, 0};
    for (int i = 0; i < 64; ++i) {
        // With the 8 bytes already there the blob is 72 bytes long, which dumps as four full lines
        // of 16 and a last line of 8.
        blob.push_back(static_cast<std::uint8_t>(i));
    }
    jbyteArray javaBlob = bytes(blob);
    const std::string out = captureStdout([&] { traced.importECPublicKey(env, nullptr, str("EC"), javaBlob, 256); });
    // Whether the import succeeds is of no interest here. A possible exception is taken so that it
    // is not pending in the next call.
    takeException(vm);
    // The text column shows printable bytes as they are and the others as dots. After ECS1 comes
    // 0x20, printed as a space, and then three zeros and the values 0 to 7 make the 11 dots.
    EXPECT_EQ(out.rfind(std::string("==== NCryptImportKey ====\n") +
                        "0000: 45 43 53 31 20 00 00 00   00 01 02 03 04 05 06 07 ECS1 " + std::string(11, '.') + "\n",
                        0),
              0u)
        << out;
    // The last line starts at 0x40, byte 64, which holds 64 - 8 = 56 or 0x38. The eight absent
    // bytes are padded with three columns each plus the two-column gap, so the text stays aligned
    // with the lines above.
    EXPECT_NE(out.find("\n0040: 38 39 3A 3B 3C 3D 3E 3F " + std::string(2 + 8 * 3, ' ') + "89:;<=>?\n"),
              std::string::npos)
        << out;

    // The untraced library prints nothing.
    const std::string quiet = captureStdout([&] { n.importECPublicKey(env, nullptr, str("EC"), javaBlob, 256); });
    takeException(vm);
    EXPECT_EQ(quiet, "");
}

TEST_F(BridgeTest, PublicKeyExportFailures) {
    // A session key has no public blob.
    CapiKey container(PROV_RSA_AES, AT_KEYEXCHANGE, 1024);
    HCRYPTKEY aes = 0;
    ASSERT_TRUE(CryptGenKey(container.provider(), CALG_AES_128, CRYPT_EXPORTABLE, &aes));
    DWORD size = 0;
    // The same export is tried directly first, so the expected message carries whatever code this
    // provider gives. GetLastError follows at once, before anything can replace the value.
    CryptExportKey(aes, 0, PUBLICKEYBLOB, 0, nullptr, &size);
    const unsigned long capiError = GetLastError();
    EXPECT_EQ(n.getPublicKeyBlob(env, nullptr, static_cast<jlong>(container.provider()), static_cast<jlong>(aes)),
              nullptr);
    expectThrown("java/security/KeyException", errorText(capiError));
    // No wrapper owns this key, so it is destroyed by hand while its provider is still open.
    CryptDestroyKey(aes);

    // An RSA key is not an EC public blob.
    CngKey rsa(1024);
    const SECURITY_STATUS status =
        NCryptExportKey(rsa.get(), 0, BCRYPT_ECCPUBLIC_BLOB, nullptr, nullptr, 0, &size, NCRYPT_SILENT_FLAG);
    if (status == ERROR_SUCCESS) {
        return;  // Wine exports an RSA key whatever blob type is asked for
    }
    // A CNG key travels as the first handle, with 0 in place of the CryptoAPI key.
    EXPECT_EQ(n.getPublicKeyBlob(env, nullptr, static_cast<jlong>(rsa.get()), 0), nullptr);
    expectThrown("java/security/SignatureException", errorText(static_cast<unsigned long>(status)));
}

TEST_F(BridgeTest, RandomSeeds) {
    const jlong context = n.getContext(env, nullptr);
    expectNoException();
    ASSERT_NE(context, 0);

    for (jint length : {1, 16, 64, 1000}) {
        SCOPED_TRACE(length);
        const Bytes first = got(n.generateSeed(env, nullptr, context, length, nullptr));
        const Bytes second = got(n.generateSeed(env, nullptr, context, length, nullptr));
        ASSERT_EQ(first.size(), static_cast<std::size_t>(length));
        // Very short seeds may be zero or repeat by chance: two single bytes agree once in 256
        // draws. From 16 bytes on the chance is one in 2 to the power 128.
        if (length >= 16) {
            EXPECT_NE(first, Bytes(first.size(), 0));
            EXPECT_NE(first, second);
        }
    }

    const Bytes original = randomBytes(16);
    jbyteArray seed = bytes(original);
    // Length -1 with an array feeds it to the generator as seed material: nothing is returned and
    // the array keeps its contents.
    EXPECT_EQ(n.generateSeed(env, nullptr, context, -1, seed), nullptr);
    expectNoException();
    EXPECT_EQ(got(seed), original);

    // Length 0 with an array fills that array in place and returns the same object, not a copy.
    jbyteArray refilled = n.generateSeed(env, nullptr, context, 0, seed);
    EXPECT_TRUE(env->IsSameObject(refilled, seed));
    EXPECT_NE(got(seed), original);
    EXPECT_EQ(got(seed).size(), 16u);

    // Length 0 without an array gives a new empty array, not null, while -1 without one does
    // nothing and returns null.
    jbyteArray empty = n.generateSeed(env, nullptr, context, 0, nullptr);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(vm.arrayLength(empty), 0);
    EXPECT_EQ(n.generateSeed(env, nullptr, context, -1, nullptr), nullptr);
    expectNoException();

    n.releaseContext(env, nullptr, context);
    // Releasing a zero context must be harmless.
    n.releaseContext(env, nullptr, 0);

    // Drawing from a zero context, in contrast, is an error and raises an exception.
    EXPECT_EQ(n.generateSeed(env, nullptr, 0, 16, nullptr), nullptr);
    const Thrown t = takeException(vm);
    EXPECT_EQ(t.className, "java/security/ProviderException");
    EXPECT_EQ(t.message.rfind("error ", 0), 0u) << t.message;
}

// The native copy of a seed goes back to the allocator after use; the block
// it hands out next must not still hold the seed.
TEST_F(BridgeTest, SeedsAreNotLeftInFreedMemory) {
    const jlong context = n.getContext(env, nullptr);
    expectNoException();
    ASSERT_NE(context, 0);
    constexpr std::size_t kLength = 200;
    auto reusedBlock = [] {
        // The block has the seed's size, which makes the allocator likely to hand back the one
        // just freed. It is taken before the vector below gets its storage, since that allocation
        // of the same size could otherwise claim it.
        void* block = std::malloc(kLength);
        Bytes copy(kLength);
        if (block != nullptr) {
            std::memcpy(copy.data(), block, kLength);
        }
        std::free(block);
        return copy;
    };
    auto holds = [](const Bytes& block, const Bytes& seed) {
        // The allocator may keep its own bookkeeping in the first bytes of a free block.
        const auto part = seed.begin() + 64;
        // Looks for bytes 64 to 95 of the seed anywhere in the block. A run of 32 random bytes
        // does not turn up by accident.
        return std::search(block.begin(), block.end(), part, part + 32) != block.end();
    };
    // Nothing obliges the allocator to return the freed block at once, so several rounds give it
    // more chances to do so.
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        jbyteArray drawn = n.generateSeed(env, nullptr, context, static_cast<jint>(kLength), nullptr);
        // This has to come directly after the native call. Reading the seed out first would
        // allocate 200 bytes and might overwrite the block in question.
        const Bytes block = reusedBlock();
        const Bytes seed = got(drawn);
        ASSERT_EQ(seed.size(), kLength);
        EXPECT_FALSE(holds(block, seed)) << "a new seed";

        // The refill path is checked separately, since it writes into the caller's array and not
        // into a new one.
        jbyteArray target = bytes(Bytes(kLength, 0));
        ASSERT_TRUE(env->IsSameObject(n.generateSeed(env, nullptr, context, 0, target), target));
        const Bytes refilledBlock = reusedBlock();
        EXPECT_FALSE(holds(refilledBlock, got(target))) << "a refilled seed";
    }
    n.releaseContext(env, nullptr, context);
}

// Private key components, plaintext and decrypted data go back to the heap
// wiped, like the seeds above; here every block the library frees is looked
// at as it goes.
TEST_F(BridgeTest, KeysAndPlaintextAreNotLeftInFreedMemory) {
    const HMODULE library = GetModuleHandleW(L"ostrel.dll");
    // The blocks the library freed during `call` that still held the secret.
    auto leftBehind = [&](const Bytes& secret, const auto& call) {
        // Watching starts just before the call and ends when the lambda returns, so blocks freed
        // while the test prepares or checks its data are not counted.
        FreedBlocks blocks(library, secret);
        EXPECT_TRUE(blocks.watching()) << "the library's free() cannot be watched";
        call();
        // Without this a call that freed nothing, or went unnoticed, would report zero blocks
        // holding the secret and seem to pass.
        EXPECT_GT(blocks.freed(), 0) << "no block was freed at all";
        return blocks.holding();
    };

    const Bytes modulus = javaNumber(256), d = javaNumber(256), p = javaNumber(128), q = javaNumber(128),
                dp = javaNumber(128), dq = javaNumber(128), c = javaNumber(128);
    // The modulus and public exponent are missing from the list because they are no secret.
    const std::pair<const char*, const Bytes*> components[] = {
        {"private exponent", &d}, {"prime P", &p}, {"prime Q", &q},
        {"exponent P", &dp},      {"exponent Q", &dq}, {"coefficient", &c}};
    // One run is made per component, as the watcher looks for a single secret at a time. The name
    // tells which component was left behind.
    for (const auto& [name, component] : components) {
        EXPECT_EQ(leftBehind(*component,
                             [&] {
                                 EXPECT_NE(n.generateRSAPrivateKeyBlob(env, model.newKeyStore(), 2048, bytes(modulus),
                                                                       bytes({1, 0, 1}), bytes(d), bytes(p), bytes(q),
                                                                       bytes(dp), bytes(dq), bytes(c)),
                                           nullptr);
                             }),
                  0)
            << name;
    }

    CapiKey capi(PROV_RSA_AES, AT_KEYEXCHANGE, 2048);
    CngKey cng(2048);
    jintArray status = static_cast<jintArray>(vm.newArray(std::vector<jint>{-1}));
    // 200 bytes stay below the 245 that PKCS#1 padding allows for a 2048-bit key, and are long
    // enough not to occur in a block by chance.
    const Bytes secret = randomBytes(200);
    Bytes plaintext(256, 0);
    std::copy(secret.begin(), secret.end(), plaintext.begin());
    const jlong capiKey = static_cast<jlong>(capi.key());
    const jlong cngKey = static_cast<jlong>(cng.get());

    Bytes cipher;
    EXPECT_EQ(leftBehind(secret,
                         [&] {
                             cipher = got(n.encryptDecrypt(env, nullptr, status, bytes(plaintext), 200, capiKey,
                                                           JNI_TRUE));
                         }),
              0)
        << "the CryptoAPI plaintext";
    // Shows that the encryption really took place; the decryption below needs this ciphertext as
    // its input.
    ASSERT_EQ(cipher.size(), 256u);
    jbyteArray decrypted = nullptr;
    EXPECT_EQ(leftBehind(secret,
                         [&] { decrypted = n.encryptDecrypt(env, nullptr, status, bytes(cipher), 256, capiKey, JNI_FALSE); }),
              0)
        << "the CryptoAPI decryption";
    // Proves that the secret did pass through the library. Had the decryption failed, finding no
    // trace of it would mean nothing.
    EXPECT_EQ(got(decrypted), secret);

    Bytes cngCipher;
    EXPECT_EQ(leftBehind(secret,
                         [&] {
                             cngCipher = got(n.cngEncryptDecrypt(env, nullptr, status, bytes(plaintext), 200, cngKey,
                                                                 JNI_TRUE));
                         }),
              0)
        << "the CNG plaintext copy";
    ASSERT_EQ(cngCipher.size(), 256u);
    // Wine's key storage provider cannot decrypt; where one can, the
    // decrypted data is looked for too.
    jbyteArray cngPlain = nullptr;
    EXPECT_EQ(leftBehind(secret,
                         [&] {
                             cngPlain = n.cngEncryptDecrypt(env, nullptr, status, bytes(cngCipher), 256, cngKey,
                                                            JNI_FALSE);
                         }),
              0)
        << "the CNG decryption";
    // The comparison is made only where the provider could decrypt. Otherwise the result holds no
    // secret, and the check above covers just the blocks of a failed call.
    if (vm.elements<jint>(status)[0] == 0) {
        EXPECT_EQ(got(cngPlain), secret);
    }
    expectNoException();
}

}  // namespace
}  // namespace ostrel_test
