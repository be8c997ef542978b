// Winsock error codes as Java exceptions.
#include "socket_errors.h"

#include <iterator>

#include "net_util.h"
#include "zephrt.h"

namespace {

// Maps a Winsock error code to the class and message of the Java exception to throw. A row holds
// the code, the simple name of a class in java.net, and the text; a null name stands for
// SocketException. NET_ThrowNew searches the rows from the top and builds the exception from the
// match, and socketErrorTable lends the same rows to other code.
constexpr SocketErrorRow kSocketErrors[] = {
    {WSAEACCES, nullptr, "Permission denied"},
    {WSAEADDRINUSE, "BindException", "Address already in use"},
    {WSAEADDRNOTAVAIL, "BindException", "Cannot assign requested address"},
    {WSAEAFNOSUPPORT, nullptr, "Address family not supported by protocol family"},
    {WSAEALREADY, nullptr, "Operation already in progress"},
    {WSAECONNABORTED, nullptr, "Software caused connection abort"},
    {WSAECONNREFUSED, "ConnectException", "Connection refused"},
    {WSAECONNRESET, nullptr, "Connection reset by peer"},
    {WSAEDESTADDRREQ, nullptr, "Destination address required"},
    {WSAEFAULT, nullptr, "Bad address"},
    {WSAEHOSTDOWN, nullptr, "Host is down"},
    {WSAEHOSTUNREACH, "NoRouteToHostException", "No route to host"},
    {WSAEINPROGRESS, nullptr, "Operation now in progress"},
    {WSAEINTR, nullptr, "Interrupted function call"},
    {WSAEINVAL, nullptr, "Invalid argument"},
    {WSAEISCONN, nullptr, "Socket is already connected"},
    {WSAEMFILE, nullptr, "Too many open files"},
    {WSAEMSGSIZE, nullptr,
     "The message is larger than the maximum supported by the underlying transport"},
    {WSAENETDOWN, nullptr, "Network is down"},
    {WSAENETRESET, nullptr, "Network dropped connection on reset"},
    {WSAENETUNREACH, nullptr, "Network is unreachable"},
    {WSAENOBUFS, nullptr, "No buffer space available (maximum connections reached?)"},
    {WSAENOPROTOOPT, nullptr, "Bad protocol option"},
    {WSAENOTCONN, nullptr, "Socket is not connected"},
    {WSAENOTSOCK, nullptr, "Socket operation on nonsocket"},
    {WSAEOPNOTSUPP, nullptr, "Operation not supported"},
    {WSAEPFNOSUPPORT, nullptr, "Protocol family not supported"},
    {WSAEPROCLIM, nullptr, "Too many processes"},
    {WSAEPROTONOSUPPORT, nullptr, "Protocol not supported"},
    {WSAEPROTOTYPE, nullptr, "Protocol wrong type for socket"},
    {WSAESHUTDOWN, nullptr, "Cannot send after socket shutdown"},
    {WSAESOCKTNOSUPPORT, nullptr, "Socket type not supported"},
    {WSAETIMEDOUT, "ConnectException", "Connection timed out"},
    {WSATYPE_NOT_FOUND, nullptr, "Class type not found"},
    {WSAEWOULDBLOCK, nullptr, "Resource temporarily unavailable"},
    {WSAHOST_NOT_FOUND, nullptr, "Host not found"},
    {WSA_NOT_ENOUGH_MEMORY, nullptr, "Insufficient memory available"},
    {WSANOTINITIALISED, nullptr, "Successful WSAStartup not yet performed"},
    {WSANO_DATA, nullptr, "Valid name, no data record of requested type"},
    {WSANO_RECOVERY, nullptr, "This is a nonrecoverable error"},
    {WSASYSNOTREADY, nullptr, "Network subsystem is unavailable"},
    {WSATRY_AGAIN, nullptr, "Nonauthoritative host not found"},
    {WSAVERNOTSUPPORTED, nullptr, "Winsock.dll version out of range"},
    {WSAEDISCON, nullptr, "Graceful shutdown in progress"},
    {WSA_OPERATION_ABORTED, nullptr, "Overlapped operation aborted"},
};
// Adding or removing a row stops the build until this count is changed too, so the table cannot
// change size unnoticed.
static_assert(std::size(kSocketErrors) == 45);

}  // namespace

// The span refers to an array with static storage, so it stays valid for the life of the program
// and needs no release.
std::span<const SocketErrorRow> socketErrorTable() { return kSocketErrors; }

// For WSAECONNREFUSED and a null msg this throws java.net.ConnectException with the text
// "Connection refused: no further information".
extern "C" JNIEXPORT void JNICALL NET_ThrowNew(JNIEnv* env, int errorNum, const char* msg) {
    return guarded(env, [&] {
        // An exception that is already pending is kept, and the error passed in is then dropped;
        // the first failure is the one Java sees.
        if (env->ExceptionCheck()) {
            return;
        }
        if (msg == nullptr) {
            msg = "no further information";
        }
        const SocketErrorRow* row = nullptr;
        // The first match wins, so a second row with the same code would have no effect.
        for (const SocketErrorRow& r : kSocketErrors) {
            if (r.code == errorNum) {
                row = &r;
                break;
            }
        }
        char text[256];
        const char* exceptionClass = "SocketException";
        if (row != nullptr) {
            RtFormat(text, sizeof text, "%s: %s", row->message, msg);
            // The message comes from the row even when the class does not: WSAECONNRESET gives a
            // SocketException that reads "Connection reset by peer", followed by msg.
            if (row->exceptionClass != nullptr) {
                exceptionClass = row->exceptionClass;
            }
        } else {
            // A code without a row still throws a SocketException, and the number in the text is
            // then the only trace of the cause.
            RtFormat(text, sizeof text, "Unrecognized Windows Sockets error: %d: %s", errorNum, msg);
        }
        char className[256];
        // JNI class names use slashes, so the result looks like java/net/BindException. The table
        // stores just the last part, which means that a row can name only classes of that package.
        RtFormat(className, sizeof className, "%s%s", "java/net/", exceptionClass);
        RtThrowByName(env, className, text);
    });
}
