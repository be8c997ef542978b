// The socket transport: one portable implementation of the operation table
// over the small socket layer of socket_md.h.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "allowlist.h"
#include "dremTransport.h"
#include "endpoint.h"
#include "handshake.h"
#include "socket_md.h"

namespace netwire {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t headerSize = DREMTRANSPORT_HEADER_SIZE;

// Each thread sees the error of its own last failing call.
thread_local std::optional<std::string> lastError;

dremTransportError fail(dremTransportError code, std::string text) {
    lastError = std::move(text);
    return code;
}

// A deadline from a timeout in milliseconds, 0 meaning none.
class Deadline {
public:
    explicit Deadline(jlong timeoutMs) {
        // Beyond a year is as good as none, and cannot overflow the clock.
        constexpr jlong aYear = 366LL * 24 * 3600 * 1000;
        if (timeoutMs > 0 && timeoutMs < aYear) end_ = Clock::now() + std::chrono::milliseconds(timeoutMs);
    }
    // -1 for no limit, else the milliseconds left (0 once passed), rounded
    // up so that a wait for them does not end before the deadline.
    long long remaining() const {
        if (!end_) return -1;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*end_ - Clock::now()).count();
        return left > 0 ? left : 0;
    }
    bool passed() const { return end_ && Clock::now() >= *end_; }
    bool before(const Deadline& other) const { return end_ && (!other.end_ || *end_ < *other.end_); }
    Deadline earlier(const Deadline& other) const { return other.before(*this) ? other : *this; }

private:
    std::optional<Clock::time_point> end_;
};

class Socket {
public:
    explicit Socket(md::Handle h = md::invalidHandle) : h_(h) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    Socket(Socket&& o) noexcept : h_(o.release()) {}
    Socket& operator=(Socket&& o) noexcept {
        reset(o.release());
        return *this;
    }
    ~Socket() { reset(); }
    md::Handle get() const { return h_; }
    md::Handle release() { return std::exchange(h_, md::invalidHandle); }
    void reset(md::Handle h = md::invalidHandle) {
        if (h_ != md::invalidHandle) md::closeHandle(h_);
        h_ = h;
    }
    explicit operator bool() const { return h_ != md::invalidHandle; }

private:
    md::Handle h_;
};

enum class Io { ok, closed, failed };

struct IoResult {
    Io status;
    std::size_t done;
    std::string error;
};

// Packets are read through a buffer so that a small packet costs one
// receive call rather than one per header field, and commands sent back to
// back cost one receive call for as many as arrived together.
constexpr std::size_t inboxSize = 64 * 1024;
// Packets up to this size go out in one send from a buffer of the
// connection, so that writing one allocates nothing; replies held back
// while the reader has its next command at hand wait there too.
constexpr std::size_t outboxSize = 64 * 1024;
// How long a close waits to hand over the replies still held back before
// it cuts the connection: a debugger that reads nothing costs no more.
constexpr long long heldFlushLimitMs = 1000;

// Uses of a connection that can be under way at once, see ConnectionSlot;
// the agent has a handful of threads.
constexpr std::size_t usesAtOnceMax = 255;

// Tells the threads apart without a system call: its address is the
// calling thread's.
thread_local char threadMark;
const void* thisThread() { return &threadMark; }

// A connected socket shared by the reading, writing and closing threads:
// Close only shuts it down, and the handle goes with the connection when
// the last user lets go, so no thread ever uses a handle number that has
// been reused.
//
// Replies to commands sent back to back leave together.  A reply that the
// reading thread writes while the next command already waits complete in
// the inbox is held in the outbox instead of sent: that thread comes back
// for the command without blocking, runs it and writes its reply behind.
// What is held goes out before the reader would block for more input, in
// front of any packet another thread writes (an event, a reply from
// elsewhere, so that none waits behind a reply that waits for nothing),
// when the outbox is full, and at Close.  A single command finds no next
// one buffered, so its reply goes out at once, as before.
struct alignas(usesAtOnceMax + 1) Connection {
    explicit Connection(Socket s) : socket(std::move(s)), outbox(new std::uint8_t[outboxSize]) {}
    Socket socket;
    // Uses given back after the connection left its slot, less the uses the
    // slot counted: zero once the last user has gone.
    std::atomic<long> balance{0};

    std::mutex writeLock;
    std::unique_ptr<std::uint8_t[]> outbox;  // guarded by writeLock
    std::size_t held = 0;                    // bytes at the outbox's start not yet sent; writeLock
    // Whether held is non-zero, for the reader's look before it blocks.
    std::atomic<bool> holding{false};
    // The reading thread while the inbox holds its next command complete,
    // else null: the one thread whose replies may be held.
    std::atomic<const void*> readerAhead{nullptr};

    std::mutex readLock;
    std::vector<std::uint8_t> inbox;
    std::size_t head = 0;
    std::size_t tail = 0;

