// Certificate stores and key containers in the test's Wine prefix: loading
// chains with their keys, storing and removing certificates and keys.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>

#include "bridge.h"
#include "crypto_kit.h"
#include "java_model.h"
#include "jnienv/gtest.h"

namespace ostrel_test {
namespace {

// Lets a unique_ptr own a certificate context. Freeing it drops one reference; a copy held by a
// store stays there.
struct CertFree {
    void operator()(PCCERT_CONTEXT c) const { CertFreeCertificateContext(c); }
};
using Cert = std::unique_ptr<const CERT_CONTEXT, CertFree>;

// Takes the certificate out of a system store and writes the store back.
void removeCommitted(HCERTSTORE store, PCCERT_CONTEXT cert) {
    // The context passed in need not belong to this store, so the store's own copy is looked up
    // first: deletion works on the context that the store holds.
    PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, cert, nullptr);
    if (found) {
        // CertDeleteCertificateFromStore also frees the context it is given, even when it fails,
        // so no free follows.
        CertDeleteCertificateFromStore(found);
        CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr);
    }
}

// A root certificate in the user's CA store, where the chain engine finds
// issuers.  It is put there before any test builds a chain, because Wine's
// default chain engine reads the system stores once, when it is made.
class RootCa : public testing::Environment {
public:
    // The key comes first because the certificate is signed with it. No issuer key is given, so
    // the certificate signs itself and can end a chain.
    void SetUp() override {
        key_ = std::make_unique<CapiKey>(PROV_RSA_FULL, AT_KEYEXCHANGE, 1024);
        name_ = "CN=" + uniqueName("Ostrel Root");
        cert_.reset(makeCertificate({name_, L"", key_.get()}));
        HCERTSTORE ca = CertOpenSystemStoreA(0, "CA");
        PCCERT_CONTEXT added = nullptr;
        if (ca && CertAddCertificateContextToStore(ca, cert_.get(), CERT_STORE_ADD_REPLACE_EXISTING, &added)) {
            // The add call returns a context of its own for the stored copy. It is released here,
            // while cert_ keeps the separate one that the tests compare with.
            CertFreeCertificateContext(added);
            CertControlStore(ca, 0, CERT_STORE_CTRL_COMMIT, nullptr);
        }
        CertCloseStore(ca, 0);
    }
    // The order matters: the certificate is taken out of the store while cert_ still exists to
    // search with, and the key goes last, which deletes its container.
    void TearDown() override {
        HCERTSTORE ca = CertOpenSystemStoreA(0, "CA");
        removeCommitted(ca, cert_.get());
        CertCloseStore(ca, 0);
        cert_.reset();
        key_.reset();
    }
    static const CapiKey& key() { return *key_; }
    static const std::string& name() { return name_; }
    static PCCERT_CONTEXT cert() { return cert_.get(); }

private:
    struct Free {
        void operator()(PCCERT_CONTEXT c) const { CertFreeCertificateContext(c); }
    };
    // Static, so that tests reach the root without the environment object. The pointers are filled
    // in SetUp and emptied in TearDown, so the accessors may be used only between the two.
    static inline std::unique_ptr<CapiKey> key_;
    static inline std::string name_;
    static inline std::unique_ptr<const CERT_CONTEXT, Free> cert_;
};

// googletest takes ownership of the object and runs its SetUp before the first test and its
// TearDown after the last. Initialising this constant is what registers it, before main starts the
// tests.
const testing::Environment* const rootCa = testing::AddGlobalTestEnvironment(new RootCa);

// Holds a model of the Java side that records the bridge's callbacks, and the key store object the
// bridge is called on. A test calls load, takes the pending exception and then reads chains(). The
// events of several loads pile up in the model, so a test that loads again clears them first when
// it wants the new ones alone.
class StoreTest : public jnienv::VmTest {
protected:
    StoreTest() : model(vm), n(bridge()), keyStore(model.newKeyStore()) {}

    jstring str(const std::string& s) { return vm.newString(s); }
    // The caller picks the traced or the quiet bridge. Location 0 means the current user's stores
    // and 1 the local machine's; the tests use 2 as an invalid value.
    void load(const Natives& natives, const std::string& store, jint location) {
        natives.loadKeysOrCertificateChains(env, keyStore, str(store), location);
    }
    // The exception is taken and not merely looked at, so a failure here leaves nothing pending
    // for the JNI calls that follow.
    void expectNoException() {
        const Thrown t = takeException(vm);
        EXPECT_EQ(t.className, "") << t.message;
    }
    // Returns the context made for the test, so that its encoding can be compared after the load.
    Cert add(TestStore& store, const CertOptions& options) {
        Cert cert(makeCertificate(options));
        store.add(cert.get());
        return cert;
    }
    // The events of one simple chain: its certificates, then what was reported.
    struct Chain {
        std::vector<Bytes> certificates;
        // Points into model.events(), so it is good until the events are cleared or another load
        // adds to them. It stays null when just certificates were reported.
        const StoreEvent* report = nullptr;
    };
    // Cuts the flat event list into chains by the collection object that the events name. The
    // events certificate(A), certificate(A), keyAndChain(A), certificate(B) give two chains: the
    // first with two certificates and a report, the second with one certificate and no report.
    std::vector<Chain> chains() {
        std::vector<Chain> out;
        jobject current = nullptr;
        for (const auto& e : model.events()) {
            // Two JNI references to one object can differ in value, so the objects are compared
            // through the environment and not with ==. The first event has no predecessor and
            // opens a chain in any case.
            if (out.empty() || !env->IsSameObject(current, e.list)) {
                out.push_back({});
                current = e.list;
            }
            if (e.kind == StoreEvent::certificate) {
                EXPECT_EQ(out.back().report, nullptr) << "certificate after the chain was reported";
                out.back().certificates.push_back(e.encoded);
            } else {
                out.back().report = &e;
            }
        }
        return out;
    }

