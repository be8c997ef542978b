// RAII types for the handles and references the library opens.  Closing
// keeps the thread's last error, so an error path can release what it holds
// and still report the right code.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <jni.h>

#include <utility>

// Sole owner of one handle. Traits supplies its Type, the invalid() value that marks an empty
// owner, and close(). A move empties the source, so the handle is closed by one owner only.
template <typename Traits>
class UniqueHandle {
public:
    using Type = typename Traits::Type;

    UniqueHandle() = default;
    explicit UniqueHandle(Type h) : h_(h) {}
    ~UniqueHandle() { reset(); }
    UniqueHandle(UniqueHandle&& o) noexcept : h_(o.release()) {}
    UniqueHandle& operator=(UniqueHandle&& o) noexcept {
        if (this != &o) {
            reset(o.release());
        }
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;

    Type get() const { return h_; }
    bool valid() const { return h_ != Traits::invalid(); }
    Type release() { return std::exchange(h_, Traits::invalid()); }
    // Takes ownership of h and closes the handle held before. Must not be given the handle it
    // already holds, since that one is closed here.
    void reset(Type h = Traits::invalid()) {
        Type old = std::exchange(h_, h);
        if (old != Traits::invalid()) {
            // Winsock keeps its error in the same per-thread value, so WSAGetLastError after the
            // close still reports the earlier failure.
            DWORD error = GetLastError();
            Traits::close(old);
            SetLastError(error);
        }
    }
    // For calls that return a handle through a pointer. The held handle is closed first, because
    // the callee overwrites the slot without closing what was in it.
    Type* addressof() {
        reset();
        return &h_;
    }

private:
    Type h_ = Traits::invalid();
};

struct SocketTraits {
    using Type = SOCKET;
    // INVALID_SOCKET is not zero, so a socket numbered 0 counts as valid and gets closed.
    static constexpr SOCKET invalid() { return INVALID_SOCKET; }
    static void close(SOCKET s) { closesocket(s); }
};
using UniqueSocket = UniqueHandle<SocketTraits>;

struct WsaEventTraits {
    using Type = WSAEVENT;
    static WSAEVENT invalid() { return WSA_INVALID_EVENT; }
    static void close(WSAEVENT e) { WSACloseEvent(e); }
};
using UniqueWsaEvent = UniqueHandle<WsaEventTraits>;

struct AddrInfoTraits {
    using Type = struct addrinfo*;
    static constexpr struct addrinfo* invalid() { return nullptr; }
    // Frees the whole linked list, so the owner has to hold its head, not a later node.
    static void close(struct addrinfo* a) { freeaddrinfo(a); }
};
using UniqueAddrInfo = UniqueHandle<AddrInfoTraits>;

struct LocalMemoryTraits {
    using Type = HLOCAL;
    static constexpr HLOCAL invalid() { return nullptr; }
    static void close(HLOCAL m) { LocalFree(m); }
};
using UniqueLocalMemory = UniqueHandle<LocalMemoryTraits>;

// A JNI local reference, deleted at the end of the scope.
template <typename T>
class LocalRef {
public:
    LocalRef(JNIEnv* env, T ref) : env_(env), ref_(ref) {}
    ~LocalRef() {
        if (ref_ != nullptr) {
            env_->DeleteLocalRef(ref_);
        }
    }
    LocalRef(const LocalRef&) = delete;
    LocalRef& operator=(const LocalRef&) = delete;

    T get() const { return ref_; }
    // Hands the reference to the caller, for example to return it to Java; the destructor then
    // deletes nothing.
    T release() { return std::exchange(ref_, nullptr); }
    explicit operator bool() const { return ref_ != nullptr; }

private:
    JNIEnv* env_;
    T ref_;
};
