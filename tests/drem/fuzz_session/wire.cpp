/*
 * Carries the debugger's end of one loopback connection to the agent on a single thread, with no
 * reader in the background. Bytes move only while a caller is inside a method: receive() appends
 * them to buffer_, and takePackets() cuts whole packets off its front and sorts them into events,
 * awaited replies and late replies. connect() must succeed first, since its handshake precedes any
 * packet. After that send() registers an identifier, pump() reads until its reply is in, and
 * takeReply() or abandon() settles it. Failures are returned as false, with the reason in
 * failure_.
 */
#include "wire.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "dremwire/connection.h"

namespace sessionfuzz {
namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll() takes a negative timeout as waiting forever. Less than a whole
// millisecond counts as nothing left.
Millis leftUntil(Clock::time_point end) {
    auto left = std::chrono::duration_cast<Millis>(end - Clock::now());
    return left.count() > 0 ? left : Millis(0);
}

// The handshake text goes over the wire without its terminating zero byte.
constexpr std::size_t handshakeSize = sizeof dremwire::handshakeText - 1;

}  // namespace

Wire::~Wire() { closeNow(); }

bool Wire::connect(std::uint16_t port, Millis timeout, std::string& error) {
    closeNow();
    peerClosed_ = false;
    failure_.clear();
    buffer_.clear();
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        error = std::string("connect: ") + std::strerror(errno);
        ::close(fd);
        return false;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The descriptor is stored before the handshake because sendRaw() and receive() work on it. If
    // the handshake fails the socket stays open until the next closeNow().
    fd_ = fd;
    handshaking_ = true;
    if (!sendRaw(Bytes(dremwire::handshakeText, dremwire::handshakeText + handshakeSize))) {
        error = "handshake: " + failure_;
        return false;
    }
    auto end = Clock::now() + timeout;
    while (buffer_.size() < handshakeSize) {
        if (!receive(leftUntil(end)) || (leftUntil(end).count() == 0 && buffer_.size() < handshakeSize)) {
            error = "handshake: " + (failure_.empty() ? std::string("no answer") : failure_);
            return false;
        }
    }
    if (std::memcmp(buffer_.data(), dremwire::handshakeText, handshakeSize) != 0) {
        error = "handshake: the agent answered something else";
        return false;
    }
    // The agent may send its first events right behind the handshake. Those bytes stay in the
    // buffer and are parsed at once, not at the next read.
    buffer_.erase(buffer_.begin(), buffer_.begin() + handshakeSize);
    handshaking_ = false;
    takePackets();
    return true;
}

std::int32_t Wire::send(std::uint8_t set, std::uint8_t command, const Bytes& data, std::uint8_t flags) {
    Packet p;
    p.id = nextId_++;
    p.flags = flags;
    p.commandSet = set;
    p.command = command;
    p.data = data;
    if (!sendRaw(dremwire::encodePacket(p))) return 0;
    // Registering after sending is in time: sendRaw() reads nothing once the last byte is out, so
    // the reply cannot have been sorted yet.
    waiting_.insert(p.id);
    return p.id;
}

bool Wire::sendRaw(const Bytes& bytes) {
    if (fd_ < 0) return false;
    std::size_t done = 0;
    auto end = Clock::now() + Millis(10000);
    while (done < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The agent reads slowly while it sends events: take them in
            // meanwhile, or both ends wait for each other.
            if (leftUntil(end).count() == 0) {
                failure_ = "send: the agent reads nothing";
                return false;
            }
            if (!receive(Millis(5))) return false;
            continue;
        }
        failure_ = std::string("send: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// True means the connection is still usable, not that data came: a timeout or an interrupted poll
// also returns true. False is final for this connection.
bool Wire::receive(Millis timeout) {
    if (fd_ < 0 || peerClosed_) return false;
    pollfd p{fd_, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(timeout.count()));
    if (ready < 0) {
        if (errno == EINTR) return true;
        failure_ = std::string("poll: ") + std::strerror(errno);
        return false;
    }
    if (ready == 0) return true;
    std::uint8_t chunk[65536];
    ssize_t n = recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) return true;
        failure_ = std::string("receive: ") + std::strerror(errno);
        peerClosed_ = true;
        return false;
    }
    if (n == 0) {
        failure_ = "the agent closed the connection";
        peerClosed_ = true;
        return false;
    }
    buffer_.insert(buffer_.end(), chunk, chunk + n);
    if (!handshaking_) takePackets();
    return true;
}

void Wire::takePackets() {
    for (;;) {
        Packet p;
        std::size_t consumed = 0;
        dremwire::Decode d = dremwire::decodePacket(buffer_, p, consumed);
        if (d == dremwire::Decode::needMore) return;
        if (d == dremwire::Decode::badLength) {
            failure_ = "the agent sent a packet shorter than its header";
            // Without a valid length the start of the next packet cannot be found, so the rest is
            // dropped.
            buffer_.clear();
            return;
        }
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed));
        if (!p.isReply()) {
            events_.push_back(std::move(p));
        } else if (abandoned_.erase(p.id) != 0) {
            late_.push_back(std::move(p));
        } else if (waiting_.erase(p.id) != 0) {
            std::int32_t id = p.id;
            replies_[id] = std::move(p);
        } else {
            // Reached by a second reply to the same command as well, since the first one took the
            // identifier out of its set.
            failure_ = "a reply to no command: id " + std::to_string(p.id);
        }
    }
}

// Reads at least once even with a zero timeout. With until at 0 it runs for the full time. True
// does not promise the reply is there, so callers ask takeReply() afterwards.
bool Wire::pump(Millis timeout, std::int32_t until) {
    auto end = Clock::now() + timeout;
    do {
        if (until != 0 && replies_.count(until) != 0) return true;
        if (!receive(std::min(leftUntil(end), Millis(50)))) return false;
    } while (leftUntil(end).count() > 0);
    return true;
}

bool Wire::takeReply(std::int32_t id, Packet& reply) {
    auto it = replies_.find(id);
    if (it == replies_.end()) return false;
    reply = std::move(it->second);
    replies_.erase(it);
    return true;
}

void Wire::abandon(std::int32_t id) {
    if (waiting_.erase(id) != 0) abandoned_.insert(id);
}

void Wire::closeNow() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void Wire::resetNow() {
    if (fd_ >= 0) {
        // Lingering for zero seconds makes close() drop unsent data and send a reset instead of an
        // orderly end.
        linger l{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    closeNow();
}

void Wire::shutdownWrite() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

bool Wire::waitPeerClosed(Millis timeout) {
    auto end = Clock::now() + timeout;
    while (!peerClosed_ && fd_ >= 0) {
        if (leftUntil(end).count() == 0) return false;
        // The result can be ignored because a close or a read error sets peerClosed_, which ends
        // the loop. Packets read meanwhile stay queued for the caller.
        receive(std::min(leftUntil(end), Millis(50)));
    }
    return true;
}

}  // namespace sessionfuzz
