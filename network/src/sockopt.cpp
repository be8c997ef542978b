// bind, getsockopt and setsockopt with the corrections Windows needs, and
// the loopback fast-path switches.
#include "net_util.h"

#include <mstcpip.h>

#include <cstring>

#include "entry_points.h"

namespace {

constexpr int kIpv6TClass = 39;  // IPV6_TCLASS, answered without asking Winsock
constexpr int kIpTos = 3;
constexpr int kIpMulticastLoop = 11;
static_assert(IPPROTO_IP == 0 && IPPROTO_IPV6 == 41 && SOL_SOCKET == 0xFFFF);
constexpr DWORD kSioLoopbackFastPath = 0x98000010;
constexpr DWORD kSioTcpInitialRto = 0x98000011;

// Widens through the signed pointer type, so an int of -1 fills all the bits and equals
// INVALID_SOCKET in 64-bit builds as well.
SOCKET widen(int s) { return static_cast<SOCKET>(static_cast<INT_PTR>(s)); }

// The layout of SIO_TCP_INITIAL_RTO's parameter block.
struct InitialRtoParameters {
    USHORT rtt;
    UCHAR maxSynRetransmissions;
};
// ioctl hands sizeof this block to Winsock, so the size is pinned: two bytes, one byte and one of
// padding.
static_assert(sizeof(InitialRtoParameters) == 4);

bool atLeastWindows10Build16299() {
    OSVERSIONINFOEXW version{};
    version.dwOSVersionInfoSize = sizeof version;
    version.dwMajorVersion = 10;
    version.dwMinorVersion = 0;
    version.dwBuildNumber = 16299;
    DWORDLONG mask = 0;
    // Each call adds one field's comparison to the mask, and the check needs all three conditions
    // described there: on 10.0, build 16298 fails and build 16299 passes.
    mask = VerSetConditionMask(mask, VER_MAJORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_BUILDNUMBER, VER_GREATER_EQUAL);
    return VerifyVersionInfoW(&version, VER_MAJORVERSION | VER_MINORVERSION | VER_BUILDNUMBER,
                              mask) != FALSE;
}

// 0, or the Winsock error of the control call.
int ioctl(int s, DWORD code, void* parameters, DWORD size) {
    // The entry point can be null. The nonzero code returned then looks to callers like any other
    // failed control call.
    auto* wsaIoctl = winapi::winsock.WSAIoctl.get();
    if (wsaIoctl == nullptr) {
        return ERROR_PROC_NOT_FOUND;
    }
    // Winsock requires a place for the byte count when no OVERLAPPED is given, even though the
    // count is not used here.
    DWORD returned = 0;
    return wsaIoctl(widen(s), code, parameters, size, nullptr, 0, &returned, nullptr, nullptr) ==
                   SOCKET_ERROR
               ? WSAGetLastError()
               : 0;
}

}  // namespace

extern "C" {

JNIEXPORT int JNICALL NET_Bind(int s, SOCKETADDRESS* sa, int len) {
    return guarded(nullptr, -1, [&]() -> int {
        int rv = bind(widen(s), &sa->sa, len);
        // Windows can answer WSAEACCES when another socket holds the address exclusively. Callers
        // then see the address-in-use error instead, while the return value stays SOCKET_ERROR.
        if (rv == SOCKET_ERROR && WSAGetLastError() == WSAEACCES) {
            WSASetLastError(WSAEADDRINUSE);
        }
        return rv;
    });
}

JNIEXPORT int JNICALL NET_WinBind(int s, SOCKETADDRESS* sa, int len, jboolean exclBind) {
    return guarded(nullptr, -1, [&]() -> int {
        if (exclBind == 1) {
            int reuse = 0;
            int size = sizeof reuse;
            // Exclusive use must be set before the bind and does not combine with SO_REUSEADDR, so
            // it is requested only when reuse reads as 0. The result of the request is not
            // checked; the bind goes ahead either way.
            if (NET_GetSockOpt(s, SOL_SOCKET, SO_REUSEADDR, &reuse, &size) == 0 && reuse == 0) {
                int one = 1;
                NET_SetSockOpt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, &one, sizeof one);
            }
        }
        return NET_Bind(s, sa, len);
    });
}

