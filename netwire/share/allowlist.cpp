/*
 * Decides which peers may connect, from a "+" separated text. Parsing turns each item into address
 * and prefix-length entries, resolving host names at that moment, and the check compares a peer
 * with those stored entries. Both sides go through the same reduction of IPv4-mapped addresses to
 * plain IPv4, so a peer matches whichever form its socket reports. A new list replaces the old one
 * only after every item has been accepted.
 */
#include "allowlist.h"

#include <cstring>

namespace netwire {
namespace {

constexpr std::uint8_t mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

int fullBits(md::Family family) { return family == md::Family::v4 ? 32 : 128; }

// Three digits at most keep the value within 999, so it cannot overflow; the caller checks it
// against the address family.
bool parseBits(const std::string& text, int& bits) {
    if (text.empty() || text.size() > 3) return false;
    bits = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        bits = bits * 10 + (c - '0');
    }
    return true;
}

bool plausibleHostName(const std::string& name) {
    if (name.empty() || name.size() > 253) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Compares whole bytes first, then the leading bits of the next one: 20 bits mean 2 bytes and a
// mask of 0xf0 on the third. A multiple of 8 returns before the masked read, which for 128 bits
// would index past the address. Zero bits match everything, so callers compare families first.
bool prefixMatches(const md::Address& a, const md::Address& b, int bits) {
    int whole = bits / 8;
    if (std::memcmp(a.bytes.data(), b.bytes.data(), static_cast<std::size_t>(whole)) != 0) return false;
    int rest = bits % 8;
    if (rest == 0) return true;
    auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
    return (a.bytes[static_cast<std::size_t>(whole)] & mask) == (b.bytes[static_cast<std::size_t>(whole)] & mask);
}

}  // namespace

md::Address canonical(const md::Address& address) {
    if (address.family != md::Family::v6 || std::memcmp(address.bytes.data(), mappedPrefix, 12) != 0)
        return address;
    md::Address v4;
    std::memcpy(v4.bytes.data(), address.bytes.data() + 12, 4);
    v4.port = address.port;
    return v4;
}

void AllowList::clear() {
    any_ = true;
    entries_.clear();
}

// Works on local copies and stores them at the very end, so a refusal at any item leaves the
// previous list in force. A "*" does not end the parse: later items must still be valid.
bool AllowList::parse(const std::string& text, std::string& error) {
    if (text.empty()) {
        error = "the allow list is empty";
        return false;
    }
    bool any = false;
    std::vector<Entry> entries;
    std::size_t start = 0;
    for (;;) {
        std::size_t plus = text.find('+', start);
        std::string item = text.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
        auto bad = [&](const std::string& why) {
            error = "invalid allow entry \"" + item + "\": " + why;
            return false;
        };
        if (item.empty()) return bad("empty entry (the separator is \"+\")");
        if (item == "*") {
            any = true;
        } else {
            std::string host = item;
            // -1 stands for no prefix given, which becomes the full length below; an explicit "/0"
            // must stay distinct from it.
            int bits = -1;
            auto slash = item.find('/');
            if (slash != std::string::npos) {
                host = item.substr(0, slash);
                if (!parseBits(item.substr(slash + 1), bits)) return bad("the prefix length is not a number");
            }
            if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
            std::vector<md::Address> addresses;
            md::Address numeric;
            if (md::parseNumeric(host, numeric)) {
                addresses.push_back(numeric);
            } else if (host.find(':') != std::string::npos || !plausibleHostName(host)) {
                return bad("neither an address nor a host name");
            } else {
                std::string why;
                if (!md::resolve(host, addresses, why)) return bad(why);
            }
            // A host name can yield several addresses, and each gets its own entry. A prefix too
            // long for one of them, such as 64 with an IPv4 result, refuses the whole list.
            for (const auto& resolved : addresses) {
                Entry e;
                e.address = resolved;
                int full = fullBits(resolved.family);
                if (bits > full)
                    return bad("the prefix length must be at most " + std::to_string(full) + " for this address");
                e.bits = bits < 0 ? full : bits;
                md::Address c = canonical(resolved);
                if (c.family != resolved.family && e.bits >= 96) {
                    e.address = c;
                    e.bits -= 96;
                }
                e.address.port = 0;
                entries.push_back(e);
            }
        }
        if (plus == std::string::npos) break;
        start = plus + 1;
    }
    any_ = any;
    entries_ = std::move(entries);
    return true;
}

bool AllowList::allows(const md::Address& peer) const {
    if (any_) return true;
    md::Address p = canonical(peer);
    for (const auto& e : entries_) {
        if (e.address.family == p.family && prefixMatches(e.address, p, e.bits)) return true;
    }
    return false;
}

}  // namespace netwire
