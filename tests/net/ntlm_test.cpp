// NTLM natives: a full client exchange with Wine's NTLM provider against a
// server side that the test drives through AcceptSecurityContext, the
// token handling and failures through replaced secur32 entries, and the
// trusted-site test through Wine's URL security manager and a fixture one.
// The fixture credentials below are made up; no credential is ever printed.
#include <cstring>
#include <functional>

#include "entry_points.h"
#include "freed_blocks.h"
#include "net2_support.h"

extern "C" {
// These natives are called as plain functions, with no JVM looking them up. Names with C linkage
// carry no parameter types, so the linker cannot be relied on to notice a changed argument; these
// prototypes have to be kept equal to the definitions by hand.
JNIEXPORT jlong JNICALL Java_zeph_net_www_protocol_http_ntlm_NTLMAuthSequence_getCredentialsHandle(
    JNIEnv*, jobject, jstring, jstring, jstring);
JNIEXPORT jbyteArray JNICALL Java_zeph_net_www_protocol_http_ntlm_NTLMAuthSequence_getNextToken(
    JNIEnv*, jobject, jlong, jbyteArray, jobject);
JNIEXPORT jboolean JNICALL
Java_zeph_net_www_protocol_http_ntlm_NTLMAuthentication_isTrustedSiteAvailable(JNIEnv*, jclass);
JNIEXPORT jboolean JNICALL Java_zeph_net_www_protocol_http_ntlm_NTLMAuthentication_isTrustedSite0(
    JNIEnv*, jclass, jstring);
}

namespace nettest {
namespace {

using winapi::secur32;

constexpr const char* kSequence = "zeph/net/www/protocol/http/ntlm/NTLMAuthSequence";
constexpr const char* kStatus = "zeph/net/www/protocol/http/ntlm/NTLMAuthSequence$Status";

// Stands in for the Java object that drives a sequence. The natives report through fields: self
// holds crdHandle and ctxHandle between rounds, status holds sequenceComplete, and the tests read
// them back after a call to see what state the sequence was left in.
class NtlmBase : public NetTest {
protected:
    void SetUp() override {
        declareInterfaceAndConfigClasses(vm);
        self = vm.newObject(kSequence);
        status = vm.newObject(kStatus);
    }
    // A null C string becomes a null Java string, which is not the same as an empty one: with
    // three nulls the native is expected to use the current logon, as CredentialsIdentity checks.
    jlong credentials(const char* user, const char* domain, const char* password) {
        auto str = [&](const char* s) { return s != nullptr ? vm.newString(s) : nullptr; };
        return credentialsOf(str(user), str(domain), str(password));
    }
    // Takes Java strings, so that a caller can pass texts with U+0000 inside, which the const
    // char* form above would cut at the NUL.
    jlong credentialsOf(jstring user, jstring domain, jstring password) {
        jlong handle = Java_zeph_net_www_protocol_http_ntlm_NTLMAuthSequence_getCredentialsHandle(
            env, self, user, domain, password);
        // The tests later expect getNextToken to have set this field to 0. Had the handle not been
        // stored here first, that check would prove nothing.
        vm.set<jlong>(self, "crdHandle", handle);  // as the Java side keeps it
        return handle;
    }
    // Runs one round. A null last is the opening round; otherwise it is the server's challenge. A
    // null result means either a pending exception or an empty token, so a caller that cares has
    // to look at takeException as well.
    jbyteArray next(jlong handle, jbyteArray last) {
        return Java_zeph_net_www_protocol_http_ntlm_NTLMAuthSequence_getNextToken(env, self, handle,
                                                                                  last, status);
    }
    bool complete() { return vm.get<jboolean>(status, "sequenceComplete"); }
    // Non-zero between the opening and the answering round, when the half-built security context
    // has to survive in the Java object, and 0 again once the sequence has ended.
    jlong context() { return vm.get<jlong>(self, "ctxHandle"); }

    jobject self = nullptr;
    jobject status = nullptr;
};

// --- Wine's NTLM provider ---------------------------------------------------

// The server side, through secur32 as any server would use it.
class NtlmServer {
public:
    // Fetches its own function pointers from the DLL and does not go through winapi::secur32, the
    // table the natives use and NtlmFixture changes. The server side thus shares no state with the
    // client code under test.
    NtlmServer() {
        HMODULE m = LoadLibraryA("secur32.dll");
        acquire_ = reinterpret_cast<decltype(&AcquireCredentialsHandleA)>(
            reinterpret_cast<void*>(GetProcAddress(m, "AcquireCredentialsHandleA")));
        accept_ = reinterpret_cast<decltype(&AcceptSecurityContext)>(
            reinterpret_cast<void*>(GetProcAddress(m, "AcceptSecurityContext")));
        free_ = reinterpret_cast<decltype(&FreeCredentialsHandle)>(
            reinterpret_cast<void*>(GetProcAddress(m, "FreeCredentialsHandle")));
        delete_ = reinterpret_cast<decltype(&DeleteSecurityContext)>(
            reinterpret_cast<void*>(GetProcAddress(m, "DeleteSecurityContext")));
        // A local array, because the ANSI entry takes the package name as a non-const pointer and
        // a string literal does not convert to one.
        char package[] = "NTLM";
        TimeStamp expiry;
        // Inbound credentials are for accepting clients, so no identity is given. The result is
        // kept in ok_ both for the test to assert on and for the destructor to know whether there
        // is something to free.
        ok_ = acquire_(nullptr, package, SECPKG_CRED_INBOUND, nullptr, nullptr, nullptr, nullptr,
                       &credentials_, &expiry) == SEC_E_OK;
    }
    ~NtlmServer() {
        // The context goes before the credentials it was built with. The two flags keep the
        // destructor from passing on a handle that was never filled in, for example when acquiring
        // failed.
        if (haveContext_) {
            delete_(&context_);
        }
        if (ok_) {
            free_(&credentials_);
        }
    }
    bool ok() const { return ok_; }