    // Exactly size bytes: buffered ones first, large remainders straight
    // into the destination.  Caller holds readLock.
    IoResult readExact(void* buffer, std::size_t size) {
        auto* out = static_cast<std::uint8_t*>(buffer);
        std::size_t done = std::min(size, tail - head);
        if (done) std::memcpy(out, inbox.data() + head, done);
        head += done;
        std::string error;
        while (done < size) {
            // The debugger may be waiting for those replies before it sends more.
            if (holding.load(std::memory_order_relaxed)) sendHeld();
            std::size_t needed = size - done;
            if (needed >= inboxSize) {
                long long n = md::receiveSome(socket.get(), out + done, needed, error);
                if (n < 0) return {Io::failed, done, error};
                if (n == 0) return {Io::closed, done, {}};
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (inbox.size() < inboxSize) inbox.resize(inboxSize);
            long long n = md::receiveSome(socket.get(), inbox.data(), inbox.size(), error);
            if (n < 0) return {Io::failed, done, error};
            if (n == 0) return {Io::closed, done, {}};
            std::size_t used = std::min(needed, static_cast<std::size_t>(n));
            std::memcpy(out + done, inbox.data(), used);
            done += used;
            head = used;
            tail = static_cast<std::size_t>(n);
        }
        return {Io::ok, done, {}};
    }

    // Whether the inbox holds a whole packet (or a header whose length is
    // bad, which the next read reports at once).  Caller holds readLock.
    bool packetBuffered() const {
        std::size_t buffered = tail - head;
        if (buffered < 4) return false;
        const std::uint8_t* p = inbox.data() + head;
        std::uint32_t length = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                               (std::uint32_t{p[2]} << 8) | p[3];
        return length <= buffered || length < DREMTRANSPORT_HEADER_SIZE || length > 0x7fffffffu;
    }

    // Sends what is held.  A failure drops it: the connection is broken,
    // and the reader learns so from its next receive.
    void sendHeld() {
        std::lock_guard lock(writeLock);
        flushLocked();
    }

    // Caller holds writeLock.
    IoResult flushLocked();

    // At Close: what is held goes out if the debugger takes it within the
    // limit.  A writer under way sends it itself (or is cut off by the
    // close, as its own packet is).
    void sendHeldBeforeClose() {
        std::unique_lock lock(writeLock, std::try_to_lock);
        if (!lock || held == 0) return;
        std::string error;
        md::sendWithin(socket.get(), outbox.get(), held, heldFlushLimitMs, error);
        held = 0;
        holding.store(false, std::memory_order_relaxed);
    }
};

// The current connection, which every packet looks up without a lock.  One
// word holds the connection's address and, in the low bits its alignment
// leaves free, the uses taken through the word and not yet given back.
// Whoever takes the connection out of the word adds that count to the
// connection's balance, and a use that ends afterwards takes itself off the
// balance: the one that brings it to zero deletes the connection.  A use
// keeps the connection alive, so the address in the word cannot be reused
// under a thread that compares it.
class ConnectionSlot {
    static_assert(alignof(Connection) > usesAtOnceMax);

public:
    ConnectionSlot() = default;
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;
    ~ConnectionSlot() { retire(nullptr); }

    // The current connection with one more use, or null.
    Connection* acquire() {
        std::uintptr_t w = word_.load(std::memory_order_acquire);
        for (;;) {
            if (w == 0) return nullptr;
            if ((w & countMask) == countMask) {
                std::this_thread::yield();
                w = word_.load(std::memory_order_acquire);
            } else if (word_.compare_exchange_weak(w, w + 1, std::memory_order_acquire)) {
                return connectionOf(w);
            }
        }
    }

    void release(Connection* c) {
        std::uintptr_t w = word_.load(std::memory_order_relaxed);
        while (connectionOf(w) == c)
            if (word_.compare_exchange_weak(w, w - 1, std::memory_order_release, std::memory_order_relaxed)) return;
        if (c->balance.fetch_sub(1, std::memory_order_acq_rel) == 1) delete c;
    }

    // Fails when there is a current connection already.
    bool install(std::unique_ptr<Connection>& c) {
        std::uintptr_t none = 0;
        if (!word_.compare_exchange_strong(none, reinterpret_cast<std::uintptr_t>(c.get()),
                                           std::memory_order_release, std::memory_order_relaxed))
            return false;
        c.release();
        return true;
    }

    // Takes the connection out, if it is which (or any when which is null),
    // and shuts its socket down, which wakes the threads blocked on it.
    void retire(const Connection* which) {
        std::uintptr_t w = word_.load(std::memory_order_relaxed);
        do {
            if (w == 0 || (which && connectionOf(w) != which)) return;
        } while (!word_.compare_exchange_weak(w, 0, std::memory_order_acq_rel, std::memory_order_relaxed));
        Connection* c = connectionOf(w);
        md::shutdownBoth(c->socket.get());
        auto uses = static_cast<long>(w & countMask);
        if (c->balance.fetch_add(uses, std::memory_order_acq_rel) + uses == 0) delete c;
    }

    bool occupied() const { return word_.load(std::memory_order_acquire) != 0; }

private:
    static constexpr std::uintptr_t countMask = usesAtOnceMax;
    static Connection* connectionOf(std::uintptr_t w) { return reinterpret_cast<Connection*>(w & ~countMask); }

