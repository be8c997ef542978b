// NET_ThrowNew: each Winsock code as its exception class and message.
#include <string>

#include "net_env.h"
#include "socket_errors.h"

namespace nettest {
namespace {

// Adds nothing to the base; it only gives these tests their own suite name.
class ThrowNew : public NetTest {};

// One expected translation. The class is kept without its package, which the test puts in front,
// so 10048 with "BindException" is compared as java/net/BindException.
struct Row {
    int code;
    const char* cls;  // after java/net/
    const char* message;
};

// The error table, row by row.
constexpr Row kRows[] = {
    {10013, "SocketException", "Permission denied"},
    {10048, "BindException", "Address already in use"},
    {10049, "BindException", "Cannot assign requested address"},
    {10047, "SocketException", "Address family not supported by protocol family"},
    {10037, "SocketException", "Operation already in progress"},
    {10053, "SocketException", "Software caused connection abort"},
    {10061, "ConnectException", "Connection refused"},
    {10054, "SocketException", "Connection reset by peer"},
    {10039, "SocketException", "Destination address required"},
    {10014, "SocketException", "Bad address"},
    {10064, "SocketException", "Host is down"},
    {10065, "NoRouteToHostException", "No route to host"},
    {10036, "SocketException", "Operation now in progress"},
    {10004, "SocketException", "Interrupted function call"},
    {10022, "SocketException", "Invalid argument"},
    {10056, "SocketException", "Socket is already connected"},
    {10024, "SocketException", "Too many open files"},
    {10040, "SocketException", "The message is larger than the maximum supported by the underlying transport"},
    {10050, "SocketException", "Network is down"},
    {10052, "SocketException", "Network dropped connection on reset"},
    {10051, "SocketException", "Network is unreachable"},
    {10055, "SocketException", "No buffer space available (maximum connections reached?)"},
    {10042, "SocketException", "Bad protocol option"},
    {10057, "SocketException", "Socket is not connected"},
    {10038, "SocketException", "Socket operation on nonsocket"},
    {10045, "SocketException", "Operation not supported"},
    {10046, "SocketException", "Protocol family not supported"},
    {10067, "SocketException", "Too many processes"},
    {10043, "SocketException", "Protocol not supported"},
    {10041, "SocketException", "Protocol wrong type for socket"},
    {10058, "SocketException", "Cannot send after socket shutdown"},
    {10044, "SocketException", "Socket type not supported"},
    {10060, "ConnectException", "Connection timed out"},
    {10109, "SocketException", "Class type not found"},
    {10035, "SocketException", "Resource temporarily unavailable"},
    {11001, "SocketException", "Host not found"},
    {8, "SocketException", "Insufficient memory available"},
    {10093, "SocketException", "Successful WSAStartup not yet performed"},
    {11004, "SocketException", "Valid name, no data record of requested type"},
    {11003, "SocketException", "This is a nonrecoverable error"},
    {10091, "SocketException", "Network subsystem is unavailable"},
    {11002, "SocketException", "Nonauthoritative host not found"},
    {10092, "SocketException", "Winsock.dll version out of range"},
    {10101, "SocketException", "Graceful shutdown in progress"},
    {995, "SocketException", "Overlapped operation aborted"},
};

// Checks the library's table against kRows by position as well as by content, so a reordered table
// fails even when every code is still present. Each code is then thrown for real, which ties the
// table to what NET_ThrowNew does with it.
TEST_F(ThrowNew, EveryRowOfTheTable) {
    auto table = socketErrorTable();
    // Fatal on purpose: the loop indexes table with the bounds of kRows, and a shorter table would
    // be read past its end.
    ASSERT_EQ(table.size(), std::size(kRows));
    for (size_t i = 0; i < std::size(kRows); ++i) {
        const Row& r = kRows[i];
        SCOPED_TRACE(r.code);
        EXPECT_EQ(table[i].code, r.code) << "row " << i + 1;
        NET_ThrowNew(env, r.code, "connect");
        // The caller's text comes last. The first row gives "java/net/SocketException: Permission
        // denied: connect".
        EXPECT_EQ(takeException(vm), std::string("java/net/") + r.cls + ": " + r.message + ": connect");
    }
}

// A code outside the table becomes a SocketException that carries the number, negative ones
// included. A null message is replaced by "no further information", and the last case shows that
// this holds for known codes too.
TEST_F(ThrowNew, UnknownCodeAndNullMessage) {
    struct Case {
        int code;
        const char* msg;
        const char* expected;
    } cases[] = {
        {1, nullptr, "java/net/SocketException: Unrecognized Windows Sockets error: 1: no further information"},
        {-1, "Unable to allocate memory",
         "java/net/SocketException: Unrecognized Windows Sockets error: -1: Unable to allocate memory"},
        {10061, nullptr, "java/net/ConnectException: Connection refused: no further information"},
    };
    for (const Case& c : cases) {
        NET_ThrowNew(env, c.code, c.msg);
        EXPECT_EQ(takeException(vm), c.expected);
    }
}

// The prefix "Connection refused: " has 20 characters, so with 400 more the full text would be
// 420. It is cut to 255, which leaves 235 of the x characters: the end of the caller's text is
// lost, never the reason in front.
TEST_F(ThrowNew, LongTextIsCut) {
    std::string longMessage(400, 'x');
    NET_ThrowNew(env, 10061, longMessage.c_str());
    // Copied into a string of its own before the exception is cleared, so the checks below do not
    // depend on the pending exception.
    std::string message = vm.pendingExceptionMessage();
    vm.clearException();
    EXPECT_EQ(message.size(), 255u);
    // rfind with position 0 can match only at the very start, which makes this a test for a
    // prefix.
    EXPECT_EQ(message.rfind("Connection refused: xxx", 0), 0u);
}

// The second throw would be a BindException if it went through. The first exception has to
// survive, since it is the one that tells the Java caller what went wrong originally.
TEST_F(ThrowNew, PendingExceptionIsKept) {
    vm.throwNew("java/lang/IllegalStateException", "first");
    NET_ThrowNew(env, 10048, "bind");
    EXPECT_EQ(takeException(vm), "java/lang/IllegalStateException: first");
}

}  // namespace
}  // namespace nettest
