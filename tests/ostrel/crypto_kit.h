// Test-side helpers: Java arrays and strings, expected exception texts, and
// Windows keys and certificates made directly through CryptoAPI and CNG.
#pragma once

#include <windows.h>
#include <wincrypt.h>
#include <ncrypt.h>
#include <jni.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "jnienv/jnienv.h"

namespace ostrel_test {

using Bytes = std::vector<std::uint8_t>;

jbyteArray javaBytes(jnienv::Vm& vm, const Bytes& bytes);
Bytes bytesOf(jnienv::Vm& vm, jbyteArray array);
Bytes reversed(Bytes bytes);

// Wine 8 lacks parts of dssenh (CPGetKeyParam aborts the process), of
// ncrypt and of crypt32; tests of those parts skip there.
bool runningOnWine();

// Random bytes and names from the run's seed (OSTREL_SEED, else random;
// printed once so that a failing run can be repeated).
Bytes randomBytes(std::size_t count);
std::string uniqueName(const std::string& prefix);

// UTF-8 text as Windows' wide text, and back.
std::wstring utf16(const std::string& utf8);
std::string utf8(const std::wstring& utf16);

// A letter outside ASCII that the ANSI code page holds under a byte other
// than its code point (so that a conversion that only widens bytes shows),
// or empty when it has none of the candidates.  CryptoAPI keeps key
// container names in that code page: only such names can be shared.
std::wstring ansiLetter();

// Whether a key container of that name (UTF-8) exists for the provider type.
bool containerExists(const std::string& name, DWORD providerType);
// Deletes the container, if there is one.
void deleteContainer(const std::string& name, DWORD providerType);

// "error <code>, <system text>" and the prefixed form, with the system's own text.
std::string errorText(unsigned long code);
std::string prefixedErrorText(const std::string& prefix, unsigned long code);

// The pending exception's class and message, cleared; {"", ""} when none.
struct Thrown {
    std::string className;
    std::string message;
};
Thrown takeException(jnienv::Vm& vm);

// A CryptoAPI key pair in a new named container (a fresh name unless one
// is given, in UTF-8); the container is deleted at the end.
class CapiKey {
public:
    CapiKey(DWORD providerType, DWORD keySpec, DWORD bits, bool exportable = true, std::string container = {});
    ~CapiKey();
    CapiKey(const CapiKey&) = delete;
    CapiKey& operator=(const CapiKey&) = delete;

    HCRYPTPROV provider() const { return provider_; }
    HCRYPTKEY key() const { return key_; }
    const std::string& container() const { return container_; }
    DWORD providerType() const { return providerType_; }
    DWORD keySpec() const { return keySpec_; }
    Bytes exportBlob(DWORD blobType) const;

private:
    std::string container_;
    DWORD providerType_;
    DWORD keySpec_;
    HCRYPTPROV provider_ = 0;
    HCRYPTKEY key_ = 0;
};

// A CNG RSA key in the software key storage provider.
class CngKey {
public:
    explicit CngKey(DWORD bits);
    ~CngKey();
    CngKey(const CngKey&) = delete;
    CngKey& operator=(const CngKey&) = delete;
    NCRYPT_KEY_HANDLE get() const { return key_; }

private:
    NCRYPT_PROV_HANDLE provider_ = 0;
    NCRYPT_KEY_HANDLE key_ = 0;
};

struct CertOptions {
    CertOptions(std::string subject, std::wstring friendlyName, const CapiKey* key, bool linkKey = true,
                const CapiKey* issuerKey = nullptr, std::string issuer = {})
        : subject(std::move(subject)), friendlyName(std::move(friendlyName)), key(key), linkKey(linkKey),
          issuerKey(issuerKey), issuer(std::move(issuer)) {}

    std::string subject;            // X.500 string, e.g. "CN=alpha"; "" for an empty name
    std::wstring friendlyName;      // none when empty
    const CapiKey* key;             // the certificate's key
    bool linkKey;                   // attach the key's provider information
    const CapiKey* issuerKey;       // signed by this key instead of its own
    std::string issuer;             // the issuer's subject when issuerKey is set
};

// A certificate context (free with CertFreeCertificateContext); throws on failure.
PCCERT_CONTEXT makeCertificate(const CertOptions& options);
Bytes encodingOf(PCCERT_CONTEXT cert);

// A system store of a fresh name (the prefix, UTF-8, and a unique part),
// emptied and deleted at the end.
class TestStore {
public:
    explicit TestStore(DWORD location = CERT_SYSTEM_STORE_CURRENT_USER, const std::string& prefix = "OstrelTest");
    ~TestStore();
    TestStore(const TestStore&) = delete;
    TestStore& operator=(const TestStore&) = delete;

    const std::string& name() const { return name_; }
    HCERTSTORE get() const { return store_; }
    void add(PCCERT_CONTEXT cert);
    // Encodings in the store's enumeration order.
    std::vector<Bytes> enumerate() const;

private:
    std::string name_;
    DWORD location_;
    HCERTSTORE store_ = nullptr;
};

}  // namespace ostrel_test
