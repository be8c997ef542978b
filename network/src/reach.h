// Reachability tests: ICMP echo through the IP helper library, and a TCP
// connection attempt on the echo port where ICMP is not allowed.
#pragma once

#include "net_util.h"

namespace reach {

constexpr u_short kEchoPort = 7;

// The TCP fallback for either family; `dest` and `src` (or null) are of the same family.
jboolean tcpReachable(JNIEnv* env, SOCKETADDRESS* dest, const SOCKETADDRESS* src, jint timeout,
                      jint ttl, u_short port = kEchoPort);

// Waits for a non-blocking connect: the time left (> 0), 0 when the socket
// became ready at the deadline, -1 when the time ran out.
jint connectWait(JNIEnv* env, SOCKET s, jint timeout);

}  // namespace reach
