/*
 * Carries out both halves of the handshake on a connected socket: received bytes collect in the
 * Greeting until the whole text can be compared, and the answer is sent in a loop. Callers repeat
 * receive while it returns more, and answer only after right.
 */
#include "handshake.h"

#include <cstring>

namespace netwire {
namespace {

// A stranger's bytes go into an error text the agent prints.
std::string printable(const std::uint8_t* bytes, std::size_t size) {
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        std::uint8_t c = bytes[i];
        // The quote and backslash are escaped too, since the result is shown between quotes; a
        // newline becomes \x0a.
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            constexpr char hex[] = "0123456789abcdef";
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace

Greeting::Step Greeting::receive(md::Handle socket, std::string& why) {
    std::string error;
    // After 5 of the 14 bytes this asks for 9 more at got_ + 5, so got_ cannot overrun.
    long long n = md::receiveSome(socket, got_ + size_, handshakeSize - size_, error);
    if (n < 0) {
        why = error;
        return Step::wrong;
    }
    if (n == 0) {
        why = "the peer closed the connection after " + std::to_string(size_) + " of " +
              std::to_string(handshakeSize) + " bytes";
        return Step::wrong;
    }
    size_ += static_cast<std::size_t>(n);
    // Wrong bytes are noticed only once all 14 are in; a shorter greeting is left to the caller's
    // deadline.
    if (size_ < handshakeSize) return Step::more;
    if (std::memcmp(got_, handshakeText, handshakeSize) != 0) {
        why = "received \"" + printable(got_, handshakeSize) + "\", expected \"" + handshakeText + "\"";
        return Step::wrong;
    }
    return Step::right;
}

bool answerHandshake(md::Handle socket, std::string& why) {
    std::size_t done = 0;
    while (done < handshakeSize) {
        long long n = md::sendSome(socket, handshakeText + done, handshakeSize - done, why);
        if (n <= 0) {
            if (n == 0) why = "send: no progress";
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace netwire
