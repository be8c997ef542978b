// Conversions between socket addresses and address objects, both ways, and
// the equality test.
#include <cstring>

#include "net_env.h"

namespace nettest {
namespace {

class SockaddrTest : public NetTest {};

// The whole union is zeroed first, so results can be compared with memcmp over its full size,
// padding included.
SOCKETADDRESS sockaddr4(const char* text, u_short port) {
    SOCKETADDRESS sa{};
    sa.sa4.sin_family = AF_INET;
    sa.sa4.sin_port = htons(port);
    EXPECT_EQ(inet_pton(AF_INET, text, &sa.sa4.sin_addr), 1);
    return sa;
}

SOCKETADDRESS sockaddr6(const char* text, u_short port, ULONG scope = 0) {
    SOCKETADDRESS sa{};
    sa.sa6.sin6_family = AF_INET6;
    sa.sa6.sin6_port = htons(port);
    std::vector<uint8_t> b = ipv6(text);
    std::memcpy(&sa.sa6.sin6_addr, b.data(), 16);
    sa.sa6.sin6_scope_id = scope;
    return sa;
}

TEST_F(SockaddrTest, AddressObjectToSocketAddress) {
    struct Case {
        const char* name;
        bool v6Object;
        uint32_t v4;
        const char* v6;
        int scope;
        jboolean map;
        int length;
        SOCKETADDRESS expected;
    } cases[] = {
        {"IPv4 unmapped", false, 0x7F000001, nullptr, 0, JNI_FALSE, 16, sockaddr4("127.0.0.1", 8080)},
        {"IPv4 mapped", false, 0x0A000001, nullptr, 0, JNI_TRUE, 28, sockaddr6("::ffff:10.0.0.1", 8080)},
        {"0.0.0.0 mapped is the unspecified address", false, 0, nullptr, 0, JNI_TRUE, 28, sockaddr6("::", 8080)},
        {"IPv6 with scope", true, 0, "fe80::1", 3, JNI_FALSE, 28, sockaddr6("fe80::1", 8080, 3)},
        {"IPv6 map flag ignored", true, 0, "2001:db8::5", 0, JNI_TRUE, 28, sockaddr6("2001:db8::5", 8080)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        jobject obj = c.v6Object ? newInet6(vm, ipv6(c.v6), c.scope) : newInet4(vm, c.v4);
        SOCKETADDRESS sa;
        // Filled with a pattern so that a byte the library fails to write differs from the zeroed
        // expectation.
        std::memset(&sa, 0xAB, sizeof sa);
        int len = -1;
        ASSERT_EQ(NET_InetAddressToSockaddr(env, obj, 8080, &sa, &len, c.map), 0) << takeException(vm);
        EXPECT_EQ(len, c.length);
        EXPECT_EQ(std::memcmp(&sa, &c.expected, sizeof sa), 0) << "the buffer is zeroed and filled";
        EXPECT_EQ(NET_GetPortFromSockaddr(&sa), 8080);
        EXPECT_EQ(NET_InetAddressToSockaddr(env, obj, 1, &sa, nullptr, c.map), 0) << "length may be null";
    }
}

TEST_F(SockaddrTest, WithoutIPv6) {
    // Switches IPv6 off in the library. The last line of the test loads it again with IPv6,
    // because the setting would otherwise carry over to later tests.
    ASSERT_EQ(loadLibrary(true), 0x10002);
    SOCKETADDRESS sa;
    int len = 0;
    // The same address and flag give a mapped address of 28 bytes when IPv6 is on; here the flag
    // has no effect.
    EXPECT_EQ(NET_InetAddressToSockaddr(env, newInet4(vm, 0x0A000001), 80, &sa, &len, JNI_TRUE), 0);
    EXPECT_EQ(len, 16) << "the map flag needs IPv6";
    SOCKETADDRESS expected = sockaddr4("10.0.0.1", 80);
    EXPECT_EQ(std::memcmp(&sa, &expected, sizeof sa), 0);

    // An IPv6 object has no IPv4 form to fall back to, so the conversion fails and throws.
    EXPECT_EQ(NET_InetAddressToSockaddr(env, newInet6(vm, ipv6("::1")), 80, &sa, &len, JNI_FALSE), -1);
    EXPECT_EQ(takeException(vm), "java/net/SocketException: IPv6 protocol family unavailable");
    loadLibrary(false);
}

TEST_F(SockaddrTest, NullHolder) {
    jobject noHolder = vm.newObject("java/net/Inet4Address");  // no constructor ran
    SOCKETADDRESS sa;
    int len = 0;
    EXPECT_EQ(NET_InetAddressToSockaddr(env, noHolder, 80, &sa, &len, JNI_FALSE), -1);
    EXPECT_EQ(takeException(vm), "java/lang/NullPointerException: InetAddress holder is null");
    // The comparison has no error code: JNI_FALSE can mean "different" or "failed", and only the
    // pending exception tells which.
    SOCKETADDRESS s4 = sockaddr4("10.0.0.1", 1);
    EXPECT_EQ(NET_SockaddrEqualsInetAddress(env, &s4, noHolder), JNI_FALSE);
    EXPECT_EQ(takeException(vm), "java/lang/NullPointerException: InetAddress holder is null");
}

TEST_F(SockaddrTest, SocketAddressToAddressObject) {
    struct Case {
        const char* name;
        SOCKETADDRESS sa;
        const char* cls;
        uint32_t v4;
        const char* v6;
        int scope;
        bool scopeSet;
    } cases[] = {
        {"IPv4", sockaddr4("192.168.1.20", 443), "java/net/Inet4Address", 0xC0A80114, nullptr, 0, false},
        {"IPv4-mapped becomes Inet4Address", sockaddr6("::ffff:10.0.0.1", 443), "java/net/Inet4Address",
         0x0A000001, nullptr, 0, false},
        {"IPv6 with scope", sockaddr6("fe80::1", 443, 3), "java/net/Inet6Address", 0, "fe80::1", 3, true},
        {"IPv6 without scope", sockaddr6("2001:db8::1", 443), "java/net/Inet6Address", 0, "2001:db8::1", 0,
         false},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        int port = -1;
        // Taken just before the call, so the difference of 1 below shows that the references to
        // classes and holders used on the way were released.
        size_t locals = vm.localRefCount();
        jobject obj = NET_SockaddrToInetAddress(env, &c.sa, &port);
        ASSERT_NE(obj, nullptr) << takeException(vm);
        EXPECT_EQ(vm.localRefCount(), locals + 1) << "only the result stays";
        EXPECT_EQ(port, 443);
        EXPECT_EQ(vm.className(obj), c.cls);
        jobject holder = vm.get<jobject>(obj, "holder");
        // In the table a null v6 marks the cases that expect an Inet4Address.
        if (c.v6 == nullptr) {
            // The field is a signed jint; 0xC0A80114 is negative there, hence the cast before
            // comparing.
            EXPECT_EQ(static_cast<uint32_t>(vm.get<jint>(holder, "address")), c.v4);
            EXPECT_EQ(vm.get<jint>(holder, "family"), 1);
        } else {
            // The holder stores its own family numbers, 1 for IPv4 and 2 for IPv6, not the values
            // of AF_INET and AF_INET6.
            EXPECT_EQ(vm.get<jint>(holder, "family"), 2);
            jobject holder6 = vm.get<jobject>(obj, "holder6");
            std::vector<jbyte> bytes = vm.elements<jbyte>(vm.get<jbyteArray>(holder6, "ipaddress"));
            std::vector<uint8_t> expected = ipv6(c.v6);
            EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), expected);
            EXPECT_EQ(vm.get<jint>(holder6, "scope_id"), c.scope);
            // The flag is set only for a scope other than 0, which keeps "no scope" apart from a
            // scope that was given.
            EXPECT_EQ(vm.get<jboolean>(holder6, "scope_id_set"), c.scopeSet ? JNI_TRUE : JNI_FALSE);
        }
        // Back again: the object equals the address it came from.
        EXPECT_TRUE(NET_SockaddrEqualsInetAddress(env, &c.sa, obj));
    }
}

// The class of the object matters as well as the bytes. A mapped socket address equals an
// Inet4Address with the same 4 bytes, but not an Inet6Address holding the same 16. Scopes must
// match exactly, so 3 against 0 is different even with equal bytes.
TEST_F(SockaddrTest, Equality) {
    struct Case {
        const char* name;
        SOCKETADDRESS sa;
        jobject obj;
        bool equal;
    } cases[] = {
        {"IPv4 same", sockaddr4("10.0.0.1", 1), newInet4(vm, 0x0A000001), true},
        {"IPv4 other", sockaddr4("10.0.0.1", 1), newInet4(vm, 0x0A000002), false},
        {"port not compared", sockaddr4("10.0.0.1", 9), newInet4(vm, 0x0A000001), true},
        {"IPv4 against IPv6 object", sockaddr4("10.0.0.1", 1), newInet6(vm, ipv6("::ffff:10.0.0.1")), false},
        {"mapped against Inet4Address", sockaddr6("::ffff:10.0.0.1", 1), newInet4(vm, 0x0A000001), true},
        {"mapped against other Inet4Address", sockaddr6("::ffff:10.0.0.1", 1), newInet4(vm, 0x0A000003), false},
        {"mapped against IPv6 object", sockaddr6("::ffff:10.0.0.1", 1), newInet6(vm, ipv6("::ffff:10.0.0.1")),
         false},
        {"IPv6 same scope", sockaddr6("fe80::1", 1, 3), newInet6(vm, ipv6("fe80::1"), 3), true},
        {"IPv6 scopes differ", sockaddr6("fe80::1", 1, 3), newInet6(vm, ipv6("fe80::1"), 0), false},
        {"IPv6 bytes differ", sockaddr6("fe80::1", 1), newInet6(vm, ipv6("fe80::2")), false},
        {"IPv6 against Inet4Address", sockaddr6("::1", 1), newInet4(vm, 1), false},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Compared with JNI_TRUE rather than converted, so a return value other than 0 or 1 does
        // not pass as equal.
        EXPECT_EQ(NET_SockaddrEqualsInetAddress(env, &c.sa, c.obj) == JNI_TRUE, c.equal);
    }
}

TEST_F(SockaddrTest, Inet6BytesArrayIsMadeWhenMissing) {
    jobject obj = newInet6(vm, ipv6("::1"));
    // Removes the array that newInet6 made, so that the setter has to create one and store it in
    // the holder before it can copy the bytes.
    vm.set<jobject>(vm.get<jobject>(obj, "holder6"), "ipaddress", static_cast<jobject>(nullptr));
    std::vector<uint8_t> b = ipv6("2001:db8::7");
    EXPECT_TRUE(setInet6Bytes(env, obj, reinterpret_cast<const jbyte*>(b.data())));
    std::vector<jbyte> stored =
        vm.elements<jbyte>(vm.get<jbyteArray>(vm.get<jobject>(obj, "holder6"), "ipaddress"));
    EXPECT_EQ(std::vector<uint8_t>(stored.begin(), stored.end()), b);

    jobject noHolder6 = vm.newObject("java/net/Inet6Address");
    // The first byte serves as a marker: it must still be 1 after the failed read.
    jbyte out[16] = {1};
    EXPECT_FALSE(getInet6Bytes(env, noHolder6, out));
    EXPECT_EQ(out[0], 1) << "destination untouched";
    // Without a holder6 the setters report false and the scope reads as 0, so a caller cannot tell
    // a missing holder from scope 0 by the value alone.
    EXPECT_FALSE(setInet6Bytes(env, noHolder6, out));
    EXPECT_EQ(getInet6ScopeId(env, noHolder6), 0);
    EXPECT_FALSE(setInet6ScopeId(env, noHolder6, 2));
    EXPECT_FALSE(setInet6ScopeInterface(env, noHolder6, nullptr));
}

}  // namespace
}  // namespace nettest
