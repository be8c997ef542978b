// One owning type per Windows handle kind of the bridge.  Closing keeps the
// thread's last error, so an error path can release and still report it.
#pragma once

#include <windows.h>
#include <wincrypt.h>
#include <ncrypt.h>

#include <utility>

namespace ostrel {

// Move-only owner of one handle, where T{} (null or zero) means empty. The close function is part
// of the type, so an owner is no larger than the handle.
template <typename T, void (*Close)(T)>
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(T handle) : handle_(handle) {}
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
    // Releasing the source first makes self-move harmless: the handle is taken out, reset finds
    // nothing to close, and the same handle is stored again.
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        reset(other.release());
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    T get() const { return handle_; }
    explicit operator bool() const { return handle_ != T{}; }
    // For system calls that return a handle through a pointer. What was held is closed first, so
    // the call cannot overwrite and leak it; do not use this just to read the handle.
    T* addressof() {
        reset();
        return &handle_;
    }
    // The caller must close the returned handle from here on.
    T release() { return std::exchange(handle_, T{}); }
    // Takes ownership of the new handle, which must not be the one already held, as that one gets
    // closed.
    void reset(T handle = T{}) {
        T old = std::exchange(handle_, handle);
        if (old != T{}) {
            const DWORD error = GetLastError();
            Close(old);
            SetLastError(error);
        }
    }

private:
    T handle_{};
};

namespace close {
inline void store(HCERTSTORE h) { CertCloseStore(h, 0); }
inline void certificate(PCCERT_CONTEXT h) { CertFreeCertificateContext(h); }
inline void chain(PCCERT_CHAIN_CONTEXT h) { CertFreeCertificateChain(h); }
inline void provider(HCRYPTPROV h) { CryptReleaseContext(h, 0); }
inline void key(HCRYPTKEY h) { CryptDestroyKey(h); }
inline void hash(HCRYPTHASH h) { CryptDestroyHash(h); }
// CNG frees providers and keys with the same call, so both owner types share this function.
inline void ncrypt(NCRYPT_HANDLE h) { NCryptFreeObject(h); }
}  // namespace close

using CertStore = UniqueHandle<HCERTSTORE, close::store>;
using CertContext = UniqueHandle<PCCERT_CONTEXT, close::certificate>;
using ChainContext = UniqueHandle<PCCERT_CHAIN_CONTEXT, close::chain>;
using CryptProvider = UniqueHandle<HCRYPTPROV, close::provider>;
using CryptKey = UniqueHandle<HCRYPTKEY, close::key>;
using CryptHash = UniqueHandle<HCRYPTHASH, close::hash>;
using NcryptProvider = UniqueHandle<NCRYPT_PROV_HANDLE, close::ncrypt>;
using NcryptKey = UniqueHandle<NCRYPT_KEY_HANDLE, close::ncrypt>;

// A key container that this call makes (CRYPT_NEWKEYSET).  A container
// outlives every handle to it, so unless the call hands its key over to
// Java, the container is deleted again at the end of the scope: a failed
// generation or import leaves nothing behind.  A container that existed
// before is never touched.
class NewKeyContainer {
public:
    explicit NewKeyContainer(const wchar_t* name) : name_(name) {}
    NewKeyContainer(const NewKeyContainer&) = delete;
    NewKeyContainer& operator=(const NewKeyContainer&) = delete;
    ~NewKeyContainer() {
        if (!created_ || kept_) {
            return;
        }
        const DWORD error = GetLastError();
        provider_.reset();
        HCRYPTPROV gone = 0;
        CryptAcquireContextW(&gone, name_, nullptr, providerType_, CRYPT_DELETEKEYSET);
        SetLastError(error);
    }

    // False, with the last error set, when the container cannot be made.
    bool create(DWORD providerType) {
        if (!CryptAcquireContextW(provider_.addressof(), name_, nullptr, providerType, CRYPT_NEWKEYSET)) {
            return false;
        }
        created_ = true;
        providerType_ = providerType;
        return true;
    }
    CryptProvider& provider() { return provider_; }
    // The key went to Java, which now owns the container's provider handle.
    void keep() { kept_ = true; }

private:
    const wchar_t* name_;
    DWORD providerType_ = 0;
    bool created_ = false;
    bool kept_ = false;
    CryptProvider provider_;
};

}  // namespace ostrel
