// Host resolution.  Names are resolved against a hosts file that the test
// controls, inside a mount and network namespace of its own (ctest
// net_test_netns); elsewhere only what needs no resolver runs.
#include <cstring>
#include <string>
#include <vector>

#include "net_env.h"

extern "C" {
JNIEXPORT jstring JNICALL Java_java_net_Inet4AddressImpl_getLocalHostName(JNIEnv*, jobject);
JNIEXPORT jstring JNICALL Java_java_net_Inet6AddressImpl_getLocalHostName(JNIEnv*, jobject);
JNIEXPORT jstring JNICALL Java_java_net_Inet4AddressImpl_getHostByAddr(JNIEnv*, jobject, jbyteArray);
JNIEXPORT jstring JNICALL Java_java_net_Inet6AddressImpl_getHostByAddr(JNIEnv*, jobject, jbyteArray);
JNIEXPORT jobjectArray JNICALL Java_java_net_Inet4AddressImpl_lookupAllHostAddr(JNIEnv*, jobject, jstring);
JNIEXPORT jobjectArray JNICALL Java_java_net_Inet6AddressImpl_lookupAllHostAddr(JNIEnv*, jobject, jstring,
                                                                                jint);
}

namespace nettest {
namespace {

// The values are bits joined with |. For example, kV4 | kV6 is 3, and adding kV6First gives 11.
// With both order bits set (15), the tests below expect the IPv6 addresses first.
constexpr jint kV4 = 1, kV6 = 2, kV4First = 4, kV6First = 8;
// Negative, so it equals neither 0 nor a sum of the bits above, which the tests pass as real
// characteristics.
constexpr jint kInet4Impl = -1;  // the IPv4 implementation's lookup

// Sends one lookup to either implementation and turns the returned Java objects into text, so that
// one table of cases can serve both.
class Lookup : public NetTest {
protected:
    // The IPv4 native has no characteristics parameter, so kInet4Impl is used up here and never
    // reaches the IPv6 native.
    jobjectArray lookup(jstring host, jint characteristics) {
        return characteristics == kInet4Impl
                   ? Java_java_net_Inet4AddressImpl_lookupAllHostAddr(env, nullptr, host)
                   : Java_java_net_Inet6AddressImpl_lookupAllHostAddr(env, nullptr, host, characteristics);
    }

    // Each element as text ("127.0.0.2", "fd00::5"), checking the host names on the way.
    std::vector<std::string> addresses(jobjectArray result, jstring host) {
        std::vector<std::string> out;
        for (jobject a : vm.elements(result)) {
            jobject holder = vm.get<jobject>(a, "holder");
            // Compares object identity, not text: both name fields must refer to the very string
            // passed in, so an equal copy would fail.
            EXPECT_TRUE(env->IsSameObject(vm.get<jobject>(holder, "hostName"), host));
            EXPECT_TRUE(env->IsSameObject(vm.get<jobject>(holder, "originalHostName"), host));
            char text[INET6_ADDRSTRLEN] = {};
            if (vm.className(a) == "java/net/Inet4Address") {
                // The holder keeps an IPv4 address as an int in host order, while inet_ntop reads
                // network order. htonl lays 0x7F000002 out as the bytes 127, 0, 0, 2.
                uint32_t address = htonl(static_cast<uint32_t>(vm.get<jint>(holder, "address")));
                inet_ntop(AF_INET, &address, text, sizeof text);
            } else {
                EXPECT_EQ(vm.className(a), "java/net/Inet6Address");
                jobject holder6 = vm.get<jobject>(a, "holder6");
                std::vector<jbyte> b = vm.elements<jbyte>(vm.get<jbyteArray>(holder6, "ipaddress"));
                inet_ntop(AF_INET6, b.data(), text, sizeof text);
                // The IPv6 addresses expected by these tests have no scope, so the flag has to
                // stay clear.
                EXPECT_FALSE(vm.get<jboolean>(holder6, "scope_id_set"));
            }
            out.push_back(text);
        }
        return out;
    }

