#include "socket_md.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace netwire::md {
namespace {

// The code is a parameter so that errno is read right at the failing call, before a later close
// can change it.
std::string systemText(const char* what, int code) {
    return std::string(what) + ": " + std::strerror(code);
}

socklen_t toSockaddr(const Address& a, sockaddr_storage& ss) {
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

// poll() until something is ready or timeoutMs (< 0: no limit) has passed,
// across interruptions; returns poll's result.
int pollAll(pollfd* p, nfds_t count, long long timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int wait = -1;
        if (timeoutMs >= 0) {
            // Each round recomputes what is left, so signals do not stretch the wait: with 1000 ms
            // and an interruption after 400 ms, the next poll gets about 600.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()).count();
            // The cap keeps the cast to int in range. A deadline already passed becomes 0, one
            // last look without blocking.
            wait = left > 0 ? static_cast<int>(std::min<long long>(left, 1 << 30)) : 0;
        }
        int n = ::poll(p, count, wait);
        if (n >= 0 || errno != EINTR) return n;
    }
}

// The count is enough for one socket. poll also reports errors and hang-ups that were not asked
// for, and they count as ready.
int pollOne(int fd, short events, long long timeoutMs) {
    pollfd p = {fd, events, 0};
    return pollAll(&p, 1, timeoutMs);
}

}  // namespace

bool initialize(std::string&) { return true; }

// IPv4 is tried first: "::1" fails there and then gives fifteen zero bytes and a 1. Port and
// scopeId stay 0.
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
    inet_ntop(a.family == Family::v4 ? AF_INET : AF_INET6, a.bytes.data(), text, sizeof text);
    return text;
}

bool resolve(const std::string& host, std::vector<Address>& out, std::string& error) {
    out.clear();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo would list an address once per type. No service is passed,
    // so ports come back as 0 and the caller sets them.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
        error = "cannot resolve \"" + host + "\": " + gai_strerror(rc);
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
    int fd = ::socket(local.family == Family::v4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = systemText("socket", errno);
        return invalidHandle;
    }
    // Lets a restarted server bind again while old connections on the port are still in TIME_WAIT.
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (local.family == Family::v6) {
        int v6only = 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    }
    sockaddr_storage ss;
    socklen_t len = toSockaddr(local, ss);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        error = systemText("bind", errno);
        ::close(fd);
        return invalidHandle;
    }
    if (::listen(fd, 8) != 0) {
        error = systemText("listen", errno);
        ::close(fd);
        return invalidHandle;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

bool localAddress(Handle socket, Address& out, std::string& error) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        error = systemText("getsockname", errno);
        return false;
    }
    return fromSockaddr(reinterpret_cast<sockaddr*>(&ss), out);
}

Wait waitReadable(Handle socket, long long timeoutMs, std::string& error) {
    int n = pollOne(static_cast<int>(socket), POLLIN, timeoutMs);
    if (n < 0) {
        error = systemText("poll", errno);
        return Wait::failed;
    }
    return n == 0 ? Wait::timeout : Wait::ready;
}

Wait waitAnyReadable(std::span<Waited> sockets, long long timeoutMs, std::string& error) {
    if (sockets.size() > maxWaited) {
        error = "poll: more than " + std::to_string(maxWaited) + " sockets";
        return Wait::failed;
    }
    pollfd p[maxWaited];
    for (std::size_t i = 0; i < sockets.size(); ++i) p[i] = {static_cast<int>(sockets[i].socket), POLLIN, 0};
    int n = pollAll(p, sockets.size(), timeoutMs);
    if (n < 0) {
        error = systemText("poll", errno);
        return Wait::failed;
    }
    // A non-zero revents includes errors and hang-ups. After a timeout all flags become false;
    // after a failure they keep their old values.
    for (std::size_t i = 0; i < sockets.size(); ++i) sockets[i].ready = p[i].revents != 0;
    return n == 0 ? Wait::timeout : Wait::ready;
}

Handle openWakeup(std::string& error) {
    // The counter starts at 0, which is not readable; any trigger raises it. Being non-blocking
    // protects the writer: a full counter gives EAGAIN instead of blocking the triggering thread.
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        error = systemText("eventfd", errno);
        return invalidHandle;
    }
    return fd;
}

