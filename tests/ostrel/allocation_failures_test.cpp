// Each native allocation of the library refused in turn, for every export
// that allocates: the call gives up with OutOfMemoryError pending, makes no
// JNI call while it is pending (the test environment reports any such call
// as a failure), and leaves no key container behind.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bridge.h"
#include "crypto_kit.h"
#include "failing_allocations.h"
#include "java_model.h"
#include "jnienv/gtest.h"

namespace ostrel_test {
namespace {

// Exercises the library's exports while native memory is refused to them. Tests fill a table of
// named calls, and refuseEachAllocation first runs a call with nothing refused to count its
// allocations, then repeats it once per allocation, refusing a different one each time. Keys,
// stores and contexts shared between runs are made before the table, with memory working. Refusal
// lasts as long as a FailingAllocations object lives, so the exception is taken and the clean-up
// step runs after that object is gone.
class AllocationFailures : public jnienv::VmTest {
protected:
    // Members are initialised in the order they are declared, so bridge() has run before
    // GetModuleHandleW looks for the module. That function loads nothing: it finds a DLL already
    // in the process or returns null.
    AllocationFailures() : model(vm), n(bridge()), library(GetModuleHandleW(L"ostrel.dll")) {}

    jstring str(const std::string& s) { return vm.newString(s); }
    jbyteArray bytes(const Bytes& b) { return javaBytes(vm, b); }

    // A call runs once more than it has allocations, so it has to be repeatable. Whatever one run
    // leaves behind must be removed by after() or be harmless to the next run.
    struct Case {
        const char* name;
        std::function<void()> call;   // one call of the export, with arguments of its own
        std::function<void()> after;  // checks and clean-up after each call, nothing counted
    };

    // Runs each case once to count its allocations, then once with each of
    // them refused.
    void refuseEachAllocation(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            int total = 0;
            {
                // Refusals are numbered from 1, so 0 matches no allocation and the object merely
                // counts them.
                FailingAllocations none(library, 0);
                // A fatal assertion in a helper returns from the helper alone. The remaining cases
                // are dropped, but the test body goes on to whatever follows the table.
                ASSERT_TRUE(none.watching()) << "the library's malloc() cannot be replaced";
                c.call();
                total = none.calls();
            }
            // An exception from the counting run is not itself a failure; its class is kept to
            // explain a count of zero. It has to be taken here all the same, or it would still be
            // pending in the next native call.
            const Thrown unrefused = takeException(vm);
            c.after();
            // With a count of zero the loop below would not run at all and the case would pass
            // without having tested anything.
            EXPECT_GT(total, 0) << "no allocation to refuse (" << unrefused.className << ")";
            // A call that allocates three times is run here with refused = 1, 2 and 3, which makes
            // four runs with the counting one. Each run gets past the allocations before the
            // refused one, so a different amount of partly finished work has to be undone.
            for (int refused = 1; refused <= total; ++refused) {
                SCOPED_TRACE("allocation " + std::to_string(refused) + " of " + std::to_string(total));
                bool reached = false;
                {
                    FailingAllocations failing(library, refused);
                    c.call();
                    // The flag is copied out because the object goes at the end of this block. It
                    // stays false if a run makes fewer allocations than the counting run did, and
                    // then the refusal was never put to the test.
                    reached = failing.refused();
                }
                const Thrown t = takeException(vm);
                c.after();
                EXPECT_TRUE(reached);
                EXPECT_EQ(t.className, "java/lang/OutOfMemoryError") << t.message;
                EXPECT_EQ(t.message, "Native memory allocation failed");
            }
        }
    }

