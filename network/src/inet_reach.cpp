// Reachability of an address: ICMP echo, or a connection to the echo port.
#include "reach.h"

#include <ipexport.h>
#include <icmpapi.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "boundary.h"
#include "entry_points.h"
#include "handles.h"
#include "zephrt.h"
#include "zephvm.h"

namespace reach {

namespace {

using winapi::ipHelper;

constexpr WORD kRequestSize = 32;
constexpr DWORD kReplySize4 = 80;
constexpr DWORD kReplySize6 = 68;
constexpr DWORD kMinimumEchoTimeout = 1000;
constexpr UCHAR kIcmp6HopLimit = 255;

// Outcomes of an echo that mean "not reachable" rather than a failure.
constexpr DWORD kUnreachableErrors[] = {
    ERROR_INVALID_COMPUTERNAME, ERROR_INVALID_NETNAME,    ERROR_NO_NETWORK,
    ERROR_NETWORK_UNREACHABLE,  ERROR_HOST_UNREACHABLE,   ERROR_PROTOCOL_UNREACHABLE,
    ERROR_PORT_UNREACHABLE,     ERROR_REQUEST_ABORTED,    ERROR_INCORRECT_ADDRESS,
    ERROR_HOST_DOWN,            WSAEPFNOSUPPORT,          WSAENETDOWN,
    WSAENETUNREACH,             WSAEHOSTUNREACH,          IP_REQ_TIMED_OUT,
};

// Connect errors that mean "not reachable" without an exception.
constexpr int kUnreachableConnectErrors[] = {WSAEPFNOSUPPORT, WSAENETDOWN, WSAENETUNREACH,
                                             WSAEHOSTUNREACH};

// Linear search. Both arguments must agree on T, so a DWORD error is checked against a DWORD table
// and a Winsock int against an int table.
template <typename T, size_t N>
constexpr bool contains(const T (&table)[N], T value) {
    for (T v : table) {
        if (v == value) {
            return true;
        }
    }
    return false;
}

// What differs between the two families in the TCP fallback.
struct FallbackFamily {
    int family;
    // Address length for bind and connect; it must be the family's own size, not that of the whole
    // SOCKETADDRESS union.
    int length;
    int ttlLevel;
    int ttlOption;
    const char* ttlFailure;
    const char* bindFailure;
};

constexpr FallbackFamily kFallback4{AF_INET, sizeof(sockaddr_in), IPPROTO_IP, IP_TTL,
                                    "setsockopt IP_TTL failed", "Can't bind socket"};
constexpr FallbackFamily kFallback6{AF_INET6, sizeof(sockaddr_in6), IPPROTO_IPV6,
                                    IPV6_UNICAST_HOPS, "setsockopt IPV6_UNICAST_HOPS failed",
                                    "Can't bind socket to interface"};

struct IcmpHandleTraits {
    using Type = HANDLE;
    static HANDLE invalid() { return INVALID_HANDLE_VALUE; }
    static void close(HANDLE h) {
        // The close function is looked up at run time; where it is absent there is nothing to
        // call.
        if (auto* closeHandle = ipHelper.IcmpCloseHandle.get()) {
            closeHandle(h);
        }
    }
};
using UniqueIcmpHandle = UniqueHandle<IcmpHandleTraits>;

// The reply buffer comes from malloc, so it must go back through free and not delete.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<unsigned char, FreeDeleter>;

// Brings the ways of failing down to one value: a missing entry point, a null handle and
// INVALID_HANDLE_VALUE all become the invalid handle, so callers need only test valid().
UniqueIcmpHandle openIcmp(winapi::EntryPoint<winapi::IcmpCreateFileFn>& create) {
    auto* fn = create.get();
    HANDLE h = fn != nullptr ? fn() : INVALID_HANDLE_VALUE;
    return UniqueIcmpHandle(h != nullptr ? h : INVALID_HANDLE_VALUE);
}

// The echo handle and its reply buffer.
struct Echo {
    UniqueIcmpHandle handle;
    Buffer reply;
};

// Opens an echo with room for `replySize` bytes of reply.  Where ICMP is
// denied (no privilege), the TCP fallback answers instead; other failures
// throw.  False with `answer` set when there is no echo to send.
template <typename Sockaddr>
bool openEcho(JNIEnv* env, winapi::EntryPoint<winapi::IcmpCreateFileFn>& create, DWORD replySize,
              const Sockaddr& dest, const Sockaddr* src, jint timeout, jint ttl, Echo& echo,
              jboolean& answer) {
    // Set before anything can fail, so the paths that throw report "not reachable". Only the TCP
    // fallback replaces it.
    answer = JNI_FALSE;
    echo.handle = openIcmp(create);
    if (!echo.handle.valid()) {
        DWORD error = GetLastError();
        if (error == ERROR_ACCESS_DENIED) {
            // tcpReachable() takes the union type and writes a port into the destination, so it
            // gets copies and the caller's address stays as it was. A missing source must remain
            // null, or the fallback would bind to an all-zero address.
            SOCKETADDRESS d{};
            std::memcpy(&d, &dest, sizeof dest);
            SOCKETADDRESS s{};
            if (src != nullptr) {
                std::memcpy(&s, src, sizeof *src);
            }
            answer = tcpReachable(env, &d, src != nullptr ? &s : nullptr, timeout, ttl);
            return false;
        }
        NET_ThrowNew(env, static_cast<int>(error), "Unable to create ICMP file handle");
        return false;
    }
    echo.reply.reset(static_cast<unsigned char*>(std::malloc(replySize)));
    if (!echo.reply) {
        echo.handle.reset();
        NET_ThrowNew(env, -1, "Unable to allocate memory");
        return false;
    }
    return true;
}

// The system's text for an echo failure, without its final line break and full stop.
void throwEchoFailure(JNIEnv* env, DWORD error) {
    char* text = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address through the
    // pointer argument, hence the cast. The owner below frees it on return.
    DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, error, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                             reinterpret_cast<char*>(&text), 0, nullptr);
    UniqueLocalMemory owner(text);
    if (n > 3) {
        // The order matters, since each character is tested only at the current end:
        // "Failure.\r\n" loses the line feed, then the carriage return, then the full stop. A
        // character that is not there is skipped.
        for (char c : {'\n', '\r', '.'}) {
            if (n > 0 && text[n - 1] == c) {
                text[--n] = '\0';
            }
        }
    }
    // Without a system text the message is null and the error number is all that is passed on.
    NET_ThrowNew(env, static_cast<int>(error), n != 0 ? text : nullptr);
}

jboolean icmpReachable4(JNIEnv* env, const sockaddr_in& dest, const sockaddr_in* src,
                        jint timeout, jint ttl) {
    Echo echo;
    jboolean answer = JNI_FALSE;
    // False means the matter is already settled, either by the TCP fallback or by a pending
    // exception.
    if (!openEcho(env, ipHelper.IcmpCreateFile, kReplySize4, dest, src, timeout, ttl, echo,
                  answer)) {
        return answer;
    }
    unsigned char request[kRequestSize] = {};
    // Short timeouts are raised for the wait itself, but the round trip is still held to the
    // caller's limit below. With a timeout of 200, the echo waits up to 1000 ms, and a reply that
    // took 350 ms counts as not reachable.
    DWORD echoTimeout = timeout < static_cast<jint>(kMinimumEchoTimeout)
                            ? kMinimumEchoTimeout
                            : static_cast<DWORD>(timeout);
    DWORD replies;
    // IcmpSendEcho has no parameter for a source address, so a given source needs IcmpSendEcho2Ex.
    // Neither call passes an event or callback, so both block until a reply or the timeout, and
    // both return the number of replies.
    if (src == nullptr) {
        auto* send = ipHelper.IcmpSendEcho.get();
        replies = send != nullptr ? send(echo.handle.get(), dest.sin_addr.s_addr, request,
                                         kRequestSize, nullptr, echo.reply.get(), kReplySize4,
                                         echoTimeout)
                                  : 0;
    } else {
        auto* send = ipHelper.IcmpSendEcho2Ex.get();
        replies = send != nullptr ? send(echo.handle.get(), nullptr, nullptr, nullptr,
                                         src->sin_addr.s_addr, dest.sin_addr.s_addr, request,
                                         kRequestSize, nullptr, echo.reply.get(), kReplySize4,
                                         echoTimeout)
                                  : 0;
    }
    if (replies != 0) {
        // Only the first reply is judged. A reply can also carry an error status, such as one from
        // a router on the way, so a non-zero count alone is not enough.
        ICMP_ECHO_REPLY first;
        std::memcpy(&first, echo.reply.get(), sizeof first);
        return first.Status == IP_SUCCESS &&
                       static_cast<long long>(first.RoundTripTime) <= timeout
                   ? JNI_TRUE
                   : JNI_FALSE;
    }
    // Read at once, before another call can change it. The listed errors give a plain false;
    // others also leave an exception pending.
    DWORD error = GetLastError();
    if (!contains(kUnreachableErrors, error)) {
        throwEchoFailure(env, error);
    }
    return JNI_FALSE;
}

jboolean icmpReachable6(JNIEnv* env, sockaddr_in6& dest, const sockaddr_in6* src, jint timeout,
                        jint ttl) {
    Echo echo;
    jboolean answer = JNI_FALSE;
    if (!openEcho(env, ipHelper.Icmp6CreateFile, kReplySize6, dest, src, timeout, ttl, echo,
                  answer)) {
        return answer;
    }
    // The IPv6 call is given a source address in every case. Without one from the caller, the
    // zeroed address is the unspecified address, which leaves the choice to the system.
    sockaddr_in6 source{};
    source.sin6_family = AF_INET6;
    if (src != nullptr) {
        source = *src;
    }
    unsigned char request[kRequestSize] = {};
    IP_OPTION_INFORMATION options{};
    options.Ttl = kIcmp6HopLimit;
    // As in the IPv4 case, no event or callback is passed, so the call blocks; an absent function
    // counts as zero replies.
    auto* send = ipHelper.Icmp6SendEcho2.get();
    DWORD replies = send != nullptr
                        ? send(echo.handle.get(), nullptr, nullptr, nullptr, &source, &dest,
                               request, kRequestSize, &options, echo.reply.get(), kReplySize6,
                               static_cast<DWORD>(timeout))
                        : 0;
    return replies != 0 ? JNI_TRUE : JNI_FALSE;
}

jboolean reachable4(JNIEnv* env, jbyteArray addrArray, jint timeout, jbyteArray ifArray,
                    jint ttl) {
    // Checked before the copy, so a wrong length answers false instead of raising an exception.
    if (env->GetArrayLength(addrArray) != 4) {
        return JNI_FALSE;
    }
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    env->GetByteArrayRegion(addrArray, 0, 4, reinterpret_cast<jbyte*>(&dest.sin_addr));
    sockaddr_in src{};
    if (ifArray != nullptr) {
        src.sin_family = AF_INET;
        env->GetByteArrayRegion(ifArray, 0, 4, reinterpret_cast<jbyte*>(&src.sin_addr));
    }
    // The destination's length was checked above, so an exception here comes from an interface
    // array shorter than four bytes.
    if (env->ExceptionCheck()) {
        return JNI_FALSE;
    }
    return icmpReachable4(env, dest, ifArray != nullptr ? &src : nullptr, timeout, ttl);
}

}  // namespace