void triggerWakeup(Handle wakeup) {
    std::uint64_t one = 1;
    ssize_t n;
    do {
        n = ::write(static_cast<int>(wakeup), &one, sizeof one);
    } while (n < 0 && errno == EINTR);
}

Handle acceptPeer(Handle listener, Address& peer, std::string& error, bool& again) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd;
    do {
        // Close-on-exec is set in the same call, so a fork and exec in another thread cannot
        // inherit the socket. On Linux the new socket does not take over the listener's
        // non-blocking mode.
        fd = ::accept4(static_cast<int>(listener), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // Nothing waiting after all, or a peer that gave up before we took it.
        again = errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EPROTO;
        // The text is filled even when again is true, so callers must look at again before
        // treating this as a failure.
        error = systemText("accept", errno);
        return invalidHandle;
    }
    again = false;
    fromSockaddr(reinterpret_cast<sockaddr*>(&ss), peer);
    return fd;
}

Handle connectTo(const Address& remote, long long timeoutMs, std::string& error) {
    int fd = ::socket(remote.family == Family::v4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = systemText("socket", errno);
        return invalidHandle;
    }
    sockaddr_storage ss;
    socklen_t len = toSockaddr(remote, ss);
    // Non-blocking only while connecting, so that poll can limit the wait. The saved flags go back
    // at the end, because sendSome and receiveSome report EAGAIN as an error.
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
    // An interrupted connect goes on in the background, so EINTR is waited for like EINPROGRESS
    // instead of calling connect again.
    if (rc != 0 && errno != EINPROGRESS && errno != EINTR) {
        error = systemText("connect", errno);
        ::close(fd);
        return invalidHandle;
    }
    if (rc != 0) {
        int n = pollOne(fd, POLLOUT, timeoutMs > 0 ? timeoutMs : -1);
        if (n == 0) {
            error = "connect: timed out after " + std::to_string(timeoutMs) + " ms";
            ::close(fd);
            return invalidHandle;
        }
        // Writable means only that the attempt has ended. SO_ERROR tells how: 0 for connected, or
        // a code such as ECONNREFUSED. If poll itself failed, its errno is used.
        int soError = 0;
        socklen_t soLen = sizeof soError;
        if (n < 0) soError = errno;
        else ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &soLen);
        if (soError != 0) {
            error = systemText("connect", soError);
            ::close(fd);
            return invalidHandle;
        }
    }
    ::fcntl(fd, F_SETFL, flags);
    return fd;
}

bool setNoDelay(Handle socket, std::string& error) {
    int on = 1;
    if (::setsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
        error = systemText("setsockopt(TCP_NODELAY)", errno);
        return false;
    }
    return true;
}

long long sendSome(Handle socket, const void* data, std::size_t size, std::string& error) {
    for (;;) {
        // Without MSG_NOSIGNAL, sending to a closed peer would raise SIGPIPE, which by default
        // ends the process. The count may be less than size; the caller sends the rest.
        ssize_t n = ::send(static_cast<int>(socket), data, size, MSG_NOSIGNAL);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        error = systemText("send", errno);
        return -1;
    }
}

// Ask for at least one byte: with size 0 the result 0 would look like an orderly close.
long long receiveSome(Handle socket, void* data, std::size_t size, std::string& error) {
    for (;;) {
        ssize_t n = ::recv(static_cast<int>(socket), data, size, 0);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        error = systemText("recv", errno);
        return -1;
    }
}

long long sendWithin(Handle socket, const void* data, std::size_t size, long long timeoutMs, std::string& error) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    auto* p = static_cast<const std::uint8_t*>(data);
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::send(static_cast<int>(socket), p + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            error = systemText("send", errno);
            return done > 0 ? static_cast<long long>(done) : -1;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || pollOne(static_cast<int>(socket), POLLOUT, left.count()) <= 0) break;
    }
    return static_cast<long long>(done);
}

// The descriptor stays open here, so its number cannot be reused while another thread is still
// inside a call on it.
void shutdownBoth(Handle socket) {
    ::shutdown(static_cast<int>(socket), SHUT_RDWR);
}

void closeHandle(Handle socket) {
    int saved = errno;
    ::close(static_cast<int>(socket));
    errno = saved;
}

}  // namespace netwire::md
