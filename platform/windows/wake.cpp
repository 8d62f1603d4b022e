// The wake over a UDP socket bound to the loopback address, which a signal
// sends one datagram to: WSAPoll waits on sockets alone, and a datagram
// needs no connection (a pair of connected sockets would need a listener and
// an accept to set up).
#include "platform/wake.h"

// After the surface: the system's headers make macros of its names.
#include "platform/windows/system.h"

namespace platform {

using windows::handleOf;
using windows::socketOf;

namespace {

// The address the socket is bound to, which the signal sends to.
::sockaddr_in boundAddress(::SOCKET socket) {
    ::sockaddr_in address{};
    int size = sizeof address;
    ::getsockname(socket, reinterpret_cast<::sockaddr*>(&address), &size);
    return address;
}

}  // namespace

Wake::~Wake() {
    if (handle_ > 0) {
        ::closesocket(socketOf(handle_));
    }
}

int Wake::open() {
    if (handle_ > 0) {
        return 0;
    }
    const ::SOCKET receiver = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (receiver == windows::kNoSocket) {
        return ::WSAGetLastError();
    }
    ::sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::u_long nonBlocking = 1;
    if (::bind(receiver, reinterpret_cast<const ::sockaddr*>(&address), sizeof address) != 0 ||
        ::ioctlsocket(receiver, FIONBIO, &nonBlocking) != 0) {
        const int error = ::WSAGetLastError();
        ::closesocket(receiver);
        return error;
    }
    handle_ = handleOf(receiver);
    return 0;
}

void Wake::signal() {
    if (handle_ <= 0 || signalled_.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    const ::SOCKET socket = socketOf(handle_);
    const ::sockaddr_in address = boundAddress(socket);
    const char byte = 1;
    ::sendto(socket, &byte, 1, 0, reinterpret_cast<const ::sockaddr*>(&address), sizeof address);
}

void Wake::take() {
    if (handle_ <= 0) {
        return;
    }
    const ::SOCKET socket = socketOf(handle_);
    char bytes[16];
    while (::recv(socket, bytes, sizeof bytes, 0) > 0) {
    }
    // Cleared once what was sent is read, as on POSIX: cleared first, a
    // signal between the two would be read here and leave the mark set with
    // nothing to read, and every later signal unsent.
    signalled_.exchange(false, std::memory_order_acq_rel);
}

}  // namespace platform
