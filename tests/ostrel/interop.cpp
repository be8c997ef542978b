// The bridge's half of the OpenSSL interop check (interop.sh runs it under
// Wine between two OpenSSL halves).  In the working folder it reads what
// OpenSSL made, checks what it can itself, and writes signatures, cipher
// texts and key blobs for OpenSSL to check.  Prints one line per check;
// the exit status is 1 when any failed.
#include <windows.h>
#include <wincrypt.h>
#include <ncrypt.h>
#include <bcrypt.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "bridge.h"
#include "crypto_kit.h"
#include "java_model.h"

using namespace ostrel_test;

namespace {

int failures = 0;

// Counts a failure without stopping, so later checks still run. The flush keeps the lines printed
// so far if a later call ends the process.
void check(bool ok, const std::string& what) {
    std::printf("%s %s\n", ok ? "ok" : "FAIL", what.c_str());
    std::fflush(stdout);
    failures += ok ? 0 : 1;
}

// Leaves failures alone, so a skipped check does not change the exit status.
void skip(const std::string& what, const std::string& why) {
    std::printf("skip %s: %s\n", what.c_str(), why.c_str());
}

// A file that cannot be opened gives empty Bytes and no error; it shows only in the callers' size
// and content checks.
Bytes readFile(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& name, const Bytes& bytes) {
    std::ofstream out(name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Needs four bytes from at. The top byte is widened to unsigned before its shift, since as an int
// it could run into the sign bit. Bytes 00 08 00 00 give 2048.
std::uint32_t le32(const Bytes& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// A little-endian field of a key blob as BigInteger.toByteArray gives it.
Bytes javaNumber(const Bytes& blob, std::size_t at, std::size_t size) {
    Bytes be = reversed(Bytes(blob.begin() + static_cast<std::ptrdiff_t>(at),
                              blob.begin() + static_cast<std::ptrdiff_t>(at + size)));
    // Drops leading zeros only while the next byte has a clear top bit, because toByteArray is the
    // shortest two's complement form. The exponent field 01 00 01 00 is reversed to 00 01 00 01
    // and ends as 01 00 01; a field of zeros ends as one 00.
    while (be.size() > 1 && be[0] == 0 && !(be[1] & 0x80)) {
        be.erase(be.begin());
    }
    // A set top bit would read as a negative number, so a 00 goes in front: a 256-byte modulus
    // starting with C1 becomes 257 bytes.
    if (be[0] & 0x80) {
        be.insert(be.begin(), 0);
    }
    return be;
}

// Undoes javaNumber for CNG, which wants fixed-width unsigned fields: the 257-byte modulus loses
// its sign byte and is 256 bytes again, and a short value is padded with zeros in front. The value
// must fit in size bytes, as the padding count is an unsigned difference.
Bytes unsignedBigEndian(Bytes javaNumber, std::size_t size) {
    while (javaNumber.size() > size && javaNumber[0] == 0) {
        javaNumber.erase(javaNumber.begin());
    }
    javaNumber.insert(javaNumber.begin(), size - javaNumber.size(), 0);
    return javaNumber;
}

// The numbers are kept in toByteArray form, so keyBlobs can hand them to the bridge unchanged,
// while cng first turns those it needs into fixed width.
struct RsaComponents {
    jint bits = 0;
    Bytes n, e, d, p, q, dp, dq, c;
};

// Walks the PRIVATEKEYBLOB layout: the bit length at 12, the exponent at 16, the modulus at 20,
// then five half-length fields and the full-length private exponent. With 2048 bits, l is 256 and
// h is 128, so p starts at 276, q at 404, dp at 532, dq at 660, c at 788 and d at 916, and the
// blob ends at 1172.
RsaComponents componentsOfPrivateBlob(const Bytes& blob) {
    RsaComponents k;
    k.bits = static_cast<jint>(le32(blob, 12));
    const std::size_t l = static_cast<std::size_t>(k.bits) / 8, h = l / 2;
    k.e = javaNumber(blob, 16, 4);
    std::size_t at = 20;
    k.n = javaNumber(blob, at, l);
    at += l;
    // The order of this list is the order of the fields in the blob; changing it would swap the
    // numbers without any error here.
    for (Bytes* half : {&k.p, &k.q, &k.dp, &k.dq, &k.c}) {
        *half = javaNumber(blob, at, h);
        at += h;
    }
    k.d = javaNumber(blob, at, l);
    return k;
}

// A DER ECDSA signature as the raw r || s that CNG speaks.
Bytes rawEcdsa(const Bytes& der, std::size_t half) {
    // Returns r and s at exactly half bytes each, or nothing when the SEQUENCE tag or an INTEGER
    // tag is not where it should be.
    Bytes out;
    std::size_t at = 2;
    if (der.size() < 8 || der[0] != 0x30) {
        return out;
    }
    // In the long form, the low seven bits tell how many length bytes follow: with 81 there is
    // one, so the first INTEGER starts at 3 instead of 2.
    if (der[1] & 0x80) {
        at += der[1] & 0x7F;
    }
    for (int i = 0; i < 2; ++i) {
        if (at + 2 > der.size() || der[at] != 0x02) {
            return {};
        }
        const std::size_t len = der[at + 1];
        Bytes v(der.begin() + static_cast<std::ptrdiff_t>(at + 2), der.begin() + static_cast<std::ptrdiff_t>(at + 2 + len));
        // DER puts a 00 before a number whose top bit is set and drops needless leading zeros. For
        // P-256 a 33-byte value therefore loses its first byte, and a 31-byte one gains a zero.
        while (v.size() > half && v[0] == 0) {
            v.erase(v.begin());
        }
        v.insert(v.begin(), half - v.size(), 0);
        out.insert(out.end(), v.begin(), v.end());
        at += 2 + len;
    }
    return out;
}

// file is the part shared by the file names, and javaName is what the bridge is given: "sha256"
// leads to hash.sha256, ossl.sha256.sig and bridge.sha256.sig, signed as "SHA-256".
struct Digest {
    const char* file;
    const char* javaName;
};
constexpr Digest kDigests[] = {
    {"sha1", "SHA-1"}, {"sha256", "SHA-256"}, {"sha384", "SHA-384"}, {"sha512", "SHA-512"}, {"md5", "MD5"},
};

// Holds one Java environment for the whole run. Its test methods keep no results for each other in
// the object; what passes between the two sides goes through files in the working folder.
class Interop {
public:
    Interop() : model(vm), env(vm.env()), n(bridge()) {}

    jbyteArray bytes(const Bytes& b) { return javaBytes(vm, b); }
    jstring str(const char* s) { return s ? vm.newString(s) : nullptr; }
    // Clears the pending exception as well as describing it, so the calls after a failed one do
    // not start with it still pending.
    std::string pendingText() {
        const Thrown t = takeException(vm);
        return t.className.empty() ? std::string("no exception") : t.className + ": " + t.message;
    }

    // A round trip: k was cut out of opensslBlob, so the blob the bridge builds from the parts
    // must match it byte for byte. The public blob is only written out, for OpenSSL to judge.
    void keyBlobs(const Bytes& opensslBlob, const RsaComponents& k) {
        const Bytes blob = bytesOf(vm, n.generateRSAPrivateKeyBlob(env, model.newKeyStore(), k.bits, bytes(k.n),
                                                                   bytes(k.e), bytes(k.d), bytes(k.p), bytes(k.q),
                                                                   bytes(k.dp), bytes(k.dq), bytes(k.c)));
        writeFile("bridge.privblob", blob);
        check(blob == opensslBlob, "private key blob from components equals OpenSSL's MSBLOB");
        writeFile("bridge.pubblob", bytesOf(vm, n.generatePublicKeyBlob(env, nullptr, k.bits, bytes(k.n), bytes(k.e))));
    }

    // Stores OpenSSL's key under a fresh container name, then signs, verifies, encrypts and
    // decrypts through the handles of the returned key object. Without that object nothing below
    // can run, hence the early return.
    void cryptoApi(const Bytes& privateBlob, jint bits) {
        const std::string container = uniqueName("ostrel-interop");
        jobject key = n.storePrivateKey(env, model.newKeyStore(), str("RSA"), bytes(privateBlob),
                                        str(container.c_str()), bits);
        check(key != nullptr, "storePrivateKey of OpenSSL's key (" + pendingText() + ")");
        if (key == nullptr) {
            return;
        }
        const KeyObject k = model.keyObject(key);
        for (const Digest& d : kDigests) {
            const Bytes hash = readFile(std::string("hash.") + d.file);
            const jint size = static_cast<jint>(hash.size());
            const Bytes sig = bytesOf(vm, n.signHash(env, nullptr, false, bytes(hash), size, str(d.javaName), k.first,
                                                     k.second));
            check(sig.size() == static_cast<std::size_t>(bits) / 8,
                  std::string("signHash ") + d.javaName + " (" + pendingText() + ")");
            // CryptoAPI signatures are little-endian and OpenSSL's are big-endian, so they are
            // reversed on the way out and, below, on the way in.
            writeFile(std::string("bridge.") + d.file + ".sig", reversed(sig));

            Bytes theirs = reversed(readFile(std::string("ossl.") + d.file + ".sig"));
            check(n.verifySignedHash(env, nullptr, bytes(hash), size, str(d.javaName), bytes(theirs),
                                     static_cast<jint>(theirs.size()), k.first, k.second),
                  std::string("verifySignedHash of OpenSSL's ") + d.javaName + " signature");
            // Flips a single bit near the low end of the little-endian number. The length and
            // nearly the whole value stay as they were, so the refusal has to come from the
            // signature check itself.
            theirs[7] ^= 0x10;
            check(!n.verifySignedHash(env, nullptr, bytes(hash), size, str(d.javaName), bytes(theirs),
                                      static_cast<jint>(theirs.size()), k.first, k.second),
                  std::string("verifySignedHash rejects a changed ") + d.javaName + " signature");
        }

        // Starts at -1 so that the 0 expected after decryption must have been written by the call.
        jintArray status = static_cast<jintArray>(vm.newArray(std::vector<jint>{-1}));
        const Bytes theirCipher = readFile("ossl.enc");
        const Bytes plain = bytesOf(vm, n.encryptDecrypt(env, nullptr, status, bytes(theirCipher),
                                                         static_cast<jint>(theirCipher.size()), k.second, JNI_FALSE));
        check(vm.elements<jint>(status)[0] == 0 && plain == readFile("secret"),
              "encryptDecrypt decrypts OpenSSL's cipher text");

        const Bytes secret = readFile("secret");
        // The buffer is as long as the modulus, because the cipher text is that long, 256 bytes
        // for a 2048-bit key. The secret sits at its front and its own length is passed
        // separately.
        Bytes buffer(static_cast<std::size_t>(bits) / 8, 0);
        std::copy(secret.begin(), secret.end(), buffer.begin());
        const Bytes cipher = bytesOf(vm, n.encryptDecrypt(env, nullptr, status, bytes(buffer),
                                                          static_cast<jint>(secret.size()), k.second, JNI_TRUE));
        check(cipher.size() == buffer.size(), "encryptDecrypt encrypts (" + pendingText() + ")");
        writeFile("bridge.enc", cipher);

        writeFile("bridge.export.blob", bytesOf(vm, n.getPublicKeyBlob(env, nullptr, k.first, k.second)));
        n.cleanUp(env, nullptr, k.first, k.second);
        HCRYPTPROV gone = 0;
        // Deletes the stored key by its container name, so that runs do not pile up keys. With
        // CRYPT_DELETEKEYSET no usable handle comes back, so gone needs no release.
        CryptAcquireContextA(&gone, container.c_str(), nullptr, PROV_RSA_FULL, CRYPT_DELETEKEYSET);
    }

    // Here the bridge makes the keys, so OpenSSL needs both halves of the evidence: gen.2048.blob
    // holds the public key and gen.2048.sha256.sig a signature made with its private key.
    void generatedPairs() {
        const Bytes hash = readFile("hash.sha256");
        for (jint bits : {1024, 2048, 3072}) {
            const std::string container = uniqueName("ostrel-interop-gen");
            jobject pair = n.generateCKeyPair(env, nullptr, str("RSA"), bits, str(container.c_str()));
            check(pair != nullptr, "generateCKeyPair " + std::to_string(bits) + " (" + pendingText() + ")");
            if (pair == nullptr) {
                // One size failing does not keep the others from being tried.
                continue;
            }
            const KeyObject k = model.keyObject(pair);
            const std::string stem = "gen." + std::to_string(bits);
            writeFile(stem + ".blob", bytesOf(vm, n.getPublicKeyBlob(env, nullptr, k.first, k.second)));
            writeFile(stem + ".sha256.sig",
                      reversed(bytesOf(vm, n.signHash(env, nullptr, false, bytes(hash), 32, str("SHA-256"), k.first,
                                                      k.second))));
            n.cleanUp(env, nullptr, k.first, k.second);
            HCRYPTPROV gone = 0;
            // A container is found only under a matching provider, so the deletion is tried with
            // the AES type first and then with the older full type.
            if (!CryptAcquireContextA(&gone, container.c_str(), nullptr, PROV_RSA_AES, CRYPT_DELETEKEYSET)) {
                CryptAcquireContextA(&gone, container.c_str(), nullptr, PROV_RSA_FULL, CRYPT_DELETEKEYSET);
            }
        }
    }

    void cng(const RsaComponents& k) {
        // OpenSSL's key as a CNG key, imported directly.
        const std::size_t l = static_cast<std::size_t>(k.bits) / 8, h = l / 2;
        const Bytes e = unsignedBigEndian(k.e, 3), nn = unsignedBigEndian(k.n, l), p = unsignedBigEndian(k.p, h),
                    q = unsignedBigEndian(k.q, h);
        // The header gives the sizes of the big-endian fields that must follow in the order e, n,
        // p, q. For 2048 bits that is 24 + 3 + 256 + 128 + 128 = 539 bytes. Three bytes hold the
        // usual exponent 65537, and the private exponent is not part of this blob type.
        BCRYPT_RSAKEY_BLOB header{BCRYPT_RSAPRIVATE_MAGIC, static_cast<ULONG>(k.bits), 3, static_cast<ULONG>(l),
                                  static_cast<ULONG>(h), static_cast<ULONG>(h)};
        Bytes blob(reinterpret_cast<const std::uint8_t*>(&header),
                   reinterpret_cast<const std::uint8_t*>(&header) + sizeof(header));
        for (const Bytes* part : {&e, &nn, &p, &q}) {
            blob.insert(blob.end(), part->begin(), part->end());
        }
        NCRYPT_PROV_HANDLE provider = 0;
        NCRYPT_KEY_HANDLE key = 0;
        if (NCryptOpenStorageProvider(&provider, MS_KEY_STORAGE_PROVIDER, 0) != ERROR_SUCCESS ||
            NCryptImportKey(provider, 0, BCRYPT_RSAPRIVATE_BLOB, nullptr, &key, blob.data(),
                            static_cast<DWORD>(blob.size()), 0) != ERROR_SUCCESS) {
            check(false, "importing OpenSSL's key into CNG");
            return;
        }
        const jlong cngKey = static_cast<jlong>(key);
        const Bytes hash = readFile("hash.sha256");
        // The first number selects the scheme: 1 for PKCS#1 here, 2 for PSS below and 0 for ECDSA
        // in ec(). CNG's signatures have OpenSSL's byte order, so nothing is reversed in this
        // method.
        writeFile("cng.sha256.sig", bytesOf(vm, n.signCngHash(env, nullptr, 1, bytes(hash), 32, 0, str("SHA-256"),
                                                              cngKey, 0)));
        // Measures the file rather than the array, so a failed write is noticed along with a
        // failed signature.
        check(readFile("cng.sha256.sig").size() == l, "signCngHash PKCS#1 SHA-256 (" + pendingText() + ")");
        writeFile("cng.pss.sig",
                  bytesOf(vm, n.signCngHash(env, nullptr, 2, bytes(hash), 32, 32, str("SHA-256"), cngKey, 0)));
        check(readFile("cng.pss.sig").size() == l, "signCngHash PSS SHA-256 (" + pendingText() + ")");

        const Bytes theirs = readFile("ossl.sha256.sig");
        check(n.verifyCngSignedHash(env, nullptr, 1, bytes(hash), 32, bytes(theirs), static_cast<jint>(theirs.size()),
                                    0, str("SHA-256"), cngKey, 0),
              "verifyCngSignedHash of OpenSSL's PKCS#1 signature");
        const Bytes theirPss = readFile("ossl.pss.sig");
        check(n.verifyCngSignedHash(env, nullptr, 2, bytes(hash), 32, bytes(theirPss),
                                    static_cast<jint>(theirPss.size()), 32, str("SHA-256"), cngKey, 0),
              "verifyCngSignedHash of OpenSSL's PSS signature");

        // Encryption with the public half, as the Java side does (Wine cannot
        // encrypt with an imported private key).
        header.Magic = BCRYPT_RSAPUBLIC_MAGIC;
        // A public blob carries no primes, so their sizes must be zero and only e and n follow: 24
        // + 3 + 256 = 283 bytes for 2048 bits. The other sizes in the reused header still hold.
        header.cbPrime1 = header.cbPrime2 = 0;
        Bytes publicBlob(reinterpret_cast<const std::uint8_t*>(&header),
                         reinterpret_cast<const std::uint8_t*>(&header) + sizeof(header));
        publicBlob.insert(publicBlob.end(), e.begin(), e.end());
        publicBlob.insert(publicBlob.end(), nn.begin(), nn.end());
        NCRYPT_KEY_HANDLE publicKey = 0;
        if (NCryptImportKey(provider, 0, BCRYPT_RSAPUBLIC_BLOB, nullptr, &publicKey, publicBlob.data(),
                            static_cast<DWORD>(publicBlob.size()), 0) != ERROR_SUCCESS) {
            check(false, "importing OpenSSL's public key into CNG");
        }
        const Bytes secret = readFile("secret");
        Bytes buffer(l, 0);
        std::copy(secret.begin(), secret.end(), buffer.begin());
        jintArray status = static_cast<jintArray>(vm.newArray(std::vector<jint>{-1}));
        const Bytes cipher = bytesOf(vm, n.cngEncryptDecrypt(env, nullptr, status, bytes(buffer),
                                                             static_cast<jint>(secret.size()),
                                                             static_cast<jlong>(publicKey), JNI_TRUE));
        NCryptFreeObject(publicKey);
        check(cipher.size() == l, "cngEncryptDecrypt encrypts (" + pendingText() + ")");
        writeFile("cng.enc", cipher);

        const Bytes theirCipher = readFile("ossl.enc");
        const Bytes plain = bytesOf(vm, n.cngEncryptDecrypt(env, nullptr, status, bytes(theirCipher),
                                                            static_cast<jint>(theirCipher.size()), cngKey, JNI_FALSE));
        const jint decryptStatus = vm.elements<jint>(status)[0];
        // An unsupported operation is excused only under Wine; on Windows the same status fails
        // the check.
        if (decryptStatus == static_cast<jint>(NTE_NOT_SUPPORTED) && runningOnWine()) {
            skip("cngEncryptDecrypt decrypts OpenSSL's cipher text", "Wine's provider cannot decrypt");
            // The skipped path still checks what a caller receives on failure, which is zeros of a
            // fixed length and not an empty result.
            check(plain == Bytes(48, 0), "cngEncryptDecrypt failure gives 48 zero bytes");
        } else {
            check(decryptStatus == 0 && plain == secret, "cngEncryptDecrypt decrypts OpenSSL's cipher text");
        }
        NCryptFreeObject(key);
        NCryptFreeObject(provider);
    }

    void ec() {
        const Bytes der = readFile("ec.pub.der");
        // 65 bytes is the size of an uncompressed P-256 point alone: the 04 marker and two 32-byte
        // coordinates.
        if (der.size() < 65) {
            check(false, "reading OpenSSL's EC public key");
            return;
        }
        Bytes blob{0x45, 0x43, 0x53, 0x31, 32, 0, 0, 0};  // BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 32-byte coordinates
        // The DER form of the key ends with that point, so its last 64 bytes are X and Y, already
        // in the big-endian order of a CNG blob. With the 8-byte header the blob has 72 bytes.
        blob.insert(blob.end(), der.end() - 64, der.end());
        jobject key = n.importECPublicKey(env, nullptr, str("EC"), bytes(blob), 256);
        // Must come before the check below, which would count Wine's refusal as a failure.
        if (key == nullptr && runningOnWine()) {
            skip("importECPublicKey of OpenSSL's P-256 key", "Wine's provider refuses it: " + pendingText());
            return;
        }
        check(key != nullptr, "importECPublicKey of OpenSSL's P-256 key (" + pendingText() + ")");
        if (key == nullptr) {
            return;
        }
        const KeyObject k = model.keyObject(key);
        const Bytes hash = readFile("hash.sha256");
        const Bytes sig = rawEcdsa(readFile("ossl.ec.sig"), 32);
        // ECDSA has no padding that would need the digest's name, so a null goes in its place.
        check(n.verifyCngSignedHash(env, nullptr, 0, bytes(hash), 32, bytes(sig), static_cast<jint>(sig.size()), 0,
                                    nullptr, k.first, 0),
              "verifyCngSignedHash of OpenSSL's ECDSA signature");
        // Compares all 72 bytes, so the magic and the coordinate size must survive as well as the
        // point.
        check(bytesOf(vm, n.getPublicKeyBlob(env, nullptr, k.first, 0)) == blob, "getPublicKeyBlob gives the EC key back");
        n.cleanUp(env, nullptr, k.first, 0);
    }

    // Must stay the first member: members are initialised in the order they are declared, and
    // model and env are both built from vm.
    jnienv::Vm vm;
    JavaModel model;
    JNIEnv* env;
    const Natives& n;
};

}  // namespace

// The parts run on after failed checks, since those are only counted. An exception ends the
// remaining parts and counts as one more failure.
int main() {
    try {
        Interop interop;
        const Bytes opensslBlob = readFile("key.msblob");
        // The first byte of a CryptoAPI blob is its type, and 7 is PRIVATEKEYBLOB. The first 20
        // bytes are the headers with the bit length and exponent.
        if (opensslBlob.size() < 20 || opensslBlob[0] != 7) {
            check(false, "reading OpenSSL's private key blob");
            return 1;
        }
        const RsaComponents components = componentsOfPrivateBlob(opensslBlob);
        interop.keyBlobs(opensslBlob, components);
        interop.cryptoApi(opensslBlob, components.bits);
        interop.generatedPairs();
        interop.cng(components);
        interop.ec();
    } catch (const std::exception& e) {
        check(false, e.what());
    }
    return failures == 0 ? 0 : 1;
}
