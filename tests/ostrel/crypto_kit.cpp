#include "crypto_kit.h"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>

namespace ostrel_test {

namespace {

// Seeded once, on first use. The seed is printed so that a failing run can be repeated by setting
// OSTREL_SEED to it.
std::mt19937_64& generator() {
    static std::mt19937_64 g = [] {
        const char* fixed = std::getenv("OSTREL_SEED");
        const unsigned long long seed = fixed ? std::strtoull(fixed, nullptr, 10) : std::random_device{}();
        std::printf("ostrel test seed: OSTREL_SEED=%llu\n", seed);
        return std::mt19937_64(seed);
    }();
    return g;
}

// Reports the thread's last error, so it must be called right after the call that failed.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + " failed, error " + std::to_string(GetLastError()));
}

Bytes encodeName(const std::string& x500) {
    if (x500.empty()) {
        return {0x30, 0x00};  // an empty sequence of names
    }
    // The first call asks for the length, the second fills the buffer, and the resize keeps just
    // the bytes that were written.
    DWORD size = 0;
    if (!CertStrToNameA(X509_ASN_ENCODING, x500.c_str(), CERT_X500_NAME_STR, nullptr, nullptr, &size, nullptr)) {
        fail("CertStrToNameA");
    }
    Bytes out(size);
    CertStrToNameA(X509_ASN_ENCODING, x500.c_str(), CERT_X500_NAME_STR, nullptr, out.data(), &size, nullptr);
    out.resize(size);
    return out;
}

}  // namespace

bool runningOnWine() {
    // Wine's ntdll exports this function and the one of Windows does not.
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

jbyteArray javaBytes(jnienv::Vm& vm, const Bytes& bytes) {
    // jbyte is signed: 0x80 becomes -128 here, and bytesOf turns it back into 0x80.
    return static_cast<jbyteArray>(vm.newArray(std::vector<jbyte>(bytes.begin(), bytes.end())));
}

Bytes bytesOf(jnienv::Vm& vm, jbyteArray array) {
    if (array == nullptr) {
        return {};
    }
    const std::vector<jbyte> e = vm.elements<jbyte>(array);
    return Bytes(e.begin(), e.end());
}

Bytes reversed(Bytes bytes) {
    return Bytes(bytes.rbegin(), bytes.rend());
}

Bytes randomBytes(std::size_t count) {
    Bytes out(count);
    for (auto& b : out) {
        b = static_cast<std::uint8_t>(generator()());
    }
    return out;
}

std::string uniqueName(const std::string& prefix) {
    // 16 hexadecimal digits and the terminator need 17 chars. With a fixed OSTREL_SEED the same
    // names return in the next run, so the owners' clean-up matters.
    char suffix[20];
    std::snprintf(suffix, sizeof(suffix), "%016llx", static_cast<unsigned long long>(generator()()));
    return prefix + "-" + suffix;
}

std::wstring utf16(const std::string& utf8) {
    const std::u16string units = jnienv::utf8ToUtf16(utf8);
    return std::wstring(units.begin(), units.end());
}

std::string utf8(const std::wstring& utf16) {
    return jnienv::utf16ToUtf8(std::u16string(utf16.begin(), utf16.end()));
}

std::wstring ansiLetter() {
    for (const wchar_t* letter : {L"\u0153", L"\u017e", L"\u0436", L"\u03bb", L"\u05d0"}) {
        char bytes[4] = {};
        BOOL lossy = FALSE;
        if (WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, letter, 1, bytes, sizeof(bytes), nullptr, &lossy) == 1 &&
            !lossy && static_cast<unsigned char>(bytes[0]) != static_cast<unsigned>(letter[0])) {
            return letter;
        }
    }
    return {};
}

bool containerExists(const std::string& name, DWORD providerType) {
    HCRYPTPROV provider = 0;
    if (!CryptAcquireContextW(&provider, utf16(name).c_str(), nullptr, providerType, 0)) {
        return false;
    }
    CryptReleaseContext(provider, 0);
    return true;
}

void deleteContainer(const std::string& name, DWORD providerType) {
    HCRYPTPROV gone = 0;
    CryptAcquireContextW(&gone, utf16(name).c_str(), nullptr, providerType, CRYPT_DELETEKEYSET);
}