// Waits for a pending connect on a non-blocking socket. Returns the milliseconds left, 0 when the
// socket became ready just as time ran out, or -1 on timeout or a failed select; callers must
// therefore test for a negative value, not for zero.
jint connectWait(JNIEnv* env, SOCKET s, jint timeout) {
    jlong start = VmCurrentTimeMillis(env, nullptr);
    jint remaining = timeout;
    for (;;) {
        // select overwrites both sets, so they are rebuilt each round. Winsock reports a completed
        // connect in the write set and a failed one in the exception set; watching only the first
        // would sit out the whole timeout after a failure.
        fd_set writable;
        fd_set failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        // Stays zero for a timeout of zero or less, which makes select poll once and return. A
        // remaining time of 1500 becomes 1 second and 500000 microseconds.
        timeval limit{};
        if (remaining > 0) {
            limit.tv_sec = remaining / 1000;
            limit.tv_usec = (remaining % 1000) * 1000;
        }
        int ready = select(0, nullptr, &writable, &failed, &limit);
        if (ready == SOCKET_ERROR) {
            // Another round would fail the same way at once.
            return -1;
        }
        // Measured from the start, so rounding in single rounds does not add up. With a timeout of
        // 1000, a socket ready after 400 ms returns 600; if select wakes early with nothing ready,
        // the loop waits for the rest.
        jlong elapsed = VmCurrentTimeMillis(env, nullptr) - start;
        remaining = static_cast<jint>(timeout - elapsed);
        if (remaining <= 0) {
            return ready > 0 ? 0 : -1;
        }
        if (ready > 0) {
            return remaining;
        }
    }
}

