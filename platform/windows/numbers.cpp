// Compile-time check that the numbers of the surface are the system's: its
// address family, levels, options, controls, limits and error numbers. The
// surface's values are read before the system's headers, whose macros of the
// same names would replace them.
#include <cstddef>

#include "tarnik/platform/win32.h"
#include "tarnik/platform/winsock.h"

namespace {

constexpr long kOurs[] = {
    platform::WS_AF_INET,
    platform::WS_SOCK_STREAM,
    platform::WS_IPPROTO_TCP,
    platform::WS_SOL_SOCKET,
    platform::WS_TCP_NODELAY,
    platform::WS_SO_REUSEADDR,
    platform::WS_SO_LINGER,
    platform::WS_SO_SNDBUF,
    platform::WS_SO_RCVBUF,
    platform::WS_SO_ERROR,
    platform::WS_SD_RECEIVE,
    platform::WS_SD_SEND,
    platform::WS_SD_BOTH,
    platform::WS_FIONBIO,
    platform::WS_SOMAXCONN,
    platform::WS_FD_SETSIZE,
    platform::INVALID_SOCKET,
    platform::SOCKET_ERROR,
    platform::WSA_NOT_ENOUGH_MEMORY,
    platform::WSAEINTR,
    platform::WSAEBADF,
    platform::WSAEACCES,
    platform::WSAEFAULT,
    platform::WSAEINVAL,
    platform::WSAEMFILE,
    platform::WSAEWOULDBLOCK,
    platform::WSAEINPROGRESS,
    platform::WSAEALREADY,
    platform::WSAENOTSOCK,
    platform::WSAEDESTADDRREQ,
    platform::WSAEMSGSIZE,
    platform::WSAEPROTOTYPE,
    platform::WSAENOPROTOOPT,
    platform::WSAEPROTONOSUPPORT,
    platform::WSAESOCKTNOSUPPORT,
    platform::WSAEOPNOTSUPP,
    platform::WSAEPFNOSUPPORT,
    platform::WSAEAFNOSUPPORT,
    platform::WSAEADDRINUSE,
    platform::WSAEADDRNOTAVAIL,
    platform::WSAENETDOWN,
    platform::WSAENETUNREACH,
    platform::WSAENETRESET,
    platform::WSAECONNABORTED,
    platform::WSAECONNRESET,
    platform::WSAENOBUFS,
    platform::WSAEISCONN,
    platform::WSAENOTCONN,
    platform::WSAESHUTDOWN,
    platform::WSAETIMEDOUT,
    platform::WSAECONNREFUSED,
    platform::WSAELOOP,
    platform::WSAENAMETOOLONG,
    platform::WSAEHOSTDOWN,
    platform::WSAEHOSTUNREACH,
    platform::WSAEPROCLIM,
    platform::WSASYSNOTREADY,
    platform::WSAVERNOTSUPPORTED,
    platform::WSANOTINITIALISED,
    platform::WSAHOST_NOT_FOUND,
    platform::WSATRY_AGAIN,
    platform::WSANO_RECOVERY,
    platform::WSANO_DATA,
    platform::kTextFileMode,
    platform::kBinaryFileMode,
};
constexpr unsigned long kOursInaddrNone = platform::WS_INADDR_NONE;
constexpr unsigned long kOursInaddrAny = platform::WS_INADDR_ANY;

}  // namespace

#include <fcntl.h>

#include "platform/windows/system.h"

namespace {

constexpr long kTheirs[] = {
    AF_INET,
    SOCK_STREAM,
    IPPROTO_TCP,
    SOL_SOCKET,
    TCP_NODELAY,
    SO_REUSEADDR,
    SO_LINGER,
    SO_SNDBUF,
    SO_RCVBUF,
    SO_ERROR,
    SD_RECEIVE,
    SD_SEND,
    SD_BOTH,
    static_cast<long>(FIONBIO),
    SOMAXCONN,
    FD_SETSIZE,
    -1,
    SOCKET_ERROR,
    WSA_NOT_ENOUGH_MEMORY,
    WSAEINTR,
    WSAEBADF,
    WSAEACCES,
    WSAEFAULT,
    WSAEINVAL,
    WSAEMFILE,
    WSAEWOULDBLOCK,
    WSAEINPROGRESS,
    WSAEALREADY,
    WSAENOTSOCK,
    WSAEDESTADDRREQ,
    WSAEMSGSIZE,
    WSAEPROTOTYPE,
    WSAENOPROTOOPT,
    WSAEPROTONOSUPPORT,
    WSAESOCKTNOSUPPORT,
    WSAEOPNOTSUPP,
    WSAEPFNOSUPPORT,
    WSAEAFNOSUPPORT,
    WSAEADDRINUSE,
    WSAEADDRNOTAVAIL,
    WSAENETDOWN,
    WSAENETUNREACH,
    WSAENETRESET,
    WSAECONNABORTED,
    WSAECONNRESET,
    WSAENOBUFS,
    WSAEISCONN,
    WSAENOTCONN,
    WSAESHUTDOWN,
    WSAETIMEDOUT,
    WSAECONNREFUSED,
    WSAELOOP,
    WSAENAMETOOLONG,
    WSAEHOSTDOWN,
    WSAEHOSTUNREACH,
    WSAEPROCLIM,
    WSASYSNOTREADY,
    WSAVERNOTSUPPORTED,
    WSANOTINITIALISED,
    WSAHOST_NOT_FOUND,
    WSATRY_AGAIN,
    WSANO_RECOVERY,
    WSANO_DATA,
    _O_TEXT,
    _O_BINARY,
};

constexpr bool allEqual() {
    if (sizeof kOurs != sizeof kTheirs) {
        return false;
    }
    for (std::size_t i = 0; i < sizeof kOurs / sizeof kOurs[0]; ++i) {
        if (kOurs[i] != kTheirs[i]) {
            return false;
        }
    }
    return true;
}

static_assert(allEqual(), "every number of the surface is the system's");
static_assert(kOursInaddrNone == INADDR_NONE && kOursInaddrAny == INADDR_ANY,
              "the special addresses are the system's");

}  // namespace
