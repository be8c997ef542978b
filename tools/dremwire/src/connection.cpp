/*
 * Moves packets over one TCP socket and sorts what arrives for callers that want a particular
 * packet. Received bytes collect in buffer_, whole packets are cut from its front, and those a
 * caller did not ask for wait in pending_, which later reads search before they touch the socket.
 * The handshake echo passes through the same buffer_, so it has to be taken out before packets are
 * read. Functions that wait more than once fix an end time and give each wait what is left of it.
 * A listener hands its accepted sockets to a Connection, which then owns them. Nothing here locks,
 * so a Connection shared between threads needs a lock outside.
 */
#include "dremwire/connection.h"

#include <cstring>
#include <utility>

#include "socket_md.h"

namespace dremwire {
namespace md = netwire::md;
namespace {

using Clock = std::chrono::steady_clock;

// sizeof also counts the terminating zero, which is not part of the handshake: 15 - 1 = 14 bytes.
constexpr std::size_t handshakeSize = sizeof handshakeText - 1;

Status failure(Outcome o, std::string message) { return {o, std::move(message)}; }

// Never negative: a deadline already past gives 0. Fractions are cut off, so 0.9 ms left also
// counts as 0.
Millis leftUntil(Clock::time_point end) {
    auto left = std::chrono::duration_cast<Millis>(end - Clock::now());
    return left.count() > 0 ? left : Millis(0);
}

// An empty host skips name resolution and gives the loopback address as the single candidate.
// Resolved addresses get the port afterwards, because resolve() is not told it.
bool resolveHost(const std::string& host, std::uint16_t port, std::vector<md::Address>& out, std::string& error) {
    if (!md::initialize(error)) return false;
    if (host.empty()) {
        out = {md::Address::loopbackV4(port)};
        return true;
    }
    if (!md::resolve(host, out, error)) return false;
    for (auto& a : out) a.port = port;
    return true;
}

}  // namespace

// The exchange leaves the source at -1, so its destructor does not close the handle that now
// belongs here. The id counter comes along, so ids go on from where they were.
Connection::Connection(Connection&& other) noexcept
    : socket_(std::exchange(other.socket_, -1)),
      buffer_(std::move(other.buffer_)),
      pending_(std::move(other.pending_)),
      nextId_(other.nextId_) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    // Without this check a self-move would close its own socket and clear its own buffer.
    if (this != &other) {
        close();
        socket_ = std::exchange(other.socket_, -1);
        buffer_ = std::move(other.buffer_);
        pending_ = std::move(other.pending_);
        nextId_ = other.nextId_;
    }
    return *this;
}

Connection::~Connection() { close(); }

// Can be called repeatedly, since socket_ is already -1 the second time. Half-received bytes are
// dropped, but pending_ stays, so packets kept earlier can still be taken after a close.
void Connection::close() {
    if (socket_ != -1) md::closeHandle(std::exchange(socket_, -1));
    buffer_.clear();
}

// Takes ownership of the socket after closing the one held before. A failure to set no-delay is
// ignored because it affects latency, not whether packets get through.
void Connection::adopt(std::intptr_t socket) {
    close();
    socket_ = socket;
    std::string ignored;
    md::setNoDelay(socket_, ignored);
}

Status Connection::connectRaw(const std::string& host, std::uint16_t port, Millis timeout) {
    close();
    std::vector<md::Address> candidates;
    std::string error;
    if (!resolveHost(host, port, candidates, error)) return failure(Outcome::failed, error);
    auto end = Clock::now() + timeout;
    for (const auto& a : candidates) {
        // All candidates share one deadline, but each gets at least 1 ms, so a later address is
        // still tried when earlier ones used up the time.
        md::Handle s = md::connectTo(a, std::max<long long>(1, leftUntil(end).count()), error);
        if (s != md::invalidHandle) {
            adopt(s);
            return Status::success();
        }
    }
    return failure(Outcome::failed, "connect to " + (host.empty() ? "127.0.0.1" : host) + ":" +
                                        std::to_string(port) + ": " + error);
}

Status Connection::connect(const std::string& host, std::uint16_t port, Millis timeout) {
    // Taken before connecting, so both steps share the timeout: if connecting takes 3000 of 10000
    // ms, the handshake has 7000 left.
    auto end = Clock::now() + timeout;
    Status s = connectRaw(host, port, timeout);
    if (!s) return s;
    return handshake(leftUntil(end));
}