jboolean tcpReachable(JNIEnv* env, SOCKETADDRESS* dest, const SOCKETADDRESS* src, jint timeout,
                      jint ttl, u_short port) {
    // Any family other than AF_INET6 is handled as IPv4.
    const FallbackFamily& f = dest->sa.sa_family == AF_INET6 ? kFallback6 : kFallback4;
    UniqueSocket s(socket(f.family, SOCK_STREAM, 0));
    if (!s.valid()) {
        NET_ThrowNew(env, WSAGetLastError(), "Can't create socket");
        return JNI_FALSE;
    }
    // Keeps child processes from inheriting the socket and holding it open.
    SetHandleInformation(reinterpret_cast<HANDLE>(s.get()), HANDLE_FLAG_INHERIT, 0);
    // A ttl of zero or less keeps the system's default hop limit.
    if (ttl > 0 && setsockopt(s.get(), f.ttlLevel, f.ttlOption, reinterpret_cast<const char*>(&ttl),
                              sizeof ttl) == SOCKET_ERROR) {
        NET_ThrowNew(env, WSAGetLastError(), f.ttlFailure);
        return JNI_FALSE;
    }
    if (src != nullptr && bind(s.get(), &src->sa, f.length) == SOCKET_ERROR) {
        NET_ThrowNew(env, WSAGetLastError(), f.bindFailure);
        return JNI_FALSE;
    }
    // WSAEventSelect is called for its side effect of making the socket non-blocking. Nothing
    // waits on the event; connectWait() uses select.
    UniqueWsaEvent event(WSACreateEvent());
    bool nonBlocking = event.valid() &&
                       WSAEventSelect(s.get(), event.get(), FD_READ | FD_CONNECT | FD_CLOSE) == 0;
    if (!nonBlocking) {
        // Without the event the connect would block for the system's whole connect timeout.
        u_long on = 1;
        ioctlsocket(s.get(), FIONBIO, &on);
    }
    // Serves IPv6 as well, because the port lies at the same offset in both address structures.
    // This changes the caller's address.
    dest->sa4.sin_port = htons(port);
    if (connect(s.get(), &dest->sa, f.length) == 0) {
        return JNI_TRUE;
    }
    int error = WSAGetLastError();
    if (error == WSAECONNREFUSED) {
        return JNI_TRUE;  // a refusal proves that the host answered
    }
    if (error == WSAEWOULDBLOCK) {
        if (connectWait(env, s.get(), timeout) < 0) {
            return JNI_FALSE;
        }
        // Readiness only says that the connect has finished, not how. SO_ERROR holds the outcome:
        // 0 is a connection and WSAECONNREFUSED still proves a live host, while another error, or
        // a failure to read the option, means not reachable.
        int soError = 0;
        int size = sizeof soError;
        if (getsockopt(s.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &size) ==
            SOCKET_ERROR) {
            soError = WSAGetLastError();
        }
        return soError == 0 || soError == WSAECONNREFUSED ? JNI_TRUE : JNI_FALSE;
    }
    if (contains(kUnreachableConnectErrors, error)) {
        return JNI_FALSE;
    }
    RtThrowByNameWithLastError(env, "java/net/ConnectException", "connect failed");
    return JNI_FALSE;
}

}  // namespace reach

