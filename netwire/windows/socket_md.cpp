#include "socket_md.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>

namespace netwire::md {
namespace {

std::string systemText(const char* what, int code) {
    char* text = nullptr;
    // FormatMessageA allocates the buffer and stores its address in text, hence the cast and the
    // LocalFree below. Inserts are ignored because no arguments are passed for placeholders such
    // as %1.
    DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string message = std::string(what) + ": ";
    if (n > 0 && text) {
        std::string s(text, n);
        // Trimmed so that the text can stand inside a longer line: "Denied.\r\n" becomes "Denied".
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == '.' || s.back() == ' '))
            s.pop_back();
        message += s;
    } else {
        message += "error " + std::to_string(code);
    }
    if (text) LocalFree(text);
    return message;
}

std::string lastText(const char* what) {
    return systemText(what, WSAGetLastError());
}

// INVALID_SOCKET has all bits set, so as a Handle it is -1, the same value as invalidHandle.
SOCKET raw(Handle h) { return static_cast<SOCKET>(h); }

int toSockaddr(const Address& a, sockaddr_storage& ss) {
    std::memset(&ss, 0, sizeof ss);
    if (a.family == Family::v4) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(a.port);
        std::memcpy(&sin->sin_addr, a.bytes.data(), 4);
        return sizeof(sockaddr_in);
    }
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(a.port);
    sin6->sin6_scope_id = a.scopeId;
    std::memcpy(&sin6->sin6_addr, a.bytes.data(), 16);
    return sizeof(sockaddr_in6);
}

bool fromSockaddr(const sockaddr* sa, Address& out) {
    out = Address{};
    if (sa->sa_family == AF_INET) {
        auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
        std::memcpy(out.bytes.data(), &sin->sin_addr, 4);
        out.port = ntohs(sin->sin_port);
        return true;
    }
    if (sa->sa_family == AF_INET6) {
        auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
        out.family = Family::v6;
        std::memcpy(out.bytes.data(), &sin6->sin6_addr, 16);
        out.port = ntohs(sin6->sin6_port);
        out.scopeId = sin6->sin6_scope_id;
        return true;
    }
    return false;
}

// select() on one socket: 1 ready, 0 timeout, -1 error (WSAGetLastError).
// A failed connect shows in the exception set.
int selectOne(SOCKET s, bool forWrite, long long timeoutMs) {
    fd_set main, except;
    FD_ZERO(&main);
    FD_ZERO(&except);
    FD_SET(s, &main);
    FD_SET(s, &except);
    timeval tv{};
    timeval* limit = nullptr;
    if (timeoutMs >= 0) {
        // Splits the limit into seconds and microseconds: 2500 ms becomes 2 and 500000. A timeout
        // of 0 only looks and returns at once; a null limit waits without end.
        tv.tv_sec = static_cast<long>(timeoutMs / 1000);
        tv.tv_usec = static_cast<long>((timeoutMs % 1000) * 1000);
        limit = &tv;
    }
    int n = forWrite ? ::select(0, nullptr, &main, &except, limit) : ::select(0, &main, nullptr, &except, limit);
    if (n == SOCKET_ERROR) return -1;
    // A socket signalled in both sets counts twice, so any positive count is folded to 1.
    return n > 0 ? 1 : 0;
}

}  // namespace

bool initialize(std::string& error) {
    // call_once makes concurrent first callers wait for the one WSAStartup. Its result is kept, so
    // a failure is reported again to later callers and not retried.
    static std::once_flag once;
    static int result = 0;
    std::call_once(once, [] {
        WSADATA data;
        result = WSAStartup(MAKEWORD(2, 2), &data);
    });
    if (result != 0) {
        error = systemText("WSAStartup", result);
        return false;
    }
    return true;
}

bool parseNumeric(const std::string& text, Address& out) {
    out = Address{};
    if (inet_pton(AF_INET, text.c_str(), out.bytes.data()) == 1) return true;
    in6_addr a6{};
    if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
        out.family = Family::v6;
        std::memcpy(out.bytes.data(), &a6, 16);
        return true;
    }
    return false;
}

std::string formatNumeric(const Address& a) {
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(a.family == Family::v4 ? AF_INET : AF_INET6, const_cast<std::uint8_t*>(a.bytes.data()), text,
              sizeof text);
    return text;
}

bool resolve(const std::string& host, std::vector<Address>& out, std::string& error) {
    out.clear();
    if (!initialize(error)) return false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
        // getaddrinfo returns Winsock error codes here, so systemText can word them. The temporary
        // string lives until the call has returned.
        error = systemText(("cannot resolve \"" + host + "\"").c_str(), rc);
        return false;
    }
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        Address a;
        if (fromSockaddr(ai->ai_addr, a)) out.push_back(a);
    }
    ::freeaddrinfo(list);
    if (out.empty()) {
        error = "cannot resolve \"" + host + "\": no addresses";
        return false;
    }
    return true;
}

