// The natives of zeph.net.www.protocol.http.ntlm: NTLM credentials and
// tokens through the security support provider interface, and the test
// whether a site may be sent the current logon's credentials silently.
#include "net_util.h"

#include <atomic>
#include <new>
#include <string>

#include "entry_points.h"
#include "zephrt.h"

namespace {

using winapi::secur32;

constexpr unsigned long kTokenSize = 1024;
constexpr const char* kNoNativeMemory = "native memory allocation failed";

// Field ids resolved once by initFirst. getNextToken and endSequence use them unchecked, so
// initFirst must have succeeded before a sequence starts.
struct NtlmCache {
    jfieldID ctxHandleID = nullptr;
    jfieldID crdHandleID = nullptr;
    jfieldID statusSeqCompleteID = nullptr;
};
NtlmCache ntlmCache;

// A Java string in the ANSI code page, as the ANSI identity carries it,
// with its whole length: a text holding U+0000 reaches the provider whole
// instead of cut at its first NUL.  Both copies, the Java characters and
// the converted bytes, are wiped whole before they go back to the heap:
// they may hold a password.
class AnsiText {
public:
    AnsiText(JNIEnv* env, jstring str) {
        if (str == nullptr) {
            return;
        }
        given_ = true;
        const jsize count = env->GetStringLength(str);
        wideCount_ = static_cast<size_t>(count);
        wide_ = new (std::nothrow) jchar[wideCount_ + 1];
        if (wide_ == nullptr) {
            fail(env);
            return;
        }
        env->GetStringRegion(str, 0, count, wide_);
        if (env->ExceptionCheck()) {
            failed_ = true;
            return;
        }
        const auto* units = reinterpret_cast<const wchar_t*>(wide_);
        const int size = count == 0 ? 0 : WideCharToMultiByte(CP_ACP, 0, units, count, nullptr, 0, nullptr, nullptr);
        if (count != 0 && size <= 0) {
            failed_ = true;
            return;
        }
        size_ = static_cast<size_t>(size);
        bytes_ = new (std::nothrow) char[size_ + 1];
        if (bytes_ == nullptr) {
            fail(env);
            return;
        }
        if (size != 0) {
            WideCharToMultiByte(CP_ACP, 0, units, count, bytes_, size, nullptr, nullptr);
        }
        bytes_[size_] = '\0';
    }
    ~AnsiText() {
        if (wide_ != nullptr) {
            SecureZeroMemory(wide_, (wideCount_ + 1) * sizeof(jchar));
            delete[] wide_;
        }
        if (bytes_ != nullptr) {
            SecureZeroMemory(bytes_, size_ + 1);
            delete[] bytes_;
        }
    }
    AnsiText(const AnsiText&) = delete;
    AnsiText& operator=(const AnsiText&) = delete;

    bool failed() const { return failed_; }
    bool given() const { return given_ && !failed_; }
    unsigned char* text() const {
        static char none[] = "";
        return reinterpret_cast<unsigned char*>(given() ? bytes_ : none);
    }
    unsigned long length() const { return given() ? static_cast<unsigned long>(size_) : 0; }

private:
    void fail(JNIEnv* env) {
        failed_ = true;
        RtThrowOutOfMemory(env, kNoNativeMemory);
    }