JNIEXPORT int JNICALL NET_GetSockOpt(int s, int level, int opt, void* result, int* len) {
    return guarded(nullptr, -1, [&]() -> int {
        if (level == IPPROTO_IPV6 && opt == kIpv6TClass) {
            // The length is tested before anything is written, so a buffer shorter than an int
            // fails with WSAEFAULT and stays untouched.
            if (*len < static_cast<int>(sizeof(int))) {
                WSASetLastError(WSAEFAULT);
                return -1;
            }
            int zero = 0;
            std::memcpy(result, &zero, sizeof zero);
            *len = sizeof(int);
            return 0;
        }
        int rv = getsockopt(widen(s), level, opt, static_cast<char*>(result), len);
        // Where the protocol stack does not know this option, it reads as 0 instead of failing,
        // provided the caller's buffer can hold an int.
        if (rv == SOCKET_ERROR && level == IPPROTO_IP && opt == kIpTos &&
            WSAGetLastError() == WSAENOPROTOOPT && *len >= static_cast<int>(sizeof(int))) {
            int zero = 0;
            std::memcpy(result, &zero, sizeof zero);
            return 0;
        }
        return rv;
    });
}

JNIEXPORT int JNICALL NET_SetSockOpt(int s, int level, int opt, void* value, int len) {
    return guarded(nullptr, -1, [&]() -> int {
        if (level == IPPROTO_IP && opt == kIpTos && len >= static_cast<int>(sizeof(int))) {
            int tos;
            std::memcpy(&tos, value, sizeof tos);
            // Keeps bits 1 to 7 only: 0x1FF becomes 0xFE and 0x11 becomes 0x10. The result goes
            // back into the caller's buffer, which setsockopt reads below, so value must be
            // writable.
            tos &= 0xFE;
            std::memcpy(value, &tos, sizeof tos);
        }
        if (level == SOL_SOCKET && opt == SO_REUSEADDR) {
            // Windows refuses SO_REUSEADDR on an exclusively bound socket; keep the stronger form.
            int exclusive = 0;
            int size = sizeof exclusive;
            if (NET_GetSockOpt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, &exclusive, &size) == 0 &&
                exclusive == 1) {
                return 0;
            }
        }
        int rv = setsockopt(widen(s), level, opt, static_cast<const char*>(value), len);
        if (rv == SOCKET_ERROR && level == IPPROTO_IP) {
            int error = WSAGetLastError();
            // These numbers name the two options only at the IP level, hence the level test above.
            // Their refusal counts as success; other errors fall through and return SOCKET_ERROR.
            if (error == WSAENOPROTOOPT && (opt == kIpTos || opt == kIpMulticastLoop)) {
                return 0;
            }
            if (error == WSAEINVAL && opt == kIpTos) {
                return 0;
            }
        }
        return rv;
    });
}

JNIEXPORT int JNICALL NET_EnableFastTcpLoopback(int s) {
    // The result is 0 or an error code, not the -1 of the option functions above.
    return guarded(nullptr, WSAENOBUFS, [&]() -> int {
        int enabled = 1;
        return ioctl(s, kSioLoopbackFastPath, &enabled, sizeof enabled);
    });
}

JNIEXPORT int JNICALL NET_EnableFastTcpLoopbackConnect(int s) {
    return guarded(nullptr, WSAENOBUFS, [&]() -> int {
        InitialRtoParameters rto{};
        rto.rtt = 0xFFFF;
        // The larger count goes only to build 16299 and later. A version check that fails for
        // whatever reason selects 1.
        rto.maxSynRetransmissions = atLeastWindows10Build16299() ? 254 : 1;
        return ioctl(s, kSioTcpInitialRto, &rto, sizeof rto);
    });
}

}  // extern "C"