Handle openListener(const Address& local, std::string& error) {
    if (!initialize(error)) return invalidHandle;
    // WSASocketW can forbid inheritance at creation, so a child process started by another thread
    // at that moment does not get the socket and keep the port in use.
    SOCKET s = ::WSASocketW(local.family == Family::v4 ? AF_INET : AF_INET6, SOCK_STREAM, IPPROTO_TCP, nullptr,
                            0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        error = lastText("socket");
        return invalidHandle;
    }
    // Without it another process could bind the same port and take our peers.
    BOOL on = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
    if (local.family == Family::v6) {
        // Windows turns IPV6_V6ONLY on by default, so without this an IPv6 wildcard would not take
        // IPv4 peers. The result is ignored: if the option fails, the listener goes on with IPv6
        // alone.
        DWORD v6only = 0;
        ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&v6only), sizeof v6only);
    }
    sockaddr_storage ss;
    int len = toSockaddr(local, ss);
    if (::bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        error = lastText("bind");
        ::closesocket(s);
        return invalidHandle;
    }
    if (::listen(s, 8) != 0) {
        error = lastText("listen");
        ::closesocket(s);
        return invalidHandle;
    }
    // A peer can vanish between select and accept; a blocking accept would then hang until another
    // one came.
    u_long nonBlocking = 1;
    ::ioctlsocket(s, FIONBIO, &nonBlocking);
    return static_cast<Handle>(s);
}

// After a bind to port 0 this tells which port the system chose.
bool localAddress(Handle socket, Address& out, std::string& error) {
    sockaddr_storage ss{};
    int len = sizeof ss;
    if (::getsockname(raw(socket), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        error = lastText("getsockname");
        return false;
    }
    return fromSockaddr(reinterpret_cast<sockaddr*>(&ss), out);
}

Wait waitReadable(Handle socket, long long timeoutMs, std::string& error) {
    int n = selectOne(raw(socket), false, timeoutMs);
    if (n < 0) {
        error = lastText("select");
        return Wait::failed;
    }
    return n == 0 ? Wait::timeout : Wait::ready;
}

Wait waitAnyReadable(std::span<Waited> sockets, long long timeoutMs, std::string& error) {
    // FD_SET drops sockets beyond FD_SETSIZE without an error, so raising maxWaited past it must
    // not compile.
    static_assert(maxWaited <= FD_SETSIZE);
    if (sockets.size() > maxWaited) {
        error = "select: more than " + std::to_string(maxWaited) + " sockets";
        return Wait::failed;
    }
    fd_set readable, except;
    FD_ZERO(&readable);
    FD_ZERO(&except);
    // An empty span ends in Wait::failed, because Winsock's select rejects sets with no socket in
    // them.
    for (const Waited& w : sockets) {
        FD_SET(raw(w.socket), &readable);
        FD_SET(raw(w.socket), &except);
    }
    timeval tv{};
    timeval* limit = nullptr;
    if (timeoutMs >= 0) {
        tv.tv_sec = static_cast<long>(timeoutMs / 1000);
        tv.tv_usec = static_cast<long>((timeoutMs % 1000) * 1000);
        limit = &tv;
    }
    int n = ::select(0, &readable, nullptr, &except, limit);
    if (n == SOCKET_ERROR) {
        error = lastText("select");
        return Wait::failed;
    }
    // select leaves only the signalled sockets in the sets, so after a timeout each flag becomes
    // false. After an error the flags keep their old values.
    for (Waited& w : sockets) w.ready = FD_ISSET(raw(w.socket), &readable) || FD_ISSET(raw(w.socket), &except);
    return n == 0 ? Wait::timeout : Wait::ready;
}

// select() waits only on sockets, so the wakeup is a loopback datagram
// socket connected to itself: triggering sends it one datagram, which is
// never read, so it stays readable.
Handle openWakeup(std::string& error) {
    if (!initialize(error)) return invalidHandle;
    SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        error = lastText("socket");
        return invalidHandle;
    }
    // The port is 0, so bind picks a free one, getsockname writes it into self, and connect then
    // needs it there; the order cannot change. Once connected, the socket takes datagrams only
    // from its own address.
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof self;
    if (::bind(s, reinterpret_cast<sockaddr*>(&self), len) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&self), &len) != 0 ||
        ::connect(s, reinterpret_cast<sockaddr*>(&self), len) != 0) {
        error = lastText("wakeup socket");
        ::closesocket(s);
        return invalidHandle;
    }
    return static_cast<Handle>(s);
}

void triggerWakeup(Handle wakeup) {
    // The last error is put back at the end, so a trigger between a failing call and the reading
    // of its code does not hide the cause.
    int saved = WSAGetLastError();
    char one = 1;
    ::send(raw(wakeup), &one, 1, 0);
    WSASetLastError(saved);
}