    std::atomic<std::uintptr_t> word_{0};
};

// One use of the current connection, if there is one.
class ConnectionUse {
public:
    explicit ConnectionUse(ConnectionSlot& slot) : slot_(slot), c_(slot.acquire()) {}
    ConnectionUse(const ConnectionUse&) = delete;
    ConnectionUse& operator=(const ConnectionUse&) = delete;
    ~ConnectionUse() {
        if (c_) slot_.release(c_);
    }
    Connection* get() const { return c_; }
    Connection* operator->() const { return c_; }
    explicit operator bool() const { return c_ != nullptr; }

private:
    ConnectionSlot& slot_;
    Connection* c_;
};

IoResult sendAll(md::Handle s, const void* buffer, std::size_t size) {
    auto* p = static_cast<const std::uint8_t*>(buffer);
    std::size_t done = 0;
    std::string error;
    while (done < size) {
        long long n = md::sendSome(s, p + done, size - done, error);
        if (n <= 0) return {Io::failed, done, n < 0 ? error : "send: no progress"};
        done += static_cast<std::size_t>(n);
    }
    return {Io::ok, done, {}};
}

IoResult Connection::flushLocked() {
    if (held == 0) return {Io::ok, 0, {}};
    IoResult r = sendAll(socket.get(), outbox.get(), held);
    held = 0;
    holding.store(false, std::memory_order_relaxed);
    return r;
}

// The header, then pieces until the data is complete; small pieces are
// gathered in the connection's outbox, so that each send carries at least
// that much.
IoResult sendPieces(Connection* c, const std::uint8_t* header, dremPacketPieces* pieces, std::size_t dataSize) {
    std::uint8_t* outbox = c->outbox.get();
    std::memcpy(outbox, header, headerSize);
    std::size_t held = headerSize;
    std::size_t done = 0;
    std::size_t sent = 0;
    while (done < dataSize) {
        const jbyte* piece = nullptr;
        jint n = pieces->next(pieces, &piece);
        if (n <= 0 || static_cast<std::size_t>(n) > dataSize - done || !piece)
            return {Io::failed, sent, "the data in pieces ended after " + std::to_string(done) + " of " +
                                          std::to_string(dataSize) + " bytes"};
        auto size = static_cast<std::size_t>(n);
        done += size;
        if (held + size <= outboxSize) {
            std::memcpy(outbox + held, piece, size);
            held += size;
            continue;
        }
        IoResult r = sendAll(c->socket.get(), outbox, held);
        sent += r.done;
        if (r.status != Io::ok) return {r.status, sent, r.error};
        held = 0;
        if (size < outboxSize) {
            std::memcpy(outbox, piece, size);
            held = size;
            continue;
        }
        r = sendAll(c->socket.get(), piece, size);
        sent += r.done;
        if (r.status != Io::ok) return {r.status, sent, r.error};
    }
    IoResult r = sendAll(c->socket.get(), outbox, held);
    r.done += sent;
    return r;
}

std::string describe(const md::Address& a) {
    md::Address c = canonical(a);
    std::string host = md::formatNumeric(c);
    if (c.family == md::Family::v6) host = "[" + host + "]";
    return host + ":" + std::to_string(c.port);
}

constexpr const char* acceptStopped = "accept: listening was stopped";

// Attach's side of the handshake: the debugger it reached speaks first, we
// answer alike.  limit says what the deadline is, for the timeout's text.
dremTransportError greetDebugger(md::Handle s, const Deadline& by, const std::string& limit) {
    Greeting greeting;
    std::string why;
    for (;;) {
        md::Wait w = md::waitReadable(s, by.remaining(), why);
        if (w == md::Wait::timeout) {
            if (!by.passed()) continue;
            return fail(DREMTRANSPORT_ERROR_TIMEOUT, "handshake failed: no handshake " + limit);
        }
        if (w == md::Wait::failed) return fail(DREMTRANSPORT_ERROR_IO_ERROR, "handshake failed: " + why);
        Greeting::Step step = greeting.receive(s, why);
        if (step == Greeting::Step::wrong) return fail(DREMTRANSPORT_ERROR_IO_ERROR, "handshake failed: " + why);
        if (step == Greeting::Step::right) break;
    }
    if (!answerHandshake(s, why)) return fail(DREMTRANSPORT_ERROR_IO_ERROR, "handshake failed: " + why);
    return DREMTRANSPORT_ERROR_NONE;
}

long long handshakeLimitMs(jlong handshakeTimeout) {
    return handshakeTimeout > 0 ? handshakeTimeout : defaultHandshakeLimitMs;
}

void putInt(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

std::uint32_t getInt(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The listening socket with the wakeup that StopListening triggers, shared
// with an Accept in progress so that neither handle is closed under it.
struct Listener {
    Socket socket;
    Socket wakeup;
    std::atomic<bool> stopped{false};
};

class Transport {
public:
    explicit Transport(const dremTransportCallback& callbacks) : callbacks_(callbacks) {}

    dremTransportError attach(const char* address, jlong attachTimeout, jlong handshakeTimeout);
    dremTransportError startListening(const char* address, char** actualAddress);
    dremTransportError stopListening();
    dremTransportError accept(jlong acceptTimeout, jlong handshakeTimeout);
    bool isOpen();
    dremTransportError close();
    dremTransportError readPacket(dremPacket* packet);
    dremTransportError writePacket(const dremPacket* packet);
    dremTransportError getLastError(char** error);
    dremTransportError setConfiguration(const dremTransportConfiguration* config);

private:
    dremTransportError adopt(Socket s);
    char* copyOut(const std::string& text);

    dremTransportCallback callbacks_;
    ConnectionSlot current_;
    std::mutex state_;  // guards everything below
    std::shared_ptr<Listener> listener_;
    AllowList allowed_;
};

char* Transport::copyOut(const std::string& text) {
    auto* p = static_cast<char*>(callbacks_.alloc(static_cast<jint>(text.size() + 1)));
    if (p) std::memcpy(p, text.c_str(), text.size() + 1);
    return p;
}

dremTransportError Transport::adopt(Socket s) {
    std::string error;
    if (!md::setNoDelay(s.get(), error)) return fail(DREMTRANSPORT_ERROR_IO_ERROR, error);
    auto c = std::make_unique<Connection>(std::move(s));
    if (!current_.install(c)) return fail(DREMTRANSPORT_ERROR_ILLEGAL_STATE, "already connected");
    return DREMTRANSPORT_ERROR_NONE;
}

dremTransportError Transport::attach(const char* address, jlong attachTimeout, jlong handshakeTimeout) {
    if (!address) return fail(DREMTRANSPORT_ERROR_ILLEGAL_ARGUMENT, "attach: no address");
    if (attachTimeout < 0 || handshakeTimeout < 0)
        return fail(DREMTRANSPORT_ERROR_ILLEGAL_ARGUMENT, "attach: a timeout is negative");
    if (isOpen()) return fail(DREMTRANSPORT_ERROR_ILLEGAL_STATE, "attach: already connected");
    Endpoint target;
    std::string error;
    if (!parseEndpoint(address, target, error)) return fail(DREMTRANSPORT_ERROR_ILLEGAL_ARGUMENT, error);
    if (target.port == 0)
        return fail(DREMTRANSPORT_ERROR_ILLEGAL_ARGUMENT,
                    "attach: address \"" + std::string(address) + "\" has no port");
    std::vector<md::Address> candidates;
    if (target.host.empty()) {
        candidates.push_back(md::Address::loopbackV4(target.port));
    } else if (!md::resolve(target.host, candidates, error)) {
        return fail(DREMTRANSPORT_ERROR_IO_ERROR, "attach: " + error);
    }
    Deadline connectBy(attachTimeout);
    Socket s;
    for (auto& candidate : candidates) {
        candidate.port = target.port;
        long long left = connectBy.remaining();
        if (left == 0) break;
        s.reset(md::connectTo(candidate, left < 0 ? 0 : left, error));
        if (s) break;
    }
    if (!s) {
        if (connectBy.passed())
            return fail(DREMTRANSPORT_ERROR_TIMEOUT, "attach: could not connect to \"" + std::string(address) +
                                                         "\" within " + std::to_string(attachTimeout) + " ms");
        return fail(DREMTRANSPORT_ERROR_IO_ERROR,
                    "attach: could not connect to \"" + std::string(address) + "\": " + error);
    }
    // The attach timeout bounds the whole attach, the handshake included.
    long long limitMs = handshakeLimitMs(handshakeTimeout);
    Deadline ownLimit(limitMs);
    bool attachBound = connectBy.before(ownLimit);
    dremTransportError rc =
        greetDebugger(s.get(), ownLimit.earlier(connectBy),
                      attachBound ? "within the attach timeout of " + std::to_string(attachTimeout) + " ms"
                                  : "within " + std::to_string(limitMs) + " ms");
    if (rc != DREMTRANSPORT_ERROR_NONE) return rc;
    return adopt(std::move(s));
}

dremTransportError Transport::startListening(const char* address, char** actualAddress) {
    if (!actualAddress) return fail(DREMTRANSPORT_ERROR_ILLEGAL_ARGUMENT, "start listening: no result pointer");
    *actualAddress = nullptr;
    Endpoint local;
    std::string error;
    if (!parseEndpoint(address, local, error)) return fail(DREMTRANSPORT_ERROR_ILLEGAL_ARGUMENT, error);

    std::vector<md::Address> candidates;
    bool wildcard = local.host == "*";
    if (local.host.empty()) {
        candidates.push_back(md::Address::loopbackV4(local.port));
    } else if (wildcard) {
        candidates.push_back(md::Address::anyV6(local.port));
        candidates.push_back(md::Address::anyV4(local.port));
    } else if (!md::resolve(local.host, candidates, error)) {
        return fail(DREMTRANSPORT_ERROR_IO_ERROR, "start listening: " + error);
    }

    std::lock_guard lock(state_);
    if (listener_) return fail(DREMTRANSPORT_ERROR_ILLEGAL_STATE, "start listening: already listening");
    auto l = std::make_shared<Listener>();
    l->wakeup.reset(md::openWakeup(error));
    if (!l->wakeup) return fail(DREMTRANSPORT_ERROR_IO_ERROR, "start listening: " + error);
    Socket s;
    md::Address bound;
    for (auto& candidate : candidates) {
        candidate.port = local.port;
        s.reset(md::openListener(candidate, error));
        if (s) break;
    }
    if (!s || !md::localAddress(s.get(), bound, error))
        return fail(DREMTRANSPORT_ERROR_IO_ERROR,
                    "start listening on \"" + std::string(address ? address : "") + "\": " + error);
    std::string actual = wildcard ? "*:" + std::to_string(bound.port) : describe(bound);
    char* out = copyOut(actual);
    if (!out) return fail(DREMTRANSPORT_ERROR_OUT_OF_MEMORY, "start listening: out of memory");
    l->socket = std::move(s);
    listener_ = std::move(l);
    *actualAddress = out;
    return DREMTRANSPORT_ERROR_NONE;
}

// Also ends an Accept waiting on another thread; the sockets close when it
// has let go of them.
dremTransportError Transport::stopListening() {
    std::shared_ptr<Listener> l;
    {
        std::lock_guard lock(state_);
        l = std::move(listener_);
    }
    if (l) {
        l->stopped = true;
        md::triggerWakeup(l->wakeup.get());
    }
    return DREMTRANSPORT_ERROR_NONE;
}

// The peers an accept has taken from the listener and that have not
// finished their handshake, oldest first, each with its own deadline.
class Arrivals {
public:
    Arrivals(long long limitMs, const Deadline& acceptBy) : limitMs_(limitMs), acceptBy_(acceptBy) {}

    // Adds their sockets to those to wait for and brings next forward to
    // the first of their deadlines.
    void watch(std::vector<md::Waited>& waited, Deadline& next) const {
        for (const Arrival& a : arrivals_) {
            waited.push_back(md::Waited{a.socket.get()});
            next = next.earlier(a.by);
        }
    }

    // Takes what has arrived on the sockets found ready (ready[i] for the
    // i-th peer) and drops the peers that got it wrong.  Returns the socket
    // of a peer whose handshake is complete and answered, if there is one.
    Socket receive(std::span<const md::Waited> ready, std::string& refusal) {
        Socket done;
        for (std::size_t i = 0; i < arrivals_.size() && !done; ++i) {
            Arrival& a = arrivals_[i];
            if (!ready[i].ready) continue;
            std::string why;
            Greeting::Step step = a.greeting.receive(a.socket.get(), why);
            if (step == Greeting::Step::more) continue;
            if (step == Greeting::Step::right && answerHandshake(a.socket.get(), why)) {
                done = std::move(a.socket);
            } else {
                refusal = describe(a.peer) + ": handshake failed: " + why;
                a.socket.reset();
            }
        }
        forgetDropped();
        return done;
    }

    void dropExpired(std::string& refusal) {
        for (Arrival& a : arrivals_) {
            if (!a.by.passed()) continue;
            refusal = describe(a.peer) + ": handshake failed: no handshake within " + std::to_string(limitMs_) + " ms";
            a.socket.reset();
        }
        forgetDropped();
    }

    // At the accept's deadline: the last peer that had not finished, if any.
    void noteUnfinished(std::string& refusal) const {
        if (!arrivals_.empty())
            refusal = describe(arrivals_.back().peer) + ": handshake failed: no handshake before the accept timeout";
    }

    void add(Socket s, const md::Address& peer, std::string& refusal) {
        if (arrivals_.size() == greetingPeersMax) {
            refusal = describe(arrivals_.front().peer) + ": handshake failed: displaced by newer peers";
            arrivals_.erase(arrivals_.begin());
        }
        arrivals_.push_back({std::move(s), peer, Deadline(limitMs_).earlier(acceptBy_), {}});
    }

private:
    struct Arrival {
        Socket socket;  // reset once the peer is dropped
        md::Address peer;
        Deadline by;
        Greeting greeting;
    };

    void forgetDropped() {
        std::erase_if(arrivals_, [](const Arrival& a) { return !a.socket; });
    }

    long long limitMs_;
    Deadline acceptBy_;
    std::vector<Arrival> arrivals_;
};

// Peers go through their handshakes side by side, each within its own
// limit, so that one that stays silent holds up nobody behind it.
dremTransportError Transport::accept(jlong acceptTimeout, jlong handshakeTimeout) {
    if (acceptTimeout < 0 || handshakeTimeout < 0)
        return fail(DREMTRANSPORT_ERROR_ILLEGAL_ARGUMENT, "accept: a timeout is negative");
    if (current_.occupied()) return fail(DREMTRANSPORT_ERROR_ILLEGAL_STATE, "accept: already connected");
    std::shared_ptr<Listener> l;
    AllowList allowed;
    {
        std::lock_guard lock(state_);
        if (!listener_) return fail(DREMTRANSPORT_ERROR_ILLEGAL_STATE, "accept: not listening");
        l = listener_;
        allowed = allowed_;
    }
    md::Handle listener = l->socket.get();
    Deadline acceptBy(acceptTimeout);
    Arrivals arrivals(handshakeLimitMs(handshakeTimeout), acceptBy);
    std::vector<md::Waited> waited;
    std::string refusal;
    std::string error;
    for (;;) {
        // The wakeup first, the listener second, then the peers.
        waited.assign({md::Waited{l->wakeup.get()}, md::Waited{listener}});
        Deadline next = acceptBy;
        arrivals.watch(waited, next);
        md::Wait w = md::waitAnyReadable(waited, next.remaining(), error);
        if (waited[0].ready || l->stopped) return fail(DREMTRANSPORT_ERROR_ILLEGAL_STATE, acceptStopped);
        if (w == md::Wait::failed) return fail(DREMTRANSPORT_ERROR_IO_ERROR, "accept: " + error);

        // Peers already in their handshake go before newcomers.
        if (Socket s = arrivals.receive(std::span(waited).subspan(2), refusal)) return adopt(std::move(s));
        if (acceptBy.passed()) {
            arrivals.noteUnfinished(refusal);
            return fail(DREMTRANSPORT_ERROR_TIMEOUT, "accept: no debugger connected within " +
                                                         std::to_string(acceptTimeout) + " ms" +
                                                         (refusal.empty() ? "" : " (last refused: " + refusal + ")"));
        }
        arrivals.dropExpired(refusal);
        if (!waited[1].ready) continue;

        md::Address peer;
        bool again = false;
        Socket s(md::acceptPeer(listener, peer, error, again));
        if (!s && again) continue;
        if (!s) return fail(DREMTRANSPORT_ERROR_IO_ERROR, "accept: " + error);
        if (!allowed.allows(peer)) {
            refusal = describe(peer) + " is not in the allow list";
            continue;
        }
        arrivals.add(std::move(s), peer, refusal);
    }
}

bool Transport::isOpen() { return current_.occupied(); }

dremTransportError Transport::close() {
    if (ConnectionUse c(current_); c) c->sendHeldBeforeClose();
    current_.retire(nullptr);
    return DREMTRANSPORT_ERROR_NONE;
}

dremTransportError Transport::readPacket(dremPacket* packet) {
    if (!packet) return fail(DREMTRANSPORT_ERROR_ILLEGAL_ARGUMENT, "read packet: no packet");
    ConnectionUse c(current_);
    if (!c) return fail(DREMTRANSPORT_ERROR_ILLEGAL_STATE, "read packet: not connected");
    std::lock_guard reading(c->readLock);
    // Until this read has succeeded, nothing is known to follow it.
    c->readerAhead.store(nullptr, std::memory_order_relaxed);

    std::uint8_t header[headerSize];
    IoResult r = c->readExact(header, 4);
    if (r.status == Io::closed && r.done == 0) {
        current_.retire(c.get());
        return fail(DREMTRANSPORT_ERROR_IO_ERROR, "read packet: the peer closed the connection");
    }
    if (r.status == Io::ok) {
        std::uint32_t length = getInt(header);
        if (length < headerSize || length > 0x7fffffffu)
            return fail(DREMTRANSPORT_ERROR_IO_ERROR, "read packet: bad packet length " +
                                                          std::to_string(static_cast<std::int32_t>(length)) +
                                                          " (at least 11 expected)");
        r = c->readExact(header + 4, headerSize - 4);
        r.done += 4;
    }
    if (r.status == Io::closed)
        return fail(DREMTRANSPORT_ERROR_IO_ERROR, "read packet: the peer closed the connection after " +
                                                      std::to_string(r.done) + " of the 11 header bytes");
    if (r.status != Io::ok) return fail(DREMTRANSPORT_ERROR_IO_ERROR, "read packet: " + r.error);

    auto length = static_cast<jint>(getInt(header));
    jint dataSize = length - static_cast<jint>(headerSize);
    jbyte* data = nullptr;
    if (dataSize > 0) {
        data = static_cast<jbyte*>(callbacks_.alloc(dataSize));
        if (!data)
            return fail(DREMTRANSPORT_ERROR_OUT_OF_MEMORY, "read packet: cannot allocate " +
                                                               std::to_string(dataSize) +
                                                               " bytes for a packet of length " +
                                                               std::to_string(length));
        r = c->readExact(data, static_cast<std::size_t>(dataSize));
        if (r.status != Io::ok) {
            callbacks_.free(data);
            if (r.status == Io::closed)
                return fail(DREMTRANSPORT_ERROR_IO_ERROR,
                            "read packet: the peer closed the connection after " + std::to_string(r.done) +
                                " of " + std::to_string(dataSize) + " data bytes of a packet of length " +
                                std::to_string(length));
            return fail(DREMTRANSPORT_ERROR_IO_ERROR, "read packet: " + r.error);
        }
    }
    packet->type.cmd.len = length;
    packet->type.cmd.id = static_cast<jint>(getInt(header + 4));
    packet->type.cmd.flags = static_cast<jbyte>(header[8]);
    if (header[8] & DREMTRANSPORT_FLAGS_REPLY) {
        packet->type.reply.errorCode = static_cast<jshort>((header[9] << 8) | header[10]);
        packet->type.reply.data = data;
    } else {
        packet->type.cmd.cmdSet = static_cast<jbyte>(header[9]);
        packet->type.cmd.cmd = static_cast<jbyte>(header[10]);
        packet->type.cmd.data = data;
    }
    if (c->packetBuffered()) c->readerAhead.store(thisThread(), std::memory_order_relaxed);
    return DREMTRANSPORT_ERROR_NONE;
}

dremTransportError Transport::writePacket(const dremPacket* packet) {
    if (!packet) return fail(DREMTRANSPORT_ERROR_ILLEGAL_ARGUMENT, "write packet: no packet");
    jint length = packet->type.cmd.len;
    if (length < static_cast<jint>(headerSize))
        return fail(DREMTRANSPORT_ERROR_ILLEGAL_ARGUMENT,
                    "write packet: bad packet length " + std::to_string(length) + " (at least 11 expected)");
    bool reply = (packet->type.cmd.flags & DREMTRANSPORT_FLAGS_REPLY) != 0;
    const jbyte* data = reply ? packet->type.reply.data : packet->type.cmd.data;
    bool inPieces = (packet->type.cmd.flags & DREMTRANSPORT_FLAGS_PIECES) != 0;
    auto dataSize = static_cast<std::size_t>(length) - headerSize;
    if (dataSize > 0 && !data)
        return fail(DREMTRANSPORT_ERROR_ILLEGAL_ARGUMENT, "write packet: length " + std::to_string(length) +
                                                              " but no data");
    ConnectionUse c(current_);
    if (!c) return fail(DREMTRANSPORT_ERROR_ILLEGAL_STATE, "write packet: not connected");

    std::uint8_t header[headerSize];
    putInt(header, static_cast<std::uint32_t>(length));
    putInt(header + 4, static_cast<std::uint32_t>(packet->type.cmd.id));
    header[8] = static_cast<std::uint8_t>(packet->type.cmd.flags & ~DREMTRANSPORT_FLAGS_PIECES);
    if (reply) {
        auto code = static_cast<std::uint16_t>(packet->type.reply.errorCode);
        header[9] = static_cast<std::uint8_t>(code >> 8);
        header[10] = static_cast<std::uint8_t>(code);
    } else {
        header[9] = static_cast<std::uint8_t>(packet->type.cmd.cmdSet);
        header[10] = static_cast<std::uint8_t>(packet->type.cmd.cmd);
    }

    // The lock keeps the packet whole against writers on other threads.
    std::lock_guard lock(c->writeLock);
    auto size = static_cast<std::size_t>(length);
    IoResult r{Io::ok, 0, {}};
    // Held replies go first; pieces are gathered in the outbox from its start.
    if (c->held > 0 && (inPieces || size > outboxSize - c->held)) {
        r = c->flushLocked();
        if (r.status != Io::ok)
            return fail(DREMTRANSPORT_ERROR_IO_ERROR, "write packet: " + r.error + " after " +
                                                          std::to_string(r.done) + " bytes of earlier replies");
    }
    if (inPieces) {
        r = sendPieces(c.get(), header, const_cast<dremPacketPieces*>(reinterpret_cast<const dremPacketPieces*>(data)),
                       dataSize);
        // What is out is part of a packet: the peer could only misread
        // what would follow it.
        if (r.status != Io::ok) current_.retire(c.get());
    } else if (size <= outboxSize) {
        std::uint8_t* at = c->outbox.get() + c->held;
        std::memcpy(at, header, headerSize);
        if (dataSize > 0) std::memcpy(at + headerSize, data, dataSize);
        c->held += size;
        if (reply && c->readerAhead.load(std::memory_order_relaxed) == thisThread()) {
            c->holding.store(true, std::memory_order_relaxed);
            return DREMTRANSPORT_ERROR_NONE;
        }
        std::size_t before = c->held - size;
        r = c->flushLocked();
        // Counted in this packet's bytes, as a packet sent alone would be.
        r.done = r.done > before ? r.done - before : 0;
    } else {
        r = sendAll(c->socket.get(), header, headerSize);
        if (r.status == Io::ok) {
            r = sendAll(c->socket.get(), data, dataSize);
            r.done += headerSize;
        }
    }
    if (r.status != Io::ok)
        return fail(DREMTRANSPORT_ERROR_IO_ERROR, "write packet: " + r.error + " after " + std::to_string(r.done) +
                                                      " of " + std::to_string(length) + " bytes");
    return DREMTRANSPORT_ERROR_NONE;
}

dremTransportError Transport::getLastError(char** error) {
    if (!error) return DREMTRANSPORT_ERROR_ILLEGAL_ARGUMENT;
    *error = nullptr;
    if (!lastError) return DREMTRANSPORT_ERROR_MSG_NOT_AVAILABLE;
    *error = copyOut(*lastError);
    return *error ? DREMTRANSPORT_ERROR_NONE : DREMTRANSPORT_ERROR_OUT_OF_MEMORY;
}

dremTransportError Transport::setConfiguration(const dremTransportConfiguration* config) {
    AllowList list;
    if (config && config->allowedPeers) {
        std::string error;
        if (!list.parse(config->allowedPeers, error)) return fail(DREMTRANSPORT_ERROR_ILLEGAL_ARGUMENT, error);
    }
    std::lock_guard lock(state_);
    allowed_ = std::move(list);
    return DREMTRANSPORT_ERROR_NONE;
}

// The agent sees only the table pointer; the transport sits beside it.
struct Environment {
    dremTransportEnv env;
    Transport* transport;
};

Transport& self(dremTransportEnv* env) { return *reinterpret_cast<Environment*>(env)->transport; }

// No exception may cross into the agent.
template <typename F>
dremTransportError guarded(F&& f) {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return fail(DREMTRANSPORT_ERROR_OUT_OF_MEMORY, "out of memory");
    } catch (...) {
        return fail(DREMTRANSPORT_ERROR_INTERNAL, "internal error");
    }
}

dremTransportError JNICALL getCapabilities(dremTransportEnv*, dremTransportCapabilities* capabilities) {
    if (!capabilities) return fail(DREMTRANSPORT_ERROR_ILLEGAL_ARGUMENT, "get capabilities: no result pointer");
    std::memset(capabilities, 0, sizeof *capabilities);
    capabilities->can_timeout_attach = 1;
    capabilities->can_timeout_accept = 1;
    capabilities->can_timeout_handshake = 1;
    capabilities->can_write_pieces = 1;
    return DREMTRANSPORT_ERROR_NONE;
}

dremTransportError JNICALL attach(dremTransportEnv* env, const char* address, jlong attachTimeout,
                                  jlong handshakeTimeout) {
    return guarded([&] { return self(env).attach(address, attachTimeout, handshakeTimeout); });
}

dremTransportError JNICALL startListening(dremTransportEnv* env, const char* address, char** actualAddress) {
    return guarded([&] { return self(env).startListening(address, actualAddress); });
}

dremTransportError JNICALL stopListening(dremTransportEnv* env) {
    return guarded([&] { return self(env).stopListening(); });
}

dremTransportError JNICALL acceptConnection(dremTransportEnv* env, jlong acceptTimeout, jlong handshakeTimeout) {
    return guarded([&] { return self(env).accept(acceptTimeout, handshakeTimeout); });
}

jboolean JNICALL isOpen(dremTransportEnv* env) { return self(env).isOpen() ? JNI_TRUE : JNI_FALSE; }

dremTransportError JNICALL closeConnection(dremTransportEnv* env) {
    return guarded([&] { return self(env).close(); });
}

dremTransportError JNICALL readPacket(dremTransportEnv* env, dremPacket* packet) {
    return guarded([&] { return self(env).readPacket(packet); });
}

dremTransportError JNICALL writePacket(dremTransportEnv* env, const dremPacket* packet) {
    return guarded([&] { return self(env).writePacket(packet); });
}

dremTransportError JNICALL getLastError(dremTransportEnv* env, char** error) {
    return guarded([&] { return self(env).getLastError(error); });
}

dremTransportError JNICALL setConfiguration(dremTransportEnv* env, dremTransportConfiguration* config) {
    return guarded([&] { return self(env).setConfiguration(config); });
}

dremTransportError JNICALL setConfigurationUnsupported(dremTransportEnv*, dremTransportConfiguration*) {
    return fail(DREMTRANSPORT_ERROR_ILLEGAL_STATE, "set configuration needs interface version 1.1");
}

constexpr dremTransportNativeInterface_ functions_1_1 = {
    nullptr,      getCapabilities, attach,      startListening, stopListening, acceptConnection,
    isOpen,       closeConnection, readPacket,  writePacket,    getLastError,  setConfiguration,
};

constexpr dremTransportNativeInterface_ functions_1_0 = {
    nullptr,      getCapabilities, attach,      startListening, stopListening, acceptConnection,
    isOpen,       closeConnection, readPacket,  writePacket,    getLastError,  setConfigurationUnsupported,
};

struct VersionEntry {
    jint version;
    const dremTransportNativeInterface_* functions;
};

constexpr VersionEntry versions[] = {
    {DREMTRANSPORT_VERSION_1_1, &functions_1_1},
    {DREMTRANSPORT_VERSION_1_0, &functions_1_0},
};

}  // namespace
}  // namespace netwire

extern "C" JNIEXPORT jint JNICALL dremTransport_OnLoad(JavaVM*, dremTransportCallback* callbacks, jint version,
                                                       dremTransportEnv** env) {
    using namespace netwire;
    if (!callbacks || !callbacks->alloc || !callbacks->free || !env) return JNI_ERR;
    auto found = std::find_if(std::begin(versions), std::end(versions),
                              [&](const VersionEntry& v) { return v.version == version; });
    if (found == std::end(versions)) return JNI_EVERSION;
    std::string error;
    if (!md::initialize(error)) {
        fail(DREMTRANSPORT_ERROR_IO_ERROR, error);
        return JNI_ERR;
    }
    auto* e = static_cast<Environment*>(callbacks->alloc(static_cast<jint>(sizeof(Environment))));
    if (!e) return JNI_ENOMEM;
    e->env.functions = found->functions;
    e->transport = new (std::nothrow) Transport(*callbacks);
    if (!e->transport) {
        callbacks->free(e);
        return JNI_ENOMEM;
    }
    *env = &e->env;
    return JNI_OK;
}
