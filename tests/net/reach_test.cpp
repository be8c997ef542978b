// Reachability: ICMP echo on loopback, the entry points replaced where the
// test must decide what the system answers, and the TCP fallback against
// loopback ports.  Addresses outside loopback are used only inside the
// test's own network namespace.
#include <cstring>
#include <optional>

#include "handles.h"
#include "net_env.h"
#include "reach.h"

#include <ipexport.h>

extern "C" {
// The entry points are declared here under their exported JNI names so that the tests can call
// them as plain functions, with the test's environment and a null receiver. After the address come
// the timeout, the source address and the time to live.
JNIEXPORT jboolean JNICALL Java_java_net_Inet4AddressImpl_isReachable0(JNIEnv*, jobject, jbyteArray, jint,
                                                                       jbyteArray, jint);
// The order differs from the IPv4 one: the destination's scope comes before the timeout, and the
// source address is followed by the time to live and then the source's own scope. All the numbers
// are jint, so a swapped pair would still compile.
JNIEXPORT jboolean JNICALL Java_java_net_Inet6AddressImpl_isReachable0(JNIEnv*, jobject, jbyteArray, jint,
                                                                       jint, jbyteArray, jint, jint);
}

namespace nettest {
namespace {

using winapi::ipHelper;

// Addresses go to the entry points as Java byte arrays in network order, and their length is part
// of the input: 4 bytes or 16 bytes select different paths, which AddressShapes checks.
class Reach : public NetTest {
protected:
    // Java bytes are signed, so each value is converted with its bit pattern kept; 192 is stored
    // as -64.
    jbyteArray bytes(const std::vector<uint8_t>& b) {
        return static_cast<jbyteArray>(vm.newArray<jbyte>(std::vector<jbyte>(b.begin(), b.end())));
    }
    jbyteArray v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return bytes({a, b, c, d}); }
    jbyteArray v6(const char* text) { return bytes(ipv6(text)); }