    // One server round: feeds in the client's token and leaves the reply in out. The context made
    // by the first call is kept in the object, so the tokens of one exchange must go through the
    // same NtlmServer in order.
    SECURITY_STATUS accept(const std::vector<jbyte>& in, std::vector<jbyte>& out) {
        // SecBuffer holds a non-const pointer, so the provider gets a copy and the caller's token
        // stays as it was.
        std::vector<jbyte> input = in;
        SecBuffer inBuffer{static_cast<unsigned long>(input.size()), SECBUFFER_TOKEN, input.data()};
        SecBufferDesc inDesc{SECBUFFER_VERSION, 1, &inBuffer};
        // The provider writes into memory it is given, so out is first grown to 4096 bytes as room
        // for the reply and cut to the real length afterwards.
        out.assign(4096, 0);
        SecBuffer outBuffer{static_cast<unsigned long>(out.size()), SECBUFFER_TOKEN, out.data()};
        SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &outBuffer};
        unsigned long attributes = 0;
        TimeStamp expiry;
        // The first call passes null as the existing context and has a new one stored in context_.
        // Later calls pass context_ both as the context to continue and as the place for the
        // result.
        SECURITY_STATUS ss = accept_(&credentials_, haveContext_ ? &context_ : nullptr, &inDesc, 0,
                                     SECURITY_NATIVE_DREP, &context_, &outDesc, &attributes,
                                     &expiry);
        // Error codes are negative and SEC_E_OK and SEC_I_CONTINUE_NEEDED are not, so ss >= 0
        // covers both good outcomes. Once set, the flag stays set even if a later round fails,
        // since the context must still be deleted.
        haveContext_ = haveContext_ || ss >= 0;
        // On return cbBuffer is no longer the capacity but the number of bytes written. After a
        // failure out is emptied, so no zero-filled 4096 bytes can be taken for a token.
        out.resize(ss >= 0 ? outBuffer.cbBuffer : 0);
        return ss;
    }

private:
    decltype(&AcquireCredentialsHandleA) acquire_;
    decltype(&AcceptSecurityContext) accept_;
    decltype(&FreeCredentialsHandle) free_;
    decltype(&DeleteSecurityContext) delete_;
    CredHandle credentials_{};
    CtxtHandle context_{};
    bool ok_ = false;
    bool haveContext_ = false;
};

// An NTLM message opens with the eight bytes of the signature, its NUL included, followed by a
// four-byte little-endian type, hence the minimum of 12. The types are 1, 2 and 3, so the low byte
// is enough; 0 stands for something that is no NTLM message.
int messageType(const std::vector<jbyte>& token) {
    if (token.size() < 12 || std::memcmp(token.data(), "NTLMSSP\0", 8) != 0) {
        return 0;
    }
    return static_cast<unsigned char>(token[8]);
}

// A text field (length, allocated length, offset) of an authenticate message.
std::string field(const std::vector<jbyte>& token, size_t at, bool unicode) {
    // The descriptor itself takes 8 bytes from at. A descriptor or text outside the token gives
    // "?", which matches no expected name, so the comparison fails with a readable value and
    // nothing is read past the end.
    if (token.size() < at + 8) {
        return "?";
    }
    // Reads two bytes, low one first. The casts matter because jbyte is signed: a byte 0x90 would
    // otherwise widen to a negative number and set the high bits of the result.
    auto u16 = [&](size_t i) {
        return static_cast<size_t>(static_cast<unsigned char>(token[i]) |
                                   static_cast<unsigned char>(token[i + 1]) << 8);
    };
    size_t length = u16(at);
    // The offset has 32 bits and is put together from two halves: bytes 58 00 00 00 give 0x58, so
    // the text starts at byte 88 of the token. The allocated length at at + 2 is skipped.
    size_t offset = u16(at + 4) | u16(at + 6) << 16;
    if (offset + length > token.size()) {
        return "?";
    }
    std::string text;
    // The length counts bytes, not characters. In the UTF-16 form the low byte of each pair is
    // taken, so 61 00 6C 00 gives "al"; this is enough for the ASCII names used here, not for
    // other text.
    for (size_t i = 0; i < length; i += unicode ? 2 : 1) {
        text.push_back(static_cast<char>(token[offset + i]));
    }
    return text;
}

// Wine maps the drive Z: to the root of the host's file system, so this looks for
// /usr/bin/ntlm_auth on the host.
bool haveNtlmAuth() {
    return GetFileAttributesA("Z:\\usr\\bin\\ntlm_auth") != INVALID_FILE_ATTRIBUTES;
}

class NtlmWine : public NtlmBase {
protected:
    // The skip returns from SetUp at once and GoogleTest then leaves out the test body, so it does
    // not matter that self and status are still null in that case.
    void SetUp() override {
        if (!haveNtlmAuth()) {
            GTEST_SKIP() << "Wine's NTLM provider needs Samba's ntlm_auth (Debian package winbind)";
        }
        NtlmBase::SetUp();
    }
};

// Carries the three NTLM messages by hand: negotiate (1) from the client, challenge (2) from the
// server, authenticate (3) from the client. The client side is the natives under test, the server
// side NtlmServer.
TEST_F(NtlmWine, FullExchangeWithExplicitCredentials) {
    NtlmServer server;
    ASSERT_TRUE(server.ok());
    jlong handle = credentials("alice", "WORKGROUP", "fixture-password");
    ASSERT_NE(handle, 0);

    jbyteArray negotiate = next(handle, nullptr);
    ASSERT_NE(negotiate, nullptr) << takeException(vm);
    std::vector<jbyte> t1 = vm.elements<jbyte>(negotiate);
    EXPECT_EQ(messageType(t1), 1);
    EXPECT_FALSE(complete()) << "the first round keeps the sequence open";
    EXPECT_NE(context(), 0);

    std::vector<jbyte> t2;
    // Anything but "continue" is fatal to the test here: without a challenge in t2 there is
    // nothing to feed to the second round.
    ASSERT_EQ(server.accept(t1, t2), SEC_I_CONTINUE_NEEDED);
    ASSERT_EQ(messageType(t2), 2);

    jbyteArray answer = next(handle, static_cast<jbyteArray>(vm.newArray<jbyte>(t2)));
    ASSERT_NE(answer, nullptr) << takeException(vm);
    std::vector<jbyte> t3 = vm.elements<jbyte>(answer);
    ASSERT_EQ(messageType(t3), 3);
    EXPECT_TRUE(complete()) << "the answering round ends the sequence";
    EXPECT_EQ(context(), 0) << "freed handles are not left in the object";
    EXPECT_EQ(vm.get<jlong>(self, "crdHandle"), 0);

    // The message's flags take bytes 60 to 63, and their lowest bit says that the texts are
    // UTF-16. The size is tested first, so a short message is read as ANSI and not past its end.
    bool unicode = t3.size() > 64 && (static_cast<unsigned char>(t3[60]) & 1) != 0;
    // The descriptors of the domain and the user name sit at the fixed offsets 28 and 36. Reading
    // both back shows that the names went into the message in their own places and were not
    // exchanged.
    EXPECT_EQ(field(t3, 36, unicode), "alice");
    EXPECT_EQ(field(t3, 28, unicode), "WORKGROUP");

    std::vector<jbyte> done;
    SECURITY_STATUS verdict = server.accept(t3, done);
    if (verdict == static_cast<SECURITY_STATUS>(SEC_E_LOGON_DENIED)) {
        // Wine checks the answer through winbindd, which has no domain here.
        std::cout << "[ wine     ] the server side cannot verify the answer without a domain\n";
    } else {
        EXPECT_EQ(verdict, SEC_E_OK);
    }
}

// What the current logon offers depends on the machine, so three outcomes pass: no credentials
// handle, a handle whose first round fails with an IOException, or a real negotiate message, which
// is then answered with garbage.
TEST_F(NtlmWine, CurrentLogon) {
    jlong handle = credentials(nullptr, nullptr, nullptr);
    if (handle == 0) {
        EXPECT_FALSE(vm.exceptionPending()) << "no credentials is no exception";
        std::cout << "[ wine     ] no credentials for the current logon\n";
        return;
    }
    jbyteArray negotiate = next(handle, nullptr);
    if (negotiate != nullptr) {
        EXPECT_EQ(messageType(vm.elements<jbyte>(negotiate)), 1);
        EXPECT_FALSE(complete());
        // A challenge that is no NTLM message ends the sequence with the
        // provider's own error.
        std::vector<jbyte> garbage = {'N', 'O', 'T', 'N', 'T', 'L', 'M', 0, 2, 0, 0, 0};
        // The garbage is as long as the shortest header and has a 2 where a challenge has its
        // type, so that the signature is what sets it apart. A null token is expected, with the
        // exception checked next.
        EXPECT_EQ(next(handle, static_cast<jbyteArray>(vm.newArray<jbyte>(garbage))), nullptr);
        std::string error = takeException(vm);
        // rfind with position 0 is a test for a prefix. The text behind it comes from the
        // provider, so it is left open and is printed if the check fails.
        EXPECT_EQ(error.rfind("java/io/IOException: InitializeSecurityContext: ", 0), 0u) << error;
        EXPECT_TRUE(complete());
        EXPECT_EQ(context(), 0);
    } else {
        // The prefix here stops before the colon, so a message with or without an error text
        // behind the function's name passes.
        std::string error = takeException(vm);
        EXPECT_EQ(error.rfind("java/io/IOException: InitializeSecurityContext", 0), 0u) << error;
        EXPECT_TRUE(complete());
        std::cout << "[ wine     ] the current logon has no cached credentials\n";
    }
}

// --- Replaced secur32 entries ----------------------------------------------

struct SspiLog {
    // SspiLog works in both directions. The fakes write the counters, the identity and the rounds
    // into it; the tests set acquireResult, results, output, completeResult and expectedPassword
    // before the call that is to meet them.
    int acquired = 0, freedCredentials = 0, deletedContexts = 0, completed = 0;
    std::string package;
    unsigned long use = 0;
    bool identityGiven = false;
    std::string user, domain;
    bool passwordMatches = false;
    unsigned long passwordLength = 0, identityFlags = 0;
    SECURITY_STATUS acquireResult = SEC_E_OK;