    bool given_ = false;
    bool failed_ = false;
    jchar* wide_ = nullptr;
    size_t wideCount_ = 0;
    char* bytes_ = nullptr;
    size_t size_ = 0;
};

// Inverse of handleOf. Java keeps the block's address in a long, which is wide enough for a
// pointer on 32-bit and 64-bit Windows, and 0 corresponds to null.
CredHandle* credentialsOf(jlong handle) {
    return reinterpret_cast<CredHandle*>(static_cast<intptr_t>(handle));
}

jlong handleOf(void* block) { return static_cast<jlong>(reinterpret_cast<intptr_t>(block)); }

// Releases both handles of a finished sequence.  The Java object's fields
// are cleared so that the freed blocks cannot be handed back.  Runs before
// any exception is raised: JNI allows no field writes while one is pending.
void endSequence(JNIEnv* env, jobject self, CredHandle* credentials, CtxtHandle* context,
                 jobject status) {
    if (credentials != nullptr) {
        if (auto* freeCredentials = secur32.FreeCredentialsHandle.get()) {
            freeCredentials(credentials);
        }
        delete credentials;
    }
    if (context != nullptr) {
        // The block is marked invalid when allocated. If InitializeSecurityContext never filled
        // it, there is no system context to delete and only the heap block goes.
        if (SecIsValidHandle(context)) {
            if (auto* deleteContext = secur32.DeleteSecurityContext.get()) {
                deleteContext(context);
            }
        }
        delete context;
    }
    env->SetLongField(self, ntlmCache.ctxHandleID, 0);
    env->SetLongField(self, ntlmCache.crdHandleID, 0);
    // Tells the Java side that no further round may follow. It is set after success and failure
    // alike, so it says finished, not authenticated.
    env->SetBooleanField(status, ntlmCache.statusSeqCompleteID, JNI_TRUE);
}

void throwStatus(JNIEnv* env, SECURITY_STATUS status, const char* function) {
    // SSPI returns its status instead of setting the last error, which the exception helper reads.
    // It is stored only now because the cleanup in endSequence may have overwritten the last
    // error.
    SetLastError(static_cast<DWORD>(status));
    RtThrowIOExceptionWithLastError(env, function);
}

using CreateSecurityManagerFn = winapi::CoInternetCreateSecurityManagerFn;
// Written by isTrustedSiteAvailable and read by isTrustedSite0. While it is null, isTrustedSite0
// answers false for every site.
std::atomic<CreateSecurityManagerFn*> createSecurityManager{nullptr};

// Owns one COM reference, so each early return in isTrustedSite0 releases the manager.
struct SecurityManager {
    IInternetSecurityManager* manager = nullptr;
    ~SecurityManager() {
        if (manager != nullptr) {
            manager->Release();
        }
    }
};

}  // namespace

