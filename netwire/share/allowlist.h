// The peers a listener accepts: "+" separated entries, each "*", an IPv4 or
// IPv6 address, either with "/bits", or a host name resolved when the list
// is made.
#pragma once

#include <string>
#include <vector>

#include "socket_md.h"

namespace netwire {

class AllowList {
public:
    // Replaces *this only when the whole text parses.
    bool parse(const std::string& text, std::string& error);
    void clear();
    bool allows(const md::Address& peer) const;
    bool restricts() const { return !any_; }

private:
    struct Entry {
        md::Address address;
        int bits = 0;
    };
    bool any_ = true;
    std::vector<Entry> entries_;
};

// IPv4-mapped IPv6 addresses as plain IPv4, so that entries of either form
// match peers seen through a dual-stack socket.
md::Address canonical(const md::Address& address);

}  // namespace netwire
