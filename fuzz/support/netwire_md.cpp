// The part of netwire's platform layer that its address parsers call,
// without the network: numeric addresses as the platform reads them, and
// host names that resolve to addresses made from the name itself.
#include <arpa/inet.h>

#include <cstring>

#include "socket_md.h"

namespace netwire::md {

bool parseNumeric(const std::string& text, Address& out) {
    out = Address{};
    if (inet_pton(AF_INET, text.c_str(), out.bytes.data()) == 1) {
        return true;
    }
    in6_addr a6{};
    if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
        out.family = Family::v6;
        std::memcpy(out.bytes.data(), &a6, 16);
        return true;
    }
    return false;
}

bool resolve(const std::string& host, std::vector<Address>& out, std::string& error) {
    out.clear();
    std::uint32_t hash = 2166136261u;
    for (char c : host) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    }
    if (hash % 5 == 0) {
        error = "cannot resolve \"" + host + "\": no such host (stand-in)";
        return false;
    }
    Address v4;
    std::memcpy(v4.bytes.data(), &hash, 4);
    out.push_back(v4);
    if (hash % 3 == 0) {
        Address v6;
        v6.family = Family::v6;
        std::memcpy(v6.bytes.data() + 12, &hash, 4);
        out.push_back(v6);
    }
    return true;
}

}  // namespace netwire::md
