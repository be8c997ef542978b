// The fuzzer's end of a debugger connection: packets out, replies and
// events in, and every way a debugger can leave (a clean close, a reset, a
// half-close, a packet cut off in the middle).  Its own socket, so that the
// way the connection ends is the fuzzer's choice.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dremwire/codec.h"

namespace sessionfuzz {

using Bytes = std::vector<std::uint8_t>;
using Millis = std::chrono::milliseconds;
using dremwire::Packet;

class Wire {
public:
    Wire() = default;
    Wire(const Wire&) = delete;
    Wire& operator=(const Wire&) = delete;
    ~Wire();

    // TCP to 127.0.0.1:port, then the handshake.
    bool connect(std::uint16_t port, Millis timeout, std::string& error);

    // A command packet; its id, or 0 when the connection is gone.
    std::int32_t send(std::uint8_t set, std::uint8_t command, const Bytes& data, std::uint8_t flags = 0);
    bool sendRaw(const Bytes& bytes);

    // Reads whatever arrives for up to timeout, returning early once the
    // reply to `until` (when not 0) is in.  False when the peer closed the
    // connection or it failed.
    bool pump(Millis timeout, std::int32_t until = 0);
    // The reply to id, when it has come; replies of commands nobody waits
    // for any more are kept until taken (late invoke replies).
    bool takeReply(std::int32_t id, Packet& reply);
    // Replies that came after their command was given up, in arrival order.
    std::deque<Packet>& lateReplies() { return late_; }
    // Gives up waiting for id: its reply, when it comes, goes to lateReplies.
    void abandon(std::int32_t id);
    std::deque<Packet>& events() { return events_; }

    bool isOpen() const { return fd_ >= 0; }
    bool peerClosed() const { return peerClosed_; }
    const std::string& failure() const { return failure_; }
    std::size_t outstanding() const { return waiting_.size(); }

    // The ways out.
    void closeNow();      // close(): FIN, or RST when unread data is pending
    void resetNow();      // SO_LINGER 0: RST
    void shutdownWrite(); // half-close: FIN, the socket stays open for reading
    // Waits for the peer to close, reading and keeping what comes.
    bool waitPeerClosed(Millis timeout);

    std::int32_t nextId() const { return nextId_; }

private:
    bool receive(Millis timeout);
    void takePackets();

    int fd_ = -1;
    bool peerClosed_ = false;
    bool handshaking_ = false;  // the echo is not a packet
    std::string failure_;
    std::vector<std::uint8_t> buffer_;
    std::int32_t nextId_ = 1;
    std::unordered_set<std::int32_t> waiting_;
    std::unordered_set<std::int32_t> abandoned_;
    std::unordered_map<std::int32_t, Packet> replies_;
    std::deque<Packet> late_;
    std::deque<Packet> events_;
};

}  // namespace sessionfuzz
