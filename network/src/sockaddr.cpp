// Conversions between Windows socket addresses and Java address objects.
#include "net_util.h"

#include <cstring>

#include "handles.h"
#include "zephrt.h"

namespace {

// Converts socket addresses to Java InetAddress objects and back, and compares the two forms. Java
// holds an IPv4 address as an int in host order while the socket structures use network order, so
// every crossing reorders the bytes. An IPv4-mapped IPv6 address counts as IPv4 both when an
// object is made and when one is compared. The code relies on inetCache and netFlags having been
// filled beforehand, and it checks for a pending Java exception after most holder calls before
// going on.
int ipv4FromMapped(const unsigned char* bytes16) {
    return static_cast<int>((static_cast<unsigned>(bytes16[12]) << 24) |
                            (static_cast<unsigned>(bytes16[13]) << 16) |
                            (static_cast<unsigned>(bytes16[14]) << 8) |
                            static_cast<unsigned>(bytes16[15]));
}

const unsigned char* bytesOf(const sockaddr_in6& sa6) {
    return reinterpret_cast<const unsigned char*>(&sa6.sin6_addr);
}

// The address is in host order: the bytes 10, 1, 2, 3 arrive as 0x0A010203. A failed setter drops
// the half-filled object and returns null with the exception pending.
jobject newInet4Address(JNIEnv* env, int address) {
    LocalRef<jobject> obj(env, env->NewObject(inetCache.ia4_class, inetCache.ia4_ctrID));
    if (!obj) {
        return nullptr;
    }
    setHolderAddress(env, obj.get(), address);
    if (env->ExceptionCheck()) {
        return nullptr;
    }
    setHolderFamily(env, obj.get(), java_net_InetAddress_IPv4);
    if (env->ExceptionCheck()) {
        return nullptr;
    }
    return obj.release();
}

// The scope ID is carried over with the 16 bytes, since a link-local address is ambiguous without
// it.
jobject newInet6Address(JNIEnv* env, const sockaddr_in6& sa6) {
    LocalRef<jobject> obj(env, env->NewObject(inetCache.ia6_class, inetCache.ia6_ctrID));
    if (!obj) {
        return nullptr;
    }
    if (!setInet6Bytes(env, obj.get(), reinterpret_cast<const jbyte*>(bytesOf(sa6)))) {
        return nullptr;
    }
    setHolderFamily(env, obj.get(), java_net_InetAddress_IPv6);
    if (env->ExceptionCheck()) {
        return nullptr;
    }
    setInet6ScopeId(env, obj.get(), static_cast<int>(sa6.sin6_scope_id));
    if (env->ExceptionCheck()) {
        return nullptr;
    }
    return obj.release();
}

}  // namespace

