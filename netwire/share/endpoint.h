// The address forms of the transport: "[host:]port", an IPv6 host in
// brackets, an empty or 0 port for any free port.
#pragma once

#include <cstdint>
#include <string>

namespace netwire {

struct Endpoint {
    std::string host;  // empty: none given
    std::uint16_t port = 0;
};

bool parseEndpoint(const char* text, Endpoint& out, std::string& error);

}  // namespace netwire
