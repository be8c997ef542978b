/*
 * Turns the resolver's linked records into a flat list of distinct addresses, then computes where
 * each belongs in the Java array. collect() must run first, because resultOrder() relies on its
 * per-family counts to know where the second family starts. The entries themselves are not moved;
 * only the returned indexes express the order.
 */
#include "lookup_list.h"

#include <cstring>
#include <new>

namespace resolve {

namespace {

bool sameAddress(const Resolved& a, const Resolved& b) {
    if (a.family != b.family) {
        return false;
    }
    // An IPv4 entry uses only the first 4 of its 16 bytes.
    size_t n = a.family == AF_INET ? 4 : 16;
    return std::memcmp(a.bytes, b.bytes, n) == 0;
}

}  // namespace

bool collect(const struct addrinfo* records, ResolvedList& out) {
    try {
        for (const struct addrinfo* r = records; r != nullptr; r = r->ai_next) {
            Resolved entry{};
            entry.family = r->ai_family;
            if (r->ai_family == AF_INET && r->ai_addrlen >= sizeof(sockaddr_in)) {
                const auto* sa4 = reinterpret_cast<const sockaddr_in*>(r->ai_addr);
                std::memcpy(entry.bytes, &sa4->sin_addr, 4);
            } else if (r->ai_family == AF_INET6 && r->ai_addrlen >= sizeof(sockaddr_in6)) {
                const auto* sa6 = reinterpret_cast<const sockaddr_in6*>(r->ai_addr);
                std::memcpy(entry.bytes, &sa6->sin6_addr, 16);
                entry.scope = sa6->sin6_scope_id;
            } else {
                // Other families, and records too short for their address type, are skipped
                // without an error.
                continue;
            }
            bool duplicate = false;
            for (const Resolved& kept : out.entries) {
                if (sameAddress(kept, entry)) {
                    duplicate = true;
                    break;
                }
            }
            if (duplicate) {
                continue;
            }
            out.entries.push_back(entry);
            // The counts must match the kept entries, or resultOrder() would give out overlapping
            // or out-of-range slots.
            ++(entry.family == AF_INET ? out.count4 : out.count6);
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

std::vector<jsize> resultOrder(const ResolvedList& list, int characteristics) {
    std::vector<jsize> order(list.entries.size());
    jsize next4 = 0;
    jsize next6 = 0;
    // The preferred family counts from 0 and the other starts after it. IPv6 wins if both bits are
    // set.
    if (characteristics & kCharacteristicIPv6First) {
        next4 = list.count6;
    } else if (characteristics & kCharacteristicIPv4First) {
        next6 = list.count4;
    } else {
        for (size_t i = 0; i < order.size(); ++i) {
            order[i] = static_cast<jsize>(i);
        }
        return order;
    }
    for (size_t i = 0; i < order.size(); ++i) {
        // Order within a family is kept: IPv4, IPv6, IPv4 with IPv6 first starts next4 at 1 and
        // gives 1, 0, 2.
        order[i] = list.entries[i].family == AF_INET ? next4++ : next6++;
    }
    return order;
}

}  // namespace resolve