extern "C" {

JNIEXPORT void JNICALL Java_zeph_net_www_protocol_http_ntlm_NTLMAuthSequence_initFirst(
    JNIEnv* env, jclass authSeqClass, jclass statusClass) {
    return guarded(env, [&] {
        ntlmCache.ctxHandleID = env->GetFieldID(authSeqClass, "ctxHandle", "J");
        // A failed lookup leaves an exception pending, with which no further GetFieldID call may
        // be made.
        if (ntlmCache.ctxHandleID == nullptr) {
            return;
        }
        ntlmCache.crdHandleID = env->GetFieldID(authSeqClass, "crdHandle", "J");
        if (ntlmCache.crdHandleID == nullptr) {
            return;
        }
        ntlmCache.statusSeqCompleteID = env->GetFieldID(statusClass, "sequenceComplete", "Z");
    });
}

JNIEXPORT jlong JNICALL Java_zeph_net_www_protocol_http_ntlm_NTLMAuthSequence_getCredentialsHandle(
    JNIEnv* env, jobject, jstring user, jstring domain, jstring password) {
    return guarded(env, 0, [&]() -> jlong {
        AnsiText userText(env, user);
        if (userText.failed()) {
            return 0;
        }
        AnsiText domainText(env, domain);
        if (domainText.failed()) {
            return 0;
        }
        AnsiText passwordText(env, password);
        if (passwordText.failed()) {
            return 0;
        }

        auto* credentials = new (std::nothrow) CredHandle;
        if (credentials == nullptr) {
            RtThrowOutOfMemory(env, kNoNativeMemory);
            return 0;
        }
        SecInvalidateHandle(credentials);

        SEC_WINNT_AUTH_IDENTITY_A identity{};
        bool explicitIdentity = userText.given() || domainText.given() || passwordText.given();
        if (explicitIdentity) {
            identity.User = userText.text();
            identity.UserLength = userText.length();
            identity.Domain = domainText.text();
            identity.DomainLength = domainText.length();
            identity.Password = passwordText.text();
            identity.PasswordLength = passwordText.length();
            identity.Flags = SEC_WINNT_AUTH_IDENTITY_ANSI;
        }
        auto* acquire = secur32.AcquireCredentialsHandleA.get();
        TimeStamp expiry{};
        char package[] = "NTLM";
        SECURITY_STATUS status =
            acquire != nullptr
                ? acquire(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr,
                          explicitIdentity ? &identity : nullptr, nullptr, nullptr, credentials, &expiry)
                : SEC_E_SECPKG_NOT_FOUND;
        SecureZeroMemory(&identity, sizeof identity);
        if (status != SEC_E_OK) {
            delete credentials;
            return 0;
        }
        return handleOf(credentials);
    });
}

JNIEXPORT jbyteArray JNICALL Java_zeph_net_www_protocol_http_ntlm_NTLMAuthSequence_getNextToken(
    JNIEnv* env, jobject self, jlong crdHandle, jbyteArray lastToken, jobject status) {
    return guarded(env, nullptr, [&]() -> jbyteArray {
        CredHandle* credentials = credentialsOf(crdHandle);
        auto* context = reinterpret_cast<CtxtHandle*>(
            static_cast<intptr_t>(env->GetLongField(self, ntlmCache.ctxHandleID)));
        // A zero field means that no context exists yet. The field is set just below, so the next
        // round finds the same block and continues the handshake with it.
        bool firstRound = context == nullptr;
        if (firstRound) {
            context = new (std::nothrow) CtxtHandle;
            if (context == nullptr) {
                RtThrowOutOfMemory(env, kNoNativeMemory);
                return nullptr;
            }
            SecInvalidateHandle(context);
            env->SetLongField(self, ntlmCache.ctxHandleID, handleOf(context));
        }

        // The provider writes into this buffer and does not allocate its own, since no request
        // flags are passed. kTokenSize therefore limits the token: a larger one makes the call
        // fail.
        unsigned char token[kTokenSize];
        SecBuffer outBuffer{kTokenSize, SECBUFFER_TOKEN, token};
        SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &outBuffer};

        SecBuffer inBuffer{0, SECBUFFER_TOKEN, nullptr};
        SecBufferDesc inDesc{SECBUFFER_VERSION, 1, &inBuffer};
        jbyte* inBytes = nullptr;
        if (lastToken != nullptr) {
            inBytes = env->GetByteArrayElements(lastToken, nullptr);
            if (inBytes == nullptr) {
                return nullptr;
            }
            inBuffer.cbBuffer = static_cast<unsigned long>(env->GetArrayLength(lastToken));
            inBuffer.pvBuffer = inBytes;
        }

        auto* initialize = secur32.InitializeSecurityContextA.get();
        unsigned long attributes = 0;
        TimeStamp expiry{};
        // The first round passes no existing context and receives the new one in the block; later
        // rounds pass that block as both input and output. The input buffer is handed over only
        // when the server sent a token.
        SECURITY_STATUS ss =
            initialize != nullptr
                ? initialize(credentials, firstRound ? nullptr : context, nullptr, 0, 0,
                             SECURITY_NATIVE_DREP, lastToken != nullptr ? &inDesc : nullptr, 0,
                             context, &outDesc, &attributes, &expiry)
                : SEC_E_SECPKG_NOT_FOUND;
        if (inBytes != nullptr) {
            // The token was only read, so JNI_ABORT frees the elements without copying them back.
            env->ReleaseByteArrayElements(lastToken, inBytes, JNI_ABORT);
        }
        // Error statuses are negative. Zero and the positive informational codes, such as the one
        // asking to continue, count as success.
        if (ss < 0) {
            endSequence(env, self, credentials, context, status);
            throwStatus(env, ss, "InitializeSecurityContext");
            return nullptr;
        }
        // These two statuses mean that the token is not final yet. CompleteAuthToken has to finish
        // it in outBuffer before it is copied for Java.
        if (ss == SEC_I_COMPLETE_NEEDED || ss == SEC_I_COMPLETE_AND_CONTINUE) {
            auto* complete = secur32.CompleteAuthToken.get();
            ss = complete != nullptr ? complete(context, &outDesc) : SEC_E_SECPKG_NOT_FOUND;
            if (ss < 0) {
                endSequence(env, self, credentials, context, status);
                throwStatus(env, ss, "CompleteAuthToken");
                return nullptr;
            }
        }

        // The answering round ends the sequence first: the token is already
        // in hand, and a failed array below leaves OutOfMemoryError pending,
        // after which the fields must not be written.
        if (lastToken != nullptr) {
            endSequence(env, self, credentials, context, status);
        }
        jbyteArray result = nullptr;
        // If the provider produced no output, the result is null with no exception raised here.
        if (outBuffer.cbBuffer > 0) {
            result = env->NewByteArray(static_cast<jsize>(outBuffer.cbBuffer));
            if (result != nullptr) {
                env->SetByteArrayRegion(result, 0, static_cast<jsize>(outBuffer.cbBuffer),
                                        reinterpret_cast<const jbyte*>(token));
            }
        }
        SecureZeroMemory(token, sizeof token);
        return result;
    });
}

