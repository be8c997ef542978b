// Hash signatures with CryptoAPI and CNG keys, and public key import: the natives of CSignature.
#include <windows.h>
#include <wincrypt.h>
#include <ncrypt.h>
#include <bcrypt.h>

#include "algorithms.h"
#include "handles.h"
#include "jni_support.h"
#include "key_import.h"
#include "trace.h"

using namespace ostrel;

namespace {

// Longest container name accepted, in bytes. The buffer has one more byte, zeroed and never
// offered to CryptoAPI, so the name is always terminated.
constexpr DWORD kMaxContainerName = 256;

// The same key container in the AES-capable provider, for hashes that older
// providers lack.
bool reopenInAesProvider(HCRYPTPROV provider, bool withKeysetType, CryptProvider& reopened) {
    char container[kMaxContainerName + 1] = {};
    DWORD size = kMaxContainerName;
    if (!CryptGetProvParam(provider, PP_CONTAINER, reinterpret_cast<BYTE*>(container), &size, 0)) {
        return false;
    }
    // Zero opens the container in the current user's key store. A container of the machine store
    // is only found again with the machine flag, which the keyset type query returns in the form
    // the acquire call takes.
    DWORD flags = 0;
    if (withKeysetType) {
        // size still holds the length of the container name from the first query, so it has to be
        // set again for the DWORD.
        size = sizeof(flags);
        if (!CryptGetProvParam(provider, PP_KEYSET_TYPE, reinterpret_cast<BYTE*>(&flags), &size, 0)) {
            return false;
        }
    }
    return CryptAcquireContextA(reopened.addressof(), container, nullptr, PROV_RSA_AES, flags);
}

// A hash object for the named algorithm on the provider, or on the reopened
// container when the provider does not know the algorithm.
bool createHash(JNIEnv* env, jstring hashAlgorithm, HCRYPTPROV provider, bool withKeysetType,
                CryptProvider& reopened, CryptHash& hash) {
    UtfChars name(env, hashAlgorithm);
    if (!name) {
        return false;
    }
    // A name object can pass the check above and still hold no characters; the algorithm id is
    // then 0.
    const ALG_ID algId = name.get() ? hashAlgId(name.get()) : 0;
    if (CryptCreateHash(provider, algId, 0, 0, hash.addressof())) {
        return true;
    }
    // On this path the hash belongs to the reopened provider, so the caller must keep that
    // provider open for as long as it uses the hash. That is why both come back through the
    // parameters.
    if (reopenInAesProvider(provider, withKeysetType, reopened) &&
        CryptCreateHash(reopened.get(), algId, 0, 0, hash.addressof())) {
        return true;
    }
    // The code thrown is that of the last call that failed, so it describes the attempt to reopen
    // or the second creation, not the first refusal.
    throwError(env, kSignatureException, GetLastError());
    return false;
}

// Sets the caller's hash as the hash object's value.  The buffer is at least
// as long as the algorithm's hash, which CryptoAPI reads whatever size the
// caller gave.
bool setHashValue(JNIEnv* env, HCRYPTHASH hash, jbyteArray value, jint size) {
    DWORD hashSize = 0;
    DWORD sizeSize = sizeof(hashSize);
    if (!CryptGetHashParam(hash, HP_HASHSIZE, reinterpret_cast<BYTE*>(&hashSize), &sizeSize, 0)) {
        // Without a known hash length the minimum is 0 and the buffer is sized by the caller's
        // value alone.
        hashSize = 0;
    }
    // For SHA-256 the minimum is 32: a caller that gives a size of 20 still gets a buffer of at
    // least 32 bytes, because the set call below takes a pointer and no length.
    NativeBuffer buffer = copyFromArray(env, value, size, hashSize);
    if (!buffer) {
        return false;
    }
    if (!CryptSetHashParam(hash, HP_HASHVAL, buffer.get(), 0)) {
        throwError(env, kSignatureException, GetLastError());
        return false;
    }
    return true;
}

// A CNG key for the Java pair: the CNG key itself, or one translated from a
// CryptoAPI provider and key, freed here.
class CngKeyOf {
public:
    // With key == 0 the provider argument is itself the CNG key handle and is only borrowed. This
    // is the layout importECPublicKey gives its objects: handle first, 0 second.
    CngKeyOf(jlong provider, jlong key) : key_(static_cast<NCRYPT_KEY_HANDLE>(provider)) {
        if (key != 0) {
            // The provider value is a CryptoAPI handle in this case and must not be taken for a
            // CNG key, so it is dropped before the translation.
            key_ = 0;
            status_ = NCryptTranslateHandle(nullptr, owned_.addressof(), static_cast<HCRYPTPROV>(provider),
                                            static_cast<HCRYPTKEY>(key), 0, 0);
            // This is a second view of the handle in owned_, which remains the one that frees it.
            key_ = owned_.get();
        }
    }
    // False with SignatureException thrown when the translation failed.
    bool usable(JNIEnv* env) const {
        // To be asked before get(): the constructor cannot throw a Java exception, so it keeps the
        // status for this call. A borrowed key never changes the status and passes.
        if (status_ != ERROR_SUCCESS) {
            throwError(env, kSignatureException, static_cast<unsigned long>(status_));
            return false;
        }
        return true;
    }
    // The handle is valid only while this object lives, if it was translated.
    NCRYPT_KEY_HANDLE get() const { return key_; }

private:
    NcryptKey owned_;
    NCRYPT_KEY_HANDLE key_;
    SECURITY_STATUS status_ = ERROR_SUCCESS;
};

// Padding information for a CNG signature; false with an exception pending.
struct CngSignaturePadding {
    BCRYPT_PKCS1_PADDING_INFO pkcs1{};
    BCRYPT_PSS_PADDING_INFO pss{};
    // Points into this same object once a padding is chosen, so the struct must stay in place,
    // uncopied, until the CNG call has returned. Null means no padding information.
    void* info = nullptr;
    DWORD flags = 0;