std::string errorText(unsigned long code) {
    char text[501];
    // The text is kept as the system returns it, including any line break at its end, so the
    // library has to do the same for the messages to match. If there is no text, n is 0 and the
    // result reads like "error 12345, Unknown error".
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                                   500, nullptr);
    text[n] = '\0';
    return "error " + std::to_string(code) + ", " + (n ? text : "Unknown error");
}

std::string prefixedErrorText(const std::string& prefix, unsigned long code) {
    return prefix + ": " + errorText(code);
}

Thrown takeException(jnienv::Vm& vm) {
    // Class and message are read before the exception is cleared, as they are gone afterwards.
    Thrown t{vm.pendingExceptionClass(), vm.pendingExceptionMessage()};
    vm.clearException();
    return t;
}

CapiKey::CapiKey(DWORD providerType, DWORD keySpec, DWORD bits, bool exportable, std::string container)
    : container_(container.empty() ? uniqueName("ostrel") : std::move(container)),
      providerType_(providerType),
      keySpec_(keySpec) {
    if (!CryptAcquireContextW(&provider_, utf16(container_).c_str(), nullptr, providerType, CRYPT_NEWKEYSET)) {
        fail("CryptAcquireContextW");
    }
    if (!CryptGenKey(provider_, keySpec, (bits << 16) | (exportable ? CRYPT_EXPORTABLE : 0), &key_)) {
        fail("CryptGenKey");
    }
    // Wine's provider saves a container's keys only when its last handle
    // goes; reopen so that other handles (a certificate's) see the key.
    CryptDestroyKey(key_);
    CryptReleaseContext(provider_, 0);
    if (!CryptAcquireContextW(&provider_, utf16(container_).c_str(), nullptr, providerType, 0) ||
        !CryptGetUserKey(provider_, keySpec, &key_)) {
        fail("reopening the key container");
    }
}

CapiKey::~CapiKey() {
    CryptDestroyKey(key_);
    CryptReleaseContext(provider_, 0);
    deleteContainer(container_, providerType_);
}

Bytes CapiKey::exportBlob(DWORD blobType) const {
    DWORD size = 0;
    // Exporting a private key fails here unless the key was created as exportable.
    if (!CryptExportKey(key_, 0, blobType, 0, nullptr, &size)) {
        fail("CryptExportKey");
    }
    Bytes out(size);
    CryptExportKey(key_, 0, blobType, 0, out.data(), &size);
    out.resize(size);
    return out;
}

CngKey::CngKey(DWORD bits) {
    // The key has no name, so it is not stored and needs no deletion, just its handles freed. The
    // length must be set before NCryptFinalizeKey, which creates the actual key.
    if (NCryptOpenStorageProvider(&provider_, MS_KEY_STORAGE_PROVIDER, 0) != ERROR_SUCCESS ||
        NCryptCreatePersistedKey(provider_, &key_, BCRYPT_RSA_ALGORITHM, nullptr, 0, 0) != ERROR_SUCCESS ||
        NCryptSetProperty(key_, NCRYPT_LENGTH_PROPERTY, reinterpret_cast<BYTE*>(&bits), sizeof(bits), 0) !=
            ERROR_SUCCESS ||
        NCryptFinalizeKey(key_, 0) != ERROR_SUCCESS) {
        throw std::runtime_error("CNG RSA key creation failed");
    }
}

CngKey::~CngKey() {
    NCryptFreeObject(key_);
    NCryptFreeObject(provider_);
}

