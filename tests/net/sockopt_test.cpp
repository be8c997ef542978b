// The bind and socket-option corrections on real Winsock sockets.
#include <cstring>
#include <vector>

#include "entry_points.h"
#include "handles.h"
#include "net_env.h"

namespace nettest {
namespace {

class SockOpt : public NetTest {
protected:
    // The library takes descriptors as int, as the Java side does, so the socket handle is
    // narrowed here and widened again inside the library.
    static int fd(const UniqueSocket& s) { return static_cast<int>(s.get()); }
    static UniqueSocket tcp(int family = AF_INET) { return UniqueSocket(socket(family, SOCK_STREAM, 0)); }
    // Asks Winsock directly rather than through NET_GetSockOpt, so that the library's corrections
    // cannot hide the real state of the socket.
    static int getInt(const UniqueSocket& s, int level, int opt) {
        int v = -1;
        int len = sizeof v;
        EXPECT_EQ(getsockopt(s.get(), level, opt, reinterpret_cast<char*>(&v), &len), 0) << WSAGetLastError();
        return v;
    }
    // Port 0 lets the system choose a free one.
    static SOCKETADDRESS loopback4(u_short port = 0) {
        SOCKETADDRESS sa{};
        sa.sa4.sin_family = AF_INET;
        sa.sa4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sa4.sin_port = htons(port);
        return sa;
    }
};

TEST_F(SockOpt, TrafficClassIsAnsweredWithoutTheSystem) {
    // Not a socket at all: the answer cannot have come from Winsock.
    int value = 77;
    // Both starting values are wrong on purpose: 77 must become 0, and 8 must shrink to the 4
    // bytes of an int.
    int len = 8;
    EXPECT_EQ(NET_GetSockOpt(-1, IPPROTO_IPV6, 39, &value, &len), 0);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(len, 4);
    // Anything else does reach Winsock.
    EXPECT_EQ(NET_GetSockOpt(-1, SOL_SOCKET, SO_REUSEADDR, &value, &len), -1);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

// The mask is 0xFE: it drops the lowest bit and everything above the byte. 0x1B9 loses 0x100 and
// 0x01 and becomes 0xB8, and 1 becomes 0.
TEST_F(SockOpt, TypeOfServiceIsMasked) {
    struct Case {
        int given;
        int masked;
    } cases[] = {{0xFF, 0xFE}, {0x1B9, 0xB8}, {0x10, 0x10}, {1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        UniqueSocket s = tcp();
        ASSERT_TRUE(s.valid());
        int value = c.given;
        EXPECT_EQ(NET_SetSockOpt(fd(s), IPPROTO_IP, 3, &value, sizeof value), 0);
        EXPECT_EQ(value, c.masked) << "the caller's value is changed in place";
        int read = -1;
        int len = sizeof read;
        EXPECT_EQ(NET_GetSockOpt(fd(s), IPPROTO_IP, 3, &read, &len), 0);
        // The two lowest bits are left out because they are used for congestion notification and
        // need not read back as they were set.
        EXPECT_EQ(read & 0xFC, c.masked & 0xFC);
    }
}

// Refusals of IPv4 options that are not errors for the caller.  Wine turns
// the kernel's ENOPROTOOPT into WSAEINVAL, so of those corrections only the
// WSAEINVAL one can be had from real sockets: IPv4 options on a raw IPv6 socket.
TEST_F(SockOpt, RefusedTypeOfServiceIsNotAnError) {
    UniqueSocket raw(socket(AF_INET6, SOCK_RAW, IPPROTO_RAW));
    if (!raw.valid()) {
        GTEST_SKIP() << "no raw sockets here (error " << WSAGetLastError() << ")";
    }
    int value = 0x10;
    // The plain call comes first to show that the system does refuse this option here; without
    // that, the 0 expected from the library below would prove nothing.
    ASSERT_EQ(setsockopt(raw.get(), IPPROTO_IP, 3, reinterpret_cast<char*>(&value), sizeof value), SOCKET_ERROR);
    ASSERT_EQ(WSAGetLastError(), WSAEINVAL) << "the refusal the correction is for";

    EXPECT_EQ(NET_SetSockOpt(fd(raw), IPPROTO_IP, 3, &value, sizeof value), 0);
    EXPECT_EQ(NET_SetSockOpt(fd(raw), IPPROTO_IP, 11, &value, sizeof value), -1)
        << "WSAEINVAL is forgiven for IP_TOS only";
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    int len = sizeof value;
    // Setting and reading follow different rules: the same option and the same error are forgiven
    // when set, but reported when read.
    EXPECT_EQ(NET_GetSockOpt(fd(raw), IPPROTO_IP, 3, &value, &len), -1) << "reading forgives WSAENOPROTOOPT only";
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
}

TEST_F(SockOpt, OtherRefusalsAreReported) {
    UniqueSocket s = tcp();
    ASSERT_TRUE(s.valid());
    int one = 1;
    // Multicast loopback on a stream socket: Winsock says WSAEINVAL.
    EXPECT_EQ(NET_SetSockOpt(fd(s), IPPROTO_IP, 11, &one, sizeof one), -1);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    // A length of 0 gives WSAEFAULT, which is reported even for the type of service, so the option
    // is not forgiven every error.
    EXPECT_EQ(NET_SetSockOpt(fd(s), IPPROTO_IP, 3, &one, 0), -1);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
}

// Winsock does not allow SO_REUSEADDR on a socket in exclusive use. The library reports success
// but leaves the option off, so 0 is no proof that reuse is on.
TEST_F(SockOpt, ReuseAddressUnderExclusiveUseIsLeftAlone) {
    UniqueSocket s = tcp();
    ASSERT_TRUE(s.valid());
    int one = 1;
    ASSERT_EQ(setsockopt(s.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<char*>(&one), sizeof one), 0)
        << WSAGetLastError();
    EXPECT_EQ(NET_SetSockOpt(fd(s), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
    EXPECT_EQ(getInt(s, SOL_SOCKET, SO_REUSEADDR), 0);

    // The counterpart without exclusive use shows that the call normally does set the option.
    UniqueSocket plain = tcp();
    EXPECT_EQ(NET_SetSockOpt(fd(plain), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
    EXPECT_NE(getInt(plain, SOL_SOCKET, SO_REUSEADDR), 0);
}

// Exclusive use is switched on only when the flag is exactly 1 and SO_REUSEADDR has not been set
// before, as the two options exclude each other. The flag is a byte, so 2 is possible and must not
// count as true.
TEST_F(SockOpt, ExclusiveBind) {
    struct Case {
        const char* name;
        bool reuseFirst;
        jboolean flag;
        bool exclusive;
    } cases[] = {
        {"flag 1", false, 1, true},
        {"flag 1 after SO_REUSEADDR", true, 1, false},
        {"flag 0", false, 0, false},
        {"flag 2 is not 1", false, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new socket for each case, since a socket can be bound only once and keeps its options.
        UniqueSocket s = tcp();
        ASSERT_TRUE(s.valid());
        if (c.reuseFirst) {
            int one = 1;
            ASSERT_EQ(setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<char*>(&one), sizeof one), 0);
        }
        SOCKETADDRESS sa = loopback4();
        EXPECT_EQ(NET_WinBind(fd(s), &sa, sizeof(sockaddr_in), c.flag), 0) << WSAGetLastError();
        EXPECT_EQ(getInt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE) != 0, c.exclusive);
    }
}

TEST_F(SockOpt, BindFailures) {
    UniqueSocket first = tcp();
    SOCKETADDRESS sa = loopback4();
    ASSERT_EQ(NET_Bind(fd(first), &sa, sizeof(sockaddr_in)), 0);
    int len = sizeof sa;
    // Replaces port 0 in sa with the number the system chose, so that the second bind asks for
    // exactly the same address.
    ASSERT_EQ(getsockname(first.get(), &sa.sa, &len), 0);
    ASSERT_EQ(listen(first.get(), 1), 0);
    UniqueSocket second = tcp();
    EXPECT_EQ(NET_Bind(fd(second), &sa, sizeof(sockaddr_in)), -1);
    EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);
}

// A privileged port without the right to bind it: the system says
// WSAEACCES, the caller hears "Address already in use".
TEST_F(SockOpt, BindPermissionDeniedIsReportedAsAddressInUse) {
    if (GetEnvironmentVariableA("VORN_NET_NO_BIND_SERVICE", nullptr, 0) == 0) {
        GTEST_SKIP() << "runs where privileged ports cannot be bound (the namespace run)";
    }
    UniqueSocket s = tcp();
    SOCKETADDRESS sa = loopback4(80);
    // Tried directly first, to make sure that the system really answers WSAEACCES before the
    // library's translation is tested.
    EXPECT_EQ(bind(s.get(), &sa.sa, sizeof(sockaddr_in)), SOCKET_ERROR);
    ASSERT_EQ(WSAGetLastError(), WSAEACCES) << "the fixture did not take the right away";
    // A separate socket, so the library starts from one that has had no failed bind.
    UniqueSocket t = tcp();
    EXPECT_EQ(NET_Bind(fd(t), &sa, sizeof(sockaddr_in)), -1);
    EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);
}

// Whether the system supports these switches varies, so both outcomes are accepted; what must hold
// is that a result other than 0 is the Winsock error itself and not -1.
TEST_F(SockOpt, FastLoopbackSwitchesReturnZeroOrTheError) {
    int (*switches[])(int) = {NET_EnableFastTcpLoopback, NET_EnableFastTcpLoopbackConnect};
    for (auto* fn : switches) {
        UniqueSocket s = tcp();
        ASSERT_TRUE(s.valid());
        // Cleared so that an old error cannot happen to match the returned value.
        WSASetLastError(0);
        int rc = fn(fd(s));
        EXPECT_TRUE(rc == 0 || rc == WSAGetLastError()) << rc;
        EXPECT_TRUE(rc == 0 || rc >= WSABASEERR) << rc;
        int bad = fn(-1);
        EXPECT_NE(bad, 0);
        EXPECT_EQ(bad, WSAGetLastError());
    }
}

// What the switches hand to WSAIoctl, seen through the library's entry.
struct IoctlCall {
    SOCKET socket;
    DWORD code;
    // A copy of the bytes, because the library's buffer need not exist any more when the test
    // looks at them.
    std::vector<unsigned char> input;
    bool output, overlapped, completion, returnedCount;
};
// Global for the same reason as the other scripts: the replacement is a plain function. Clear it
// before each call that is to be counted.
std::vector<IoctlCall> ioctlCalls;
int ioctlError = 0;  // 0: the call succeeds

// Records the call before deciding its outcome, so failing calls are seen too. Nothing is passed
// on to Winsock, which lets the test use a socket number that does not exist.
int WINAPI recordingIoctl(SOCKET s, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                          LPDWORD returned, LPWSAOVERLAPPED overlapped,
                          LPWSAOVERLAPPED_COMPLETION_ROUTINE completion) {
    const auto* bytes = static_cast<const unsigned char*>(in);
    ioctlCalls.push_back({s, code, std::vector<unsigned char>(bytes, bytes + inSize),
                          out != nullptr || outSize != 0, overlapped != nullptr,
                          completion != nullptr, returned != nullptr});
    if (ioctlError != 0) {
        WSASetLastError(ioctlError);
        return SOCKET_ERROR;
    }
    return 0;
}

// Windows 10 build 16299 or later, read from the kernel's own version.
bool systemAtLeastBuild16299() {
    using RtlGetVersionFn = LONG WINAPI(OSVERSIONINFOW*);
    // Looked up at run time in ntdll, which is loaded in every Windows process. The step through
    // void* avoids a warning about casting between unrelated function types.
    auto* get = reinterpret_cast<RtlGetVersionFn*>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "RtlGetVersion")));
    OSVERSIONINFOW v{};
    // The structure's size must be filled in before the call.
    v.dwOSVersionInfoSize = sizeof v;
    // The function returns a status in which 0 means success.
    if (get == nullptr || get(&v) != 0) {
        ADD_FAILURE() << "no RtlGetVersion";
        return false;
    }
    // The build number counts only within major version 10; a higher major version passes whatever
    // its build.
    return v.dwMajorVersion > 10 || (v.dwMajorVersion == 10 && v.dwBuildNumber >= 16299);
}

TEST_F(SockOpt, FastLoopbackSwitchesSendTheirControlCodes) {
    ReplaceEntry<decltype(::WSAIoctl)> watch(winapi::winsock.WSAIoctl, &recordingIoctl);
    // The expected count depends on the system the test runs on, by the same limit that the
    // library is to apply: 254 from build 16299 on, otherwise 1.
    const unsigned char retransmissions = systemAtLeastBuild16299() ? 254 : 1;
    struct Case {
        const char* name;
        int (*fn)(int);
        // The codes are spelled out as numbers so that they do not depend on the headers: IOC_IN
        // (0x80000000) and IOC_VENDOR (0x18000000) with 16 or 17 added give 0x98000010 and
        // 0x98000011.
        DWORD code;
        // The bytes as they lie in memory on a little-endian machine: {1, 0, 0, 0} is the int 1.
        // In the other list the last 0 is padding after the one-byte count.
        std::vector<unsigned char> parameters;
    } cases[] = {
        {"SIO_LOOPBACK_FAST_PATH", NET_EnableFastTcpLoopback, 0x98000010, {1, 0, 0, 0}},
        // Round-trip time 0xFFFF (unspecified), then the SYN retransmission count.
        {"SIO_TCP_INITIAL_RTO", NET_EnableFastTcpLoopbackConnect, 0x98000011,
         {0xFF, 0xFF, retransmissions, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int error : {0, WSAEOPNOTSUPP, WSAENOTSOCK}) {
            SCOPED_TRACE(error);
            ioctlCalls.clear();
            ioctlError = error;
            WSASetLastError(0);
            EXPECT_EQ(c.fn(1234), error) << "0, or the error of the control call";
            // Fatal, because the next line takes the first element.
            ASSERT_EQ(ioctlCalls.size(), 1u);
            const IoctlCall& call = ioctlCalls[0];
            EXPECT_EQ(call.socket, static_cast<SOCKET>(1234));
            EXPECT_EQ(call.code, c.code);
            EXPECT_EQ(call.input, c.parameters);
            EXPECT_FALSE(call.output) << "no output";
            EXPECT_FALSE(call.overlapped);
            EXPECT_FALSE(call.completion);
            EXPECT_TRUE(call.returnedCount) << "a blocking call must be given the count's place";
        }
    }
    // The loop leaves WSAENOTSOCK behind, and the call below would return that instead of 0.
    ioctlError = 0;
    ioctlCalls.clear();
    EXPECT_EQ(NET_EnableFastTcpLoopback(-1), 0);
    ASSERT_EQ(ioctlCalls.size(), 1u);
    EXPECT_EQ(ioctlCalls[0].socket, INVALID_SOCKET) << "-1 widens to the invalid socket";
}

}  // namespace
}  // namespace nettest
