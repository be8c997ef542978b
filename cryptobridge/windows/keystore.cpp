// Certificate stores and key containers: the natives of CKeyStore.
#include <windows.h>
#include <wincrypt.h>
#include <ncrypt.h>

#include <cstring>
#include <cwchar>
#include <memory>
#include <optional>
#include <span>

#include "algorithms.h"
#include "handles.h"
#include "jni_support.h"
#include "key_import.h"
#include "trace.h"

using namespace ostrel;

namespace {

// The friendly (display) name of a certificate; null with no name, or with
// OutOfMemoryError pending when `failed` is set.
WideText friendlyName(JNIEnv* env, PCCERT_CONTEXT cert, bool& failed) {
    // Null alone is ambiguous, so failed tells a caller whether an exception is pending or the
    // certificate just has no name.
    failed = false;
    // The count includes the terminating null, so 1 means an empty name; a name of four characters
    // gives 5.
    const DWORD count = CertGetNameStringW(cert, CERT_NAME_FRIENDLY_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
    if (count <= 1) {
        return nullptr;
    }
    WideText name = allocNativeArray<wchar_t>(env, count);
    if (!name) {
        failed = true;
        return nullptr;
    }
    CertGetNameStringW(cert, CERT_NAME_FRIENDLY_DISPLAY_TYPE, 0, nullptr, name.get(), count);
    name[count - 1] = L'\0';
    return name;
}

// A Java string as a null-terminated wide text; null with an exception
// pending (KeyStoreException for a null string).
WideText wideCopy(JNIEnv* env, jstring string, jsize& length) {
    if (string == nullptr) {
        throwError(env, kKeyStoreException, ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Counted in UTF-16 units without the terminator, which is why one more element is allocated.
    // The cast to jchar below relies on wchar_t being 16 bits wide, as it is on Windows.
    length = env->GetStringLength(string);
    WideText text = allocNativeArray<wchar_t>(env, static_cast<std::size_t>(length) + 1);
    if (!text) {
        return nullptr;
    }
    env->GetStringRegion(string, 0, length, reinterpret_cast<jchar*>(text.get()));
    if (env->ExceptionCheck()) {
        return nullptr;
    }
    // GetStringRegion copies the characters only and adds no terminator.
    text[length] = L'\0';
    return text;
}

constexpr DWORD kCertEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// CryptAcquireCertificatePrivateKey returns this key spec when the handle it gives is a CNG key
// and not a CryptoAPI provider.
constexpr DWORD kCngKeySpec = CERT_NCRYPT_KEY_SPEC;  // 0xFFFFFFFF

// The private key that a certificate leads to.  Released at the end of the
// certificate unless it was handed to Java.
class CertificateKey {
public:
    CertificateKey() = default;
    // Copying is ruled out because two objects holding the same handles would each free them.
    CertificateKey(const CertificateKey&) = delete;
    CertificateKey& operator=(const CertificateKey&) = delete;
    ~CertificateKey() {
        if (!handedOver_) {
            releaseAll();
        }
    }

    // Acquires the key as the store loader does: silently first, so that a
    // certificate without a key never prompts.
    bool acquire(PCCERT_CONTEXT cert) {
        // NTE_SILENT_CONTEXT is the one failure that does not mean "no key": the key exists but
        // its provider wants to show a prompt. In that case the code goes on to the second call,
        // which allows one; any other error ends here.
        if (!CryptAcquireCertificatePrivateKey(cert, CRYPT_ACQUIRE_ALLOW_NCRYPT_KEY_FLAG | CRYPT_ACQUIRE_SILENT_FLAG,
                                               nullptr, &handle_, &keySpec_, &mustFree_)) {
            handle_ = 0;
            if (GetLastError() != static_cast<DWORD>(NTE_SILENT_CONTEXT)) {
                trace(524, "bHasNoPrivateKey = TRUE!");
                return false;
            }
        }
        // The second call overwrites handle_, keySpec_ and mustFree_, so a handle won by the
        // silent attempt has to be freed first. After a silent failure handle_ is 0 and this does
        // nothing.
        releaseProvider();
        if (!CryptAcquireCertificatePrivateKey(cert, CRYPT_ACQUIRE_ALLOW_NCRYPT_KEY_FLAG, nullptr, &handle_,
                                               &keySpec_, &mustFree_)) {
            handle_ = 0;
            trace(542, "bHasNoPrivateKey = TRUE!!");
            return false;
        }
        return true;
    }

    // Meaningful only after acquire has succeeded. It decides how handle() is to be read: as an
    // NCRYPT_KEY_HANDLE when true, as an HCRYPTPROV otherwise.
    bool isCng() const { return keySpec_ == kCngKeySpec; }
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE handle() const { return handle_; }
    DWORD keySpec() const { return keySpec_; }
    HCRYPTKEY userKey() const { return userKey_; }
    void setUserKey(HCRYPTKEY key) { userKey_ = key; }
    // Frees the handle only if the acquire call said the caller must; otherwise it belongs to the
    // certificate context. The last error is kept across the free so that a caller can still read
    // the failure it was about to report. Zeroing handle_ makes a repeated call harmless.
    void releaseProvider() {
        if (handle_ != 0 && mustFree_) {
            const DWORD error = GetLastError();
            if (isCng()) {
                NCryptFreeObject(handle_);
            } else {
                CryptReleaseContext(handle_, 0);
            }
            SetLastError(error);
        }
        handle_ = 0;
    }
    // From here on the destructor frees neither the provider or CNG key nor the user key; the Java
    // side has to do it, through CKey.cleanUp.
    void handOver() { handedOver_ = true; }

private:
    void releaseAll() {
        // The user key goes before its provider, since it is not usable once the context is
        // released.
        if (userKey_ != 0) {
            const DWORD error = GetLastError();
            CryptDestroyKey(userKey_);
            SetLastError(error);
            userKey_ = 0;
        }
        releaseProvider();
    }

    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE handle_ = 0;
    DWORD keySpec_ = 0;
    BOOL mustFree_ = FALSE;
    HCRYPTKEY userKey_ = 0;
    bool handedOver_ = false;
};

// Class and method IDs looked up once per load and shared by all certificates. listClass is
// borrowed from a local reference in the loader, so this struct must not outlive that call.
struct StoreCallbacks {
    jclass listClass;
    jmethodID listConstructor;
    jmethodID generateCertificate;
    jmethodID generateCertificateChain;
    jmethodID generateKeyAndCertificateChain;
};

// Reports one simple chain; false ends the whole load.
bool reportChain(JNIEnv* env, jobject self, const StoreCallbacks& cb, PCCERT_CONTEXT cert,
                 PCERT_SIMPLE_CHAIN simple, CertificateKey* key, DWORD keyLength) {
    // The Java list travels through the whole chain: each certificate's encoding is passed to
    // generateCertificate together with it, and the filled list then goes to one of the two chain
    // callbacks under the alias.
    LocalRef<jobject> list(env, env->NewObject(cb.listClass, cb.listConstructor));
    if (!list) {
        return false;
    }
    WideText alias;
    for (DWORD i = 0; i < simple->cElement; ++i) {
        PCCERT_CONTEXT element = simple->rgpElement[i]->pCertContext;
        // Element 0 is the end certificate of the chain, and its friendly name becomes the alias
        // for the whole chain.
        if (i == 0) {
            bool failed = false;
            alias = friendlyName(env, element, failed);
            if (failed) {
                return false;
            }
        }
        LocalRef<jbyteArray> encoded(env, newByteArray(env, element->pbCertEncoded, element->cbCertEncoded));
        if (!encoded) {
            return false;
        }
        env->CallVoidMethod(self, cb.generateCertificate, encoded.get(), list.get());
        if (env->ExceptionCheck()) {
            return false;
        }
    }
    // A chain without a name cannot be listed under an alias. It is skipped, and true lets the
    // load go on with the next one.
    if (!alias) {
        return true;
    }
    trace(654, "%ls: %s", alias.get(), cert->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId);

    LocalRef<jstring> aliasString(
        env, env->NewString(reinterpret_cast<const jchar*>(alias.get()), static_cast<jsize>(std::wcslen(alias.get()))));
    if (!aliasString) {
        return false;
    }
    if (key == nullptr) {
        env->CallVoidMethod(self, cb.generateCertificateChain, aliasString.get(), list.get());
    } else if (!key->isCng()) {
        DWORD algId = 0;
        DWORD size = sizeof(algId);
        // If the provider will not tell the algorithm, the key is treated as an RSA exchange key
        // and still reported.
        if (!CryptGetKeyParam(key->userKey(), KP_ALGID, reinterpret_cast<BYTE*>(&algId), &size, 0)) {
            algId = CALG_RSA_KEYX;
        }
        // The type bits tell RSA from DSS: CALG_RSA_KEYX (0xA400) and CALG_RSA_SIGN (0x2400) both
        // contain ALG_TYPE_RSA (0x400), while CALG_DSS_SIGN (0x2200) does not. A key that fails
        // the test is not reported and stays with its native owner.
        if (algId & ALG_TYPE_RSA) {
            // Done before the call, not after it: if the Java method stores the handles and then
            // throws, the destructor must not free them a second time.
            key->handOver();
            env->CallVoidMethod(self, cb.generateKeyAndCertificateChain, JNI_TRUE, aliasString.get(),
                                static_cast<jlong>(key->handle()), static_cast<jlong>(key->userKey()),
                                static_cast<jint>(keyLength), list.get());
        }
    } else {
        BYTE name[kCngAlgorithmNameBytes] = {};
        DWORD size = 0;
        // Stays empty when the property cannot be read, which lets cngKeyReport tell a failed
        // query from a name it does not know.
        std::optional<std::span<const std::uint8_t>> read;
        if (NCryptGetProperty(key->handle(), NCRYPT_ALGORITHM_PROPERTY, name, sizeof(name), &size,
                              NCRYPT_SILENT_FLAG) == ERROR_SUCCESS) {
            // The reported size is capped at the buffer, so the span never reaches beyond name.
            read = std::span<const std::uint8_t>(name, size < sizeof(name) ? size : sizeof(name));
        }
        const CngKeyReport report = cngKeyReport(read, keyLength);
        // The zero passed as the second handle marks the entry as a CNG key for the other natives.
        // The boolean tells Java whether it is RSA or EC.
        if (report == CngKeyReport::rsa || report == CngKeyReport::ec) {
            key->handOver();
            env->CallVoidMethod(self, cb.generateKeyAndCertificateChain,
                                report == CngKeyReport::rsa ? JNI_TRUE : JNI_FALSE, aliasString.get(),
                                static_cast<jlong>(key->handle()), jlong{0}, static_cast<jint>(keyLength),
                                list.get());
        } else if (report == CngKeyReport::unknownName) {
            // Dereferencing read requires that cngKeyReport answers unknownName only when a name
            // was actually read.
            traceDump("Unknown NCRYPT_ALGORITHM_PROPERTY", *read);
        }
    }
    // Covers whichever callback ran above: an exception thrown by Java stops the enumeration and
    // reaches the caller of the load.
    return !env->ExceptionCheck();
}

// Reports one certificate of the store; false ends the whole load.
bool reportCertificate(JNIEnv* env, jobject self, const StoreCallbacks& cb, PCCERT_CONTEXT cert) {
    trace(508, "--------------------------");
    // Lives for this one certificate, so every return below frees the key unless reportChain has
    // handed it over.
    CertificateKey key;
    const bool hasKey = key.acquire(cert);
    if (hasKey) {
        if (key.isCng()) {
            trace(548, "CNG %lld", static_cast<long long>(key.handle()));
        } else {
            HCRYPTKEY userKey = 0;
            // A container without a key of this spec skips the certificate altogether; it is not
            // reported as a certificate without a key.
            if (!CryptGetUserKey(key.handle(), key.keySpec(), &userKey)) {
                return true;
            }
            key.setUserKey(userKey);
            DWORD mode = CRYPT_MODE_ECB;
            // The result is ignored, so a key that refuses the mode is still reported.
            CryptSetKeyParam(userKey, KP_MODE, reinterpret_cast<BYTE*>(&mode), 0);
            trace(563, "CAPI %lld %lld", static_cast<long long>(key.handle()), static_cast<long long>(userKey));
        }
    }
    // Taken from the certificate's public key, which serves CryptoAPI and CNG keys alike; without
    // a private key the length is not needed and stays 0.
    const DWORD keyLength = hasKey ? CertGetPublicKeyLength(kCertEncoding, &cert->pCertInfo->SubjectPublicKeyInfo) : 0;

    // rgpszUsageIdentifier points at this variable as an array of one, so it has to stay alive
    // until the chain call returns.
    LPSTR anyUsage = const_cast<LPSTR>(szOID_ANY_ENHANCED_KEY_USAGE);
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof(para);
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = &anyUsage;
    ChainContext chain;
    PCCERT_CHAIN_CONTEXT chainContext = nullptr;
    // A null engine and a null time mean the default engine and the current time. Failure drops
    // only this certificate: true is returned and the load continues.
    if (!CertGetCertificateChain(nullptr, cert, nullptr, nullptr, &para, 0, nullptr, &chainContext)) {
        trace(734, "GetCertificateChain failed %d", static_cast<int>(GetLastError()));
        return true;
    }
    chain.reset(chainContext);
    // A chain context can hold several simple chains; each is reported on its own, all with the
    // same key.
    for (DWORD i = 0; i < chain.get()->cChain; ++i) {
        if (!reportChain(env, self, cb, cert, chain.get()->rgpChain[i], hasKey ? &key : nullptr, keyLength)) {
            return false;
        }
    }
    return true;
}

// Wide copy of a provider parameter that CryptoAPI gives as ANSI text;
// null with the last error set, or with OutOfMemoryError pending.
WideText providerText(JNIEnv* env, HCRYPTPROV provider, DWORD param) {
    DWORD size = 0;
    if (!CryptGetProvParam(provider, param, nullptr, &size, 0)) {
        return nullptr;
    }
    NativeBuffer narrow = allocNative(env, size + 1);
    if (!narrow) {
        return nullptr;
    }
    if (!CryptGetProvParam(provider, param, narrow.get(), &size, 0)) {
        return nullptr;
    }
    narrow[size] = '\0';
    return ansiToWide(env, reinterpret_cast<const char*>(narrow.get()));
}

// Opens the current user's store named by the Java string; null with an exception pending.
bool openUserStore(JNIEnv* env, jstring storeName, CertStore& store) {
    WideChars name(env, storeName);
    if (!name || name.get() == nullptr) {
        return false;
    }
    store.reset(CertOpenSystemStoreW(0, name.get()));
    if (!store) {
        throwError(env, kKeyStoreException, GetLastError());
        return false;
    }
    return true;
}

// Registry stores may keep changes in memory until committed (Wine writes
// deletions only then); committing an unchanged store does nothing.
void commitStore(JNIEnv* env, HCERTSTORE store) {
    // With flags of 0 only changes are written. The function may leave an exception pending
    // without telling its caller, so it has to be the last step.
    if (!CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr)) {
        throwError(env, kKeyStoreException, GetLastError());
    }
}

bool parseCertificate(JNIEnv* env, jbyteArray encoding, jint length, CertContext& cert) {
    NativeBuffer bytes = copyFromArray(env, encoding, length);
    if (!bytes) {
        return false;
    }
    // The new context keeps its own copy of the encoding, so bytes may be freed when this function
    // returns.
    cert.reset(CertCreateCertificateContext(X509_ASN_ENCODING, bytes.get(), static_cast<DWORD>(length)));
    if (!cert) {
        throwError(env, kCertificateParsingException, GetLastError());
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

JNIEXPORT void JNICALL Java_zeph_security_mscapi_CKeyStore_loadKeysOrCertificateChains(JNIEnv* env, jobject self,
                                                                                     jstring storeName,
                                                                                     jint location) {
    WideChars name(env, storeName);
    if (!name || name.get() == nullptr) {
        return;
    }
    CertStore store;
    if (location == 0) {
        store.reset(CertOpenSystemStoreW(0, name.get()));
    } else if (location == 1) {
        store.reset(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                  CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_MAXIMUM_ALLOWED_FLAG, name.get()));
    } else {
        trace(454, "jCertStoreLocation is not a valid value");
        return;
    }
    if (!store) {
        throwError(env, kKeyStoreException, GetLastError());
        return;
    }

    LocalRef<jclass> listClass(env, env->FindClass("java/util/ArrayList"));
    if (!listClass) {
        return;
    }
    LocalRef<jclass> selfClass(env, env->GetObjectClass(self));
    StoreCallbacks cb{listClass.get(), env->GetMethodID(listClass.get(), "<init>", "()V"), nullptr, nullptr, nullptr};
    if (cb.listConstructor == nullptr || !selfClass) {
        return;
    }
    cb.generateCertificate = env->GetMethodID(selfClass.get(), "generateCertificate", "([BLjava/util/Collection;)V");
    if (cb.generateCertificate == nullptr) {
        return;
    }
    cb.generateCertificateChain =
        env->GetMethodID(selfClass.get(), "generateCertificateChain", "(Ljava/lang/String;Ljava/util/Collection;)V");
    if (cb.generateCertificateChain == nullptr) {
        return;
    }
    cb.generateKeyAndCertificateChain = env->GetMethodID(selfClass.get(), "generateKeyAndCertificateChain",
                                                         "(ZLjava/lang/String;JJILjava/util/Collection;)V");
    if (cb.generateKeyAndCertificateChain == nullptr) {
        return;
    }

    PCCERT_CONTEXT cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(store.get(), cert)) != nullptr) {
        if (!reportCertificate(env, self, cb, cert)) {
            CertFreeCertificateContext(cert);
            return;
        }
    }
}

JNIEXPORT void JNICALL Java_zeph_security_mscapi_CKeyStore_storeCertificate(JNIEnv* env, jobject, jstring storeName,
                                                                          jstring alias, jbyteArray encoding,
                                                                          jint encodingLength, jlong provider,
                                                                          jlong key) {
    CertStore store;
    CertContext cert;
    // The certificate is parsed only if the store opened, so at most one exception is raised.
    if (!openUserStore(env, storeName, store) || !parseCertificate(env, encoding, encodingLength, cert)) {
        return;
    }

    jsize aliasLength = 0;
    WideText aliasText = wideCopy(env, alias, aliasLength);
    if (!aliasText) {
        return;
    }
    // The size is in bytes and includes the terminator: the alias "key1" gives (4 + 1) * 2 = 10.
    CRYPT_DATA_BLOB friendlyBlob{static_cast<DWORD>((aliasLength + 1) * sizeof(wchar_t)),
                                 reinterpret_cast<BYTE*>(aliasText.get())};
    if (!CertSetCertificateContextProperty(cert.get(), CERT_FRIENDLY_NAME_PROP_ID, 0, &friendlyBlob)) {
        throwError(env, kKeyStoreException, GetLastError());
        return;
    }

    // Both handles are needed to link the certificate to a CryptoAPI container. For a CNG key,
    // where key is 0, or with no key at all, the certificate is stored without this link.
    if (provider != 0 && key != 0) {
        const auto hProv = static_cast<HCRYPTPROV>(provider);
        WideText container = providerText(env, hProv, PP_CONTAINER);
        // Asked for only if the container name was found, so that a second query does not replace
        // the first one's error.
        WideText providerName = container ? providerText(env, hProv, PP_NAME) : nullptr;
        // Tested before the nulls below: a text may be missing because memory ran out, and that
        // pending exception must not be followed by another throw.
        if (env->ExceptionCheck()) {
            return;
        }
        DWORD providerType = 0;
        DWORD size = sizeof(providerType);
        DWORD algId = 0;
        DWORD algSize = sizeof(algId);
        if (!container || !providerName ||
            !CryptGetProvParam(hProv, PP_PROVTYPE, reinterpret_cast<BYTE*>(&providerType), &size, 0) ||
            !CryptGetKeyParam(static_cast<HCRYPTKEY>(key), KP_ALGID, reinterpret_cast<BYTE*>(&algId), &algSize, 0)) {
            throwError(env, kKeyStoreException, GetLastError());
            return;
        }
        const DWORD keySpec = keySpecOf(algId);
        // No API call has failed at this point, so the error code is given explicitly instead of
        // being read from the last error.
        if (keySpec == 0) {
            throwError(env, kKeyStoreException, static_cast<unsigned long>(NTE_BAD_ALGID));
            return;
        }
        // The structure only points at the two texts, so container and providerName have to live
        // until the property has been set.
        CRYPT_KEY_PROV_INFO info{};
        info.pwszContainerName = container.get();
        info.pwszProvName = providerName.get();
        info.dwProvType = providerType;
        info.dwKeySpec = keySpec;
        if (!CertSetCertificateContextProperty(cert.get(), CERT_KEY_PROV_INFO_PROP_ID, 0, &info)) {
            throwError(env, kKeyStoreException, GetLastError());
            return;
        }
    }
    // Added only after the friendly name and key link are set, because the store takes the
    // certificate along with its properties. An existing entry for the same certificate is
    // replaced, not duplicated.
    if (!CertAddCertificateContextToStore(store.get(), cert.get(), CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
        throwError(env, kKeyStoreException, GetLastError());
        return;
    }
    commitStore(env, store.get());
}

JNIEXPORT void JNICALL Java_zeph_security_mscapi_CKeyStore_removeCertificate(JNIEnv* env, jobject, jstring storeName,
                                                                           jstring alias, jbyteArray encoding,
                                                                           jint encodingLength) {
    CertStore store;
    CertContext cert;
    if (!openUserStore(env, storeName, store) || !parseCertificate(env, encoding, encodingLength, cert)) {
        return;
    }
    // CERT_FIND_EXISTING looks for the same certificate as the parsed one. The store's own context
    // is needed, as the parsed copy carries no friendly name and is not part of the store.
    CertContext found(
        CertFindCertificateInStore(store.get(), kCertEncoding, 0, CERT_FIND_EXISTING, cert.get(), nullptr));
    if (!found) {
        throwError(env, kKeyStoreException, GetLastError());
        return;
    }

    bool failed = false;
    WideText name = friendlyName(env, found.get(), failed);
    // Null covers two cases: the certificate has no name, so there is nothing to compare, or
    // memory ran out and the exception is already pending.
    if (!name) {
        return;
    }
    // No name equals a missing alias: nothing to remove.
    if (alias == nullptr) {
        return;
    }
    jsize aliasLength = 0;
    WideText wanted = wideCopy(env, alias, aliasLength);
    // The lengths are compared first, so a prefix such as "key" does not match "key1" and wmemcmp
    // stays within both texts. The match is case-sensitive, and a mismatch returns without an
    // exception or a deletion.
    if (!wanted || std::wcslen(name.get()) != static_cast<std::size_t>(aliasLength) ||
        std::wmemcmp(name.get(), wanted.get(), static_cast<std::size_t>(aliasLength)) != 0) {
        return;
    }
    // The deletion frees the context whether or not it succeeds.
    if (!CertDeleteCertificateFromStore(found.release())) {
        throwError(env, kKeyStoreException, GetLastError());
        return;
    }
    commitStore(env, store.get());
}

JNIEXPORT jobject JNICALL Java_zeph_security_mscapi_CKeyStore_storePrivateKey(JNIEnv* env, jobject, jstring algorithm,
                                                                            jbyteArray keyBlob,
                                                                            jstring containerName, jint keySize) {
    if (keyBlob == nullptr) {
        throwError(env, kKeyStoreException, ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // A private key blob: read into a buffer that is wiped, not through the VM's copy.
    NativeBuffer blob = copyWholeArray(env, keyBlob);
    if (!blob) {
        return nullptr;
    }
    WideChars container(env, containerName);
    if (!checkContainerName(env, container, kKeyStoreException)) {
        return nullptr;
    }
    NewKeyContainer made(container.get());
    if (!made.create(PROV_RSA_FULL)) {
        throwError(env, kKeyStoreException, GetLastError());
        return nullptr;
    }
    jobject key = importCapiKeyObject(env, made.provider(), blob.bytes(), "zeph/security/mscapi/CPrivateKey",
                                      "(Ljava/lang/String;JJI)Lzeph/security/mscapi/CPrivateKey;", algorithm, keySize);
    if (key != nullptr) {
        made.keep();
    }
    return key;
}

JNIEXPORT void JNICALL Java_zeph_security_mscapi_CKeyStore_destroyKeyContainer(JNIEnv* env, jobject,
                                                                             jstring containerName) {
    WideChars container(env, containerName);
    if (!checkContainerName(env, container, kKeyStoreException, "CryptAcquireContext failure")) {
        return;
    }
    HCRYPTPROV provider = 0;
    if (!CryptAcquireContextW(&provider, container.get(), nullptr, PROV_RSA_FULL, CRYPT_DELETEKEYSET)) {
        throwErrorWithText(env, kKeyStoreException, "CryptAcquireContext failure", GetLastError());
    }
}

JNIEXPORT void JNICALL Java_zeph_security_mscapi_CKeyStore_removeCngKey(JNIEnv* env, jobject, jlong key) {
    // Success deletes the stored key and also frees the handle, so the caller must not pass it to
    // CKey.cleanUp afterwards. The error is the returned status, not the last error.
    const SECURITY_STATUS status = NCryptDeleteKey(static_cast<NCRYPT_KEY_HANDLE>(key), 0);
    if (status != ERROR_SUCCESS) {
        throwError(env, kKeyException, static_cast<unsigned long>(status));
    }
}

JNIEXPORT jbyteArray JNICALL Java_zeph_security_mscapi_CKeyStore_generateRSAPrivateKeyBlob(
    JNIEnv* env, jobject, jint bits, jbyteArray modulus, jbyteArray publicExponent, jbyteArray privateExponent,
    jbyteArray primeP, jbyteArray primeQ, jbyteArray exponentP, jbyteArray exponentQ, jbyteArray coefficient) {
    return buildRsaKeyBlob(env, bits, modulus, publicExponent, privateExponent, primeP, primeQ, exponentP, exponentQ,
                           coefficient);
}

}  // extern "C"