PCCERT_CONTEXT makeCertificate(const CertOptions& o) {
    Bytes subject = encodeName(o.subject);
    CERT_NAME_BLOB subjectBlob{static_cast<DWORD>(subject.size()), subject.data()};
    PCCERT_CONTEXT cert = nullptr;
    CRYPT_KEY_PROV_INFO info{};
    std::wstring container = o.key ? utf16(o.key->container()) : L"";
    if (o.key) {
        info.pwszContainerName = container.data();
        info.dwProvType = o.key->providerType();
        info.dwKeySpec = o.key->keySpec();
    }
    if (o.issuerKey == nullptr) {
        CRYPT_ALGORITHM_IDENTIFIER dsa{const_cast<LPSTR>(szOID_X957_SHA1DSA), {}};
        const bool isDss = o.key && o.key->providerType() == PROV_DSS;
        cert = CertCreateSelfSignCertificate(o.key ? o.key->provider() : 0, &subjectBlob, 0, o.key ? &info : nullptr,
                                             isDss ? &dsa : nullptr, nullptr, nullptr, nullptr);
        if (cert == nullptr) {
            fail("CertCreateSelfSignCertificate");
        }
    } else {
        Bytes issuer = encodeName(o.issuer);
        DWORD size = 0;
        CryptExportPublicKeyInfo(o.key->provider(), o.key->keySpec(), X509_ASN_ENCODING, nullptr, &size);
        Bytes publicInfo(size);
        if (!CryptExportPublicKeyInfo(o.key->provider(), o.key->keySpec(), X509_ASN_ENCODING,
                                      reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(publicInfo.data()), &size)) {
            fail("CryptExportPublicKeyInfo");
        }
        Bytes serial = randomBytes(8);
        serial.back() &= 0x7F;
        CERT_INFO ci{};
        ci.dwVersion = CERT_V3;
        ci.SerialNumber = {static_cast<DWORD>(serial.size()), serial.data()};
        ci.SignatureAlgorithm.pszObjId = const_cast<LPSTR>(szOID_RSA_SHA1RSA);
        ci.Issuer = {static_cast<DWORD>(issuer.size()), issuer.data()};
        ci.Subject = subjectBlob;
        SYSTEMTIME now;
        GetSystemTime(&now);
        SystemTimeToFileTime(&now, &ci.NotBefore);
        now.wYear += 1;
        SystemTimeToFileTime(&now, &ci.NotAfter);
        now.wYear -= 2;
        SystemTimeToFileTime(&now, &ci.NotBefore);
        ci.SubjectPublicKeyInfo = *reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(publicInfo.data());
        size = 0;
        CryptSignAndEncodeCertificate(o.issuerKey->provider(), o.issuerKey->keySpec(), X509_ASN_ENCODING,
                                      X509_CERT_TO_BE_SIGNED, &ci, &ci.SignatureAlgorithm, nullptr, nullptr, &size);
        Bytes encoded(size);
        if (!CryptSignAndEncodeCertificate(o.issuerKey->provider(), o.issuerKey->keySpec(), X509_ASN_ENCODING,
                                           X509_CERT_TO_BE_SIGNED, &ci, &ci.SignatureAlgorithm, nullptr,
                                           encoded.data(), &size)) {
            fail("CryptSignAndEncodeCertificate");
        }
        cert = CertCreateCertificateContext(X509_ASN_ENCODING, encoded.data(), size);
        if (cert == nullptr) {
            fail("CertCreateCertificateContext");
        }
        if (o.linkKey && !CertSetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, 0, &info)) {
            fail("CertSetCertificateContextProperty");
        }
    }
    if (!o.linkKey) {
        CertSetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, 0, nullptr);
    }
    if (!o.friendlyName.empty()) {
        CRYPT_DATA_BLOB name{static_cast<DWORD>((o.friendlyName.size() + 1) * sizeof(wchar_t)),
                             reinterpret_cast<BYTE*>(const_cast<wchar_t*>(o.friendlyName.c_str()))};
        if (!CertSetCertificateContextProperty(cert, CERT_FRIENDLY_NAME_PROP_ID, 0, &name)) {
            fail("CertSetCertificateContextProperty");
        }
    }
    return cert;
}

Bytes encodingOf(PCCERT_CONTEXT cert) {
    return Bytes(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded);
}

TestStore::TestStore(DWORD location, const std::string& prefix) : name_(uniqueName(prefix)), location_(location) {
    store_ = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, location, utf16(name_).c_str());
    if (store_ == nullptr) {
        fail("CertOpenStore");
    }
}

TestStore::~TestStore() {
    CertCloseStore(store_, 0);
    HCERTSTORE gone = nullptr;
    gone = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, location_ | CERT_STORE_DELETE_FLAG, utf16(name_).c_str());
    (void)gone;
}

void TestStore::add(PCCERT_CONTEXT cert) {
    // The store keeps its own copy, and the caller still has to free `cert`.
    if (!CertAddCertificateContextToStore(store_, cert, CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
        fail("CertAddCertificateContextToStore");
    }
    // Wine writes a registry store back only on commit or close.
    CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr);
}

std::vector<Bytes> TestStore::enumerate() const {
    HCERTSTORE fresh = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, location_, utf16(name_).c_str());
    std::vector<Bytes> out;
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(fresh, c)) != nullptr;) {
        out.push_back(encodingOf(c));
    }
    CertCloseStore(fresh, 0);
    return out;
}

}  // namespace ostrel_test