    // What one InitializeSecurityContext call was given. The input is copied, because the buffer
    // belongs to the native and need not outlive the call.
    struct Round {
        bool hadContext;
        bool hadInput;
        std::vector<BYTE> input;
        unsigned long targetRep;
        unsigned long requirements;
        bool hadTarget;
    };
    std::vector<Round> rounds;
    std::vector<SECURITY_STATUS> results;  // per round
    std::vector<BYTE> output = {'T', 'O', 'K'};
    SECURITY_STATUS completeResult = SEC_E_OK;
    // The context handle that fakeInitialize hands out. A later round must bring the same value
    // back, which is how a native that lost or mixed up its context would be noticed.
    CtxtHandle made{1, 2};
    std::string expectedPassword;
};
// A global, because the secur32 entries are plain functions with fixed parameters and have no room
// for a pointer to the test. Tests start afresh by assigning a new SspiLog.
SspiLog sspi;

SECURITY_STATUS WINAPI fakeAcquire(SEC_CHAR*, SEC_CHAR* package, unsigned long use, void*,
                                   void* authData, SEC_GET_KEY_FN, void*, PCredHandle credentials,
                                   PTimeStamp) {
    ++sspi.acquired;
    sspi.package = package;
    sspi.use = use;
    sspi.identityGiven = authData != nullptr;
    if (authData != nullptr) {
        auto* id = static_cast<SEC_WINNT_AUTH_IDENTITY_A*>(authData);
        // The texts are taken by the lengths in the identity and not up to a terminator, so a user
        // "bob", NUL, "by" is recorded as six characters. A native that measured the text with
        // strlen would show up as three.
        sspi.user.assign(reinterpret_cast<char*>(id->User), id->UserLength);
        sspi.domain.assign(reinterpret_cast<char*>(id->Domain), id->DomainLength);
        sspi.passwordLength = id->PasswordLength;
        // Compared in place: a copy would leave the password in freed memory.
        sspi.passwordMatches = id->PasswordLength == sspi.expectedPassword.size() &&
                               std::memcmp(id->Password, sspi.expectedPassword.data(),
                                           sspi.expectedPassword.size()) == 0;
        sspi.identityFlags = id->Flags;
    }
    // The handle is filled in even when acquireResult is a refusal. The native therefore has to go
    // by the status to return 0, as the last part of CredentialsIdentity expects.
    credentials->dwLower = 7;
    credentials->dwUpper = 7;
    return sspi.acquireResult;
}

// Plays the provider for one round: records what it was given, then answers with the next scripted
// status. A refusal leaves the output and the new context untouched.
SECURITY_STATUS WINAPI fakeInitialize(PCredHandle, PCtxtHandle context, SEC_CHAR* target,
                                      unsigned long requirements, unsigned long, unsigned long rep,
                                      PSecBufferDesc input, unsigned long, PCtxtHandle newContext,
                                      PSecBufferDesc output, unsigned long*, PTimeStamp) {
    SspiLog::Round round{context != nullptr, input != nullptr, {}, rep, requirements,
                         target != nullptr};
    if (context != nullptr) {
        EXPECT_EQ(context->dwLower, sspi.made.dwLower) << "the context of the first round";
    }
    if (input != nullptr) {
        auto* bytes = static_cast<BYTE*>(input->pBuffers[0].pvBuffer);
        round.input.assign(bytes, bytes + input->pBuffers[0].cbBuffer);
    }
    // Taken before push_back, so it is the zero-based number of this round. Rounds beyond the
    // scripted results succeed, which lets a test end a sequence with one more call to next.
    size_t n = sspi.rounds.size();
    sspi.rounds.push_back(round);
    SECURITY_STATUS result = n < sspi.results.size() ? sspi.results[n] : SEC_E_OK;
    if (result >= 0) {
        *newContext = sspi.made;
        SecBuffer& out = output->pBuffers[0];
        // On entry cbBuffer is the room the native offers, on return the length of the token. The
        // copy below relies on the scripted outputs being far shorter than 1024 bytes.
        EXPECT_EQ(out.cbBuffer, 1024u);
        std::memcpy(out.pvBuffer, sspi.output.data(), sspi.output.size());
        out.cbBuffer = static_cast<unsigned long>(sspi.output.size());
    }
    return result;
}

SECURITY_STATUS WINAPI fakeComplete(PCtxtHandle, PSecBufferDesc) {
    ++sspi.completed;
    return sspi.completeResult;
}
// Frees nothing and just counts, as fakeDeleteContext does. The counts let a test tell a handle
// released once from one that was leaked or released twice.
SECURITY_STATUS WINAPI fakeFreeCredentials(PCredHandle) {
    ++sspi.freedCredentials;
    return SEC_E_OK;
}
SECURITY_STATUS WINAPI fakeDeleteContext(PCtxtHandle) {
    ++sspi.deletedContexts;
    return SEC_E_OK;
}

class NtlmFixture : public NtlmBase {
protected:
    NtlmFixture()
        : acquire(secur32.AcquireCredentialsHandleA, &fakeAcquire),
          initialize(secur32.InitializeSecurityContextA, &fakeInitialize),
          completeToken(secur32.CompleteAuthToken, &fakeComplete),
          freeCredentials(secur32.FreeCredentialsHandle, &fakeFreeCredentials),
          deleteContext(secur32.DeleteSecurityContext, &fakeDeleteContext) {
        // The log is global, so whatever the test before left in it has to go before this one
        // scripts its own results.
        sspi = SspiLog{};
    }
    jbyteArray bytes(std::initializer_list<jbyte> b) {
        return static_cast<jbyteArray>(vm.newArray<jbyte>(std::vector<jbyte>(b)));
    }

