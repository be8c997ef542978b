// The private list of a forward lookup: the resolver's records in order,
// without repeated addresses, and the order the characteristics ask for.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <jni.h>

#include <vector>

namespace resolve {

constexpr int kCharacteristicIPv4 = 1;
constexpr int kCharacteristicIPv6 = 2;
constexpr int kCharacteristicIPv4First = 4;
constexpr int kCharacteristicIPv6First = 8;

// One resolver record kept after duplicate removal.
struct Resolved {
    int family;  // AF_INET or AF_INET6
    unsigned char bytes[16];
    ULONG scope;
};

struct ResolvedList {
    std::vector<Resolved> entries;
    int count4 = 0;
    int count6 = 0;
};

// Copies the resolver's records in order, leaving out repeated addresses
// (the scope is not compared).  False when memory ran out.
bool collect(const struct addrinfo* records, ResolvedList& out);

// The index in the result of each kept entry: IPv6 entries first with bit
// 8, IPv4 first with bit 4, else the resolver's order.
std::vector<jsize> resultOrder(const ResolvedList& list, int characteristics);

}  // namespace resolve
