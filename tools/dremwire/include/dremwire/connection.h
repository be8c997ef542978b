// The debugger's end of a connection: the handshake, command packets out,
// replies and event packets in, each wait bounded by a deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "dremwire/codec.h"
#include "dremwire/status.h"

namespace dremwire {

inline constexpr char handshakeText[] = "DREM-Handshake";

using Millis = std::chrono::milliseconds;
inline constexpr Millis defaultTimeout{10000};

class Connection {
public:
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    ~Connection();

    // host "" means 127.0.0.1.  Sends the handshake and waits for its echo.
    Status connect(const std::string& host, std::uint16_t port, Millis timeout = defaultTimeout);
    // Only the TCP connection, for peers that misbehave on purpose.
    Status connectRaw(const std::string& host, std::uint16_t port, Millis timeout = defaultTimeout);
    // The debugger speaks first, whichever side connected.
    Status handshake(Millis timeout = defaultTimeout);

    // The id is chosen from a counter and returned.
    Status sendCommand(std::uint8_t commandSet, std::uint8_t command, std::span<const std::uint8_t> data,
                       std::int32_t& id);
    Status send(const Packet& packet);
    Status sendRaw(std::span<const std::uint8_t> bytes);

    // The next packet of any kind, events queued by waitReply first.
    Status readPacket(Packet& out, Millis timeout = defaultTimeout);
    // Packets that arrive meanwhile are kept for nextEvent/readPacket.
    Status waitReply(std::int32_t id, Packet& reply, Millis timeout = defaultTimeout);
    Status nextEvent(Packet& event, Millis timeout = defaultTimeout);
    // sendCommand and waitReply in one.
    Status command(std::uint8_t commandSet, std::uint8_t command, std::span<const std::uint8_t> data, Packet& reply,
                   Millis timeout = defaultTimeout);
    // Waits for the peer to close; data that arrives first is discarded.
    Status waitClosed(Millis timeout = defaultTimeout);

    bool isOpen() const { return socket_ != -1; }
    // For a caller that waits on the connection beside other things: the
    // socket to wait on, and whether an event packet is kept (or a packet
    // buffered whole) already, which a read takes without waiting.
    std::intptr_t handle() const { return socket_; }
    bool hasEvent() const;
    void close();
    void adopt(std::intptr_t socket);  // a connected socket

private:
    Status receiveMore(Millis left);
    Status takeBuffered(Packet& out, bool& got);
    template <typename Wanted>
    Status waitFor(Wanted wanted, Packet& out, Millis timeout);

    std::intptr_t socket_ = -1;
    std::vector<std::uint8_t> buffer_;
    std::deque<Packet> pending_;
    std::int32_t nextId_ = 1;
};

// A listening debugger, for targets that attach.
class Listener {
public:
    Listener() = default;
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener();

    // host "" means 127.0.0.1; port 0 takes a free port.
    Status listen(const std::string& host = "", std::uint16_t port = 0);
    std::uint16_t port() const { return port_; }
    // With doHandshake, the handshake is sent once connected.
    Status accept(Connection& out, Millis timeout = defaultTimeout, bool doHandshake = true);
    void close();

private:
    std::intptr_t socket_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace dremwire
