/*
 * Loads ostrel.dll from the program's folder and binds its JNI exports to typed function pointers,
 * so that tests can call them without a JVM looking them up. Both accessors build their table on
 * first use and return the same one afterwards. The traced one works on a second module loaded
 * from a copied file, which gives it static state of its own.
 */
#include "bridge.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <gtest/gtest.h>

namespace ostrel_test {

namespace {

std::wstring programDir() {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring dir(path, n);
    // Keeps the trailing separator, so a file name can be appended directly: C:\bin\tests.exe
    // gives C:\bin\.
    return dir.substr(0, dir.find_last_of(L"\\/") + 1);
}

// T is deduced from the field, and the cast checks nothing: a signature in Natives that differs
// from the export still binds, and goes wrong only when called.
template <typename T>
void bind(HMODULE module, T& slot, const char* name) {
    FARPROC f = GetProcAddress(module, name);
    if (f == nullptr) {
        throw std::runtime_error(std::string("ostrel.dll does not export ") + name);
    }
    slot = reinterpret_cast<T>(reinterpret_cast<void*>(f));
}

Natives load(HMODULE module) {
    // Callers pass the LoadLibraryW result straight in, so a failed load surfaces here as an
    // exception.
    if (module == nullptr) {
        throw std::runtime_error("ostrel.dll cannot be loaded");
    }
    Natives n{};
    constexpr const char* ks = "Java_zeph_security_mscapi_CKeyStore_";
    constexpr const char* sig = "Java_zeph_security_mscapi_CSignature_";
    // The returned string is a temporary that lives until the end of the full bind call, which
    // keeps c_str() valid there. The prefix sig with "signHash" gives
    // Java_zeph_security_mscapi_CSignature_signHash.
    auto name = [](const char* prefix, const char* method) { return std::string(prefix) + method; };
    bind(module, n.loadKeysOrCertificateChains, name(ks, "loadKeysOrCertificateChains").c_str());
    bind(module, n.storeCertificate, name(ks, "storeCertificate").c_str());
    bind(module, n.removeCertificate, name(ks, "removeCertificate").c_str());
    bind(module, n.storePrivateKey, name(ks, "storePrivateKey").c_str());
    bind(module, n.destroyKeyContainer, name(ks, "destroyKeyContainer").c_str());
    bind(module, n.removeCngKey, name(ks, "removeCngKey").c_str());
    bind(module, n.generateRSAPrivateKeyBlob, name(ks, "generateRSAPrivateKeyBlob").c_str());
    bind(module, n.signHash, name(sig, "signHash").c_str());
    bind(module, n.verifySignedHash, name(sig, "verifySignedHash").c_str());
    bind(module, n.signCngHash, name(sig, "signCngHash").c_str());
    bind(module, n.verifyCngSignedHash, name(sig, "verifyCngSignedHash").c_str());
    bind(module, n.importPublicKey, name(sig, "importPublicKey").c_str());
    bind(module, n.importECPublicKey, name(sig, "importECPublicKey").c_str());
    // JNI writes the $ of a nested class as _00024, so CSignature$RSA becomes CSignature_00024RSA.
    bind(module, n.generatePublicKeyBlob, "Java_zeph_security_mscapi_CSignature_00024RSA_generatePublicKeyBlob");
    bind(module, n.encryptDecrypt, "Java_zeph_security_mscapi_CRSACipher_encryptDecrypt");
    bind(module, n.cngEncryptDecrypt, "Java_zeph_security_mscapi_CRSACipher_cngEncryptDecrypt");
    bind(module, n.generateCKeyPair, "Java_zeph_security_mscapi_CKeyPairGenerator_00024RSA_generateCKeyPair");
    bind(module, n.getPublicKeyBlob, "Java_zeph_security_mscapi_CPublicKey_getPublicKeyBlob");
    bind(module, n.getExponent, "Java_zeph_security_mscapi_CPublicKey_00024CRSAPublicKey_getExponent");
    bind(module, n.getModulus, "Java_zeph_security_mscapi_CPublicKey_00024CRSAPublicKey_getModulus");
    bind(module, n.cleanUp, "Java_zeph_security_mscapi_CKey_cleanUp");
    bind(module, n.getContainerName, "Java_zeph_security_mscapi_CKey_getContainerName");
    bind(module, n.getKeyType, "Java_zeph_security_mscapi_CKey_getKeyType");
    bind(module, n.getContext, "Java_zeph_security_mscapi_PRNG_getContext");
    bind(module, n.releaseContext, "Java_zeph_security_mscapi_PRNG_releaseContext");
    bind(module, n.generateSeed, "Java_zeph_security_mscapi_PRNG_generateSeed");
    return n;
}

}  // namespace

const Natives& bridge() {
    // The module is never freed, so the pointers stay valid until the program ends. If load
    // throws, the static remains uninitialised and the next call tries again.
    static const Natives natives = load(LoadLibraryW((programDir() + L"ostrel.dll").c_str()));
    return natives;
}

const Natives& tracedBridge() {
    // The copy lives in the temporary folder, so that the build's bin folder
    // holds only what it builds, and goes when the program ends.
    struct Copy {
        std::wstring path;
        HMODULE module = nullptr;
        ~Copy() {
            if (module != nullptr) {
                // Windows refuses to delete a DLL that is still mapped, so unloading comes first.
                FreeLibrary(module);
                DeleteFileW(path.c_str());
            }
        }
    };
    // Declared outside the lambda so that the module outlives the initialisation and the
    // destructor runs at exit.
    static Copy copy;
    static const Natives natives = [] {
        wchar_t temp[MAX_PATH];
        const DWORD n = GetTempPathW(MAX_PATH, temp);
        // GetTempPathW ends its result with a backslash. The process id keeps parallel runs apart:
        // process 4321 uses ostrel_traced_4321.dll.
        copy.path = std::wstring(temp, n) + L"ostrel_traced_" + std::to_wstring(GetCurrentProcessId()) + L".dll";
        if (!CopyFileW((programDir() + L"ostrel.dll").c_str(), copy.path.c_str(), FALSE)) {
            throw std::runtime_error("cannot copy ostrel.dll");
        }
        // The variable is set just around the load, and the empty assignment afterwards removes it
        // from the environment.
        _putenv("CAPI_TRACE=1");
        copy.module = LoadLibraryW(copy.path.c_str());
        _putenv("CAPI_TRACE=");
        return load(copy.module);
    }();
    return natives;
}

std::string captureStdout(void (*body)(void*), void* context) {
    // Empties the buffer before redirection, so that earlier output stays out of the captured
    // text; the second flush pushes the body's own output into it.
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    body(context);
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

}  // namespace ostrel_test