    // A false result covers both "not reachable" and "an exception was thrown", so tests that care
    // have to look at the pending exception as well.
    bool reachable4(jbyteArray addr, jint timeout = 1000, jbyteArray src = nullptr, jint ttl = 0) {
        return Java_java_net_Inet4AddressImpl_isReachable0(env, nullptr, addr, timeout, src, ttl) == JNI_TRUE;
    }
    // The time to live and the source's scope are fixed at 0 here. Icmp6Echo calls the entry point
    // directly because it needs a scope for the source.
    bool reachable6(jbyteArray addr, jint timeout = 1000, jbyteArray src = nullptr, jint scope = 0) {
        return Java_java_net_Inet6AddressImpl_isReachable0(env, nullptr, addr, scope, timeout, src, 0, 0) ==
               JNI_TRUE;
    }
};

// Stands in for either function that opens an ICMP handle. Access denied is the error that makes
// the library fall back to the TCP echo port, so the tests also use it to force that path.
HANDLE WINAPI icmpDenied() {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
}

// Fails in the same way as icmpDenied but with an error that does not lead to the fallback; the
// library has to throw instead.
HANDLE WINAPI icmpOutOfMemory() {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
}

// A scripted echo: what the system would have answered.
struct Echo {
    // The return value of the scripted call. With 0 the call fails with the code in error, and
    // status and roundTrip are not used.
    DWORD replies = 1;
    ULONG status = IP_SUCCESS;
    ULONG roundTrip = 0;
    // Read by answer only when replies is 0.
    DWORD error = 0;
    // What the library asked for.
    int calls = 0;
    DWORD timeout = 0;
    IPAddr source = 0;
    IPAddr destination = 0;
    // Size of the reply buffer the library offered, not the number of bytes written to it.
    DWORD replySize = 0;
    WORD requestSize = 0;
};
// The replacements are plain function pointers and cannot carry state of their own, so script and
// record are shared here. Assign a fresh Echo before each scripted call, or counts and arguments
// of an earlier one remain.
Echo echo;

// Shared end of both IPv4 echo replacements: it records the call, then either fails with the
// scripted error or writes one reply. The buffer must have room for at least one ICMP_ECHO_REPLY.
DWORD answer(LPVOID reply, DWORD size) {
    ++echo.calls;
    echo.replySize = size;
    if (echo.replies == 0) {
        SetLastError(echo.error);
        return 0;
    }
    // Zero-initialised, so the library sees 0 or null in the fields that the script does not set.
    ICMP_ECHO_REPLY r{};
    r.Status = echo.status;
    r.RoundTripTime = echo.roundTrip;
    std::memcpy(reply, &r, sizeof r);
    return echo.replies;
}

// Replaces IcmpSendEcho, which has no source parameter; echo.source therefore keeps its 0. The
// arguments are recorded before answer runs, so that its SetLastError is the last thing to happen
// before the library reads the error.
DWORD WINAPI scriptedEcho(HANDLE, IPAddr dest, LPVOID, WORD requestSize, PIP_OPTION_INFORMATION, LPVOID reply,
                          DWORD size, DWORD timeout) {
    echo.destination = dest;
    echo.timeout = timeout;
    echo.requestSize = requestSize;
    return answer(reply, size);
}

// Replaces IcmpSendEcho2Ex, the variant that takes a source address. The event and completion
// routine are ignored and the answer is given at once, as for a blocking call.
DWORD WINAPI scriptedEcho2Ex(HANDLE, HANDLE, FARPROC, PVOID, IPAddr src, IPAddr dest, LPVOID, WORD requestSize,
                             PIP_OPTION_INFORMATION, LPVOID reply, DWORD size, DWORD timeout) {
    echo.source = src;
    echo.destination = dest;
    echo.timeout = timeout;
    echo.requestSize = requestSize;
    return answer(reply, size);
}

// Wine has no ICMPv6 echo (ERROR_CALL_NOT_IMPLEMENTED); there the echo port
// answers for IPv6 instead.
bool icmp6Missing() {
    // The entry can be null when the function could not be found, and that counts as missing too.
    auto* create = ipHelper.Icmp6CreateFile.get();
    HANDLE h = create != nullptr ? create() : INVALID_HANDLE_VALUE;
    if (h != INVALID_HANDLE_VALUE) {
        // The probe has to close what it opened, or it would itself leave a handle behind in
        // EveryHandleIsReleased.
        ipHelper.IcmpCloseHandle.get()(h);
        return false;
    }
    // The last error is still the one from create, as nothing was called in between. Another error
    // does not count as missing, so the caller goes on and the test shows the failure.
    return create == nullptr || GetLastError() == ERROR_CALL_NOT_IMPLEMENTED;
}

// A scripted ICMPv6 echo on a handle of the test's own.
struct Echo6 {
    DWORD replies = 1;
    int opened = 0;
    // Counts only closings of kFakeIcmpHandle, so closing some other handle leaves it at 0 and
    // fails the test.
    int closed = 0;
    sockaddr_in6 source{};
    sockaddr_in6 destination{};
    // Stays 0 when the library passes no options at all.
    UCHAR ttl = 0;
    DWORD replySize = 0;
    DWORD timeout = 0;
};
Echo6 echo6;
// No real object stands behind this value, so the functions that create, use and close it must be
// replaced together. Otherwise the system would be handed a handle it does not know.
HANDLE const kFakeIcmpHandle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x5150));

HANDLE WINAPI fakeIcmp6Create() {
    ++echo6.opened;
    return kFakeIcmpHandle;
}

BOOL WINAPI fakeIcmpClose(HANDLE h) {
    echo6.closed += h == kFakeIcmpHandle ? 1 : 0;
    return TRUE;
}

// Both addresses are read without a null check: the library has to pass a source structure even
// when the caller named no source. The reply buffer is left untouched, so the answer must follow
// from the returned count.
DWORD WINAPI scriptedEcho6(HANDLE, HANDLE, FARPROC, PVOID, sockaddr_in6* src, sockaddr_in6* dest, LPVOID, WORD,
                           PIP_OPTION_INFORMATION options, LPVOID, DWORD size, DWORD timeout) {
    echo6.source = *src;
    echo6.destination = *dest;
    echo6.ttl = options != nullptr ? options->Ttl : 0;
    echo6.replySize = size;
    echo6.timeout = timeout;
    if (echo6.replies == 0) {
        // A timeout arrives as a count of 0 with this last error, and the library must turn it
        // into a plain false without an exception.
        SetLastError(IP_REQ_TIMED_OUT);
    }
    return echo6.replies;
}

