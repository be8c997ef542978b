// The transport's allow list and address forms, from the agent's options.
// Host names resolve through the stand-in of support/netwire_md.cpp, never
// through the network.
#include "allowlist.h"
#include "endpoint.h"
#include "fuzz_input.h"

using netwire::md::Address;
using netwire::md::Family;

namespace {

std::vector<Address> probes() {
    std::vector<Address> out;
    for (std::uint8_t last : {0, 1, 2, 255}) {
        Address v4;
        v4.bytes = {127, 0, 0, last};
        out.push_back(v4);
        v4.bytes = {10, last, 0, 1};
        out.push_back(v4);
        Address v6;
        v6.family = Family::v6;
        v6.bytes[15] = last;
        out.push_back(v6);
        v6.bytes[10] = v6.bytes[11] = 0xff;  // IPv4-mapped
        v6.bytes[12] = 127;
        out.push_back(v6);
    }
    return out;
}

}  // namespace

// The text before the first newline is tried as an allow list, the rest as an endpoint address;
// the two halves share only the error string.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parts = fuzz::fields(fuzz::text(data, size), '\n', 2);
    const std::string allow(parts[0]);
    const std::string address(parts[1]);
    static const std::vector<Address> peers = probes();

    netwire::AllowList list;
    std::string error;
    // A known list goes in first, and its answers are recorded, so that a refused list can be
    // shown to have changed nothing.
    const bool parsed = list.parse("127.0.0.1/32", error);
    fuzz::check(parsed, "the reference list parses");
    std::vector<bool> before;
    for (const Address& a : peers) {
        before.push_back(list.allows(a));
    }
    if (list.parse(allow, error)) {
        bool star = false;
        // Splits the list independently of the parser. For "a+*" the first piece is "a" with plus
        // at 1, the second starts at 2, finds no further plus and takes the rest, "*", which sets
        // star.
        for (std::size_t at = 0;;) {
            const std::size_t plus = allow.find('+', at);
            star = star || allow.substr(at, plus == std::string::npos ? plus : plus - at) == "*";
            if (plus == std::string::npos) {
                break;
            }
            at = plus + 1;
        }
        for (const Address& a : peers) {
            const bool allowed = list.allows(a);
            fuzz::check(!star || allowed, "\"*\" lets every peer in");
            fuzz::check(list.allows(netwire::canonical(a)) == allowed, "a mapped address counts as IPv4");
        }
        fuzz::check(list.restricts() != star, "only \"*\" lifts the restriction");
    } else {
        fuzz::check(!error.empty(), "a refused list says why");
        for (std::size_t i = 0; i < peers.size(); ++i) {
            fuzz::check(list.allows(peers[i]) == before[i], "a refused list leaves the old one");
        }
    }

    netwire::Endpoint endpoint;
    // Cleared so that a message left by the allow list cannot pass for the one parseEndpoint owes
    // on refusal.
    error.clear();
    if (netwire::parseEndpoint(address.c_str(), endpoint, error)) {
        // Brackets for an IPv6 host, and for any host that itself begins
        // with one ("[[]:1" names the host "[").
        const bool bracketed = endpoint.host.find(':') != std::string::npos || endpoint.host.starts_with('[');
        const std::string host = bracketed ? "[" + endpoint.host + "]" : endpoint.host;
        const std::string port = std::to_string(endpoint.port);
        // Host "::1" with port 5005 prints as "[::1]:5005", while an empty host prints as the bare
        // port "5005". Parsing that text again must give the same host and port.
        const std::string again = host.empty() ? port : host + ":" + port;
        netwire::Endpoint reread;
        std::string error2;
        fuzz::check(netwire::parseEndpoint(again.c_str(), reread, error2), "a parsed address prints as one");
        fuzz::check(reread.host == endpoint.host && reread.port == endpoint.port, "and reads back the same");
    } else {
        fuzz::check(!error.empty(), "a refused address says why");
    }
    return 0;
}