Handle acceptPeer(Handle listener, Address& peer, std::string& error, bool& again) {
    sockaddr_storage ss{};
    int len = sizeof ss;
    SOCKET s = ::accept(raw(listener), reinterpret_cast<sockaddr*>(&ss), &len);
    if (s == INVALID_SOCKET) {
        int code = WSAGetLastError();
        // Nothing waiting after all, or a peer that gave up before we took it.
        again = code == WSAEWOULDBLOCK || code == WSAECONNRESET || code == WSAEINTR;
        error = systemText("accept", code);
        return invalidHandle;
    }
    again = false;
    // Accepted sockets inherit the listener's non-blocking mode.
    u_long blocking = 0;
    ::ioctlsocket(s, FIONBIO, &blocking);
    // accept has no flag against inheritance as WSASocketW has, so it is switched off afterwards.
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    fromSockaddr(reinterpret_cast<sockaddr*>(&ss), peer);
    return static_cast<Handle>(s);
}

Handle connectTo(const Address& remote, long long timeoutMs, std::string& error) {
    if (!initialize(error)) return invalidHandle;
    SOCKET s = ::WSASocketW(remote.family == Family::v4 ? AF_INET : AF_INET6, SOCK_STREAM, IPPROTO_TCP, nullptr,
                            0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        error = lastText("socket");
        return invalidHandle;
    }
    sockaddr_storage ss;
    int len = toSockaddr(remote, ss);
    u_long nonBlocking = 1;
    ::ioctlsocket(s, FIONBIO, &nonBlocking);
    if (::connect(s, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        int code = WSAGetLastError();
        // WSAEWOULDBLOCK is the normal answer of a non-blocking connect: the attempt is under way.
        // One that succeeds at once skips the wait.
        if (code != WSAEWOULDBLOCK) {
            error = systemText("connect", code);
            ::closesocket(s);
            return invalidHandle;
        }
        // A limit of 0 or less becomes -1, so select waits until the system itself gives up.
        int n = selectOne(s, true, timeoutMs > 0 ? timeoutMs : -1);
        if (n == 0) {
            error = "connect: timed out after " + std::to_string(timeoutMs) + " ms";
            ::closesocket(s);
            return invalidHandle;
        }
        // Ready says only that the attempt has ended; SO_ERROR is 0 if it connected, or else the
        // reason. If select failed, its own error is used.
        int soError = 0;
        int soLen = sizeof soError;
        if (n < 0) soError = WSAGetLastError();
        else ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &soLen);
        if (soError != 0) {
            error = systemText("connect", soError);
            ::closesocket(s);
            return invalidHandle;
        }
    }
    // Back to blocking, which sendSome and receiveSome count on: otherwise a receive with no data
    // waiting would be reported as an error.
    nonBlocking = 0;
    ::ioctlsocket(s, FIONBIO, &nonBlocking);
    return static_cast<Handle>(s);
}

bool setNoDelay(Handle socket, std::string& error) {
    BOOL on = TRUE;
    if (::setsockopt(raw(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
        error = lastText("setsockopt(TCP_NODELAY)");
        return false;
    }
    return true;
}

long long sendSome(Handle socket, const void* data, std::size_t size, std::string& error) {
    // Winsock takes an int length. Of 3000000000 bytes at most 2147483647 go in one call, and the
    // caller sends the rest according to the returned count.
    int chunk = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
    int n = ::send(raw(socket), static_cast<const char*>(data), chunk, 0);
    if (n == SOCKET_ERROR) {
        error = lastText("send");
        return -1;
    }
    return n;
}

long long receiveSome(Handle socket, void* data, std::size_t size, std::string& error) {
    // A buffer above INT_MAX is filled only in part. A size of 0 would make the result look like
    // an orderly close.
    int chunk = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
    int n = ::recv(raw(socket), static_cast<char*>(data), chunk, 0);
    if (n == SOCKET_ERROR) {
        error = lastText("recv");
        return -1;
    }
    return n;
}

// Blocking sends cannot be given up on; the socket is about to be closed,
// so it need not be made blocking again.
long long sendWithin(Handle socket, const void* data, std::size_t size, long long timeoutMs, std::string& error) {
    u_long nonBlocking = 1;
    if (::ioctlsocket(raw(socket), FIONBIO, &nonBlocking) != 0) {
        error = lastText("ioctlsocket");
        return -1;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    auto* p = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < size) {
        int chunk = static_cast<int>(std::min<std::size_t>(size - done, INT_MAX));
        int n = ::send(raw(socket), p + done, chunk, 0);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        int code = WSAGetLastError();
        if (n == SOCKET_ERROR && code != WSAEWOULDBLOCK) {
            error = systemText("send", code);
            return done > 0 ? static_cast<long long>(done) : -1;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || selectOne(raw(socket), true, left.count()) <= 0) break;
    }
    return static_cast<long long>(done);
}

// The null argument below cancels whatever this process has pending on the socket, from any
// thread. The handle stays open, so its value cannot be reused until closeHandle.
void shutdownBoth(Handle socket) {
    ::shutdown(raw(socket), SD_BOTH);
    // Unlike on Unix, shutdown does not end a receive blocked in another thread.
    CancelIoEx(reinterpret_cast<HANDLE>(raw(socket)), nullptr);
}

void closeHandle(Handle socket) {
    // Keeps the last error across the close, so clean-up after a failure does not change the code
    // a caller reads later.
    int saved = WSAGetLastError();
    ::closesocket(raw(socket));
    WSASetLastError(saved);
}

}  // namespace netwire::md