Status Connection::handshake(Millis timeout) {
    Status s = sendRaw({reinterpret_cast<const std::uint8_t*>(handshakeText), handshakeSize});
    if (!s) return s;
    auto end = Clock::now() + timeout;
    // The echo may arrive in pieces, hence the loop.
    while (buffer_.size() < handshakeSize) {
        s = receiveMore(leftUntil(end));
        if (!s) {
            s.message = "handshake: " + s.message;
            return s;
        }
    }
    if (std::memcmp(buffer_.data(), handshakeText, handshakeSize) != 0)
        return failure(Outcome::failed, "handshake: the peer answered something else");
    // Removes just the echo; packet bytes that came in the same read stay at the front of buffer_
    // for takeBuffered.
    buffer_.erase(buffer_.begin(), buffer_.begin() + handshakeSize);
    return Status::success();
}

Status Connection::sendCommand(std::uint8_t commandSet, std::uint8_t command, std::span<const std::uint8_t> data,
                               std::int32_t& id) {
    Packet p;
    // The caller's id is set before sending, so it is filled in even when the send fails.
    p.id = id = nextId_++;
    p.commandSet = commandSet;
    p.command = command;
    p.data.assign(data.begin(), data.end());
    return send(p);
}

Status Connection::send(const Packet& packet) { return sendRaw(encodePacket(packet)); }

Status Connection::sendRaw(std::span<const std::uint8_t> bytes) {
    if (socket_ == -1) return failure(Outcome::failed, "send: not connected");
    std::size_t done = 0;
    std::string error;
    // One call may take only part of the bytes. A result of 0 counts as failure, so the loop
    // cannot spin; by then part of a packet may be out, and the stream cannot be resumed at a
    // packet boundary.
    while (done < bytes.size()) {
        long long n = md::sendSome(socket_, bytes.data() + done, bytes.size() - done, error);
        if (n <= 0) return failure(Outcome::failed, n < 0 ? error : "send: no progress");
        done += static_cast<std::size_t>(n);
    }
    return Status::success();
}

// One wait and one read. Success means at least one byte was appended, perhaps less than a packet,
// perhaps several, so callers try to decode again after each call.
Status Connection::receiveMore(Millis left) {
    if (socket_ == -1) return failure(Outcome::failed, "not connected");
    std::string error;
    md::Wait w = md::waitReadable(socket_, left.count(), error);
    if (w == md::Wait::timeout) return failure(Outcome::timeout, "timed out");
    if (w == md::Wait::failed) return failure(Outcome::failed, error);
    std::uint8_t chunk[65536];
    long long n = md::receiveSome(socket_, chunk, sizeof chunk, error);
    if (n < 0) return failure(Outcome::failed, error);
    if (n == 0) return failure(Outcome::closed, "the peer closed the connection");
    buffer_.insert(buffer_.end(), chunk, chunk + n);
    return Status::success();
}

// Success with got false means that more bytes are needed. After a bad length buffer_ is left as
// it is, so later calls fail the same way: the start of the next packet is unknown.
Status Connection::takeBuffered(Packet& out, bool& got) {
    std::size_t consumed = 0;
    got = false;
    switch (decodePacket(buffer_, out, consumed)) {
    case Decode::packet:
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed));
        got = true;
        return Status::success();
    case Decode::badLength:
        return failure(Outcome::failed, "received a packet with a length below 11");
    case Decode::needMore:
        break;
    }
    return Status::success();
}

// Kept replies do not count, but a whole packet in buffer_ does, whatever its kind. A caller
// waiting on handle() has to ask this first, because bytes already read no longer make the socket
// readable.
bool Connection::hasEvent() const {
    for (const Packet& p : pending_) {
        if (!p.isReply()) return true;
    }
    Packet next;
    std::size_t consumed = 0;
    return decodePacket(buffer_, next, consumed) == Decode::packet;
}

Status Connection::readPacket(Packet& out, Millis timeout) {
    // Kept packets arrived before anything in buffer_, so taking them first preserves arrival
    // order.
    if (!pending_.empty()) {
        out = std::move(pending_.front());
        pending_.pop_front();
        return Status::success();
    }
    auto end = Clock::now() + timeout;
    for (;;) {
        bool got = false;
        Status s = takeBuffered(out, got);
        if (!s || got) return s;
        s = receiveMore(leftUntil(end));
        if (!s) return s;
    }
}

