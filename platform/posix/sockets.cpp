// Sockets and their options over the system's sockets: numbering, address
// records and option values are translated here, and so are the places where
// the system behaves differently (signals on a broken pipe, descriptor
// numbers, interrupted calls, errors reported to accept).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/poller.h"
#include "platform/posix/internal.h"
#include "platform/transfer_now.h"
#include "platform/winsock.h"

namespace platform {

using posix::failWith;
using posix::failWithErrno;
using posix::refusesHandle;
using posix::SocketFlag;

namespace {

// Descriptors 0 to 2 are the standard streams; a socket that lands there
// (because a stream was closed) moves up, so that console output can never
// reach a peer and 0 keeps meaning "closed endpoint".
constexpr int kFirstSocketDescriptor = 3;

int moveAboveStandardStreams(int descriptor) {
    if (descriptor >= kFirstSocketDescriptor) {
        return descriptor;
    }
    const int moved = ::fcntl(descriptor, F_DUPFD_CLOEXEC, kFirstSocketDescriptor);
    const int saved = errno;
    ::close(descriptor);
    errno = saved;
    return moved;
}

struct SystemOption {
    int level;
    int option;
};

// The system's option, or the socket library's error: a level it does not
// know is an invalid argument, an option it does not know at a known level
// is no such option.
int toSystemOption(int level, int option, SystemOption* out) {
    if (level == WS_SOL_SOCKET) {
        switch (option) {
            case WS_SO_REUSEADDR: *out = {SOL_SOCKET, SO_REUSEADDR}; return 0;
            case WS_SO_LINGER: *out = {SOL_SOCKET, SO_LINGER}; return 0;
            case WS_SO_RCVBUF: *out = {SOL_SOCKET, SO_RCVBUF}; return 0;
            case WS_SO_SNDBUF: *out = {SOL_SOCKET, SO_SNDBUF}; return 0;
            case WS_SO_ERROR: *out = {SOL_SOCKET, SO_ERROR}; return 0;
            default: return WSAENOPROTOOPT;
        }
    }
    if (level == WS_IPPROTO_TCP) {
        if (option == WS_TCP_NODELAY) {
            *out = {IPPROTO_TCP, TCP_NODELAY};
            return 0;
        }
        return WSAENOPROTOOPT;
    }
    return WSAEINVAL;
}

bool isBufferOption(int level, int option) {
    return level == WS_SOL_SOCKET && (option == WS_SO_RCVBUF || option == WS_SO_SNDBUF);
}

// The socket's local address; false, with the error recorded, on failure.
bool localAddress(SOCKET handle, ::sockaddr_in* local) {
    socklen_t size = sizeof *local;
    if (::getsockname(handle, reinterpret_cast<::sockaddr*>(local), &size) < 0) {
        posix::failWithErrno();
        return false;
    }
    return true;
}

// The system gives a socket that was never bound the port 0 (and binds it at
// listen); the socket library refuses to name it or listen on it.
bool isUnbound(const ::sockaddr_in& local) {
    return local.sin_port == 0 && local.sin_addr.s_addr == INADDR_ANY;
}

}  // namespace

// The address records are translated field by field, but the library's own
// record (tarnik::SocketAddress, through the surface's) has the system's
// layout here too.
static_assert(sizeof(tarnik::SocketAddress) == sizeof(::sockaddr_in) &&
                  offsetof(tarnik::SocketAddress, port) == offsetof(::sockaddr_in, sin_port) &&
                  offsetof(tarnik::SocketAddress, address) == offsetof(::sockaddr_in, sin_addr),
              "the library's address record has the system's layout");

namespace posix {

bool toSystemAddress(const sockaddr* address, int length, ::sockaddr_in* out) {
    if (address == nullptr || length < static_cast<int>(sizeof(sockaddr_in))) {
        WSASetLastError(WSAEFAULT);
        return false;
    }
    sockaddr_in in;
    std::memcpy(&in, address, sizeof in);
    if (in.sin_family != WS_AF_INET) {
        WSASetLastError(WSAEAFNOSUPPORT);
        return false;
    }
    std::memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = in.sin_port;
    out->sin_addr.s_addr = in.sin_addr.s_addr;
    return true;
}

void fromSystemAddress(const ::sockaddr_in& in, sockaddr* address, int* length) {
    if (address == nullptr || length == nullptr ||
        *length < static_cast<int>(sizeof(sockaddr_in))) {
        return;
    }
    sockaddr_in out{};
    out.sin_family = WS_AF_INET;
    out.sin_port = in.sin_port;
    out.sin_addr.s_addr = in.sin_addr.s_addr;
    std::memcpy(address, &out, sizeof out);
    *length = sizeof out;
}

bool isSocket(SOCKET handle) {
    int type = 0;
    socklen_t size = sizeof type;
    if (handle > 0 && ::getsockopt(handle, SOL_SOCKET, SO_TYPE, &type, &size) == 0) {
        return true;
    }
    WSASetLastError(WSAENOTSOCK);
    return false;
}

std::timespec monotonicNow() {
    std::timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

long long nanosecondsUntil(const std::timespec& deadline) {
    const std::timespec now = monotonicNow();
    return (static_cast<long long>(deadline.tv_sec) - now.tv_sec) * 1000000000LL +
           (deadline.tv_nsec - now.tv_nsec);
}

}  // namespace posix

using posix::fromSystemAddress;
using posix::toSystemAddress;

SOCKET socket(int family, int type, int protocol) {
    if (!posix::socketsStarted()) {
        return failWith(WSANOTINITIALISED);
    }
    if (family != WS_AF_INET || type != WS_SOCK_STREAM) {
        return failWith(family != WS_AF_INET ? WSAEAFNOSUPPORT : WSAESOCKTNOSUPPORT);
    }
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, protocol);
    if (descriptor < 0) {
        return failWithErrno();
    }
    const int moved = moveAboveStandardStreams(descriptor);
    if (moved < 0) {
        return failWithErrno();
    }
    posix::resetSocketState(moved, SocketFlag::kLayerSocket);
    return moved;
}

int closesocket(SOCKET handle) {
    if (handle <= 0) {
        return failWith(WSAENOTSOCK);
    }
    posix::resetSocketState(handle, 0);
    // A close that the system reports as interrupted has still released the
    // descriptor on this system; retrying could close somebody else's.
    if (::close(handle) != 0 && errno != EINTR) {
        return failWithErrno();
    }
    return 0;
}

int setsockopt(SOCKET handle, int level, int option, const char* value, int length) {
    if (refusesHandle(handle)) {
        return SOCKET_ERROR;
    }
    SystemOption system{};
    if (const int refused = toSystemOption(level, option, &system)) {
        return failWith(refused);
    }
    if (value == nullptr || length < 4) {
        return failWith(WSAEFAULT);
    }
    int result = 0;
    if (system.option == SO_LINGER && system.level == SOL_SOCKET) {
        linger record{};
        std::memcpy(&record, value, sizeof record);
        const ::linger systemRecord{record.l_onoff != 0 ? 1 : 0, record.l_linger};
        result = ::setsockopt(handle, SOL_SOCKET, SO_LINGER, &systemRecord, sizeof systemRecord);
    } else {
        int number = 0;
        std::memcpy(&number, value, sizeof number);
        result = ::setsockopt(handle, system.level, system.option, &number, sizeof number);
        if (result == 0 && isBufferOption(level, option)) {
            posix::rememberBufferSize(handle, option, number);
        }
    }
    return result < 0 ? failWithErrno() : 0;
}

int getsockopt(SOCKET handle, int level, int option, char* value, int* length) {
    if (refusesHandle(handle)) {
        return SOCKET_ERROR;
    }
    SystemOption system{};
    if (const int refused = toSystemOption(level, option, &system)) {
        return failWith(refused);
    }
    if (value == nullptr || length == nullptr || *length < 4) {
        return failWith(WSAEFAULT);
    }
    if (system.option == SO_LINGER && system.level == SOL_SOCKET) {
        ::linger systemRecord{};
        socklen_t size = sizeof systemRecord;
        if (::getsockopt(handle, SOL_SOCKET, SO_LINGER, &systemRecord, &size) < 0) {
            return failWithErrno();
        }
        const linger record{static_cast<u_short>(systemRecord.l_onoff),
                            static_cast<u_short>(systemRecord.l_linger)};
        std::memcpy(value, &record, sizeof record);
        *length = sizeof record;
        return 0;
    }
    int number = 0;
    socklen_t size = sizeof number;
    if (::getsockopt(handle, system.level, system.option, &number, &size) < 0) {
        return failWithErrno();
    }
    if (system.option == SO_ERROR && system.level == SOL_SOCKET) {
        number = winsockErrorFromErrno(number);
    } else if (isBufferOption(level, option)) {
        // The size asked for, as the socket library reads it back; the
        // system's own figure is twice that, for its bookkeeping.
        const int asked = posix::askedBufferSize(handle, option);
        number = asked != 0 ? asked : number;
    }
    std::memcpy(value, &number, sizeof number);
    *length = sizeof number;
    return 0;
}

int ioctlsocket(SOCKET handle, long command, u_long* argument) {
    if (refusesHandle(handle)) {
        return SOCKET_ERROR;
    }
    if (command != WS_FIONBIO) {
        return failWith(WSAEINVAL);
    }
    if (argument == nullptr) {
        return failWith(WSAEFAULT);
    }
    const int flags = ::fcntl(handle, F_GETFL);
    if (flags < 0) {
        return failWithErrno();
    }
    const int wanted = *argument != 0 ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (wanted != flags && ::fcntl(handle, F_SETFL, wanted) < 0) {
        return failWithErrno();
    }
    return 0;
}

int bind(SOCKET handle, const sockaddr* address, int length) {
    if (refusesHandle(handle)) {
        return SOCKET_ERROR;
    }
    ::sockaddr_in system{};
    if (!toSystemAddress(address, length, &system)) {
        return SOCKET_ERROR;
    }
    if (::bind(handle, reinterpret_cast<const ::sockaddr*>(&system), sizeof system) < 0) {
        return failWithErrno();
    }
    return 0;
}

int listen(SOCKET handle, int backlog) {
    if (refusesHandle(handle)) {
        return SOCKET_ERROR;
    }
    ::sockaddr_in local{};
    if (!localAddress(handle, &local)) {
        return SOCKET_ERROR;
    }
    if (isUnbound(local)) {
        return failWith(WSAEINVAL);
    }
    // The system clamps a larger backlog to its own maximum.
    if (::listen(handle, std::max(backlog, 0)) < 0) {
        return failWithErrno();
    }
    posix::addSocketState(handle, SocketFlag::kListening);
    return 0;
}

namespace {

SOCKET acceptWith(SOCKET handle, sockaddr* address, int* length, int systemFlags) {
    if (refusesHandle(handle)) {
        return SOCKET_ERROR;
    }
    if (address != nullptr &&
        (length == nullptr || *length < static_cast<int>(sizeof(sockaddr_in)))) {
        return failWith(WSAEFAULT);
    }
    for (;;) {
        ::sockaddr_in peer{};
        socklen_t size = sizeof peer;
        const int descriptor =
            ::accept4(handle, reinterpret_cast<::sockaddr*>(&peer), &size, systemFlags);
        if (descriptor >= 0) {
            const int moved = moveAboveStandardStreams(descriptor);
            if (moved < 0) {
                return failWithErrno();
            }
            // A new record; the buffer sizes come from the listener, as the
            // socket's own do.
            posix::resetSocketState(moved, SocketFlag::kLayerSocket | SocketFlag::kConnected);
            for (const int option : {WS_SO_RCVBUF, WS_SO_SNDBUF}) {
                posix::rememberBufferSize(moved, option, posix::askedBufferSize(handle, option));
            }
            fromSystemAddress(peer, address, length);
            return moved;
        }
        switch (errno) {
            // Interrupted, or a connection that failed before it was taken:
            // the socket library does not report these, it waits for the next.
            case EINTR:
            case ECONNABORTED:
            case ENETDOWN:
            case EPROTO:
            case ENOPROTOOPT:
            case EHOSTDOWN:
            case ENONET:
            case EHOSTUNREACH:
            case EOPNOTSUPP:
            case ENETUNREACH: continue;
            default: return failWithErrno();
        }
    }
}

}  // namespace

SOCKET accept(SOCKET handle, sockaddr* address, int* length) {
    return acceptWith(handle, address, length, SOCK_CLOEXEC);
}

// The system's own flag: the accepted socket is non-blocking from the start.
SOCKET acceptNonBlocking(SOCKET listener, sockaddr* address, int* length) {
    return acceptWith(listener, address, length, SOCK_CLOEXEC | SOCK_NONBLOCK);
}

int connect(SOCKET handle, const sockaddr* address, int length) {
    if (refusesHandle(handle)) {
        return SOCKET_ERROR;
    }
    ::sockaddr_in system{};
    if (!toSystemAddress(address, length, &system)) {
        return SOCKET_ERROR;
    }
    constexpr unsigned kOutcome =
        SocketFlag::kConnecting | SocketFlag::kConnected | SocketFlag::kConnectFailed;
    const unsigned before = posix::socketState(handle);
    if (::connect(handle, reinterpret_cast<const ::sockaddr*>(&system), sizeof system) == 0) {
        posix::removeSocketState(handle, kOutcome);
        posix::addSocketState(handle, SocketFlag::kConnected);
        // The system answers 0 once more when a non-blocking connect has
        // completed; for the socket library it is connected already.
        if ((before & (SocketFlag::kConnecting | SocketFlag::kConnected)) != 0) {
            return failWith(WSAEISCONN);
        }
        return 0;
    }
    const int error = errno;
    if (error == EINPROGRESS) {
        posix::removeSocketState(handle, kOutcome);
        posix::addSocketState(handle, SocketFlag::kConnecting);
        return failWith(WSAEWOULDBLOCK);
    }
    if (error == EALREADY || error == EAGAIN) {
        return failWithErrno();
    }
    if (error == EISCONN) {
        posix::removeSocketState(handle, kOutcome);
        posix::addSocketState(handle, SocketFlag::kConnected);
        return failWithErrno();
    }
    if (error != EINTR) {
        posix::removeSocketState(handle, kOutcome);
        posix::addSocketState(handle, SocketFlag::kConnectFailed);
        return failWithErrno();
    }
    // An interrupted connect goes on in the background; wait for its outcome.
    pollfd entry{handle, POLLOUT, 0};
    while (::poll(&entry, 1, -1) < 0) {
        if (errno != EINTR) {
            return failWithErrno();
        }
    }
    int failure = 0;
    socklen_t size = sizeof failure;
    if (::getsockopt(handle, SOL_SOCKET, SO_ERROR, &failure, &size) < 0) {
        return failWithErrno();
    }
    posix::removeSocketState(handle, kOutcome);
    if (failure != 0) {
        posix::addSocketState(handle, SocketFlag::kConnectFailed);
        return failWith(winsockErrorFromErrno(failure));
    }
    posix::addSocketState(handle, SocketFlag::kConnected);
    return 0;
}

int getsockname(SOCKET handle, sockaddr* address, int* length) {
    if (refusesHandle(handle)) {
        return SOCKET_ERROR;
    }
    if (address == nullptr || length == nullptr ||
        *length < static_cast<int>(sizeof(sockaddr_in))) {
        return failWith(WSAEFAULT);
    }
    ::sockaddr_in local{};
    if (!localAddress(handle, &local)) {
        return SOCKET_ERROR;
    }
    if (isUnbound(local)) {
        return failWith(WSAEINVAL);
    }
    fromSystemAddress(local, address, length);
    return 0;
}

int getpeername(SOCKET handle, sockaddr* address, int* length) {
    if (refusesHandle(handle)) {
        return SOCKET_ERROR;
    }
    if (address == nullptr || length == nullptr ||
        *length < static_cast<int>(sizeof(sockaddr_in))) {
        return failWith(WSAEFAULT);
    }
    ::sockaddr_in peer{};
    socklen_t size = sizeof peer;
    if (::getpeername(handle, reinterpret_cast<::sockaddr*>(&peer), &size) < 0) {
        return failWithErrno();
    }
    fromSystemAddress(peer, address, length);
    return 0;
}

int shutdown(SOCKET handle, int how) {
    if (refusesHandle(handle)) {
        return SOCKET_ERROR;
    }
    // 0 receive, 1 send, 2 both: the same numbers on both sides.
    if (::shutdown(handle, how) < 0) {
        return failWithErrno();
    }
    // The system lets a receive after the socket's own shutdown answer an end
    // of stream, and a send a broken pipe; the socket library refuses both.
    constexpr unsigned kClosed[] = {SocketFlag::kShutReceive, SocketFlag::kShutSend,
                                    SocketFlag::kShutReceive | SocketFlag::kShutSend};
    if (how >= 0 && how <= 2) {
        posix::addSocketState(handle, kClosed[how]);
    }
    return 0;
}

namespace {

int receiveWith(SOCKET handle, char* buffer, int length, int systemFlags) {
    if (refusesHandle(handle)) {
        return SOCKET_ERROR;
    }
    for (;;) {
        const ssize_t n =
            ::recv(handle, buffer, static_cast<std::size_t>(std::max(length, 0)), systemFlags);
        if (n > 0) {
            return static_cast<int>(n);
        }
        if (n == 0) {
            return (posix::socketState(handle) & SocketFlag::kShutReceive) != 0
                       ? failWith(WSAESHUTDOWN)
                       : 0;
        }
        if (errno != EINTR) {
            return failWithErrno();
        }
    }
}

int sendWith(SOCKET handle, const char* buffer, int length, int systemFlags) {
    if (refusesHandle(handle)) {
        return SOCKET_ERROR;
    }
    for (;;) {
        const ssize_t n =
            ::send(handle, buffer, static_cast<std::size_t>(std::max(length, 0)), systemFlags);
        if (n >= 0) {
            return static_cast<int>(n);
        }
        if (errno == EPIPE) {
            return failWith(posix::brokenPipeError(handle));
        }
        if (errno != EINTR) {
            return failWithErrno();
        }
    }
}

}  // namespace

int recv(SOCKET handle, char* buffer, int length, int flags) {
    return receiveWith(handle, buffer, length, flags & (MSG_OOB | MSG_PEEK));
}

// The system's own flag: the socket's mode stays as it is.
int receiveNow(SOCKET handle, char* buffer, int length) {
    return receiveWith(handle, buffer, length, MSG_DONTWAIT);
}

int send(SOCKET handle, const char* buffer, int length, int flags) {
    return sendWith(handle, buffer, length, (flags & MSG_OOB) | MSG_NOSIGNAL);
}

// The system's own flag: the socket's mode stays as it is.
int sendNow(SOCKET handle, const char* buffer, int length) {
    return sendWith(handle, buffer, length, MSG_DONTWAIT | MSG_NOSIGNAL);
}

int gethostname(char* name, int length) {
    if (name == nullptr || length <= 0) {
        return failWith(WSAEFAULT);
    }
    if (::gethostname(name, static_cast<std::size_t>(length)) < 0) {
        return failWith(WSAEFAULT);
    }
    return 0;
}

u_long inet_addr(const char* text) {
    ::in_addr address{};
    if (text == nullptr || ::inet_aton(text, &address) == 0) {
        return WS_INADDR_NONE;
    }
    return address.s_addr;
}

char* inet_ntoa(in_addr address) {
    thread_local char text[INET_ADDRSTRLEN];
    ::in_addr system{};
    system.s_addr = address.s_addr;
    if (::inet_ntop(AF_INET, &system, text, sizeof text) == nullptr) {
        return nullptr;
    }
    return text;
}

// The names are in parentheses: the system may define them as macros.
std::uint16_t(htons)(std::uint16_t value) { return ::htons(value); }
std::uint16_t(ntohs)(std::uint16_t value) { return ::ntohs(value); }
std::uint32_t(htonl)(std::uint32_t value) { return ::htonl(value); }
std::uint32_t(ntohl)(std::uint32_t value) { return ::ntohl(value); }

}  // namespace platform
