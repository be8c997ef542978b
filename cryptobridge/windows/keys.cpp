// Key pairs, public key blobs and key information: the natives of
// CKeyPairGenerator$RSA, CPublicKey and CKey.
#include <windows.h>
#include <wincrypt.h>
#include <ncrypt.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "algorithms.h"
#include "handles.h"
#include "jni_support.h"
#include "keyblob.h"

using namespace ostrel;

namespace {

constexpr DWORD kMaxContainerName = 256;

// The checked elements of an RSA public key blob; false with KeyException pending.
bool checkPublicBlob(JNIEnv* env, const ByteElements& blob) {
    // This size check must come first: it keeps the type byte, the bit length at offset 12 and the
    // exponent at 16 to 19 in range. A null array has size 0 and fails here too.
    if (blob.size() < kBlobHeaderSize) {
        throwByName(env, kKeyException, "Invalid BLOB");
        return false;
    }
    if (blob.bytes()[0] != kPublicKeyBlob) {
        throwError(env, kKeyException, static_cast<unsigned long>(NTE_BAD_TYPE));
        return false;
    }
    return true;
}

// CryptoAPI stores numbers least significant byte first and BigInteger reads the opposite order,
// so the exponent 65537 goes from 01 00 01 00 to 00 01 00 01. Leading zeros are kept.
jbyteArray reversedCopy(JNIEnv* env, std::span<const std::uint8_t> bytes) {
    NativeBuffer buffer = allocNative(env, bytes.size());
    if (!buffer) {
        return nullptr;
    }
    std::reverse_copy(bytes.begin(), bytes.end(), buffer.get());
    return newByteArray(env, buffer.get(), bytes.size());
}

}  // namespace