    JavaModel model;
    const Natives& n;
    HMODULE library;
};

TEST_F(AllocationFailures, KeysAndContainers) {
    CapiKey source(PROV_RSA_FULL, AT_KEYEXCHANGE, 1024);
    const Bytes privateBlob = source.exportBlob(PRIVATEKEYBLOB);
    const Bytes publicBlob = source.exportBlob(PUBLICKEYBLOB);
    std::string container;
    jobject made = nullptr;
    // A key handed to Java is released and its container deleted; a failed
    // call must not have left one.
    auto dropMade = [&](DWORD providerType) {
        // The pointer is set when the export succeeded, as in the counting run. The handles are
        // released before the container is deleted, and providerType has to match the provider the
        // export used, or the wrong container would be looked up.
        if (made != nullptr) {
            const KeyObject k = model.keyObject(made);
            n.cleanUp(env, nullptr, k.first, k.second);
            deleteContainer(container, providerType);
        } else {
            EXPECT_FALSE(containerExists(container, providerType)) << "a failed call left its container";
        }
        made = nullptr;
    };
    std::string doomed;

    refuseEachAllocation({
        {"storePrivateKey",
         [&] {
             // A new name for each run keeps a container left by one run from making the next fail
             // for a reason that has nothing to do with memory.
             container = uniqueName("ostrel-refused");
             made = n.storePrivateKey(env, model.newKeyStore(), str("RSA"), bytes(privateBlob), str(container), 1024);
         },
         [&] { dropMade(PROV_RSA_FULL); }},
        {"generateCKeyPair",
         [&] {
             container = uniqueName("ostrel-refused");
             made = n.generateCKeyPair(env, nullptr, str("RSA"), 512, str(container));
         },
         [&] { dropMade(PROV_RSA_AES); }},
        {"destroyKeyContainer",
         [&] {
             // The container is made directly through CryptoAPI and its handle closed again, so
             // the export has something real to delete. A refused call may leave it in place,
             // which is why the clean-up step deletes it under the same name.
             doomed = uniqueName("ostrel-doomed");
             HCRYPTPROV provider = 0;
             if (CryptAcquireContextW(&provider, utf16(doomed).c_str(), nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET)) {
                 CryptReleaseContext(provider, 0);
             }
             n.destroyKeyContainer(env, model.newKeyStore(), str(doomed));
         },
         [&] { deleteContainer(doomed, PROV_RSA_FULL); }},
        {"getContainerName",
         [&] { n.getContainerName(env, nullptr, static_cast<jlong>(source.provider())); },
         [] {}},
        {"getPublicKeyBlob",
         [&] { n.getPublicKeyBlob(env, nullptr, static_cast<jlong>(source.provider()), static_cast<jlong>(source.key())); },
         [] {}},
        {"getModulus", [&] { n.getModulus(env, nullptr, bytes(publicBlob)); }, [] {}},
        {"getExponent", [&] { n.getExponent(env, nullptr, bytes(publicBlob)); }, [] {}},
        {"generateRSAPrivateKeyBlob",
         [&] {
             // For a 1024-bit key the modulus and private exponent take 128 bytes, and the two
             // primes, two exponents and coefficient take 64 bytes each. The contents are mere
             // filler.
             const Bytes half(64, 0x35), full(128, 0x53);
             n.generateRSAPrivateKeyBlob(env, nullptr, 1024, bytes(full), bytes({1, 0, 1}), bytes(full), bytes(half),
                                         bytes(half), bytes(half), bytes(half), bytes(half));
         },
         [] {}},
        {"generatePublicKeyBlob",
         [&] { n.generatePublicKeyBlob(env, nullptr, 1024, bytes(Bytes(128, 0x53)), bytes({1, 0, 1})); },
         [] {}},
    });
}

TEST_F(AllocationFailures, CertificateStores) {
    TestStore store;
    CapiKey key(PROV_RSA_FULL, AT_KEYEXCHANGE, 1024);
    CapiKey other(PROV_RSA_FULL, AT_KEYEXCHANGE, 1024);
    struct CertFree {
        void operator()(PCCERT_CONTEXT c) const { CertFreeCertificateContext(c); }
    };
    std::unique_ptr<const CERT_CONTEXT, CertFree> listed(makeCertificate({"CN=listed", L"listed", &other}));
    // Gives the load something to report; an empty store would leave it no certificate to work on.
    store.add(listed.get());
    std::unique_ptr<const CERT_CONTEXT, CertFree> cert(makeCertificate({"CN=refusals", L"", &key, false}));
    const Bytes encoding = encodingOf(cert.get());
    const jint length = static_cast<jint>(encoding.size());
    // Handles that a load hands to Java are Java's to release.
    auto releaseReported = [&] {
        // Events of the other kinds carry no handles to release. The list is cleared afterwards,
        // since a handle still listed would be released a second time after the next run.
        for (const StoreEvent& e : model.events()) {
            if (e.kind == StoreEvent::keyAndChain) {
                n.cleanUp(env, nullptr, e.first, e.second);
            }
        }
        model.events().clear();
    };

    refuseEachAllocation({
        {"storeCertificate",
         [&] {
             n.storeCertificate(env, model.newKeyStore(), str(store.name()), str("refusals"), bytes(encoding), length,
                                static_cast<jlong>(key.provider()), static_cast<jlong>(key.key()));
         },
         [] {}},
        {"removeCertificate",
         [&] {
             // Through a handle of its own: the store's long-lived one may
             // still hold the certificate that the last call removed.
             HCERTSTORE fresh = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER,
                                              utf16(store.name()).c_str());
             // Replacing an existing entry lets this preparation succeed whether or not the
             // previous run got as far as removing the certificate.
             CertAddCertificateContextToStore(fresh, cert.get(), CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
             // Writes the addition through to the stored copy before the export looks for the
             // certificate through another handle.
             CertControlStore(fresh, 0, CERT_STORE_CTRL_COMMIT, nullptr);
             CertCloseStore(fresh, 0);
             n.removeCertificate(env, model.newKeyStore(), str(store.name()), str("refusals"), bytes(encoding), length);
         },
         [] {}},
        {"loadKeysOrCertificateChains",
         [&] { n.loadKeysOrCertificateChains(env, model.newKeyStore(), str(store.name()), 0); },
         releaseReported},
    });
}

TEST_F(AllocationFailures, SignaturesCipherAndSeeds) {
    CapiKey key(PROV_RSA_AES, AT_KEYEXCHANGE, 1024);
    const jlong provider = static_cast<jlong>(key.provider());
    const jlong capiKey = static_cast<jlong>(key.key());
    const Bytes hash(32, 0x5A);
    // Both signatures are made before anything is refused, so the verification cases start from
    // valid input. A 1024-bit key gives 128 bytes and the 2048-bit CNG key 256.
    const Bytes signed_ = bytesOf(vm, n.signHash(env, nullptr, JNI_FALSE, bytes(hash), 32, str("SHA-256"), provider, capiKey));
    ASSERT_EQ(signed_.size(), 128u);
    const Bytes material(100, 0x11);
    jintArray status = static_cast<jintArray>(vm.newArray(std::vector<jint>{0}));
    const jlong context = n.getContext(env, nullptr);
    ASSERT_NE(context, 0);
    CngKey cng(2048);
    const jlong cngKey = static_cast<jlong>(cng.get());
    const Bytes cngSigned = bytesOf(vm, n.signCngHash(env, nullptr, 1, bytes(hash), 32, 0, str("SHA-256"), cngKey, 0));
    ASSERT_EQ(cngSigned.size(), 256u);

    refuseEachAllocation({
        {"signHash",
         [&] { n.signHash(env, nullptr, JNI_FALSE, bytes(hash), 32, str("SHA-256"), provider, capiKey); },
         [] {}},
        {"verifySignedHash",
         [&] {
             n.verifySignedHash(env, nullptr, bytes(hash), 32, str("SHA-256"), bytes(signed_),
                                static_cast<jint>(signed_.size()), provider, capiKey);
         },
         [] {}},
        {"signCngHash",
         [&] { n.signCngHash(env, nullptr, 1, bytes(hash), 32, 0, str("SHA-256"), cngKey, 0); },
         [] {}},
        {"verifyCngSignedHash",
         [&] {
             n.verifyCngSignedHash(env, nullptr, 1, bytes(hash), 32, bytes(cngSigned), 256, 0, str("SHA-256"), cngKey,
                                   0);
         },
         [] {}},
        {"encryptDecrypt",
         [&] { n.encryptDecrypt(env, nullptr, status, bytes(Bytes(128, 0x11)), 100, capiKey, JNI_TRUE); },
         [] {}},
        {"cngEncryptDecrypt",
         [&] { n.cngEncryptDecrypt(env, nullptr, status, bytes(Bytes(256, 0x11)), 100, cngKey, JNI_TRUE); },
         [] {}},
        {"generateSeed", [&] { n.generateSeed(env, nullptr, context, 64, nullptr); }, [] {}},
        {"generateSeed with seed material",
         [&] { n.generateSeed(env, nullptr, context, -1, bytes(material)); },
         [] {}},
    });
    // Both seed cases use this context, so it can be released only after the whole table has run.
    n.releaseContext(env, nullptr, context);
}

}  // namespace
}  // namespace ostrel_test