    bool set(JNIEnv* env, jint type, jstring hashAlgorithm, jint saltLength) {
        const CngPaddingInfo padding = cngPadding(type);
        // Set before the early return, as the sign and verify calls pass the flags for every
        // padding type.
        flags = padding.flags;
        if (padding.type == CngPadding::none) {
            return true;
        }
        UtfChars name(env, hashAlgorithm);
        if (!name) {
            return false;
        }
        const wchar_t* cngName = name.get() ? cngHashName(name.get()) : nullptr;
        // PSS cannot do without a hash name. PKCS #1 can: a null name leaves pszAlgId null, and
        // CNG then pads the hash without an algorithm identifier. A name that is given but unknown
        // is refused for both, so it is never mistaken for that case.
        if (cngName == nullptr && (padding.type == CngPadding::pss || name.get() != nullptr)) {
            throwByName(env, kSignatureException, "Unrecognised hash algorithm");
            return false;
        }
        if (padding.type == CngPadding::pkcs1) {
            pkcs1.pszAlgId = cngName;
            info = &pkcs1;
        } else {
            pss.pszAlgId = cngName;
            // The salt length is in bytes and matters to PSS alone.
            pss.cbSalt = static_cast<ULONG>(saltLength);
            info = &pss;
        }
        return true;
    }
};

constexpr const char* kPublicKeyClass = "zeph/security/mscapi/CPublicKey";
// The descriptor returns an object, so it names a factory method and not a constructor. Its two
// longs are the handle pair that the natives here receive as provider and key, and the int is the
// key size.
constexpr const char* kPublicKeyOf = "(Ljava/lang/String;JJI)Lzeph/security/mscapi/CPublicKey;";

}  // namespace