    ReplaceEntry<decltype(::AcquireCredentialsHandleA)> acquire;
    ReplaceEntry<decltype(::InitializeSecurityContextA)> initialize;
    ReplaceEntry<decltype(::CompleteAuthToken)> completeToken;
    ReplaceEntry<decltype(::FreeCredentialsHandle)> freeCredentials;
    ReplaceEntry<decltype(::DeleteSecurityContext)> deleteContext;
};

// One text that is not null is enough for an identity to be passed, and the missing ones arrive as
// empty: a password alone gives an empty user and domain. Three nulls give no identity.
TEST_F(NtlmFixture, CredentialsIdentity) {
    struct Case {
        const char *user, *domain, *password;
        bool identity;
        const char *expectUser, *expectDomain;
    } cases[] = {
        {"bob", "CORP", "pw-one", true, "bob", "CORP"},
        {"bob", nullptr, "pw-two", true, "bob", ""},
        {nullptr, nullptr, "pw-three", true, "", ""},
        {nullptr, nullptr, nullptr, false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expectUser);
        sspi = SspiLog{};
        // Set after the reset and before the credentials are asked for, since fakeAcquire compares
        // the password during that very call.
        sspi.expectedPassword = c.password != nullptr ? c.password : "";
        jlong handle = credentials(c.user, c.domain, c.password);
        ASSERT_NE(handle, 0);
        EXPECT_EQ(sspi.package, "NTLM");
        EXPECT_EQ(sspi.use, static_cast<unsigned long>(SECPKG_CRED_OUTBOUND));
        EXPECT_EQ(sspi.identityGiven, c.identity) << "no identity: the current logon";
        if (c.identity) {
            EXPECT_EQ(sspi.user, c.expectUser);
            EXPECT_EQ(sspi.domain, c.expectDomain);
            EXPECT_TRUE(sspi.passwordMatches);
            EXPECT_EQ(sspi.identityFlags, static_cast<unsigned long>(SEC_WINNT_AUTH_IDENTITY_ANSI));
        }
        // End the sequence so the block is freed.
        sspi.results = {SEC_E_OK};
        // No opening round was run. A single successful round that has an input counts as the
        // answering one and ends the sequence.
        next(handle, bytes({1}));
        EXPECT_TRUE(complete());
        // The same status object serves the next case, where a flag left at true would let the
        // check of complete() pass without the native having done anything.
        vm.set<jboolean>(status, "sequenceComplete", JNI_FALSE);
    }
    sspi = SspiLog{};
    sspi.acquireResult = SEC_E_NO_CREDENTIALS;
    EXPECT_EQ(credentials("bob", "CORP", "pw"), 0);
    EXPECT_FALSE(vm.exceptionPending()) << "a refused credential is no exception";
}

// A text with U+0000 in it is handed over whole, with its real length, and
// every copy of a password is wiped whole before the library frees it.
TEST_F(NtlmFixture, TextsHoldingU0000) {
    // Built with a count, because a string made from the literal "\0" would be empty. The
    // additions below then keep the NUL, as std::string carries its own length.
    const std::string nul(1, '\0');
    const std::string longTail(120, 'q');
    struct Case {
        const char* name;
        std::string user, domain, password;
    } cases[] = {
        {"user", "bob" + nul + "by", "CORP", "pw"},
        {"domain", "bob", "CO" + nul + "RP", "pw"},
        {"password", "bob", "CORP", "pw" + nul + "0123456789abcdefghijklm"},
        {"password with a long tail", "bob", "CORP", "pw" + nul + longTail},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sspi = SspiLog{};
        sspi.expectedPassword = c.password;
        jlong handle = credentialsOf(vm.newString(c.user), vm.newString(c.domain), vm.newString(c.password));
        ASSERT_NE(handle, 0);
        EXPECT_EQ(sspi.user, c.user);
        EXPECT_EQ(sspi.domain, c.domain);
        // The last case, for example, has 2 + 1 + 120 = 123 characters; a length of 2 here would
        // mean that the text was cut at the NUL.
        EXPECT_EQ(sspi.passwordLength, c.password.size());
        EXPECT_TRUE(sspi.passwordMatches);
        sspi.results = {SEC_E_OK};
        next(handle, bytes({1}));
        vm.set<jboolean>(status, "sequenceComplete", JNI_FALSE);
    }

    // The password as the library holds it: its Java characters, then its
    // ANSI bytes.  The part watched for lies past the NUL.
    const std::string password = "pw" + nul + longTail;
    std::vector<uint8_t> ansi(password.begin(), password.end());
    std::vector<uint8_t> utf16;
    for (char ch : password) {
        // Each ASCII character becomes its code and a zero byte, the little-endian UTF-16 that
        // Java characters have in memory on Windows.
        utf16.push_back(static_cast<uint8_t>(ch));
        utf16.push_back(0);
    }
    for (const auto& form : {utf16, ansi}) {
        sspi = SspiLog{};
        sspi.expectedPassword = password;
        // The Java strings are made before the watch below starts, so that what the test VM
        // allocates and frees in making them does not count.
        jstring user = vm.newString("bob");
        jstring domain = vm.newString("CORP");
        jstring secret = vm.newString(password);
        jlong handle = 0;
        {
            // The watch covers just the native call, which is why it is made directly and not
            // through credentialsOf. GetModuleHandleW(nullptr) names the running executable.
            ostrel_test::FreedBlocks blocks(GetModuleHandleW(nullptr), form);
            ASSERT_TRUE(blocks.watching());
            handle = Java_zeph_net_www_protocol_http_ntlm_NTLMAuthSequence_getCredentialsHandle(
                env, self, user, domain, secret);
            // Guards the next check: with no freed block seen at all, finding none that holds the
            // password would mean nothing.
            EXPECT_GT(blocks.freed(), 0);
            EXPECT_EQ(blocks.holding(), 0) << (form.size() == ansi.size() ? "ANSI" : "UTF-16")
                                           << " copy freed unwiped";
        }
        ASSERT_NE(handle, 0);
        // Stored by hand because credentialsOf was bypassed, so that the round below ends the
        // sequence from the same state as elsewhere.
        vm.set<jlong>(self, "crdHandle", handle);
        sspi.results = {SEC_E_OK};
        next(handle, bytes({1}));
        vm.set<jboolean>(status, "sequenceComplete", JNI_FALSE);
    }
}

TEST_F(NtlmFixture, TwoRounds) {
    jlong handle = credentials("bob", "CORP", "pw");
    sspi.results = {SEC_I_CONTINUE_NEEDED, SEC_E_OK};
    jbyteArray first = next(handle, nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(vm.elements<jbyte>(first), (std::vector<jbyte>{'T', 'O', 'K'}));
    EXPECT_FALSE(complete());
    ASSERT_EQ(sspi.rounds.size(), 1u);
    // The opening round must pass null for the context, the input and the target name. A context
    // here would ask the provider to continue an exchange that does not exist yet.
    EXPECT_FALSE(sspi.rounds[0].hadContext);
    EXPECT_FALSE(sspi.rounds[0].hadInput);
    EXPECT_FALSE(sspi.rounds[0].hadTarget);
    EXPECT_EQ(sspi.rounds[0].targetRep, static_cast<unsigned long>(SECURITY_NATIVE_DREP));
    EXPECT_EQ(sspi.rounds[0].requirements, 0u);

    sspi.output = {'A', 'N', 'S', 'W'};
    jbyteArray answer = next(handle, bytes({5, 6, 7}));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(vm.elements<jbyte>(answer), (std::vector<jbyte>{'A', 'N', 'S', 'W'}));
    ASSERT_EQ(sspi.rounds.size(), 2u);
    EXPECT_TRUE(sspi.rounds[1].hadContext);
    EXPECT_EQ(sspi.rounds[1].input, (std::vector<BYTE>{5, 6, 7}));
    EXPECT_TRUE(complete());
    EXPECT_EQ(sspi.freedCredentials, 1);
    EXPECT_EQ(sspi.deletedContexts, 1);
    EXPECT_EQ(context(), 0);
}

// Runs one round per case and checks the exception, the token, the flag and the counters together.
// A null token does not imply an error: an empty answer gives null with no exception, and the
// sequence has still ended.
TEST_F(NtlmFixture, ResultsOfARound) {
    struct Case {
        const char* name;
        SECURITY_STATUS result;
        SECURITY_STATUS completeResult;
        bool answering;
        std::vector<BYTE> output;
        std::string exception;  // "" for none
        bool token, ended;
        int completions;
    } cases[] = {
        {"failure", static_cast<SECURITY_STATUS>(SEC_E_INTERNAL_ERROR), SEC_E_OK, false, {'X'},
         "java/io/IOException: InitializeSecurityContext: " + systemText(SEC_E_INTERNAL_ERROR),
         false, true, 0},
        {"complete needed, completion fails", SEC_I_COMPLETE_NEEDED,
         static_cast<SECURITY_STATUS>(SEC_E_INVALID_TOKEN), false, {'X'},
         "java/io/IOException: CompleteAuthToken: " + systemText(SEC_E_INVALID_TOKEN), false, true,
         1},
        {"complete and continue", SEC_I_COMPLETE_AND_CONTINUE, SEC_E_OK, false, {'X'}, "", true,
         false, 1},
        {"empty answer", SEC_E_OK, SEC_E_OK, true, {}, "", false, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // New objects for each case, so that neither handle nor flag comes from the case before.
        // This has to precede credentials(), which stores the handle in self.
        self = vm.newObject(kSequence);
        status = vm.newObject(kStatus);
        sspi = SspiLog{};
        jlong handle = credentials("bob", "CORP", "pw");
        sspi.results = {c.result};
        sspi.completeResult = c.completeResult;
        sspi.output = c.output;
        jbyteArray token = next(handle, c.answering ? bytes({9}) : nullptr);
        EXPECT_EQ(takeException(vm), c.exception);
        EXPECT_EQ(token != nullptr, c.token);
        EXPECT_EQ(complete(), c.ended);
        EXPECT_EQ(sspi.completed, c.completions);
        EXPECT_EQ(sspi.freedCredentials, c.ended ? 1 : 0);
        if (!c.ended) {
            // Just one result was scripted, so this extra round falls back to SEC_E_OK and ends
            // the sequence that "complete and continue" left open.
            next(handle, bytes({1}));  // the answering round frees both blocks
            EXPECT_TRUE(complete());
        }
    }
}

// The answer cannot be handed back (the VM is out of memory): the sequence
// still ends, before the error is raised, since JNI allows no field writes
// while an exception is pending (the test environment reports any).
TEST_F(NtlmFixture, AnswerTheVmCannotHoldStillEndsTheSequence) {
    jlong handle = credentials("bob", "CORP", "pw");
    sspi.results = {SEC_I_CONTINUE_NEEDED, SEC_E_OK};
    ASSERT_NE(next(handle, nullptr), nullptr);
    // Made while NewByteArray still works, since the challenge is a byte array itself.
    jbyteArray challenge = bytes({5, 6, 7});
    sspi.output = {'A', 'N', 'S', 'W'};
    jbyteArray answer = nullptr;
    {
        // The function table is replaced for this one call only, so that the first round before it
        // and the field reads after it use the normal functions.
        ReplaceJniFunctions jni(env);
        jni.table().NewByteArray = newByteArrayOutOfMemory;
        answer = next(handle, challenge);
    }
    EXPECT_EQ(answer, nullptr);
    EXPECT_EQ(takeException(vm), "java/lang/OutOfMemoryError: Java heap space");
    EXPECT_TRUE(complete());
    EXPECT_EQ(context(), 0);
    EXPECT_EQ(vm.get<jlong>(self, "crdHandle"), 0);
    EXPECT_EQ(sspi.freedCredentials, 1);
    EXPECT_EQ(sspi.deletedContexts, 1);
}

// --- Trusted sites ----------------------------------------------------------

jboolean trustedSite(jnienv::Vm& vm, const char* url) {
    return Java_zeph_net_www_protocol_http_ntlm_NTLMAuthentication_isTrustedSite0(
        vm.env(), nullptr, vm.newString(url));
}

class TrustedSites : public NetTest {};

TEST_F(TrustedSites, WinesSecurityManager) {
    // Comes before the trust queries, as it does after the entry is replaced in PolicyAndZone: the
    // manager found by this call is the one the queries go on to use.
    ASSERT_TRUE(Java_zeph_net_www_protocol_http_ntlm_NTLMAuthentication_isTrustedSiteAvailable(
        env, nullptr));
    // Wine puts every http URL in the internet zone with a conditional prompt.
    EXPECT_FALSE(trustedSite(vm, "http://www.example.com/"));
    EXPECT_FALSE(trustedSite(vm, "http://intranethost/"));
    EXPECT_TRUE(trustedSite(vm, "file:///C:/windows/")) << "the local machine logs on silently";
}

struct FakeManagerState {
    // The upper fields script what the fake manager answers; released, url and actionAsked record
    // what the native did with it.
    HRESULT create = S_OK;
    HRESULT action = S_OK;
    DWORD policy = 0;
    HRESULT map = S_OK;
    DWORD zone = URLZONE_INTERNET;
    int released = 0;
    std::wstring url;
    DWORD actionAsked = 0;
};
FakeManagerState manager;

class FakeManager : public IInternetSecurityManager {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    // The fake is a static object, so Release destroys nothing. It counts, and the test expects
    // one release for each manager that was created.
    ULONG STDMETHODCALLTYPE Release() override {
        ++manager.released;
        return 1;
    }
    HRESULT STDMETHODCALLTYPE SetSecuritySite(IInternetSecurityMgrSite*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetSecuritySite(IInternetSecurityMgrSite**) override { return E_NOTIMPL; }
    // The zone is written even when map is a failure. The case "conditional, no zone" relies on
    // that: it offers the intranet zone together with E_FAIL, and a native that ignored the result
    // would trust the site.
    HRESULT STDMETHODCALLTYPE MapUrlToZone(LPCWSTR, DWORD* zone, DWORD) override {
        *zone = manager.zone;
        return manager.map;
    }
    HRESULT STDMETHODCALLTYPE GetSecurityId(LPCWSTR, BYTE*, DWORD*, DWORD_PTR) override {
        return E_NOTIMPL;
    }
    // The policy, too, is stored whatever the result. In "action fails" it says silent logon while
    // the call returns E_FAIL, and the site must not be trusted.
    HRESULT STDMETHODCALLTYPE ProcessUrlAction(LPCWSTR url, DWORD action, BYTE* policy,
                                               DWORD size, BYTE*, DWORD, DWORD, DWORD) override {
        manager.url = url;
        manager.actionAsked = action;
        EXPECT_EQ(size, 4u);
        std::memcpy(policy, &manager.policy, sizeof manager.policy);
        return manager.action;
    }
    HRESULT STDMETHODCALLTYPE QueryCustomPolicy(LPCWSTR, REFGUID, BYTE**, DWORD*, BYTE*, DWORD,
                                                DWORD) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetZoneMapping(DWORD, LPCWSTR, DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetZoneMappings(DWORD, IEnumString**, DWORD) override {
        return E_NOTIMPL;
    }
};
FakeManager fakeManager;

HRESULT WINAPI createFakeManager(IServiceProvider*, IInternetSecurityManager** out, DWORD) {
    *out = manager.create == S_OK ? &fakeManager : nullptr;
    return manager.create;
}

TEST_F(TrustedSites, PolicyAndZone) {
    {
        ReplaceEntry<winapi::CoInternetCreateSecurityManagerFn> fake(
            winapi::urlmon.CoInternetCreateSecurityManager, &createFakeManager);
        ASSERT_TRUE(Java_zeph_net_www_protocol_http_ntlm_NTLMAuthentication_isTrustedSiteAvailable(
            env, nullptr));
        // Silent logon is trusted whatever the zone. A conditional prompt is trusted in the local
        // machine and intranet zones alone, and only if the zone could be found. The refusing
        // policies are paired with zone 0, the local machine, to show that the zone does not
        // rescue them.
        struct Case {
            const char* name;
            HRESULT create, action;
            DWORD policy;
            HRESULT map;
            DWORD zone;
            bool trusted;
        } cases[] = {
            {"silent logon", S_OK, S_OK, URLPOLICY_CREDENTIALS_SILENT_LOGON_OK, S_OK, 3, true},
            {"must prompt", S_OK, S_OK, URLPOLICY_CREDENTIALS_MUST_PROMPT_USER, S_OK, 0, false},
            {"anonymous only", S_OK, S_OK, URLPOLICY_CREDENTIALS_ANONYMOUS_ONLY, S_OK, 0, false},
            {"conditional, local machine", S_OK, S_OK, URLPOLICY_CREDENTIALS_CONDITIONAL_PROMPT, S_OK,
             URLZONE_LOCAL_MACHINE, true},
            {"conditional, intranet", S_OK, S_OK, URLPOLICY_CREDENTIALS_CONDITIONAL_PROMPT, S_OK,
             URLZONE_INTRANET, true},
            {"conditional, trusted zone", S_OK, S_OK, URLPOLICY_CREDENTIALS_CONDITIONAL_PROMPT, S_OK,
             URLZONE_TRUSTED, false},
            {"conditional, no zone", S_OK, S_OK, URLPOLICY_CREDENTIALS_CONDITIONAL_PROMPT, E_FAIL,
             URLZONE_INTRANET, false},
            {"unknown policy", S_OK, S_OK, 0x40000, S_OK, 0, false},
            {"action fails", S_OK, E_FAIL, URLPOLICY_CREDENTIALS_SILENT_LOGON_OK, S_OK, 0, false},
            {"no manager", E_OUTOFMEMORY, S_OK, URLPOLICY_CREDENTIALS_SILENT_LOGON_OK, S_OK, 0, false},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            manager = FakeManagerState{};
            manager.create = c.create;
            manager.action = c.action;
            manager.policy = c.policy;
            manager.map = c.map;
            manager.zone = c.zone;
            EXPECT_EQ(trustedSite(vm, "http://site.example/") == JNI_TRUE, c.trusted);
            // When no manager could be created, nothing was asked or released, so there is nothing
            // to compare.
            if (c.create == S_OK) {
                EXPECT_EQ(manager.url, L"http://site.example/");
                EXPECT_EQ(manager.actionAsked, static_cast<DWORD>(URLACTION_CREDENTIALS_USE));
                EXPECT_EQ(manager.released, 1) << "the manager is released on every path";
            }
        }
    }
    // Wine's manager again for later tests.
    Java_zeph_net_www_protocol_http_ntlm_NTLMAuthentication_isTrustedSiteAvailable(env, nullptr);
}

}  // namespace
}  // namespace nettest
