// The handshake: the debugger sends "DREM-Handshake", netwire answers with
// the same bytes, whichever side connected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "socket_md.h"

namespace netwire {

inline constexpr char handshakeText[] = "DREM-Handshake";
inline constexpr std::size_t handshakeSize = sizeof handshakeText - 1;

// The limit of one handshake when the caller gives none (the agent always
// passes 0): without it a peer that connects and stays silent would hold
// the accept or the attach for as long as it likes.
inline constexpr long long defaultHandshakeLimitMs = 5000;

// Peers an accept keeps in their handshake at once.  A newcomer beyond them
// displaces the oldest, so that strangers connecting over and over cannot
// keep a debugger out, nor make the accept hold sockets without bound.
inline constexpr std::size_t greetingPeersMax = 16;

// One peer's handshake, taken as its bytes arrive.
class Greeting {
public:
    enum class Step { more, right, wrong };

    // One receive, so call it once the socket is readable.  It never takes
    // more than the handshake: what follows is the peer's first packet.
    // why tells what was wrong.
    Step receive(md::Handle socket, std::string& why);
    std::size_t received() const { return size_; }

private:
    std::uint8_t got_[handshakeSize] = {};
    std::size_t size_ = 0;
};

// Sends our half of the handshake.
bool answerHandshake(md::Handle socket, std::string& why);

}  // namespace netwire
