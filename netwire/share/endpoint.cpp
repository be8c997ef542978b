/*
 * Splits an address text into host and port by its brackets and colons, then passes the port part
 * to a strict decimal parser. The host is not resolved here, so an unknown name fails only later,
 * in the caller's resolve step.
 */
#include "endpoint.h"

#include <cstring>

namespace netwire {
namespace {

bool parsePort(const std::string& text, std::uint16_t& port) {
    if (text.empty()) {
        port = 0;
        return true;
    }
    // Five digits keep value below 100000, so the loop cannot overflow; "65536" passes here and is
    // refused by the range check.
    if (text.size() > 5) return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

}  // namespace

bool parseEndpoint(const char* text, Endpoint& out, std::string& error) {
    // The host is stored last and the port only on success, so a failure leaves out empty with
    // port 0.
    out = Endpoint{};
    std::string s = text ? text : "";
    std::string host, port;
    if (!s.empty() && s.front() == '[') {
        auto close = s.find(']');
        if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':') {
            error = "invalid address \"" + s + "\": expected [IPv6 address]:port";
            return false;
        }
        // For "[::1]:8000" close is 4, giving host "::1" and port "8000".
        host = s.substr(1, close - 1);
        port = s.substr(close + 2);
        if (host.empty()) {
            error = "invalid address \"" + s + "\": empty host in brackets";
            return false;
        }
    } else {
        auto colon = s.rfind(':');
        if (colon == std::string::npos) {
            port = s;
        } else if (s.find(':') != colon) {
            error = "invalid address \"" + s + "\": an IPv6 host must be written in brackets";
            return false;
        } else {
            host = s.substr(0, colon);
            port = s.substr(colon + 1);
        }
    }
    if (!parsePort(port, out.port)) {
        error = "invalid port \"" + port + "\" in address \"" + s + "\"";
        return false;
    }
    out.host = host;
    return true;
}

}  // namespace netwire