    JavaModel model;
    const Natives& n;
    jobject keyStore;
};

// The system decides in which order a store enumerates its certificates. The expectations are
// therefore kept by encoding, and the loaded chains are compared with the order read back from the
// store.
TEST_F(StoreTest, LoadsChainsAndKeysInEnumerationOrder) {
    TestStore store;
    CapiKey exchange(PROV_RSA_FULL, AT_KEYEXCHANGE, 1024);
    // Differs from the first key in provider type, key specification and length, so that a value
    // fixed in the bridge for any of them would show.
    CapiKey signature(PROV_RSA_AES, AT_SIGNATURE, 2048);
    CapiKey noKey(PROV_RSA_FULL, AT_KEYEXCHANGE, 1024);
    CapiKey anonymous(PROV_RSA_FULL, AT_KEYEXCHANGE, 1024);

    struct Expected {
        StoreEvent::Kind kind;
        std::string alias;
        const CapiKey* key;
        jint keyLength;
    };
    std::map<Bytes, Expected> expected;
    // The context is used for its encoding and released when the call ends; later steps read the
    // store's copy.
    auto put = [&](Cert cert, Expected e) { expected[encodingOf(cert.get())] = std::move(e); };
    put(add(store, {"CN=alpha", L"alpha", &exchange}), {StoreEvent::keyAndChain, "alpha", &exchange, 1024});
    put(add(store, {"CN=beta", L"Beta \u00e9\u4e2d", &signature}), {StoreEvent::keyAndChain, "Beta \u00e9\u4e2d", &signature, 2048});
    // The false leaves the key's provider information off the certificate. The bridge then finds
    // no key, and the chain is reported without one.
    put(add(store, {"CN=gamma", L"gamma", &noKey, false}), {StoreEvent::chain, "gamma", nullptr, 0});
    // Without a friendly name the display name (the common name) is the alias.
    put(add(store, {"CN=delta", L"", &noKey, false}), {StoreEvent::chain, "delta", nullptr, 0});
    // No name at all: only the certificate is reported.
    put(add(store, {"", L"", &anonymous, false}), {StoreEvent::certificate, "", nullptr, 0});

    const std::string out = captureStdout([&] { load(tracedBridge(), store.name(), 0); });
    expectNoException();

    const std::vector<Bytes> order = store.enumerate();
    // The captured trace is not checked here; it is printed with a failure to show how far the
    // load came.
    SCOPED_TRACE(out);
    ASSERT_EQ(order.size(), 5u);
    const std::vector<Chain> got = chains();
    ASSERT_EQ(got.size(), order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        // at() throws for an encoding that was not put in, so an unknown certificate ends the test
        // instead of being compared with an empty expectation.
        const Expected& want = expected.at(order[i]);
        SCOPED_TRACE(want.alias);
        // These certificates are self-signed, so a chain consists of the certificate alone.
        ASSERT_EQ(got[i].certificates, std::vector<Bytes>{order[i]});
        if (want.kind == StoreEvent::certificate) {
            EXPECT_EQ(got[i].report, nullptr);
            continue;
        }
        ASSERT_NE(got[i].report, nullptr);
        const StoreEvent& r = *got[i].report;
        EXPECT_EQ(r.kind, want.kind);
        EXPECT_EQ(r.alias, want.alias);
        if (want.kind == StoreEvent::keyAndChain) {
            EXPECT_TRUE(r.isRsa);
            EXPECT_EQ(r.keyLength, want.keyLength);
            // A zero handle stops the test here, because the calls below use both values as real
            // handles.
            ASSERT_NE(r.first, 0);
            ASSERT_NE(r.second, 0);
            // The handles lead to the certificate's own container and key.
            EXPECT_EQ(vm.utf8(n.getContainerName(env, nullptr, r.first)), want.key->container());
            EXPECT_EQ(vm.utf8(n.getKeyType(env, nullptr, r.second)),
                      want.key->keySpec() == AT_KEYEXCHANGE ? "Exchange" : "Signature");
            // The reported handles stay open after the load, so the test gives them back, before
            // the CapiKey objects delete their containers.
            n.cleanUp(env, nullptr, r.first, r.second);
        }
    }
}

TEST_F(StoreTest, TwoLevelChain) {
    TestStore store;
    CapiKey leafKey(PROV_RSA_FULL, AT_KEYEXCHANGE, 1024);
    // Signed with the root's key and under the root's name. The test store holds the leaf alone,
    // so the chain engine has to find the issuer in the user's CA store.
    Cert leaf = add(store, {"CN=leaf", L"leaf", &leafKey, true, &RootCa::key(), RootCa::name()});

    load(n, store.name(), 0);
    expectNoException();

    const std::vector<Chain> got = chains();
    ASSERT_EQ(got.size(), 1u);
    // The order counts: the leaf comes first and its issuer second.
    EXPECT_EQ(got[0].certificates, (std::vector<Bytes>{encodingOf(leaf.get()), encodingOf(RootCa::cert())}));
    ASSERT_NE(got[0].report, nullptr);
    EXPECT_EQ(got[0].report->kind, StoreEvent::keyAndChain);
    EXPECT_EQ(got[0].report->alias, "leaf");
    EXPECT_EQ(got[0].report->keyLength, 1024);
    n.cleanUp(env, nullptr, got[0].report->first, got[0].report->second);
}