    // Java bytes are signed: 0xFD becomes -3 here, with the same bits, so the native reads the
    // address unchanged.
    jbyteArray bytes(const std::vector<uint8_t>& b) {
        return static_cast<jbyteArray>(vm.newArray<jbyte>(std::vector<jbyte>(b.begin(), b.end())));
    }
};

TEST_F(Lookup, NullHost) {
    for (jint c : {kInet4Impl, kV4 | kV6}) {
        EXPECT_EQ(lookup(nullptr, c), nullptr);
        // takeException also clears the exception, so the second implementation starts with none
        // pending.
        EXPECT_EQ(takeException(vm), "java/lang/NullPointerException: host argument is null");
    }
}

// The resolver would read such a name only up to the U+0000 and answer for
// the host named before it.
TEST_F(Lookup, NameHoldingU0000IsAnUnknownHost) {
    // Joined from pieces because a std::string made from a single C literal would end at the first
    // zero. The result has 9 + 1 + 17 = 27 characters.
    const std::string cut = std::string("localhost") + '\0' + ".attacker.invalid";
    for (jint c : {kInet4Impl, kV4 | kV6}) {
        SCOPED_TRACE(c);
        // The plain name has to resolve first. Otherwise the null result below could just mean
        // that this resolver does not know localhost at all.
        ASSERT_NE(lookup(vm.newString("localhost"), c), nullptr) << takeException(vm);
        EXPECT_EQ(lookup(vm.newString(cut), c), nullptr);
        EXPECT_EQ(vm.pendingExceptionClass(), "java/net/UnknownHostException");
        vm.clearException();
    }
}

TEST_F(Lookup, LocalHostName) {
    char expected[256] = {};
    // The direct call gives the reference value, so the test holds on a machine of any name.
    ASSERT_EQ(gethostname(expected, sizeof expected), 0);
    EXPECT_EQ(vm.utf8(Java_java_net_Inet4AddressImpl_getLocalHostName(env, nullptr)), expected);
    EXPECT_EQ(vm.utf8(Java_java_net_Inet6AddressImpl_getLocalHostName(env, nullptr)), expected);
}

TEST_F(Lookup, LocalHostNameFallsBackToLocalhost) {
    // Without Winsock started gethostname fails.
    int started = 0;
    // Winsock counts its starts and shuts down when each has been matched by a cleanup. The loop
    // runs until a cleanup fails: with two starts it succeeds twice, and started is 2.
    while (WSACleanup() == 0) {
        ++started;
    }
    char probe[256];
    // Probed while Winsock is down, because the fallback can be judged only where gethostname
    // really fails in that state.
    bool fails = gethostname(probe, sizeof probe) != 0;
    std::string name = vm.utf8(Java_java_net_Inet4AddressImpl_getLocalHostName(env, nullptr));
    WSADATA data;
    // Puts back as many starts as were taken away. This comes before the skip, which leaves the
    // function, because the other tests of the process need Winsock running.
    for (int i = 0; i < started; ++i) {
        WSAStartup(MAKEWORD(2, 2), &data);
    }
    if (!fails) {
        GTEST_SKIP() << "gethostname works without WSAStartup here";
    }
    EXPECT_EQ(name, "localhost");
}

TEST_F(Lookup, EnhancedTextFlagIsReadOnce) {
    auto setFlag = [&](bool on) {
        vm.setStaticField("vorn/internal/util/Exceptions", "enhancedNonSocketExceptionText", jnienv::Z(on));
    };
    // -1 means not read yet. Storing it makes the next call read the Java field again, whatever an
    // earlier test left in the cache.
    inetCache.enhancedText = -1;
    setFlag(true);
    EXPECT_EQ(enhancedExceptionText(env), 1);
    setFlag(false);
    EXPECT_EQ(enhancedExceptionText(env), 1) << "kept for the life of the process";
    inetCache.enhancedText = -1;
    EXPECT_EQ(enhancedExceptionText(env), 0);

    inetCache.enhancedText = -1;
    // A second Vm in which the Exceptions class is not declared, so reading the flag fails with a
    // pending exception.
    jnienv::Vm bare;
    bare.setFailureHandler(jnienv::gtestFailureHandler());
    EXPECT_EQ(enhancedExceptionText(bare.env()), -1);
    EXPECT_EQ(bare.pendingExceptionClass(), "java/lang/NoClassDefFoundError");
    bare.clearException();
    // Had the failure been stored as 0 or 1, a later call with a working Vm would never read the
    // field.
    EXPECT_EQ(inetCache.enhancedText.load(), -1) << "a failed read is not kept";
}

// Tests that need the prepared hosts file. They are skipped elsewhere, since their names and
// addresses exist only there.
class Resolver : public Lookup {
protected:
    void SetUp() override {
        // With no buffer the call returns the size needed, or 0 when the variable is not set, so
        // its presence counts and not its value.
        if (GetEnvironmentVariableA("VORN_NET_NETNS", nullptr, 0) == 0) {
            GTEST_SKIP() << "runs inside the test's own namespace with its hosts file (ctest net_test_netns)";
        }
        ASSERT_TRUE(inPrivateNetworkNamespace());
    }
    void TearDown() override {
        // Both the Java field and the cache outlive the test, so a case that switched the flag on
        // would change the messages seen by later tests. GoogleTest runs TearDown after a skipped
        // SetUp too.
        setEnhancedText(false);
        Lookup::TearDown();
    }
    void setEnhancedText(bool on) {
        vm.setStaticField("vorn/internal/util/Exceptions", "enhancedNonSocketExceptionText", jnienv::Z(on));
        // Without this the library would go on using the value it read earlier, and the new field
        // value would have no effect.
        inetCache.enhancedText = -1;
    }
};

TEST_F(Resolver, ResolverKeepsTheHostsFileOrder) {
    // The order tests below rest on this.
    addrinfo hints{};
    // One socket type gives one record per address instead of one for each type. The family stays
    // 0 (AF_UNSPEC), so both IPv4 and IPv6 are returned.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    ASSERT_EQ(getaddrinfo("mixed.test", nullptr, &hints, &res), 0);
    std::vector<std::string> order;
    for (addrinfo* r = res; r != nullptr; r = r->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        // The address lies at a different offset in the two structures, so the family has to pick
        // the cast.
        void* addr = r->ai_family == AF_INET ? static_cast<void*>(&reinterpret_cast<sockaddr_in*>(r->ai_addr)->sin_addr)
                                             : static_cast<void*>(&reinterpret_cast<sockaddr_in6*>(r->ai_addr)->sin6_addr);
        inet_ntop(r->ai_family, addr, text, sizeof text);
        order.push_back(text);
    }
    freeaddrinfo(res);
    EXPECT_EQ(order, (std::vector<std::string>{"192.0.2.5", "fd00::5", "192.0.2.6"}));
}

TEST_F(Resolver, Addresses) {
    using V = std::vector<std::string>;
    struct Case {
        const char* host;
        jint characteristics;
        V expected;
    } cases[] = {
        {"repeated.test", kInet4Impl, V{"127.0.0.2", "127.0.0.3"}},
        {"repeated.test", kV4 | kV6, V{"127.0.0.2", "127.0.0.3"}},
        {"mixed.test", kInet4Impl, V{"192.0.2.5", "192.0.2.6"}},
        {"mixed.test", kV4 | kV6 | kV6First, V{"fd00::5", "192.0.2.5", "192.0.2.6"}},
        {"mixed.test", kV4 | kV6 | kV4First, V{"192.0.2.5", "192.0.2.6", "fd00::5"}},
        {"mixed.test", kV4 | kV6, V{"192.0.2.5", "fd00::5", "192.0.2.6"}},
        {"mixed.test", 0, V{"192.0.2.5", "fd00::5", "192.0.2.6"}},
        {"mixed.test", kV4 | kV6 | kV4First | kV6First, V{"fd00::5", "192.0.2.5", "192.0.2.6"}},
        {"mixed.test", kV4, V{"192.0.2.5", "192.0.2.6"}},
        {"mixed.test", kV6, V{"fd00::5"}},
        {"v6only.test", kV4 | kV6, V{"fd00::4"}},
        {"MIXED.test", kInet4Impl, V{"192.0.2.5", "192.0.2.6"}},  // names kept as given
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " " + std::to_string(c.characteristics));
        jstring host = vm.newString(c.host);
        // Counted after the host string is made, so that growth comes from the lookup alone, and
        // compared before addresses() fetches objects of its own.
        size_t locals = vm.localRefCount();
        jobjectArray result = lookup(host, c.characteristics);
        ASSERT_NE(result, nullptr) << takeException(vm);
        EXPECT_EQ(vm.localRefCount(), locals + 1) << "only the result stays";
        EXPECT_EQ(vm.className(result), "[Ljava/net/InetAddress;");
        EXPECT_EQ(addresses(result, host), c.expected);
    }
}

// v4only.test and v6only.test are asked for the family they lack, which must end in the same
// exception as a name that does not exist.
TEST_F(Resolver, UnknownHosts) {
    struct Case {
        const char* host;
        jint characteristics;
        bool enhanced;
    } cases[] = {
        {"nohost.test", kInet4Impl, false}, {"nohost.test", kInet4Impl, true},
        {"nohost.test", kV4 | kV6, false},  {"nohost.test", kV4 | kV6, true},
        {"v4only.test", kV6, true},         {"v6only.test", kInet4Impl, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + (c.enhanced ? " enhanced" : ""));
        setEnhancedText(c.enhanced);
        EXPECT_EQ(lookup(vm.newString(c.host), c.characteristics), nullptr);
        ASSERT_EQ(vm.pendingExceptionClass(), "java/net/UnknownHostException");
        // Read before clearException, because the message belongs to the pending exception.
        std::string message = vm.pendingExceptionMessage();
        vm.clearException();
        // Checks both directions: the host must appear in the message with the flag on and must be
        // absent with it off.
        EXPECT_EQ(message.find(c.host) != std::string::npos, c.enhanced) << message;
    }
}

TEST_F(Resolver, ReverseLookups) {
    struct Case {
        const char* name;
        std::vector<uint8_t> address;
        const char* host;  // null: no name
    } cases[] = {
        {"IPv4 named", {127, 0, 0, 7}, "named.test"},
        {"IPv4 without name", {127, 0, 0, 99}, nullptr},
        {"IPv6 named", ipv6("fd00::7"), "named.test"},
        {"IPv6 without name", ipv6("fd00::99"), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        using Fn = jstring(JNICALL*)(JNIEnv*, jobject, jbyteArray);
        // The IPv6 implementation is also given 4-byte addresses, so the IPv4 cases run through
        // both natives and the 16-byte ones through this one alone.
        std::vector<Fn> impls = {Java_java_net_Inet6AddressImpl_getHostByAddr};
        if (c.address.size() == 4) {
            impls.push_back(Java_java_net_Inet4AddressImpl_getHostByAddr);
        }
        for (Fn fn : impls) {
            jstring name = fn(env, nullptr, bytes(c.address));
            if (c.host != nullptr) {
                EXPECT_EQ(vm.utf8(name), c.host) << takeException(vm);
            } else {
                EXPECT_EQ(name, nullptr);
                // The exception carries an empty message, so nothing follows the colon and space.
                EXPECT_EQ(takeException(vm), "java/net/UnknownHostException: ");
            }
        }
    }
}

}  // namespace
}  // namespace nettest