extern "C" {

// Creates a named container, generates an exchange key in it and wraps both handles in a Java
// object. Until that object exists, the local owners hold everything, so each early return undoes
// the work.
JNIEXPORT jobject JNICALL Java_zeph_security_mscapi_CKeyPairGenerator_00024RSA_generateCKeyPair(
    JNIEnv* env, jclass, jstring algorithm, jint keySize, jstring containerName) {
    WideChars container(env, containerName);
    if (!checkContainerName(env, container, kKeyException, "CryptAcquireContext failure")) {
        return nullptr;
    }
    NewKeyContainer made(container.get());
    // The AES provider type is tried first and the older full RSA type only if that fails; the
    // error reported is the one from the second attempt.
    if (!made.create(PROV_RSA_AES) && !made.create(PROV_RSA_FULL)) {
        throwErrorWithText(env, kKeyException, "CryptAcquireContext failure", GetLastError());
        return nullptr;
    }
    // Declared after the container so that it is destroyed first: the key handle must go before
    // the provider is released and the container deleted.
    CryptKey key;
    // CryptGenKey takes the key length in the upper 16 bits of the flags: 2048 gives 0x08000000,
    // and with CRYPT_EXPORTABLE 0x08000001.
    const DWORD flags = (static_cast<DWORD>(keySize) << 16) | CRYPT_EXPORTABLE;
    if (!CryptGenKey(made.provider().get(), AT_KEYEXCHANGE, flags, key.addressof())) {
        throwErrorWithText(env, kKeyException, "CryptGenKey failure", GetLastError());
        return nullptr;
    }
    LocalRef<jclass> cls(env, env->FindClass("zeph/security/mscapi/CKeyPair"));
    if (!cls) {
        return nullptr;
    }
    jmethodID constructor = env->GetMethodID(cls.get(), "<init>", "(Ljava/lang/String;JJI)V");
    if (constructor == nullptr) {
        return nullptr;
    }
    jobject pair = env->NewObject(cls.get(), constructor, algorithm, static_cast<jlong>(made.provider().get()),
                                  static_cast<jlong>(key.get()), keySize);
    if (pair == nullptr || env->ExceptionCheck()) {
        return nullptr;
    }
    // Java now holds both raw handles. Without the releases they would be closed on return, and
    // without keep() the new container would be deleted under the Java object.
    key.release();
    made.provider().release();
    made.keep();
    return pair;
}

JNIEXPORT jbyteArray JNICALL Java_zeph_security_mscapi_CPublicKey_getPublicKeyBlob(JNIEnv* env, jobject,
                                                                                 jlong provider, jlong key) {
    // A nonzero key means a CryptoAPI key. With a zero key, the provider argument itself carries
    // the CNG key handle, exported as an ECC public blob.
    if (key != 0) {
        const auto hKey = static_cast<HCRYPTKEY>(key);
        return queriedBytes(env, kKeyException, [&](BYTE* blob, DWORD& length) -> unsigned long {
            return CryptExportKey(hKey, 0, PUBLICKEYBLOB, 0, blob, &length) ? 0 : GetLastError();
        });
    }
    const auto cngKey = static_cast<NCRYPT_KEY_HANDLE>(provider);
    return queriedBytes(env, kSignatureException, [&](BYTE* blob, DWORD& length) {
        // The sizing call passes no buffer and a size of 0; the second passes the length found by
        // the first. The returned status is itself the error code, so GetLastError is not
        // consulted.
        return static_cast<unsigned long>(NCryptExportKey(cngKey, 0, BCRYPT_ECCPUBLIC_BLOB, nullptr, blob,
                                                          blob != nullptr ? length : 0, &length,
                                                          NCRYPT_SILENT_FLAG));
    });
}

JNIEXPORT jbyteArray JNICALL Java_zeph_security_mscapi_CPublicKey_00024CRSAPublicKey_getExponent(JNIEnv* env,
                                                                                              jobject,
                                                                                              jbyteArray keyBlob) {
    ByteElements blob(env, keyBlob);
    if (!blob || !checkPublicBlob(env, blob)) {
        return nullptr;
    }
    // The public exponent is the last field of the 20-byte header, at offset 16.
    return reversedCopy(env, blob.bytes().subspan(16, 4));
}

JNIEXPORT jbyteArray JNICALL Java_zeph_security_mscapi_CPublicKey_00024CRSAPublicKey_getModulus(JNIEnv* env,
                                                                                             jobject,
                                                                                             jbyteArray keyBlob) {
    ByteElements blob(env, keyBlob);
    if (!blob || !checkPublicBlob(env, blob)) {
        return nullptr;
    }
    std::uint32_t bits = 0;
    // Copied bytewise because the blob pointer need not be aligned for a 32-bit read.
    std::memcpy(&bits, blob.bytes().data() + 12, sizeof(bits));  // little-endian, as is the target
    const std::size_t length = bits / 8;
    // The length comes from the blob itself, so it is checked before slicing: 2048 bits means 256
    // modulus bytes and a blob of at least 276.
    if (blob.size() < kBlobHeaderSize + length) {
        throwByName(env, kKeyException, "Invalid key length");
        return nullptr;
    }
    return reversedCopy(env, blob.bytes().subspan(kBlobHeaderSize, length));
}

// Uses the same convention as the blob export: a nonzero key pairs with a CryptoAPI provider,
// while a zero key means the provider value is a CNG handle. The CryptoAPI key is destroyed before
// its provider context is released.
JNIEXPORT void JNICALL Java_zeph_security_mscapi_CKey_cleanUp(JNIEnv*, jclass, jlong provider, jlong key) {
    if (key != 0) {
        CryptDestroyKey(static_cast<HCRYPTKEY>(key));
        if (provider != 0) {
            CryptReleaseContext(static_cast<HCRYPTPROV>(provider), 0);
        }
    } else if (provider != 0) {
        NCryptFreeObject(static_cast<NCRYPT_HANDLE>(provider));
    }
}

JNIEXPORT jstring JNICALL Java_zeph_security_mscapi_CKey_getContainerName(JNIEnv* env, jclass, jlong provider) {
    // One byte more than the provider may fill, so the name always ends.
    char name[kMaxContainerName + 1] = {};
    DWORD size = kMaxContainerName;
    // The result is not checked: if the call writes nothing, the zeroed buffer reads as an empty
    // name.
    CryptGetProvParam(static_cast<HCRYPTPROV>(provider), PP_CONTAINER, reinterpret_cast<BYTE*>(name), &size, 0);
    // CryptoAPI keeps container names in the ANSI code page.
    const WideText wide = ansiToWide(env, name);
    if (!wide) {
        const jchar none = 0;
        // A name that does not convert becomes an empty Java string; null is returned only with an
        // exception pending.
        return env->ExceptionCheck() ? nullptr : env->NewString(&none, 0);
    }
    return env->NewString(reinterpret_cast<const jchar*>(wide.get()), static_cast<jsize>(std::wcslen(wide.get())));
}

JNIEXPORT jstring JNICALL Java_zeph_security_mscapi_CKey_getKeyType(JNIEnv* env, jclass, jlong key) {
    ALG_ID algId = 0;
    DWORD size = sizeof(algId);
    if (!CryptGetKeyParam(static_cast<HCRYPTKEY>(key), KP_ALGID, reinterpret_cast<BYTE*>(&algId), &size, 0)) {
        return env->NewStringUTF("<Unknown>");
    }
    for (const auto& entry : kKeyTypeNames) {
        if (entry.algId == algId) {
            return env->NewStringUTF(entry.name);
        }
    }
    // Room for the ten digits of the largest 32-bit value and a terminator. For example, 0xAA01 is
    // not in the table and comes out as "43521".
    char decimal[16];
    std::snprintf(decimal, sizeof(decimal), "%lu", static_cast<unsigned long>(algId));
    return env->NewStringUTF(decimal);
}

}  // extern "C"
