// The system's error numbers in the socket library's numbering, and the
// calling thread's latest socket error.
#include <cerrno>
#include <iterator>

#include "tarnik/platform/winsock.h"

namespace platform {

namespace {

thread_local int lastError = 0;

struct ErrorPair {
    int systemError;
    int winsockError;
};

// One entry a system error; several system errors share a socket error where
// the socket library makes no distinction (a broken pipe is a reset peer).
constexpr ErrorPair kErrorTable[] = {
    {EINTR, WSAEINTR},
    {EBADF, WSAENOTSOCK},
    {EACCES, WSAEACCES},
    {EPERM, WSAEACCES},
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {ENFILE, WSAEMFILE},
    {EAGAIN, WSAEWOULDBLOCK},
    {EINPROGRESS, WSAEWOULDBLOCK},
    {EALREADY, WSAEALREADY},
    {ENOTSOCK, WSAENOTSOCK},
    {EDESTADDRREQ, WSAEDESTADDRREQ},
    {EMSGSIZE, WSAEMSGSIZE},
    {EPROTOTYPE, WSAEPROTOTYPE},
    {ENOPROTOOPT, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
    {EOPNOTSUPP, WSAEOPNOTSUPP},
    {EPFNOSUPPORT, WSAEPFNOSUPPORT},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    {EPIPE, WSAECONNRESET},
    {ENOBUFS, WSAENOBUFS},
    {ENOMEM, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {ELOOP, WSAELOOP},
    {ENAMETOOLONG, WSAENAMETOOLONG},
    {EHOSTDOWN, WSAEHOSTDOWN},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
};

}  // namespace

int WSAGetLastError() { return lastError; }
void WSASetLastError(int error) { lastError = error; }

int winsockErrorFromErrno(int systemError) {
    // EWOULDBLOCK and EOPNOTSUPP have twins (EAGAIN, ENOTSUP) on some systems.
    if (systemError == EWOULDBLOCK) {
        return WSAEWOULDBLOCK;
    }
    if (systemError == ENOTSUP) {
        return WSAEOPNOTSUPP;
    }
    for (const ErrorPair& pair : kErrorTable) {
        if (pair.systemError == systemError) {
            return pair.winsockError;
        }
    }
    return systemError;
}

}  // namespace platform