extern "C" {

JNIEXPORT jbyteArray JNICALL Java_zeph_security_mscapi_CSignature_signHash(JNIEnv* env, jclass, jboolean noHashOid,
                                                                         jbyteArray hashValue, jint hashSize,
                                                                         jstring hashAlgorithm, jlong provider,
                                                                         jlong key) {
    // Declared before the hash so that it is destroyed after it: the hash may have been created on
    // this provider.
    CryptProvider reopened;
    CryptHash hash;
    // The keyset type is asked for because signing needs the private key, which has to be found in
    // the reopened container too.
    if (!createHash(env, hashAlgorithm, static_cast<HCRYPTPROV>(provider), true, reopened, hash) ||
        !setHashValue(env, hash.get(), hashValue, hashSize)) {
        return nullptr;
    }
    ALG_ID keyAlg = 0;
    DWORD size = sizeof(keyAlg);
    if (!CryptGetKeyParam(static_cast<HCRYPTKEY>(key), KP_ALGID, reinterpret_cast<BYTE*>(&keyAlg), &size, 0)) {
        throwError(env, kSignatureException, GetLastError());
        return nullptr;
    }
    // CryptSignHash takes no key handle: it signs with the key of this kind in the container of
    // the hash's provider. The key argument therefore serves only to tell which of the container's
    // two keys is meant.
    const DWORD keySpec = keyAlg == CALG_RSA_KEYX ? AT_KEYEXCHANGE : AT_SIGNATURE;
    // With the flag, the hash's object identifier is left out of the PKCS #1 padding.
    const DWORD flags = noHashOid ? CRYPT_NOHASHOID : 0;
    // The callback reports 0 for success or the error code, and GetLastError is read at once,
    // before another call can replace it.
    return queriedBytes(env, kSignatureException, [&](BYTE* signature, DWORD& length) -> unsigned long {
        return CryptSignHashA(hash.get(), keySpec, nullptr, flags, signature, &length) ? 0 : GetLastError();
    });
}

JNIEXPORT jboolean JNICALL Java_zeph_security_mscapi_CSignature_verifySignedHash(
    JNIEnv* env, jclass, jbyteArray hashValue, jint hashSize, jstring hashAlgorithm, jbyteArray signature,
    jint signatureSize, jlong provider, jlong key) {
    CryptProvider reopened;
    CryptHash hash;
    // The keyset type is not asked for here, so a reopened container uses flags 0. The public key
    // is passed to the verification by its own handle.
    if (!createHash(env, hashAlgorithm, static_cast<HCRYPTPROV>(provider), false, reopened, hash)) {
        return JNI_FALSE;
    }
    NativeBuffer signatureBytes = copyFromArray(env, signature, signatureSize);
    if (!signatureBytes || !setHashValue(env, hash.get(), hashValue, hashSize)) {
        return JNI_FALSE;
    }
    // A signature that does not match and a call that fails both come back as false, with no
    // exception thrown from here.
    return CryptVerifySignatureA(hash.get(), signatureBytes.get(), static_cast<DWORD>(signatureSize),
                                 static_cast<HCRYPTKEY>(key), nullptr, 0)
               ? JNI_TRUE
               : JNI_FALSE;
}

JNIEXPORT jbyteArray JNICALL Java_zeph_security_mscapi_CSignature_signCngHash(JNIEnv* env, jclass, jint paddingType,
                                                                            jbyteArray hashValue, jint hashSize,
                                                                            jint saltLength, jstring hashAlgorithm,
                                                                            jlong provider, jlong key) {
    // Kept in scope to the end of the function, since a translated key is freed with it and the
    // callback below still uses the handle.
    CngKeyOf cngKey(provider, key);
    if (!cngKey.usable(env)) {
        return nullptr;
    }
    // No minimum length is needed, unlike in setHashValue, because CNG is told the hash size
    // explicitly.
    NativeBuffer hash = copyFromArray(env, hashValue, hashSize);
    CngSignaturePadding padding;
    if (!hash || !padding.set(env, paddingType, hashAlgorithm, saltLength)) {
        return nullptr;
    }
    // CNG returns its status directly, so GetLastError plays no part. The callback captures by
    // reference and must run before this function returns.
    return queriedBytes(env, kSignatureException, [&](BYTE* signature, DWORD& length) {
        // A null buffer asks only for the length, so the size given with it is 0 whatever length
        // holds at that moment.
        return static_cast<unsigned long>(NCryptSignHash(cngKey.get(), padding.info, hash.get(),
                                                         static_cast<DWORD>(hashSize), signature,
                                                         signature != nullptr ? length : 0, &length, padding.flags));
    });
}

JNIEXPORT jboolean JNICALL Java_zeph_security_mscapi_CSignature_verifyCngSignedHash(
    JNIEnv* env, jclass, jint paddingType, jbyteArray hashValue, jint hashSize, jbyteArray signature,
    jint signatureSize, jint saltLength, jstring hashAlgorithm, jlong provider, jlong key) {
    CngKeyOf cngKey(provider, key);
    if (!cngKey.usable(env)) {
        return JNI_FALSE;
    }
    NativeBuffer hash = copyFromArray(env, hashValue, hashSize);
    if (!hash) {
        return JNI_FALSE;
    }
    NativeBuffer signatureBytes = copyFromArray(env, signature, signatureSize);
    CngSignaturePadding padding;
    // The padding must be the one used for signing, including the hash name and salt length, or a
    // genuine signature will not verify.
    if (!signatureBytes || !padding.set(env, paddingType, hashAlgorithm, saltLength)) {
        return JNI_FALSE;
    }
    // Any status but success becomes false, so a bad signature and a failed call look alike to
    // Java; only the steps before this one throw.
    return NCryptVerifySignature(cngKey.get(), padding.info, hash.get(), static_cast<DWORD>(hashSize),
                                 signatureBytes.get(), static_cast<DWORD>(signatureSize),
                                 padding.flags) == ERROR_SUCCESS
               ? JNI_TRUE
               : JNI_FALSE;
}

JNIEXPORT jobject JNICALL Java_zeph_security_mscapi_CSignature_importPublicKey(JNIEnv* env, jclass,
                                                                             jstring algorithm, jbyteArray keyBlob,
                                                                             jint keySize) {
    if (keyBlob == nullptr) {
        throwError(env, kKeyStoreException, ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    ByteElements blob(env, keyBlob);
    if (!blob) {
        return nullptr;
    }
    CryptProvider provider;
    // The AES-capable provider is preferred and the older RSA one is the fallback. A verify
    // context has no named container, so the import leaves no key stored on disk. If both fail,
    // the error thrown is that of the second.
    if (!CryptAcquireContextA(provider.addressof(), nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT) &&
        !CryptAcquireContextA(provider.addressof(), nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
        throwError(env, kKeyStoreException, GetLastError());
        return nullptr;
    }
    return importCapiKeyObject(env, provider, blob.bytes(), kPublicKeyClass, kPublicKeyOf, algorithm, keySize);
}

JNIEXPORT jobject JNICALL Java_zeph_security_mscapi_CSignature_importECPublicKey(JNIEnv* env, jclass,
                                                                               jstring algorithm, jbyteArray keyBlob,
                                                                               jint keySize) {
    if (keyBlob == nullptr) {
        throwError(env, kSignatureException, static_cast<unsigned long>(NTE_INVALID_PARAMETER));
        return nullptr;
    }
    ByteElements blob(env, keyBlob);
    if (!blob) {
        return nullptr;
    }
    // Traced before the import, so a blob that CNG refuses shows up in the trace as well.
    traceDump("NCryptImportKey", blob.bytes());
    NcryptProvider provider;
    SECURITY_STATUS status = NCryptOpenStorageProvider(provider.addressof(), MS_KEY_STORAGE_PROVIDER, 0);
    if (status != ERROR_SUCCESS) {
        throwError(env, kSignatureException, static_cast<unsigned long>(status));
        return nullptr;
    }
    NcryptKey key;
    // The blob type is the generic ECC public one; the curve is told by the blob's own header.
    status = NCryptImportKey(provider.get(), 0, BCRYPT_ECCPUBLIC_BLOB, nullptr, key.addressof(), blob.data(),
                             static_cast<DWORD>(blob.size()), 0);
    if (status != ERROR_SUCCESS) {
        throwError(env, kSignatureException, static_cast<unsigned long>(status));
        return nullptr;
    }
    // The CNG handle goes in the provider's place with 0 as the key, which is how CngKeyOf
    // recognises a key that needs no translation.
    jobject result = newKeyObject(env, kPublicKeyClass, kPublicKeyOf, algorithm, static_cast<jlong>(key.get()), 0,
                                  keySize);
    // From here the Java object holds the handle, so the wrapper must let go or it would free a
    // key still in use. When no object was made, the wrapper keeps the key and frees it on return.
    if (result != nullptr) {
        key.release();
    }
    return result;
}

// In a JNI name _00024 stands for the dollar sign, so this belongs to the nested class
// CSignature$RSA.
JNIEXPORT jbyteArray JNICALL Java_zeph_security_mscapi_CSignature_00024RSA_generatePublicKeyBlob(
    JNIEnv* env, jclass, jint bits, jbyteArray modulus, jbyteArray publicExponent) {
    // The six nulls are the private numbers; with them absent the builder makes a public key blob.
    return buildRsaKeyBlob(env, bits, modulus, publicExponent, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // extern "C"