// Runs the whole ICMPv6 path without the system, so it also works where ICMPv6 echo is missing.
// The entry point gets a time to live of 0 and a source scope of 7; the first must reach the echo
// call as 255.
TEST_F(Reach, Icmp6Echo) {
    ReplaceEntry create(ipHelper.Icmp6CreateFile, &fakeIcmp6Create);
    ReplaceEntry close(ipHelper.IcmpCloseHandle, &fakeIcmpClose);
    ReplaceEntry send(ipHelper.Icmp6SendEcho2, &scriptedEcho6);
    struct Case {
        const char* name;
        DWORD replies;
        jint scope;
        bool withSource;
    } cases[] = {
        {"one reply", 1, 0, false},
        {"no reply is no exception", 0, 0, false},
        {"scope and source", 2, 5, true},
        {"negative scope is none", 1, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh Echo6 also resets opened and closed, so the counts of 1 below hold for each case
        // and not for the sum of them.
        echo6 = Echo6{.replies = c.replies};
        jbyteArray src = c.withSource ? v6("fe80::2") : nullptr;
        bool result = Java_java_net_Inet6AddressImpl_isReachable0(env, nullptr, v6("fe80::1"), c.scope, 100, src,
                                                                  0, 7) == JNI_TRUE;
        EXPECT_EQ(result, c.replies != 0);
        EXPECT_FALSE(vm.exceptionPending()) << takeException(vm);
        EXPECT_EQ(echo6.opened, 1);
        EXPECT_EQ(echo6.closed, 1);
        EXPECT_EQ(echo6.timeout, 100u) << "the caller's timeout, unchanged";
        EXPECT_EQ(echo6.ttl, 255);
        EXPECT_EQ(echo6.replySize, 68u);
        EXPECT_EQ(echo6.destination.sin6_family, AF_INET6);
        EXPECT_EQ(std::memcmp(&echo6.destination.sin6_addr, ipv6("fe80::1").data(), 16), 0);
        // Only a positive scope is passed on: 5 stays 5, while 0 and -1 both become 0.
        EXPECT_EQ(echo6.destination.sin6_scope_id, c.scope > 0 ? static_cast<ULONG>(c.scope) : 0u);
        EXPECT_EQ(echo6.source.sin6_family, AF_INET6);
        if (c.withSource) {
            EXPECT_EQ(std::memcmp(&echo6.source.sin6_addr, ipv6("fe80::2").data(), 16), 0);
            EXPECT_EQ(echo6.source.sin6_scope_id, 7u);
        } else {
            // The whole structure is compared, so the source scope of 7 that the call always
            // passes must not show up when there is no source address.
            sockaddr_in6 unspecified{};
            unspecified.sin6_family = AF_INET6;
            EXPECT_EQ(std::memcmp(&echo6.source, &unspecified, sizeof unspecified), 0);
        }
    }
}

// Uses the real ICMP functions on loopback, with and without a source address.
TEST_F(Reach, LoopbackAnswersIcmpEcho) {
    EXPECT_TRUE(reachable4(v4(127, 0, 0, 1)));
    EXPECT_TRUE(reachable4(v4(127, 0, 0, 1), 1000, v4(127, 0, 0, 1))) << takeException(vm);
    // The optional lets the replacement be made conditionally and still last until the end of the
    // test.
    std::optional<ReplaceEntry<winapi::IcmpCreateFileFn>> noIcmp6;
    if (icmp6Missing()) {
        noIcmp6.emplace(ipHelper.Icmp6CreateFile, &icmpDenied);
    }
    // Where ICMPv6 is missing, access denied has been put in its place, so this line then tests
    // the TCP fallback instead.
    EXPECT_TRUE(reachable6(v6("::1"))) << takeException(vm);
    EXPECT_TRUE(reachable6(v4(127, 0, 0, 1))) << "a 4-byte address takes the IPv4 test";
}

// With both handle functions denied, each answer here comes from a TCP connection attempt, with
// and without a source address and once with a time to live of 3.
TEST_F(Reach, WithoutIcmpTheEchoPortDecides) {
    ReplaceEntry denied4(ipHelper.IcmpCreateFile, &icmpDenied);
    ReplaceEntry denied6(ipHelper.Icmp6CreateFile, &icmpDenied);
    // Nothing listens on the echo port of loopback: the refusal proves the host is there.
    EXPECT_TRUE(reachable4(v4(127, 0, 0, 1)));
    EXPECT_TRUE(reachable4(v4(127, 0, 0, 1), 1000, v4(127, 0, 0, 1), 3));
    EXPECT_TRUE(reachable6(v6("::1")));
    EXPECT_TRUE(reachable6(v6("::1"), 1000, v6("::1")));
}

TEST_F(Reach, IcmpHandleFailureIsThrown) {
    ReplaceEntry failing4(ipHelper.IcmpCreateFile, &icmpOutOfMemory);
    ReplaceEntry failing6(ipHelper.Icmp6CreateFile, &icmpOutOfMemory);
    // The text is built from the message for the error code and the library's own description of
    // the step, and is the same for both families.
    const char* expected =
        "java/net/SocketException: Insufficient memory available: Unable to create ICMP file handle";
    EXPECT_FALSE(reachable4(v4(127, 0, 0, 1)));
    EXPECT_EQ(takeException(vm), expected);
    EXPECT_FALSE(reachable6(v6("::1")));
    EXPECT_EQ(takeException(vm), expected);
}

// Two separate rules are checked. The echo call gets at least 1000 ms, so 100 is sent as 1000
// while 2500 stays 2500. The reply then counts only with IP_SUCCESS and a round trip within the
// caller's own timeout: with 100, a reply after 300 is too late and one after 50 is in time.
TEST_F(Reach, EchoTimeoutAndRoundTrip) {
    ReplaceEntry send(ipHelper.IcmpSendEcho, &scriptedEcho);
    struct Case {
        jint timeout;
        ULONG status;
        ULONG roundTrip;
        DWORD sent;
        bool reachable;
    } cases[] = {
        {100, IP_SUCCESS, 300, 1000, false},  // the caller's own timeout counts
        {100, IP_SUCCESS, 50, 1000, true},
        {2500, IP_SUCCESS, 2000, 2500, true},
        {1000, IP_DEST_HOST_UNREACHABLE, 1, 1000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.roundTrip);
        // The fields not named keep their defaults, so replies is 1 and the call itself succeeds
        // in all cases, even the one with an unreachable status.
        echo = Echo{.status = c.status, .roundTrip = c.roundTrip};
        EXPECT_EQ(reachable4(v4(127, 0, 0, 9), c.timeout), c.reachable);
        EXPECT_EQ(echo.timeout, c.sent);
        EXPECT_EQ(echo.requestSize, 32);
        EXPECT_EQ(echo.replySize, 80u);
        // IPAddr holds network byte order; 0x7F000009 is 127.0.0.9.
        EXPECT_EQ(echo.destination, htonl(0x7F000009));
    }
}

// A source address must select IcmpSendEcho2Ex. The timeout of 10 is raised to 1000 on this path
// too, and the scripted round trip of 0 is within the caller's 10.
TEST_F(Reach, EchoWithSourceUsesTheSourceAddress) {
    ReplaceEntry send(ipHelper.IcmpSendEcho2Ex, &scriptedEcho2Ex);
    echo = Echo{};
    EXPECT_TRUE(reachable4(v4(127, 0, 0, 9), 10, v4(127, 0, 0, 3)));
    EXPECT_EQ(echo.calls, 1);
    EXPECT_EQ(echo.source, htonl(0x7F000003));
    EXPECT_EQ(echo.destination, htonl(0x7F000009));
    EXPECT_EQ(echo.timeout, 1000u);
}

// A failed echo call ends in one of two ways, depending on the last error: a plain false for the
// codes in quiet, or a SocketException.
TEST_F(Reach, EchoErrors) {
    ReplaceEntry send(ipHelper.IcmpSendEcho, &scriptedEcho);
    const DWORD quiet[] = {1210, 1214, 1222, 1231, 1232, 1233, 1234, 1235, 1241, 1256,
                           10046, 10050, 10051, 10065, 11010};
    for (DWORD code : quiet) {
        SCOPED_TRACE(code);
        echo = Echo{.replies = 0, .error = code};
        EXPECT_FALSE(reachable4(v4(127, 0, 0, 9)));
        EXPECT_FALSE(vm.exceptionPending()) << takeException(vm);
    }
    struct Loud {
        DWORD code;
        const char* prefix;
    } loud[] = {
        {ERROR_INVALID_FUNCTION, "java/net/SocketException: Unrecognized Windows Sockets error: 1: "},
        {WSAEACCES, "java/net/SocketException: Permission denied: "},
    };
    for (const Loud& l : loud) {
        SCOPED_TRACE(l.code);
        echo = Echo{.replies = 0, .error = l.code};
        EXPECT_FALSE(reachable4(v4(127, 0, 0, 9)));
        std::string text = takeException(vm);
        // Searching backwards from position 0 can only match at the start, so this is a test for
        // the prefix. The rest of the message comes from the system, and only its shape is checked
        // below.
        EXPECT_EQ(text.rfind(l.prefix, 0), 0u) << text;
        // The system's text, without its line break and full stop.
        EXPECT_GT(text.size(), std::strlen(l.prefix)) << text;
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
        EXPECT_NE(text.back(), '.') << text;
    }
}

TEST_F(Reach, AddressShapes) {
    EXPECT_FALSE(reachable4(v6("::1"))) << "the IPv4 test takes 4 bytes only";
    // Reloads the library with IPv6 switched off and expects JNI version 1.2 back. The setting
    // outlives this call, which is why the test loads it again with false at the end.
    ASSERT_EQ(loadLibrary(true), 0x10002);
    ReplaceEntry send(ipHelper.IcmpSendEcho, &scriptedEcho);
    echo = Echo{};
    EXPECT_FALSE(reachable6(v6("::1")));
    EXPECT_FALSE(reachable6(v4(127, 0, 0, 1))) << "without IPv6 even a 4-byte address is not tried";
    // The scripted echo would have reported success, so a count of 0 shows that the library gave
    // up before sending.
    EXPECT_EQ(echo.calls, 0);
    loadLibrary(false);
}

// A loopback listener, or a loopback port known to be closed.
struct Port {
    // Binds to port 0 on loopback, so that the system picks a free port, and reads the chosen one
    // back with getsockname. Parallel runs therefore do not compete for a fixed number.
    explicit Port(int family, bool listening) : s(socket(family, SOCK_STREAM, 0)) {
        SOCKETADDRESS sa{};
        sa.sa.sa_family = static_cast<ADDRESS_FAMILY>(family);
        if (family == AF_INET) {
            sa.sa4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        } else {
            sa.sa6.sin6_addr = in6addr_loopback;
        }
        int len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        EXPECT_EQ(bind(s.get(), &sa.sa, len), 0);
        EXPECT_EQ(getsockname(s.get(), &sa.sa, &len), 0);
        // The port lies at the same offset in sockaddr_in and sockaddr_in6, so the IPv4 member
        // serves both families.
        number = ntohs(sa.sa4.sin_port);
        address = sa;
        if (listening) {
            EXPECT_EQ(listen(s.get(), 4), 0);
        } else {
            s.reset();  // the port was free a moment ago and nothing listens on it now
        }
    }
    // Holds the port for as long as the object lives if it listens; for a closed port it is
    // already empty after construction.
    UniqueSocket s;
    u_short number = 0;
    SOCKETADDRESS address{};
};

// An open port accepts and a closed one refuses, and both prove that the host is there, so each
// combination expects true.
TEST_F(Reach, TcpFallbackAgainstLoopbackPorts) {
    for (int family : {AF_INET, AF_INET6}) {
        for (bool listening : {true, false}) {
            SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
            SCOPED_TRACE(listening ? "listening" : "closed");
            Port port(family, listening);
            SOCKETADDRESS dest = port.address;
            EXPECT_TRUE(reach::tcpReachable(env, &dest, nullptr, 1000, 0, port.number));
            SOCKETADDRESS src = port.address;
            // With port 0 the system chooses the local port. Keeping the copied number would bind
            // the source to the very port under test.
            src.sa4.sin_port = 0;
            // The destination is passed by non-const pointer, so the second call starts from a new
            // copy.
            dest = port.address;
            EXPECT_TRUE(reach::tcpReachable(env, &dest, &src, 1000, 4, port.number)) << takeException(vm);
        }
    }
}

TEST_F(Reach, TcpFallbackFailures) {
    struct Case {
        const char* dest;
        const char* src;
        const char* expected;
    } cases[] = {
        // Binding to an address this machine does not have fails before anything is sent.
        {"127.0.0.1", "192.0.2.1", "java/net/BindException: Cannot assign requested address: Can't bind socket"},
        {"::1", "2001:db8::1",
         "java/net/BindException: Cannot assign requested address: Can't bind socket to interface"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dest);
        SOCKETADDRESS dest{};
        SOCKETADDRESS src{};
        int family = std::strchr(c.dest, ':') ? AF_INET6 : AF_INET;
        int len = sizeof dest;
        ASSERT_EQ(WSAStringToAddressA(const_cast<char*>(c.dest), family, nullptr, &dest.sa, &len), 0);
        // The length is both input and output: the first conversion has overwritten it with the
        // size of its result, so the capacity must be set again.
        len = sizeof src;
        ASSERT_EQ(WSAStringToAddressA(const_cast<char*>(c.src), family, nullptr, &src.sa, &len), 0);
        EXPECT_FALSE(reach::tcpReachable(env, &dest, &src, 1000, 0));
        EXPECT_EQ(takeException(vm), c.expected);
    }
    SOCKETADDRESS dest{};
    dest.sa4.sin_family = AF_INET;
    dest.sa4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The time to live is far beyond the 255 that its one-byte header field can hold. Only the
    // exception class is compared, as the rest depends on the system's text.
    EXPECT_FALSE(reach::tcpReachable(env, &dest, nullptr, 1000, 100000));
    EXPECT_EQ(takeException(vm).rfind("java/net/SocketException: ", 0), 0u) << "an impossible time to live";
}

TEST_F(Reach, EveryHandleIsReleased) {
    // The arrays are made once outside run, so the references they take are not counted as growth
    // between rounds.
    jbyteArray lo4 = v4(127, 0, 0, 1);
    jbyteArray lo6 = v6("::1");
    jbyteArray other4 = v4(127, 0, 0, 9);
    std::optional<ReplaceEntry<winapi::IcmpCreateFileFn>> noIcmp6;
    if (icmp6Missing()) {
        noIcmp6.emplace(ipHelper.Icmp6CreateFile, &icmpDenied);
    }
    // One round takes the paths that open something: real ICMP with and without a source, the TCP
    // fallback for both families, a failing echo, and a direct TCP test.
    auto run = [&] {
        reachable4(lo4);
        reachable4(lo4, 100, lo4);
        reachable6(lo6);
        {
            ReplaceEntry denied4(ipHelper.IcmpCreateFile, &icmpDenied);
            ReplaceEntry denied6(ipHelper.Icmp6CreateFile, &icmpDenied);
            reachable4(lo4);
            reachable6(lo6, 1000, lo6);
        }
        {
            ReplaceEntry send(ipHelper.IcmpSendEcho, &scriptedEcho);
            // Error 1 is one of the codes that throw, so the round also covers the references
            // taken while an exception is made. It is cleared so that the next call starts without
            // one.
            echo = Echo{.replies = 0, .error = 1};
            reachable4(other4);
            vm.clearException();
        }
        Port listening(AF_INET, true);
        SOCKETADDRESS dest = listening.address;
        reach::tcpReachable(env, &dest, nullptr, 1000, 0, listening.number);
    };
    run();  // the first round binds the IP helper functions and loads their library
    long before = processHandleCount();
    ASSERT_GT(before, 0);
    size_t locals = vm.localRefCount();
    size_t globals = vm.globalRefCount();
    // A leak of a single handle per round would show as a difference of 5.
    for (int i = 0; i < 5; ++i) {
        run();
    }
    EXPECT_EQ(processHandleCount(), before);
    EXPECT_EQ(vm.localRefCount(), locals);
    EXPECT_EQ(vm.globalRefCount(), globals);
}

// Inside the test's private network namespace, where nothing leaves the machine.
class ReachNetNs : public Reach {
protected:
    void SetUp() override {
        // Without a buffer the call returns the size it would need, so 0 means that the variable
        // is not set.
        if (GetEnvironmentVariableA("VORN_NET_NETNS", nullptr, 0) == 0) {
            GTEST_SKIP() << "runs inside the test's own network namespace (ctest net_test_netns)";
        }
        // The variable alone is not enough; the namespace itself is checked too. A fatal failure
        // in SetUp keeps the test body from running, so nothing is sent.
        ASSERT_TRUE(inPrivateNetworkNamespace()) << "refusing to send outside a private namespace";
    }
};

TEST_F(ReachNetNs, NoRouteIsNotReachable) {
    // Wine's echo reports IP_GENERAL_FAILURE here rather than an unreachable
    // network, so only the answer is checked on the ICMP path.
    EXPECT_FALSE(reachable4(v4(192, 0, 2, 1), 500));
    // The first call may leave an exception behind on systems that report a general failure.
    // Clearing it keeps the later checks from seeing it.
    vm.clearException();
    std::optional<ReplaceEntry<winapi::IcmpCreateFileFn>> noIcmp6;
    if (icmp6Missing()) {
        noIcmp6.emplace(ipHelper.Icmp6CreateFile, &icmpDenied);
    }
    EXPECT_FALSE(reachable6(v6("2001:db8::1"), 500));
    EXPECT_FALSE(vm.exceptionPending()) << takeException(vm);

    // From here on the same two addresses go through the TCP fallback, where a missing route must
    // give false without an exception.
    ReplaceEntry denied4(ipHelper.IcmpCreateFile, &icmpDenied);
    ReplaceEntry denied6(ipHelper.Icmp6CreateFile, &icmpDenied);
    EXPECT_FALSE(reachable4(v4(192, 0, 2, 1), 500));
    EXPECT_FALSE(vm.exceptionPending()) << takeException(vm);
    EXPECT_FALSE(reachable6(v6("2001:db8::1"), 500));
    EXPECT_FALSE(vm.exceptionPending()) << takeException(vm);
}

// Checks the one outcome that neither an open nor a closed port can give: no answer at all before
// the timeout.
TEST_F(Reach, SilentPortTimesOut) {
    // A listener whose queue is full drops new connection requests unanswered.
    Port full(AF_INET, false);
    // Port was only used to find a free number; it has closed its socket, so this listener can
    // bind there with the shortest queue that can be asked for.
    UniqueSocket listener(socket(AF_INET, SOCK_STREAM, 0));
    SOCKETADDRESS addr = full.address;
    ASSERT_EQ(bind(listener.get(), &addr.sa, sizeof(sockaddr_in)), 0);
    ASSERT_EQ(listen(listener.get(), 0), 0);
    // The sockets stay in the vector until the test ends, since closing them could make room in
    // the queue again.
    std::vector<UniqueSocket> fillers;
    for (int i = 0; i < 3; ++i) {
        fillers.emplace_back(socket(AF_INET, SOCK_STREAM, 0));
        u_long on = 1;
        // Non-blocking, so that the attempts beyond the full queue do not hold up the test.
        ioctlsocket(fillers.back().get(), FIONBIO, &on);
        connect(fillers.back().get(), &addr.sa, sizeof(sockaddr_in));
    }
    // Gives the connections time to arrive in the queue before the probe below depends on it being
    // full.
    Sleep(100);

    UniqueSocket s(socket(AF_INET, SOCK_STREAM, 0));
    u_long on = 1;
    ASSERT_EQ(ioctlsocket(s.get(), FIONBIO, &on), 0);
    ASSERT_EQ(connect(s.get(), &addr.sa, sizeof(sockaddr_in)), SOCKET_ERROR);
    ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    // First probes the system itself: -1 is the result when nothing is heard within 200 ms. Any
    // other result means that the queue does not silence this system and the test would prove
    // nothing.
    if (reach::connectWait(env, s.get(), 200) != -1) {
        GTEST_SKIP() << "this system answers connection requests beyond a full queue";
    }
    SOCKETADDRESS dest = full.address;
    EXPECT_FALSE(reach::tcpReachable(env, &dest, nullptr, 200, 0, full.number));
    EXPECT_FALSE(vm.exceptionPending()) << takeException(vm);
}

}  // namespace
}  // namespace nettest