// A certificate linked to a DSS key is still passed on as a certificate, but neither a chain nor a
// key is reported after it.
TEST_F(StoreTest, DssKeyIsNotReported) {
    if (runningOnWine()) {
        GTEST_SKIP() << "Wine's DSS provider has no CPGetKeyParam";
    }
    TestStore store;
    CapiKey dss(PROV_DSS, AT_SIGNATURE, 1024);
    Cert cert;
    // The key is made outside the try block, so a failing key still fails the test; only a
    // certificate that cannot be made leads to a skip.
    try {
        cert = add(store, {"CN=dss", L"dss", &dss});
    } catch (const std::exception& e) {
        GTEST_SKIP() << "Wine cannot make a DSS certificate: " << e.what();
    }
    load(n, store.name(), 0);
    expectNoException();
    const std::vector<Chain> got = chains();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].certificates.size(), 1u);
    EXPECT_EQ(got[0].report, nullptr);
}

TEST_F(StoreTest, CngKeyCertificates) {
    // CertCreateSelfSignCertificate with a CNG key; Wine refuses it
    // (ERROR_INVALID_PARAMETER) and cannot open CNG keys by name either.
    CngKey key(2048);
    BYTE name[] = {0x30, 0x0E, 0x31, 0x0C, 0x30, 0x0A, 0x06, 0x03, 0x55, 0x04, 0x03, 0x13, 0x03, 'c', 'n', 'g'};
    // The blob merely points at the array, which has to live until the certificate has been made.
    CERT_NAME_BLOB subject{sizeof(name), name};
    PCCERT_CONTEXT cert = CertCreateSelfSignCertificate(key.get(), &subject, 0, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (cert == nullptr) {
        GTEST_SKIP() << "no certificates with CNG keys here, error " << GetLastError();
    }
    TestStore store;
    store.add(cert);
    CertFreeCertificateContext(cert);
    load(n, store.name(), 0);
    expectNoException();
    const std::vector<Chain> got = chains();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_NE(got[0].report, nullptr);
    EXPECT_EQ(got[0].report->kind, StoreEvent::keyAndChain);
    EXPECT_TRUE(got[0].report->isRsa);
    // A CNG key has no CryptoAPI key handle, so the second handle is 0, where the CryptoAPI keys
    // in the other tests have a non-zero one.
    EXPECT_EQ(got[0].report->second, 0);
    EXPECT_EQ(got[0].report->keyLength, 2048);
}

// Two stores share one name, one in the machine's location and one in the user's, with different
// certificates. The alias in the report then tells which of them was opened.
TEST_F(StoreTest, LocalMachineAndInvalidLocations) {
    TestStore machine(CERT_SYSTEM_STORE_LOCAL_MACHINE);
    CapiKey key(PROV_RSA_FULL, AT_KEYEXCHANGE, 1024);
    Cert inMachine = add(machine, {"CN=machine", L"machine", &key, false});
    // The user's store of the same name holds another certificate.
    HCERTSTORE user = CertOpenSystemStoreA(0, machine.name().c_str());
    Cert inUser(makeCertificate({"CN=user", L"user", &key, false}));
    ASSERT_TRUE(CertAddCertificateContextToStore(user, inUser.get(), CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    CertControlStore(user, 0, CERT_STORE_CTRL_COMMIT, nullptr);

    load(n, machine.name(), 1);
    expectNoException();
    ASSERT_EQ(chains().size(), 1u);
    EXPECT_EQ(chains()[0].certificates, std::vector<Bytes>{encodingOf(inMachine.get())});
    ASSERT_NE(chains()[0].report, nullptr);
    EXPECT_EQ(chains()[0].report->alias, "machine");

    model.events().clear();
    load(n, machine.name(), 0);
    expectNoException();
    // Windows can show the machine's certificates through the user's store of the same name, so
    // the test looks for the user's certificate and does not count the chains.
    bool sawUser = false;
    for (const Chain& c : chains()) {
        sawUser = sawUser || (c.report && c.report->alias == "user");
    }
    EXPECT_TRUE(sawUser);
    removeCommitted(user, inUser.get());
    CertCloseStore(user, 0);

    model.events().clear();
    // An invalid location raises no exception and reports no event; the trace line is its one
    // visible effect.
    const std::string out = captureStdout([&] { load(tracedBridge(), machine.name(), 2); });
    expectNoException();
    EXPECT_TRUE(model.events().empty());
    EXPECT_EQ(out, "MSCAPI (454): jCertStoreLocation is not a valid value\n");
    // Untraced, the same call prints nothing.
    EXPECT_EQ(captureStdout([&] { load(n, machine.name(), 2); }), "");
}

TEST_F(StoreTest, TraceOfALoad) {
    TestStore store;
    CapiKey key(PROV_RSA_FULL, AT_KEYEXCHANGE, 1024);
    CapiKey noKey(PROV_RSA_FULL, AT_KEYEXCHANGE, 1024);
    Cert withKey = add(store, {"CN=traced", L"traced", &key});
    Cert without = add(store, {"CN=plain", L"plain", &noKey, false});

    const std::string out = captureStdout([&] { load(tracedBridge(), store.name(), 0); });
    expectNoException();
    // Points into the model's events. No further load follows in this test, so the pointer stays
    // good up to the cleanUp at the end.
    const StoreEvent* keyed = nullptr;
    for (const auto& e : model.events()) {
        if (e.kind == StoreEvent::keyAndChain) {
            keyed = &e;
        }
    }
    ASSERT_NE(keyed, nullptr);
    // Handle values change from run to run, so the expected line is built from the reported event:
    // handles 5 and 6 would give "MSCAPI (563): CAPI 5 6".
    const std::string capi = "MSCAPI (563): CAPI " + std::to_string(keyed->first) + " " +
                             std::to_string(keyed->second) + "\n";
    EXPECT_NE(out.find(capi), std::string::npos) << out;
    // The number is the object identifier of RSA keys. It is expected for both certificates,
    // whether or not a key is linked.
    EXPECT_NE(out.find("MSCAPI (654): traced: 1.2.840.113549.1.1.1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("MSCAPI (654): plain: 1.2.840.113549.1.1.1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("MSCAPI (524): bHasNoPrivateKey = TRUE!\n"), std::string::npos) << out;
    std::size_t separators = 0;
    // After a hit the search goes on one character further, or it would find the same line for
    // ever. Two certificates in the store must give two separator lines.
    for (std::size_t at = 0; (at = out.find("MSCAPI (508): --------------------------\n", at)) != std::string::npos;
         ++at) {
        ++separators;
    }
    EXPECT_EQ(separators, 2u);
    // Key material never reaches the trace: only handles and names.
    EXPECT_EQ(out.find("===="), std::string::npos) << out;
    n.cleanUp(env, nullptr, keyed->first, keyed->second);
}

// The store holds two certificates, but one event is expected: the first callback's exception must
// stop the enumeration and reach the caller with its class unchanged.
TEST_F(StoreTest, CallbackExceptionEndsTheLoad) {
    TestStore store;
    CapiKey noKey(PROV_RSA_FULL, AT_KEYEXCHANGE, 1024);
    Cert a = add(store, {"CN=one", L"one", &noKey, false});
    Cert b = add(store, {"CN=two", L"two", &noKey, false});
    model.throwFromCallbacks("java/lang/IllegalStateException");
    load(n, store.name(), 0);
    const Thrown t = takeException(vm);
    EXPECT_EQ(t.className, "java/lang/IllegalStateException");
    EXPECT_EQ(model.events().size(), 1u);
}

TEST_F(StoreTest, OpenFailure) {
    // A name the system store provider cannot open as a registry key.
    load(n, std::string(300, 'x') + "\\..\\", 1);
    const Thrown t = takeException(vm);
    // Whether such a name fails is up to the system, so a load without an exception skips the
    // test.
    if (t.className.empty()) {
        GTEST_SKIP() << "this system opens any store name";
    }
    EXPECT_EQ(t.className, "java/security/KeyStoreException");
    // A result of 0 from rfind with start 0 means that the text begins with "error ". The code
    // after it is left open, since it depends on the system.
    EXPECT_EQ(t.message.rfind("error ", 0), 0u) << t.message;
}

// Takes one certificate through storing with a key, removal and storing without a key. The steps
// build on each other: the failing removal needs the successful one before it, and the last store
// call needs the emptied store.
TEST_F(StoreTest, StoreAndRemoveCertificates) {
    TestStore store;
    CapiKey key(PROV_RSA_FULL, AT_KEYEXCHANGE, 1024);
    // Made without a friendly name or a linked key, so the alias and the key found after the load
    // can come only from storeCertificate.
    Cert plain(makeCertificate({"CN=stored", L"", &key, false}));
    const Bytes encoding = encodingOf(plain.get());
    jbyteArray javaEncoding = javaBytes(vm, encoding);
    const jint length = static_cast<jint>(encoding.size());

    // With the key's handles the certificate is tied to its container.
    n.storeCertificate(env, keyStore, str(store.name()), str("stored alias"), javaEncoding, length,
                       static_cast<jlong>(key.provider()), static_cast<jlong>(key.key()));
    expectNoException();
    load(n, store.name(), 0);
    expectNoException();
    ASSERT_EQ(chains().size(), 1u);
    ASSERT_NE(chains()[0].report, nullptr);
    const StoreEvent stored = *chains()[0].report;
    EXPECT_EQ(stored.kind, StoreEvent::keyAndChain);
    EXPECT_EQ(stored.alias, "stored alias");
    EXPECT_EQ(vm.utf8(n.getContainerName(env, nullptr, stored.first)), key.container());
    n.cleanUp(env, nullptr, stored.first, stored.second);

    // The alias must match exactly for a removal.
    n.removeCertificate(env, keyStore, str(store.name()), str("Stored Alias"), javaEncoding, length);
    expectNoException();
    // An alias that differs only in letter case raises no exception and removes nothing.
    EXPECT_EQ(store.enumerate().size(), 1u);
    n.removeCertificate(env, keyStore, str(store.name()), str("stored alias"), javaEncoding, length);
    expectNoException();
    EXPECT_TRUE(store.enumerate().empty());

    // The certificate itself is gone now. That is an error, unlike the wrong alias above, which
    // passes silently.
    n.removeCertificate(env, keyStore, str(store.name()), str("stored alias"), javaEncoding, length);
    Thrown t = takeException(vm);
    EXPECT_EQ(t.className, "java/security/KeyStoreException");
    EXPECT_EQ(t.message, errorText(static_cast<unsigned long>(CRYPT_E_NOT_FOUND)));

    // Without handles: stored with its alias only.
    n.storeCertificate(env, keyStore, str(store.name()), str("bare"), javaEncoding, length, 0, 0);
    expectNoException();
    // Without this, chains() would begin with the keyed chain of the first load and the checks
    // below would read that one.
    model.events().clear();
    load(n, store.name(), 0);
    ASSERT_EQ(chains().size(), 1u);
    ASSERT_NE(chains()[0].report, nullptr);
    EXPECT_EQ(chains()[0].report->kind, StoreEvent::chain);
    EXPECT_EQ(chains()[0].report->alias, "bare");
}

// A key container can hold both an exchange and a signature key, so the stored link has to say
// which one is meant. The certificate is made unlinked, and the type is asked through the handle
// the load returns, so a link that always named one type would fail in one of the two rounds.
TEST_F(StoreTest, StoredCertificateLeadsToItsKey) {
    for (DWORD keySpec : {AT_KEYEXCHANGE, AT_SIGNATURE}) {
        SCOPED_TRACE(keySpec);
        TestStore store;
        CapiKey key(PROV_RSA_FULL, keySpec, 1024);
        Cert cert(makeCertificate({"CN=keyed", L"", &key, false}));
        const Bytes encoding = encodingOf(cert.get());
        n.storeCertificate(env, keyStore, str(store.name()), str("keyed"), javaBytes(vm, encoding),
                           static_cast<jint>(encoding.size()), static_cast<jlong>(key.provider()),
                           static_cast<jlong>(key.key()));
        expectNoException();
        model.events().clear();
        load(n, store.name(), 0);
        expectNoException();
        ASSERT_EQ(chains().size(), 1u);
        const StoreEvent* r = chains()[0].report;
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(r->kind, StoreEvent::keyAndChain);
        EXPECT_EQ(vm.utf8(n.getKeyType(env, nullptr, r->second)), keySpec == AT_KEYEXCHANGE ? "Exchange" : "Signature");
        n.cleanUp(env, nullptr, r->first, r->second);
    }
}

// Tries bytes that do not parse, a length past the end of the array and a key of an unsuitable
// algorithm. The check at the end covers them together: none may leave a certificate in the store.
TEST_F(StoreTest, StoreCertificateFailures) {
    TestStore store;
    CapiKey key(PROV_RSA_FULL, AT_KEYEXCHANGE, 1024);
    Cert cert(makeCertificate({"CN=failing", L"", &key, false}));
    const Bytes encoding = encodingOf(cert.get());
    const jint length = static_cast<jint>(encoding.size());

    Bytes garbage = encoding;
    // The first byte is the tag of the certificate's outer ASN.1 structure. With another tag the
    // bytes no longer parse, while the array keeps its length.
    garbage[0] = 0x04;
    // The expected error is learned by parsing the same bytes directly, so the test needs no fixed
    // code. The last error is cleared before the call and read straight after it, so that no other
    // call's code gets in.
    SetLastError(0);
    CertCreateCertificateContext(X509_ASN_ENCODING, garbage.data(), static_cast<DWORD>(garbage.size()));
    const unsigned long parseError = GetLastError();
    n.storeCertificate(env, keyStore, str(store.name()), str("x"), javaBytes(vm, garbage), length, 0, 0);
    Thrown t = takeException(vm);
    EXPECT_EQ(t.className, "java/security/cert/CertificateParsingException");
    EXPECT_EQ(t.message, errorText(parseError));
    n.removeCertificate(env, keyStore, str(store.name()), str("x"), javaBytes(vm, garbage), length);
    t = takeException(vm);
    EXPECT_EQ(t.className, "java/security/cert/CertificateParsingException");
    EXPECT_EQ(t.message, errorText(parseError));

    // An encoding length beyond the array is refused, not read.
    n.storeCertificate(env, keyStore, str(store.name()), str("x"), javaBytes(vm, encoding), length + 100, 0, 0);
    t = takeException(vm);
    EXPECT_EQ(t.className, "java/lang/ArrayIndexOutOfBoundsException");

    // A key whose algorithm has no dwKeySpec.
    HCRYPTKEY aes = 0;
    CapiKey aesContainer(PROV_RSA_AES, AT_KEYEXCHANGE, 1024);
    ASSERT_TRUE(CryptGenKey(aesContainer.provider(), CALG_AES_128, 0, &aes));
    n.storeCertificate(env, keyStore, str(store.name()), str("x"), javaBytes(vm, encoding), length,
                       static_cast<jlong>(aesContainer.provider()), static_cast<jlong>(aes));
    t = takeException(vm);
    EXPECT_EQ(t.className, "java/security/KeyStoreException");
    EXPECT_EQ(t.message, errorText(static_cast<unsigned long>(NTE_BAD_ALGID)));
    // The AES key belongs to no CapiKey, so the test destroys it itself, while its provider is
    // still open.
    CryptDestroyKey(aes);
    EXPECT_TRUE(store.enumerate().empty());
}

// Imports a key into a new container, imports it again under the same name, destroys the container
// twice and last tries a malformed blob. The earlier steps leave the state that the next ones rely
// on.
TEST_F(StoreTest, PrivateKeysAndContainers) {
    CapiKey source(PROV_RSA_FULL, AT_KEYEXCHANGE, 1024);
    const std::string container = uniqueName("ostrel-stored");
    jbyteArray blob = javaBytes(vm, source.exportBlob(PRIVATEKEYBLOB));
    jobject key = n.storePrivateKey(env, keyStore, str("RSA"), blob, str(container), 1024);
    expectNoException();
    ASSERT_NE(key, nullptr);
    const KeyObject k = model.keyObject(key);
    EXPECT_EQ(k.className, kCPrivateKey);
    EXPECT_EQ(k.algorithm, "RSA");
    EXPECT_EQ(k.keyLength, 1024);
    EXPECT_EQ(vm.utf8(n.getContainerName(env, nullptr, k.first)), container);
    // The imported key is the source's: same public blob.
    EXPECT_EQ(bytesOf(vm, n.getPublicKeyBlob(env, nullptr, k.first, k.second)), source.exportBlob(PUBLICKEYBLOB));
    // Closes the handles but leaves the container in place, which is why the next import under the
    // same name must fail with NTE_EXISTS.
    n.cleanUp(env, nullptr, k.first, k.second);

    EXPECT_EQ(n.storePrivateKey(env, keyStore, str("RSA"), blob, str(container), 1024), nullptr);
    Thrown t = takeException(vm);
    EXPECT_EQ(t.className, "java/security/KeyStoreException");
    EXPECT_EQ(t.message, errorText(static_cast<unsigned long>(NTE_EXISTS)));

    // The container was there before the failed import, so it stays.
    n.destroyKeyContainer(env, keyStore, str(container));
    // Success here also shows that the container outlived the refused import. The second call
    // finds nothing left to open and has to report that.
    expectNoException();
    n.destroyKeyContainer(env, keyStore, str(container));
    t = takeException(vm);
    EXPECT_EQ(t.className, "java/security/KeyStoreException");
    EXPECT_EQ(t.message, prefixedErrorText("CryptAcquireContext failure", static_cast<unsigned long>(NTE_BAD_KEYSET)));

    // A failed import takes the container it made with it.
    const std::string other = uniqueName("ostrel-badblob");
    // Four bytes are shorter than the eight-byte BLOBHEADER at the start of a key blob, so the
    // import cannot succeed.
    EXPECT_EQ(n.storePrivateKey(env, keyStore, str("RSA"), javaBytes(vm, {7, 2, 0, 0}), str(other), 1024), nullptr);
    t = takeException(vm);
    EXPECT_EQ(t.className, "java/security/KeyStoreException");
    EXPECT_EQ(t.message.rfind("error ", 0), 0u) << t.message;
    EXPECT_FALSE(containerExists(other, PROV_RSA_FULL)) << "the failed import left its container behind";
    // Tidies up in case the expectation above failed; otherwise there is nothing to delete.
    deleteContainer(other, PROV_RSA_FULL);
}

// Key containers named outside ASCII: CryptoAPI keeps the names in the ANSI
// code page, so a container that another program names in wide text is the
// one Java names with the same text, both ways.
TEST_F(StoreTest, ContainerNamesOutsideAscii) {
    const std::wstring letter = ansiLetter();
    if (letter.empty()) {
        GTEST_SKIP() << "the ANSI code page " << GetACP() << " has no letter to test with";
    }
    // The unique name comes first and the letter last, so the names differ from run to run and
    // still need the conversion.
    auto name = [&](const char* prefix) { return uniqueName(prefix) + "-" + utf8(letter); };

    const std::string theirs = name("ostrel-theirs");
    HCRYPTPROV made = 0;
    // Made through the wide CryptoAPI call, as another program would do it, so the name does not
    // pass through the bridge's own conversion.
    ASSERT_TRUE(CryptAcquireContextW(&made, utf16(theirs).c_str(), nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    // Releasing the handle keeps the container; it just must not be open when the bridge destroys
    // it.
    CryptReleaseContext(made, 0);
    n.destroyKeyContainer(env, keyStore, str(theirs));
    expectNoException();
    EXPECT_FALSE(containerExists(theirs, PROV_RSA_FULL)) << "Java destroyed another container";
    deleteContainer(theirs, PROV_RSA_FULL);

    CapiKey source(PROV_RSA_FULL, AT_KEYEXCHANGE, 1024);
    const std::string imported = name("ostrel-imported");
    jobject key = n.storePrivateKey(env, keyStore, str("RSA"), javaBytes(vm, source.exportBlob(PRIVATEKEYBLOB)),
                                    str(imported), 1024);
    expectNoException();
    ASSERT_NE(key, nullptr);
    KeyObject k = model.keyObject(key);
    EXPECT_EQ(vm.utf8(n.getContainerName(env, nullptr, k.first)), imported);
    n.cleanUp(env, nullptr, k.first, k.second);
    // The name read back above went through the bridge in both directions, where two wrong
    // conversions could cancel out. This lookup asks the system without the bridge.
    EXPECT_TRUE(containerExists(imported, PROV_RSA_FULL)) << "other programs do not find the imported key";
    deleteContainer(imported, PROV_RSA_FULL);

    const std::string generated = name("ostrel-generated");
    jobject pair = n.generateCKeyPair(env, nullptr, str("RSA"), 512, str(generated));
    expectNoException();
    ASSERT_NE(pair, nullptr);
    k = model.keyObject(pair);
    EXPECT_EQ(vm.utf8(n.getContainerName(env, nullptr, k.first)), generated);
    n.cleanUp(env, nullptr, k.first, k.second);
    // The generated pair is looked up and deleted under PROV_RSA_AES, unlike the imported key
    // above, which is under PROV_RSA_FULL.
    EXPECT_TRUE(containerExists(generated, PROV_RSA_AES)) << "other programs do not find the generated pair";
    deleteContainer(generated, PROV_RSA_AES);
}

// Store names outside ASCII reach the system as Java gives them, and so
// does the name of the container a stored certificate leads to.
TEST_F(StoreTest, StoreNamesOutsideAscii) {
    // The two letters outside ASCII are chosen apart: a Western code page has the first but not
    // the second, so a conversion through it would change the name.
    TestStore store(CERT_SYSTEM_STORE_CURRENT_USER, "Ostrel T\u00ebst \u4e2d");
    const std::wstring letter = ansiLetter();
    // An empty name makes CapiKey choose a fresh one. On a code page without a usable letter the
    // test thus still runs, with an ASCII container name.
    CapiKey key(PROV_RSA_FULL, AT_KEYEXCHANGE, 1024, true,
                letter.empty() ? std::string() : uniqueName("ostrel-linked") + "-" + utf8(letter));
    Cert cert(makeCertificate({"CN=wide store", L"", &key, false}));
    const Bytes encoding = encodingOf(cert.get());
    const jint length = static_cast<jint>(encoding.size());

    n.storeCertificate(env, keyStore, str(store.name()), str("in a wide store"), javaBytes(vm, encoding), length,
                       static_cast<jlong>(key.provider()), static_cast<jlong>(key.key()));
    expectNoException();
    ASSERT_EQ(store.enumerate(), std::vector<Bytes>{encoding}) << "stored in another store";
    // Opens the store a second time, by its wide name, so that the certificate is read from where
    // the system keeps that name.
    HCERTSTORE opened = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER,
                                      utf16(store.name()).c_str());
    Cert stored(CertFindCertificateInStore(opened, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, cert.get(), nullptr));
    // Closing with flag 0 leaves contexts that are still held valid, so the found certificate can
    // be read after its store handle is gone.
    CertCloseStore(opened, 0);
    ASSERT_TRUE(stored);
    DWORD size = 0;
    // The first call, without a buffer, gives the size. The structure and the strings it points to
    // share that one buffer, so the container name is good as long as info lives.
    ASSERT_TRUE(CertGetCertificateContextProperty(stored.get(), CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
    Bytes info(size);
    ASSERT_TRUE(CertGetCertificateContextProperty(stored.get(), CERT_KEY_PROV_INFO_PROP_ID, info.data(), &size));
    EXPECT_EQ(utf8(reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(info.data())->pwszContainerName), key.container());

    load(n, store.name(), 0);
    expectNoException();
    ASSERT_EQ(chains().size(), 1u);
    ASSERT_NE(chains()[0].report, nullptr);
    // Copied out of the model's list, so the handles do not depend on a pointer into it.
    const StoreEvent loaded = *chains()[0].report;
    EXPECT_EQ(loaded.kind, StoreEvent::keyAndChain);
    EXPECT_EQ(loaded.alias, "in a wide store");
    n.cleanUp(env, nullptr, loaded.first, loaded.second);

    n.removeCertificate(env, keyStore, str(store.name()), str("in a wide store"), javaBytes(vm, encoding), length);
    expectNoException();
    EXPECT_TRUE(store.enumerate().empty());
}

// A missing alias: storing has no friendly name to set (the store stays as
// it was), removing finds no certificate of that name.
TEST_F(StoreTest, MissingAlias) {
    TestStore store;
    CapiKey key(PROV_RSA_FULL, AT_KEYEXCHANGE, 1024);
    Cert cert(makeCertificate({"CN=nameless", L"", &key, false}));
    const Bytes encoding = encodingOf(cert.get());
    const jint length = static_cast<jint>(encoding.size());

    n.storeCertificate(env, keyStore, str(store.name()), nullptr, javaBytes(vm, encoding), length, 0, 0);
    const Thrown t = takeException(vm);
    EXPECT_EQ(t.className, "java/security/KeyStoreException");
    EXPECT_EQ(t.message, errorText(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(store.enumerate().empty());

    // Puts a certificate with a real alias in the store, so that the removal without one has
    // something it could wrongly take.
    n.storeCertificate(env, keyStore, str(store.name()), str("named"), javaBytes(vm, encoding), length, 0, 0);
    expectNoException();
    n.removeCertificate(env, keyStore, str(store.name()), nullptr, javaBytes(vm, encoding), length);
    // A missing alias behaves like a wrong one on removal: no exception, and the certificate
    // stays.
    expectNoException();
    EXPECT_EQ(store.enumerate().size(), 1u);
}

// The user's default key container, made for the test when the prefix has
// none (and then removed again); its exchange key tells whether anything
// touched it.
class DefaultContainer {
public:
    // Opens the container first and makes one only when that fails. made_ is therefore true only
    // for a container made here, and a default container that the user already had is left alone
    // by the destructor.
    DefaultContainer() {
        HCRYPTPROV provider = 0;
        if (!CryptAcquireContextA(&provider, nullptr, nullptr, PROV_RSA_FULL, 0)) {
            made_ = CryptAcquireContextA(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET);
            HCRYPTKEY key = 0;
            // The upper 16 bits of the flags carry the key length in bits: 512 << 16 is
            // 0x02000000. The low bits stay free for flags such as CRYPT_EXPORTABLE.
            if (made_ && CryptGenKey(provider, AT_KEYEXCHANGE, (512u << 16) | CRYPT_EXPORTABLE, &key)) {
                CryptDestroyKey(key);
            }
        }
        if (provider != 0) {
            CryptReleaseContext(provider, 0);
        }
        // Read with the same function the test uses for its later comparisons. It stays empty when
        // there is no exchange key, which the test checks before it goes on.
        publicKey_ = publicKey();
    }
    ~DefaultContainer() {
        if (made_) {
            HCRYPTPROV gone = 0;
            // With CRYPT_DELETEKEYSET the call deletes the container and returns no usable handle,
            // so there is nothing to release.
            CryptAcquireContextA(&gone, nullptr, nullptr, PROV_RSA_FULL, CRYPT_DELETEKEYSET);
        }
    }
    // A copy with made_ set would delete the container a second time, and perhaps too early.
    DefaultContainer(const DefaultContainer&) = delete;
    DefaultContainer& operator=(const DefaultContainer&) = delete;

    // The exchange key's public blob of the container named so; empty when
    // it cannot be opened.
    static Bytes publicKey(const char* name = nullptr) {
        Bytes blob;
        HCRYPTPROV provider = 0;
        HCRYPTKEY key = 0;
        DWORD size = 0;
        if (CryptAcquireContextA(&provider, name, nullptr, PROV_RSA_FULL, 0)) {
            // The first export, without a buffer, asks for the size. A container without an
            // exchange key gives an empty result too, just like one that cannot be opened.
            if (CryptGetUserKey(provider, AT_KEYEXCHANGE, &key) &&
                CryptExportKey(key, 0, PUBLICKEYBLOB, 0, nullptr, &size)) {
                blob.resize(size);
                CryptExportKey(key, 0, PUBLICKEYBLOB, 0, blob.data(), &size);
            }
            // The key can be open although the size query failed, so it has a check of its own. It
            // is destroyed before its provider is released.
            if (key != 0) {
                CryptDestroyKey(key);
            }
            CryptReleaseContext(provider, 0);
        }
        return blob;
    }
    const Bytes& originalKey() const { return publicKey_; }

private:
    bool made_ = false;
    Bytes publicKey_;
};

// CryptoAPI reads a null or empty container name as the user's default
// container, and a name only up to a U+0000 in it: such a name is refused,
// and the container it would reach left as it was.
TEST_F(StoreTest, NamelessContainersAreRefused) {
    DefaultContainer defaults;
    // The later checks compare with this key. If it were empty, a missing container would equal a
    // missing container and they would prove nothing.
    ASSERT_FALSE(defaults.originalKey().empty()) << "no default container in this prefix";
    ASSERT_EQ(DefaultContainer::publicKey(""), defaults.originalKey())
        << "the empty name opens the default container too";

    CapiKey source(PROV_RSA_FULL, AT_KEYEXCHANGE, 1024);
    const Bytes privateBlob = source.exportBlob(PRIVATEKEYBLOB);
    const unsigned long badName = static_cast<unsigned long>(NTE_BAD_KEYSET_PARAM);
    // Ties a bridge call that takes a container name to the exception class and text expected for
    // a bad one, so that the loop below can try the bad names on the calls in turn. The calls that
    // return an object also check for null inside their function.
    struct Case {
        const char* name;
        std::function<void(jstring)> call;
        const char* className;
        std::string message;
    } cases[] = {
        {"destroyKeyContainer", [&](jstring c) { n.destroyKeyContainer(env, keyStore, c); },
         "java/security/KeyStoreException", prefixedErrorText("CryptAcquireContext failure", badName)},
        {"storePrivateKey",
         [&](jstring c) {
             EXPECT_EQ(n.storePrivateKey(env, keyStore, str("RSA"), javaBytes(vm, privateBlob), c, 1024), nullptr);
         },
         "java/security/KeyStoreException", errorText(badName)},
        {"generateCKeyPair",
         [&](jstring c) { EXPECT_EQ(n.generateCKeyPair(env, nullptr, str("RSA"), 1024, c), nullptr); },
         "java/security/KeyException", prefixedErrorText("CryptAcquireContext failure", badName)},
    };
    // CryptoAPI would read a name with U+0000 in it only up to there.
    CapiKey named(PROV_RSA_FULL, AT_KEYEXCHANGE, 1024);
    const Bytes namedKey = named.exportBlob(PUBLICKEYBLOB);
    // The null character is added as a string of length one, because in a plain literal it would
    // end the text. If the name is "abc", cut is "abc", U+0000, "tail"; a reader that stops early
    // would reach the existing container "abc".
    const std::string cut = named.container() + std::string(1, '\0') + "tail";
    const struct {
        const char* kind;
        jstring name;
    } names[] = {{"null", nullptr}, {"empty", str("")}, {"with U+0000", str(cut)}};
    for (const Case& c : cases) {
        for (const auto& [kind, container] : names) {
            SCOPED_TRACE(std::string(c.name) + " " + kind);
            c.call(container);
            const Thrown t = takeException(vm);
            EXPECT_EQ(t.className, c.className);
            EXPECT_EQ(t.message, c.message);
            // After a call both containers that a bad name could reach are compared with their
            // earlier keys. Had destroyKeyContainer followed the cut name, for example, the second
            // blob would come back empty.
            EXPECT_EQ(DefaultContainer::publicKey(), defaults.originalKey()) << "the default container was touched";
            EXPECT_EQ(DefaultContainer::publicKey(named.container().c_str()), namedKey)
                << "the container named by the part before U+0000 was touched";
        }
    }
}

// A null key blob is a failed import, not a silent null.
TEST_F(StoreTest, NullKeyBlobsAreRefused) {
    const std::string container = uniqueName("ostrel-nullblob");
    EXPECT_EQ(n.storePrivateKey(env, keyStore, str("RSA"), nullptr, str(container), 1024), nullptr);
    Thrown t = takeException(vm);
    EXPECT_EQ(t.className, "java/security/KeyStoreException");
    EXPECT_EQ(t.message, errorText(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(DefaultContainer::publicKey(container.c_str()).empty()) << "no container was made";
    HCRYPTPROV made = 0;
    // An empty public key could also mean a container without a key, so opening it directly is
    // what shows that no container was left.
    EXPECT_FALSE(CryptAcquireContextA(&made, container.c_str(), nullptr, PROV_RSA_FULL, 0));

    EXPECT_EQ(n.importPublicKey(env, nullptr, str("RSA"), nullptr, 1024), nullptr);
    t = takeException(vm);
    EXPECT_EQ(t.className, "java/security/KeyStoreException");
    EXPECT_EQ(t.message, errorText(ERROR_INVALID_PARAMETER));

    // The EC import reports a different exception class and an NTE status, where the two RSA
    // imports above give the Win32 error.
    EXPECT_EQ(n.importECPublicKey(env, nullptr, str("EC"), nullptr, 256), nullptr);
    t = takeException(vm);
    EXPECT_EQ(t.className, "java/security/SignatureException");
    EXPECT_EQ(t.message, errorText(static_cast<unsigned long>(NTE_INVALID_PARAMETER)));
}

TEST_F(StoreTest, RemoveCngKey) {
    NCRYPT_PROV_HANDLE provider = 0;
    NCRYPT_KEY_HANDLE key = 0;
    ASSERT_EQ(NCryptOpenStorageProvider(&provider, MS_KEY_STORAGE_PROVIDER, 0), ERROR_SUCCESS);
    const std::string name = uniqueName("ostrel-cng");
    const std::wstring wideName(name.begin(), name.end());
    ASSERT_EQ(NCryptCreatePersistedKey(provider, &key, BCRYPT_RSA_ALGORITHM, wideName.c_str(), 0, 0), ERROR_SUCCESS);
    // A created key is stored and usable only after it has been finalised, so this has to come
    // before the removal.
    ASSERT_EQ(NCryptFinalizeKey(key, 0), ERROR_SUCCESS);

    n.removeCngKey(env, keyStore, static_cast<jlong>(key));
    const Thrown t = takeException(vm);
    if (!t.className.empty()) {
        // Wine's key storage provider cannot delete keys: the status in the error form.
        EXPECT_EQ(t.className, "java/security/KeyException");
        EXPECT_EQ(t.message, errorText(static_cast<unsigned long>(NTE_NOT_SUPPORTED)));
        // A successful NCryptDeleteKey frees the key handle as well, so the test frees it only
        // when the removal failed.
        NCryptFreeObject(key);
    }
    NCryptFreeObject(provider);
}

}  // namespace
}  // namespace ostrel_test