// The first packet, kept or arriving, that `wanted` accepts; the others are
// kept in arrival order for later calls.
template <typename Wanted>
Status Connection::waitFor(Wanted wanted, Packet& out, Millis timeout) {
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (wanted(*it)) {
            out = std::move(*it);
            // Erasing invalidates the iterator, so the loop must not go on after this.
            pending_.erase(it);
            return Status::success();
        }
    }
    auto end = Clock::now() + timeout;
    for (;;) {
        Packet p;
        bool got = false;
        // Decoding comes before waiting, so a packet already buffered is found even with a timeout
        // of 0.
        Status s = takeBuffered(p, got);
        if (!s) return s;
        if (!got) {
            s = receiveMore(leftUntil(end));
            if (!s) return s;
            continue;
        }
        if (wanted(p)) {
            out = std::move(p);
            return Status::success();
        }
        // If event E and reply 4 arrive while reply 5 is awaited, both are kept in that order, and
        // a later nextEvent takes E without waiting.
        pending_.push_back(std::move(p));
    }
}

Status Connection::waitReply(std::int32_t id, Packet& reply, Millis timeout) {
    return waitFor([id](const Packet& p) { return p.isReply() && p.id == id; }, reply, timeout);
}

Status Connection::nextEvent(Packet& event, Millis timeout) {
    return waitFor([](const Packet& p) { return !p.isReply(); }, event, timeout);
}

Status Connection::command(std::uint8_t commandSet, std::uint8_t command, std::span<const std::uint8_t> data,
                           Packet& reply, Millis timeout) {
    std::int32_t id = 0;
    Status s = sendCommand(commandSet, command, data, id);
    if (!s) return s;
    return waitReply(id, reply, timeout);
}

Status Connection::waitClosed(Millis timeout) {
    auto end = Clock::now() + timeout;
    for (;;) {
        buffer_.clear();
        Status s = receiveMore(leftUntil(end));
        if (s.outcome == Outcome::closed) return Status::success();
        if (!s) {
            // A reset by the peer is a close too.
            if (s.outcome == Outcome::failed) return Status::success();
            // Only a timeout gets here, as closed and failed have returned above.
            return s;
        }
    }
}

Listener::~Listener() { close(); }

void Listener::close() {
    if (socket_ != -1) md::closeHandle(std::exchange(socket_, -1));
}

Status Listener::listen(const std::string& host, std::uint16_t port) {
    close();
    std::vector<md::Address> candidates;
    std::string error;
    if (!resolveHost(host, port, candidates, error)) return failure(Outcome::failed, error);
    for (const auto& a : candidates) {
        md::Handle s = md::openListener(a, error);
        if (s == md::invalidHandle) continue;
        md::Address bound;
        if (!md::localAddress(s, bound, error)) {
            md::closeHandle(s);
            continue;
        }
        socket_ = s;
        // Read back from the bound socket, since for port 0 the system picks the number.
        port_ = bound.port;
        return Status::success();
    }
    return failure(Outcome::failed, "listen: " + error);
}

Status Listener::accept(Connection& out, Millis timeout, bool doHandshake) {
    if (socket_ == -1) return failure(Outcome::failed, "accept: not listening");
    auto end = Clock::now() + timeout;
    std::string error;
    for (;;) {
        md::Wait w = md::waitReadable(socket_, leftUntil(end).count(), error);
        if (w == md::Wait::timeout) return failure(Outcome::timeout, "accept: timed out");
        if (w == md::Wait::failed) return failure(Outcome::failed, "accept: " + error);
        md::Address peer;
        bool again = false;
        md::Handle s = md::acceptPeer(socket_, peer, error, again);
        // A retry waits again, with only the time that is left.
        if (s == md::invalidHandle && again) continue;
        if (s == md::invalidHandle) return failure(Outcome::failed, "accept: " + error);
        out.adopt(s);
        // The handshake gets the rest of the same timeout. If it fails, out still holds the
        // socket.
        return doHandshake ? out.handshake(leftUntil(end)) : Status::success();
    }
}

}  // namespace dremwire