extern "C" {

JNIEXPORT jboolean JNICALL Java_java_net_Inet4AddressImpl_isReachable0(JNIEnv* env, jobject,
                                                                       jbyteArray addrArray,
                                                                       jint timeout,
                                                                       jbyteArray ifArray,
                                                                       jint ttl) {
    return guarded(env, JNI_FALSE, [&]() -> jboolean {
        return reach::reachable4(env, addrArray, timeout, ifArray, ttl);
    });
}

JNIEXPORT jboolean JNICALL Java_java_net_Inet6AddressImpl_isReachable0(
    JNIEnv* env, jobject, jbyteArray addrArray, jint scope, jint timeout, jbyteArray ifArray,
    jint ttl, jint ifScope) {
    return guarded(env, JNI_FALSE, [&]() -> jboolean {
        // Comes before the length test, so with IPv6 unavailable even a four-byte address is
        // reported as not reachable here.
        if (!netFlags.ipv6Available) {
            return JNI_FALSE;
        }
        if (env->GetArrayLength(addrArray) == 4) {
            return reach::reachable4(env, addrArray, timeout, ifArray, ttl);
        }
        sockaddr_in6 dest{};
        dest.sin6_family = AF_INET6;
        env->GetByteArrayRegion(addrArray, 0, 16, reinterpret_cast<jbyte*>(&dest.sin6_addr));
        // Zero or a negative scope means none was given.
        dest.sin6_scope_id = scope > 0 ? static_cast<ULONG>(scope) : 0;
        sockaddr_in6 src{};
        if (ifArray != nullptr) {
            src.sin6_family = AF_INET6;
            env->GetByteArrayRegion(ifArray, 0, 16, reinterpret_cast<jbyte*>(&src.sin6_addr));
            src.sin6_scope_id = static_cast<ULONG>(ifScope);
        }
        if (env->ExceptionCheck()) {
            return JNI_FALSE;
        }
        // A null source stands for "no interface chosen"; passing the zeroed src instead would
        // hand over an address without a family.
        return reach::icmpReachable6(env, dest, ifArray != nullptr ? &src : nullptr, timeout, ttl);
    });
}

}  // extern "C"