extern "C" {

// The port lies at the same offset in both structures, as the assertion proves, so one read
// through sa4 serves either family. No JNIEnv is needed, hence the null.
JNIEXPORT int JNICALL NET_GetPortFromSockaddr(SOCKETADDRESS* sa) {
    return guarded(nullptr, 0, [&]() -> int {
        static_assert(offsetof(sockaddr_in, sin_port) == offsetof(sockaddr_in6, sin6_port));
        return ntohs(sa->sa4.sin_port);
    });
}

// Returns 0 on success and -1 with a Java exception pending on failure. The form written depends
// on the host as well as on the object: with IPv6 available, an IPv4 object becomes a sockaddr_in6
// only if v4MappedAddress is set.
JNIEXPORT int JNICALL NET_InetAddressToSockaddr(JNIEnv* env, jobject iaObj, int port,
                                                SOCKETADDRESS* sa, int* len,
                                                jboolean v4MappedAddress) {
    return guarded(env, -1, [&]() -> int {
        int family = getHolderFamily(env, iaObj);
        if (env->ExceptionCheck()) {
            return -1;
        }
        // Clears the fields that are not assigned below, such as the IPv6 flow information and the
        // padding of sockaddr_in.
        std::memset(sa, 0, sizeof(SOCKETADDRESS));
        int length;
        if (netFlags.ipv6Available && (family != java_net_InetAddress_IPv4 || v4MappedAddress)) {
            unsigned char bytes[16] = {};
            int scope = 0;
            if (family == java_net_InetAddress_IPv4) {
                int address = getHolderAddress(env, iaObj);
                if (env->ExceptionCheck()) {
                    return -1;
                }
                // 0.0.0.0 becomes the unspecified IPv6 address, not ::ffff:0.0.0.0.
                if (address != 0) {
                    // Two 0xff bytes after ten zeros form the mapped prefix. The shifts then store
                    // the address high byte first, so 0x0A010203 becomes 10, 1, 2, 3 and needs no
                    // htonl.
                    bytes[10] = 0xff;
                    bytes[11] = 0xff;
                    bytes[12] = static_cast<unsigned char>(address >> 24);
                    bytes[13] = static_cast<unsigned char>(address >> 16);
                    bytes[14] = static_cast<unsigned char>(address >> 8);
                    bytes[15] = static_cast<unsigned char>(address);
                }
            } else {
                if (!getInet6Bytes(env, iaObj, reinterpret_cast<jbyte*>(bytes))) {
                    std::memset(bytes, 0, sizeof bytes);
                }
                scope = getInet6ScopeId(env, iaObj);
            }
            sa->sa6.sin6_family = AF_INET6;
            sa->sa6.sin6_port = htons(static_cast<u_short>(port));
            std::memcpy(&sa->sa6.sin6_addr, bytes, sizeof bytes);
            sa->sa6.sin6_scope_id = static_cast<ULONG>(scope);
            length = sizeof(sockaddr_in6);
        } else if (family != java_net_InetAddress_IPv4) {
            // Reached only when IPv6 is unavailable, since any object that is not IPv4 takes the
            // first branch otherwise.
            RtThrowByName(env, "java/net/SocketException", "IPv6 protocol family unavailable");
            return -1;
        } else {
            int address = getHolderAddress(env, iaObj);
            if (env->ExceptionCheck()) {
                return -1;
            }
            sa->sa4.sin_family = AF_INET;
            sa->sa4.sin_port = htons(static_cast<u_short>(port));
            sa->sa4.sin_addr.s_addr = htonl(static_cast<u_long>(address));
            length = sizeof(sockaddr_in);
        }
        // The length is optional. It is the size of the structure that was filled in, not of the
        // whole SOCKETADDRESS.
        if (len != nullptr) {
            *len = length;
        }
        return 0;
    });
}

// port must not be null. It is written only when an object was made, so after a failure it keeps
// its old value.
JNIEXPORT jobject JNICALL NET_SockaddrToInetAddress(JNIEnv* env, SOCKETADDRESS* sa, int* port) {
    return guarded(env, nullptr, [&]() -> jobject {
        jobject result;
        if (sa->sa.sa_family == AF_INET6) {
            const unsigned char* bytes = bytesOf(sa->sa6);
            // A mapped address whose last four bytes are 10, 1, 2, 3 yields an Inet4Address for
            // 0x0A010203, not an Inet6Address.
            result = isIPv4Mapped(bytes) ? newInet4Address(env, ipv4FromMapped(bytes))
                                         : newInet6Address(env, sa->sa6);
        } else {
            // Every family other than AF_INET6 is read as IPv4, so the caller must pass one of the
            // two.
            result = newInet4Address(env, static_cast<int>(ntohl(sa->sa4.sin_addr.s_addr)));
        }
        if (result != nullptr) {
            *port = NET_GetPortFromSockaddr(sa);
        }
        return result;
    });
}

// Compares addresses only; the port plays no part. A false result can also mean that a holder call
// left an exception pending.
JNIEXPORT jboolean JNICALL NET_SockaddrEqualsInetAddress(JNIEnv* env, SOCKETADDRESS* sa,
                                                         jobject iaObj) {
    return guarded(env, JNI_FALSE, [&]() -> jboolean {
        int family = getHolderFamily(env, iaObj);
        if (env->ExceptionCheck()) {
            return JNI_FALSE;
        }
        bool objectIsIPv4 = family == java_net_InetAddress_IPv4;
        if (sa->sa.sa_family == AF_INET6) {
            const unsigned char* bytes = bytesOf(sa->sa6);
            if (isIPv4Mapped(bytes)) {
                // A mapped address can equal only an IPv4 object, which matches what
                // NET_SockaddrToInetAddress makes of it.
                if (!objectIsIPv4) {
                    return JNI_FALSE;
                }
                int address = getHolderAddress(env, iaObj);
                if (env->ExceptionCheck()) {
                    return JNI_FALSE;
                }
                return ipv4FromMapped(bytes) == address ? JNI_TRUE : JNI_FALSE;
            }
            if (objectIsIPv4) {
                return JNI_FALSE;
            }
            unsigned char other[16] = {};
            getInet6Bytes(env, iaObj, reinterpret_cast<jbyte*>(other));
            if (std::memcmp(bytes, other, sizeof other) != 0) {
                return JNI_FALSE;
            }
            int scope = getInet6ScopeId(env, iaObj);
            // The scopes must match exactly. Scope 0 is not a wildcard, so the same 16 bytes with
            // scopes 0 and 5 are unequal.
            return static_cast<int>(sa->sa6.sin6_scope_id) == scope ? JNI_TRUE : JNI_FALSE;
        }
        if (!objectIsIPv4) {
            return JNI_FALSE;
        }
        int address = getHolderAddress(env, iaObj);
        if (env->ExceptionCheck()) {
            return JNI_FALSE;
        }
        // The socket's value is brought to host order first, because the holder's int is in that
        // order.
        return static_cast<int>(ntohl(sa->sa4.sin_addr.s_addr)) == address ? JNI_TRUE : JNI_FALSE;
    });
}

}  // extern "C"
