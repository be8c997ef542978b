// netwire_bench: command/reply round trips through the transport's
// ReadPacket and WritePacket next to a plain loopback ping-pong of the same
// sizes, in alternating blocks of one run, and the same exchange streamed
// (commands sent back to back, replies read meanwhile), where the cost of
// each packet shows rather than the wake-ups of a round trip; not a test.
// The transport library files named on the command line (an earlier build,
// say) are measured side by side.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "dremTransport.h"
#include "library.h"
#include "socket_md.h"

namespace {

namespace md = netwire::md;
using Clock = std::chrono::steady_clock;

struct Failed {
    std::string message;
};

// Carries a failure up to main, which prints it and returns 1. Being noreturn, it lets callers go
// on without a branch for the failed case.
[[noreturn]] void fail(const std::string& message) { throw Failed{message}; }

// malloc(0) may return null, which could be mistaken for running out of memory, so a request for
// nothing gets one byte.
void* JNICALL benchAlloc(jint size) { return std::malloc(size > 0 ? static_cast<std::size_t>(size) : 1); }
void JNICALL benchFree(void* p) { std::free(p); }
dremTransportCallback callbacks{benchAlloc, benchFree};

// One call may take only part of the bytes, so it repeats from where the last one stopped. A
// result of 0 counts as failure too, since it makes no progress and would keep the loop going
// forever.
void sendExact(md::Handle s, const std::uint8_t* p, std::size_t size) {
    std::string error;
    for (std::size_t done = 0; done < size;) {
        long long n = md::sendSome(s, p + done, size - done, error);
        if (n <= 0) fail("send: " + error);
        done += static_cast<std::size_t>(n);
    }
}

// False when the peer closed before the first byte.
bool receiveExact(md::Handle s, std::uint8_t* p, std::size_t size) {
    std::string error;
    for (std::size_t done = 0; done < size;) {
        long long n = md::receiveSome(s, p + done, size - done, error);
        // A close between packets is an ordinary end and gives false. A close after, say, 10 of 31
        // bytes has cut a packet in two and falls to the failure below.
        if (n == 0 && done == 0) return false;
        if (n <= 0) fail("receive: " + (n < 0 ? error : std::string("closed mid-packet")));
        done += static_cast<std::size_t>(n);
    }
    return true;
}

constexpr std::size_t headerSize = DREMTRANSPORT_HEADER_SIZE;

// Most significant byte first, as the packet header needs: 4096 becomes 0, 0, 16, 0.
void putInt(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// A server thread answering every 11-byte command with a reply of
// replySize bytes, and the debugger's end of its connection.
class Server {
public:
    // Virtual because measure() holds its servers as unique_ptr<Server>, and the derived
    // destructors have threads to stop.
    virtual ~Server() = default;
    md::Handle client() const { return client_.get(); }

protected:
    // Sole owner of one socket handle. The move constructor leaves invalidHandle behind, so a
    // handle is closed once. Declaring the move operations also removes copying, which would lead
    // to a second close.
    struct Owned {
        md::Handle h = md::invalidHandle;
        Owned() = default;
        explicit Owned(md::Handle handle) : h(handle) {}
        Owned(Owned&& o) noexcept : h(std::exchange(o.h, md::invalidHandle)) {}
        // Swapping hands the old handle to the source. In client_ = Owned(...) that is a
        // temporary, which closes it at the end of the statement.
        Owned& operator=(Owned&& o) noexcept {
            std::swap(h, o.h);
            return *this;
        }
        ~Owned() {
            if (h != md::invalidHandle) md::closeHandle(h);
        }
        md::Handle get() const { return h; }
    };
    Owned client_;
};

class PlainServer : public Server {
public:
    // Port 0 lets the system choose, so the real port is read back before connecting. One thread
    // can do both ends because a listening socket completes the connection before it is accepted.
    // The listener closes when the constructor ends.
    explicit PlainServer(std::size_t replySize) {
        std::string error;
        Owned listener(md::openListener(md::Address::loopbackV4(0), error));
        md::Address bound;
        if (listener.get() == md::invalidHandle || !md::localAddress(listener.get(), bound, error))
            fail("plain listener: " + error);
        client_ = Owned(md::connectTo(md::Address::loopbackV4(bound.port), 10000, error));
        if (client_.get() == md::invalidHandle) fail("plain connect: " + error);
        // Without this, small packets might be held back to be merged, and the times would show
        // that delay. Both ends of each comparison need the same setting.
        md::setNoDelay(client_.get(), error);
        if (md::waitReadable(listener.get(), 10000, error) != md::Wait::ready) fail("plain accept: no peer");
        md::Address peer;
        bool again = false;
        server_ = Owned(md::acceptPeer(listener.get(), peer, error, again));
        if (server_.get() == md::invalidHandle) fail("plain accept: " + error);
        md::setNoDelay(server_.get(), error);
        // Started last, once server_ is set, since serve() uses it at once.
        thread_ = std::thread([this, replySize] { serve(replySize); });
    }
    // Shutting down the client's end makes the blocked receive in serve() return, which ends the
    // thread. It must be joined before the members go, because destroying a joinable std::thread
    // terminates the program.
    ~PlainServer() override {
        md::shutdownBoth(client_.get());
        thread_.join();
    }

private:
    // Reads what has arrived, as the transport does, and answers each whole
    // command with one send.
    void serve(std::size_t replySize) {
        // The reply is built once: the length in bytes 0 to 3 and the reply flag in byte 8. Only
        // the id in bytes 4 to 7 changes per command, so replySize must be at least the header's
        // 11 bytes.
        std::vector<std::uint8_t> reply(replySize);
        putInt(reply.data(), static_cast<std::uint32_t>(replySize));
        reply[8] = 0x80;
        std::vector<std::uint8_t> inbox(64 * 1024);
        // Bytes of a command that has not fully arrived. Always fewer than 11, so the next receive
        // has room. If 25 bytes arrive, two commands are answered and the last 3 move to the
        // front.
        std::size_t kept = 0;
        std::string error;
        for (;;) {
            long long n = md::receiveSome(server_.get(), inbox.data() + kept, inbox.size() - kept, error);
            if (n <= 0) return;
            std::size_t size = kept + static_cast<std::size_t>(n);
            std::size_t at = 0;
            for (; size - at >= headerSize; at += headerSize) {
                // The id is copied as raw bytes, so it needs no conversion of byte order.
                std::memcpy(reply.data() + 4, inbox.data() + at + 4, 4);
                sendExact(server_.get(), reply.data(), reply.size());
            }
            kept = size - at;
            std::memmove(inbox.data(), inbox.data() + at, kept);
        }
    }
    Owned server_;
    std::thread thread_;
};

// The agent's path: ReadPacket on one thread, and for the reply IsOpen then
// WritePacket, as its send does.
class TransportServer : public Server {
public:
    // The handshake needs both sides at once, so Accept waits on a helper thread while this one
    // plays the debugger. The serving thread starts only after the handshake is over, so
    // ReadPacket never sees its bytes.
    TransportServer(const std::string& library, std::size_t replySize) {
        std::string error;
        void* entry = netwiretest::findExport(library, "dremTransport_OnLoad", error);
        if (!entry) fail(library + ": " + error);
        if (reinterpret_cast<dremTransport_OnLoad_t>(entry)(nullptr, &callbacks, DREMTRANSPORT_VERSION_1_1,
                                                            &env_) != JNI_OK)
            fail(library + ": OnLoad failed");
        char* actual = nullptr;
        if (env_->StartListening("0", &actual) != DREMTRANSPORT_ERROR_NONE) fail("start listening failed");
        // Copied first, because the library's string is released on the next line through the same
        // callbacks it was given at load.
        std::string address = actual;
        callbacks.free(actual);
        // Handles both "host:port" and a bare port: with no colon rfind gives npos, and npos + 1
        // wraps to 0, so the whole text is parsed.
        auto port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
        std::thread accepting([this] { accepted_ = env_->Accept(10000, 10000); });
        client_ = Owned(md::connectTo(md::Address::loopbackV4(port), 10000, error));
        if (client_.get() == md::invalidHandle) fail("transport connect: " + error);
        md::setNoDelay(client_.get(), error);
        static constexpr char handshake[] = "DREM-Handshake";
        // The array's size includes the terminating zero, which is not sent; 14 bytes remain.
        std::uint8_t echo[sizeof handshake - 1];
        sendExact(client_.get(), reinterpret_cast<const std::uint8_t*>(handshake), sizeof echo);
        // The echo has to be taken off the stream here, or its 14 bytes would be read as the start
        // of the first reply.
        receiveExact(client_.get(), echo, sizeof echo);
        // The join is also what makes accepted_ ready to read, as the helper thread writes it.
        accepting.join();
        if (accepted_ != DREMTRANSPORT_ERROR_NONE) fail("accept failed");
        env_->StopListening();
        thread_ = std::thread([this, replySize] { serve(replySize); });
    }
    // The order matters: shutdown makes ReadPacket fail, the join waits until the thread has left
    // the transport, and only then is the environment closed.
    ~TransportServer() override {
        md::shutdownBoth(client_.get());
        thread_.join();
        env_->Close();
    }

private:
    void serve(std::size_t replySize) {
        // The transport writes the header itself from the packet's fields, so the body is
        // replySize less 11. A smaller replySize would wrap around to a huge unsigned number.
        std::vector<std::uint8_t> body(replySize - headerSize);
        for (;;) {
            dremPacket command{};
            if (env_->ReadPacket(&command) != DREMTRANSPORT_ERROR_NONE) return;
            // ReadPacket hands over the command's data, to be released with the callbacks' free;
            // std::free accepts null.
            callbacks.free(command.type.cmd.data);
            dremPacket reply{};
            reply.type.reply.len = static_cast<jint>(replySize);
            reply.type.reply.id = command.type.cmd.id;
            reply.type.reply.flags = static_cast<jbyte>(DREMTRANSPORT_FLAGS_REPLY);
            reply.type.reply.data = body.empty() ? nullptr : reinterpret_cast<jbyte*>(body.data());
            if (!env_->IsOpen() || env_->WritePacket(&reply) != DREMTRANSPORT_ERROR_NONE) return;
        }
    }
    dremTransportEnv* env_ = nullptr;
    dremTransportError accepted_ = DREMTRANSPORT_ERROR_INTERNAL;
    std::thread thread_;
};

// Only the send and the full receive lie between the two clock readings; building the command and
// checking the id are left out. reply.size() decides how many bytes are awaited, so it must equal
// the server's reply size.
double roundTrip(md::Handle s, std::int32_t id, std::vector<std::uint8_t>& reply) {
    std::uint8_t command[headerSize] = {0, 0, 0, headerSize};
    putInt(command + 4, static_cast<std::uint32_t>(id));
    command[9] = 1;
    command[10] = 7;
    auto start = Clock::now();
    sendExact(s, command, sizeof command);
    if (!receiveExact(s, reply.data(), reply.size())) fail("the server closed");
    auto end = Clock::now();
    // Each byte is widened to unsigned before the shift, so that a first byte of 0x80 or more does
    // not shift into the sign bit of an int.
    std::int32_t got = static_cast<std::int32_t>((std::uint32_t{reply[4]} << 24) | (std::uint32_t{reply[5]} << 16) |
                                                 (std::uint32_t{reply[6]} << 8) | reply[7]);
    if (got != id) fail("a reply with the wrong id");
    return std::chrono::duration<double, std::micro>(end - start).count();
}

// Microseconds per packet of count commands sent in batches while another
// thread reads the replies.
double stream(md::Handle s, int count, std::size_t replySize, std::int32_t& id) {
    // Replies are read while commands are still going out. If nobody read them, the socket buffers
    // could fill in both directions, with the server stuck sending and this side stuck as well.
    constexpr int batch = 64;
    std::vector<std::uint8_t> commands(batch * headerSize);
    std::string failure;
    auto start = Clock::now();
    std::thread reader([&] {
        std::vector<std::uint8_t> buffer(64 * 1024);
        // The reader counts bytes and does not look at ids: 10000 replies of 31 bytes are 310000.
        std::size_t left = static_cast<std::size_t>(count) * replySize;
        std::string error;
        while (left > 0) {
            long long n = md::receiveSome(s, buffer.data(), std::min(left, buffer.size()), error);
            if (n <= 0) {
                // An exception leaving this thread would end the program, so the reason is kept in
                // failure and raised by the caller, which reads it only after the join.
                failure = n < 0 ? error : "the server closed";
                return;
            }
            left -= static_cast<std::size_t>(n);
        }
    });
    for (int sent = 0; sent < count;) {
        // The last batch may be short: 10000 commands are 156 batches of 64 and one of 16.
        int n = std::min(batch, count - sent);
        for (int i = 0; i < n; ++i) {
            std::uint8_t* c = commands.data() + static_cast<std::size_t>(i) * headerSize;
            putInt(c, headerSize);
            putInt(c + 4, static_cast<std::uint32_t>(++id));
            c[8] = 0;
            c[9] = 1;
            c[10] = 7;
        }
        sendExact(s, commands.data(), static_cast<std::size_t>(n) * headerSize);
        sent += n;
    }
    reader.join();
    if (!failure.empty()) fail("stream: " + failure);
    // The time covers everything from before the reader starts until the last reply is in, divided
    // by count, so count must not be 0.
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / count;
}

struct Stats {
    double median = 0;
    double p99 = 0;
};

// Takes a copy because it sorts, and needs at least one value. The percentile is the nearest rank:
// for 15 values 0.5 gives 7.5, rounded up to rank 8, the middle one, and 0.99 gives rank 15, the
// largest.
Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    auto at = [&v](double q) {
        auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
        return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
    };
    return {at(0.5), at(0.99)};
}

struct Options {
    int roundTrips = 20000;
    int warmup = 2000;
    std::vector<std::string> libraries;
};

// The plain server goes in first, and peers[0] is the base of every ratio printed below. All peers
// stay connected for the whole call and share one id counter, so an id is not repeated between
// them.
void measure(const Options& o, std::size_t replySize) {
    struct Peer {
        std::string name;
        std::unique_ptr<Server> server;
        std::vector<double> times;
    };
    std::vector<Peer> peers;
    peers.push_back({"plain ping-pong", std::make_unique<PlainServer>(replySize), {}});
    for (const std::string& library : o.libraries)
        peers.push_back({library, std::make_unique<TransportServer>(library, replySize), {}});

    std::vector<std::uint8_t> reply(replySize);
    std::int32_t id = 0;
    // These times are thrown away, so that first-use costs do not enter the results.
    for (int i = 0; i < o.warmup; ++i)
        for (Peer& p : peers) roundTrip(p.server->client(), ++id, reply);
    // Blocks of each in turn, so that all see the same state of the machine.
    constexpr int block = 500;
    // Every peer gets the same n per turn, so the count of peers[0] stands for all. With 1200
    // round trips the blocks are 500, 500 and 200.
    while (static_cast<int>(peers[0].times.size()) < o.roundTrips) {
        int n = std::min(block, o.roundTrips - static_cast<int>(peers[0].times.size()));
        for (Peer& p : peers)
            for (int i = 0; i < n; ++i) p.times.push_back(roundTrip(p.server->client(), ++id, reply));
    }

    std::printf("Round trips: %d each, command 11 bytes, reply %zu bytes, in alternating blocks of %d\n",
                o.roundTrips, replySize, block);
    Stats plain = stats(peers[0].times);
    for (const Peer& p : peers) {
        Stats s = stats(p.times);
        std::printf("  %-40s median %7.1f us  p99 %7.1f us   ratio to plain: median %.3f  p99 %.3f\n",
                    p.name.c_str(), s.median, s.p99, s.median / plain.median, s.p99 / plain.p99);
    }

    constexpr int rounds = 15;
    // At least 1, because --round-trips 1 would otherwise halve to 0 and stream() divides by this
    // count.
    int perRound = std::max(1, o.roundTrips / 2);
    // The same vectors now collect one value per streaming round, so the round-trip times must
    // already be printed.
    for (Peer& p : peers) p.times.clear();
    for (int r = 0; r < rounds; ++r)
        for (Peer& p : peers) p.times.push_back(stream(p.server->client(), perRound, replySize, id));
    // The fastest round is the one least disturbed by the rest of the machine.
    std::printf("Streamed: %d rounds of %d commands each, in turn, time per packet\n", rounds, perRound);
    double plainMedian = stats(peers[0].times).median;
    double plainFastest = *std::min_element(peers[0].times.begin(), peers[0].times.end());
    for (const Peer& p : peers) {
        double median = stats(p.times).median;
        double fastest = *std::min_element(p.times.begin(), p.times.end());
        std::printf("  %-40s median %6.3f us  fastest %6.3f us   ratio to plain: median %.3f  fastest %.3f\n",
                    p.name.c_str(), median, fastest, median / plainMedian, fastest / plainFastest);
    }
}

// Accepts only a whole positive number: "20x" stops before the end, "0" and "-5" are not above 0,
// and a number too large for int sets ec.
bool parseInt(std::string_view text, int& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() && out > 0;
}

constexpr const char* usage =
    "usage: netwire_bench [--round-trips N] [library ...]\n"
    "  --round-trips  round trips measured per peer and size (default 20000)\n"
    "  library        transport library files to measure (default: this build's)\n";

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--round-trips") {
            // The check for a missing value comes first, so argv is not read past its end; ++i
            // then skips the value in the outer loop.
            if (i + 1 >= argc || !parseInt(argv[++i], o.roundTrips)) {
                std::fputs(usage, stderr);
                return 1;
            }
        } else if (a.starts_with("-")) {
            std::fputs(usage, stderr);
            return 1;
        } else {
            o.libraries.emplace_back(a);
        }
    }
    if (o.libraries.empty()) o.libraries.push_back(netwiretest::transportLibraryPath());
    try {
        std::string error;
        // Has to come before measure(), which opens sockets straight away.
        if (!md::initialize(error)) fail(error);
        // The small reply is the 11-byte header with 20 bytes of data, where the cost per packet
        // dominates; in the larger one copying has more weight.
        for (std::size_t replySize : {std::size_t{31}, std::size_t{4096}}) measure(o, replySize);
    } catch (const Failed& f) {
        // stdout may be buffered, so it is flushed to put the results already printed ahead of the
        // error message.
        std::fflush(stdout);
        std::fprintf(stderr, "netwire_bench: %s\n", f.message.c_str());
        return 1;
    }
    return 0;
}