JNIEXPORT jboolean JNICALL
Java_zeph_net_www_protocol_http_ntlm_NTLMAuthentication_isTrustedSiteAvailable(JNIEnv* env, jclass) {
    return guarded(env, JNI_FALSE, [&]() -> jboolean {
        CreateSecurityManagerFn* fn = winapi::urlmon.CoInternetCreateSecurityManager.get();
        // Stores the outcome even when it is null, so isTrustedSite0 depends on this call having
        // been made first and then needs no lookup of its own.
        createSecurityManager.store(fn, std::memory_order_release);
        return fn != nullptr ? JNI_TRUE : JNI_FALSE;
    });
}

JNIEXPORT jboolean JNICALL Java_zeph_net_www_protocol_http_ntlm_NTLMAuthentication_isTrustedSite0(
    JNIEnv* env, jclass, jstring url) {
    return guarded(env, JNI_FALSE, [&]() -> jboolean {
        CreateSecurityManagerFn* create = createSecurityManager.load(std::memory_order_acquire);
        if (create == nullptr) {
            return JNI_FALSE;
        }
        SecurityManager security;
        if (FAILED(create(nullptr, &security.manager, 0)) || security.manager == nullptr) {
            return JNI_FALSE;
        }
        std::wstring text;
        if (!javaChars(env, url, "url argument is null", text)) {
            return JNI_FALSE;
        }

        // ProcessUrlAction writes the zone's policy for using credentials into this DWORD as raw
        // bytes. Failure to obtain it counts as not trusted.
        DWORD policy = 0;
        if (FAILED(security.manager->ProcessUrlAction(text.c_str(), URLACTION_CREDENTIALS_USE,
                                                      reinterpret_cast<BYTE*>(&policy), sizeof policy,
                                                      nullptr, 0, 0, 0))) {
            return JNI_FALSE;
        }
        switch (policy) {
        case URLPOLICY_CREDENTIALS_SILENT_LOGON_OK:
            return JNI_TRUE;
        // This policy permits silent logon only in the intranet, so the URL's zone decides. The
        // local machine counts as well; a failed mapping or another zone gives false.
        case URLPOLICY_CREDENTIALS_CONDITIONAL_PROMPT: {
            DWORD zone = 0;
            if (SUCCEEDED(security.manager->MapUrlToZone(text.c_str(), &zone, 0)) &&
                (zone == URLZONE_LOCAL_MACHINE || zone == URLZONE_INTRANET)) {
                return JNI_TRUE;
            }
            return JNI_FALSE;
        }
        // The remaining policies, such as prompting the user or anonymous logon, do not permit
        // sending credentials silently.
        default:
            return JNI_FALSE;
        }
    });
}

}  // extern "C"
