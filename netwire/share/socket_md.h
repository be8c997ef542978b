// The platform's sockets, as much of them as netwire and the wire client
// need.  unix/socket_md.cpp and windows/socket_md.cpp implement all of it.
// Failing calls return false (or an invalid handle) and fill an error text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace netwire::md {

enum class Family : std::uint8_t { v4, v6 };

struct Address {
    Family family = Family::v4;
    std::array<std::uint8_t, 16> bytes{};  // network order; 4 used for v4
    std::uint16_t port = 0;
    std::uint32_t scopeId = 0;

    static Address loopbackV4(std::uint16_t port) {
        Address a;
        a.bytes = {127, 0, 0, 1};
        a.port = port;
        return a;
    }
    static Address anyV4(std::uint16_t port) {
        Address a;
        a.port = port;
        return a;
    }
    static Address anyV6(std::uint16_t port) {
        Address a;
        a.family = Family::v6;
        a.port = port;
        return a;
    }
};

using Handle = std::intptr_t;
inline constexpr Handle invalidHandle = -1;

// Once per process before any other call; safe to call again.
bool initialize(std::string& error);

// A numeric IPv4 or IPv6 address (IPv6 without brackets).
bool parseNumeric(const std::string& text, Address& out);
std::string formatNumeric(const Address& address);

// Every address of a host name or numeric text.
bool resolve(const std::string& host, std::vector<Address>& out, std::string& error);

// Bound, listening and non-blocking; an IPv6 wildcard also takes IPv4 peers
// when it can.
Handle openListener(const Address& local, std::string& error);
bool localAddress(Handle socket, Address& out, std::string& error);

enum class Wait { ready, timeout, failed };
// timeoutMs < 0: no limit.
Wait waitReadable(Handle socket, long long timeoutMs, std::string& error);

struct Waited {
    Handle socket;
    bool ready = false;
};
inline constexpr std::size_t maxWaited = 64;
// Waits until one of the sockets is readable (or closed by its peer, or
// failed) and marks each that is; timeoutMs < 0: no limit.  At most
// maxWaited sockets.
Wait waitAnyReadable(std::span<Waited> sockets, long long timeoutMs, std::string& error);

// A handle that stays signalled once triggered, for waking threads that
// wait on sockets (it is readable then); closed with closeHandle.
Handle openWakeup(std::string& error);
void triggerWakeup(Handle wakeup);

// Listeners do not block: wait for them first.  again: nothing was taken,
// for a reason that is not the listener's (no peer after all, or a peer
// that gave up), so wait again.
Handle acceptPeer(Handle listener, Address& peer, std::string& error, bool& again);
// timeoutMs <= 0: the system's own limit.
Handle connectTo(const Address& remote, long long timeoutMs, std::string& error);
bool setNoDelay(Handle socket, std::string& error);

// Bytes moved, 0 for an orderly close by the peer (receive), -1 on error.
long long sendSome(Handle socket, const void* data, std::size_t size, std::string& error);
long long receiveSome(Handle socket, void* data, std::size_t size, std::string& error);
// As much of the data as the peer takes within timeoutMs, without waiting
// longer for a peer that reads nothing: bytes sent, -1 on error.  For a
// socket about to be closed (on Windows it may be left non-blocking).
long long sendWithin(Handle socket, const void* data, std::size_t size, long long timeoutMs, std::string& error);

// Wakes threads blocked on the socket; then close it.
void shutdownBoth(Handle socket);
void closeHandle(Handle socket);

}  // namespace netwire::md
