// Private to the POSIX implementation of the socket surface: how a failed call
// records its socket error number, the handles the layer refuses, and the
// translation of address records. Included by platform/posix/ only.
#pragma once

#include <netinet/in.h>

#include <cerrno>
#include <ctime>

#include "platform/winsock.h"

namespace platform {
namespace posix {

// Records a socket error number as the calling thread's and answers
// SOCKET_ERROR, as a failed call of the socket library does.
inline int failWith(int winsockError) {
    WSASetLastError(winsockError);
    return SOCKET_ERROR;
}

// The same for the system's error number of the call that just failed.
inline int failWithErrno() { return failWith(winsockErrorFromErrno(errno)); }

// Handle 0 marks a closed endpoint and never names a socket here; passing it
// on would act on standard input. True (and WSAENOTSOCK recorded) for such a
// handle.
inline bool refusesHandle(SOCKET handle) {
    if (handle > 0) {
        return false;
    }
    WSASetLastError(WSAENOTSOCK);
    return true;
}

// True while the socket library is started (between a WSAStartup and its
// WSACleanup); calls that need it record WSANOTINITIALISED otherwise.
bool socketsStarted();

// True when the descriptor is an open socket; WSAENOTSOCK recorded otherwise.
bool isSocket(SOCKET handle);

// The caller's IPv4 address record as the system's: false, with the error
// recorded, for a short record or another family.
bool toSystemAddress(const sockaddr* address, int length, ::sockaddr_in* out);
// The system's IPv4 address record into the caller's, when it has room.
void fromSystemAddress(const ::sockaddr_in& in, sockaddr* address, int* length);

// The monotonic clock, for waits that resume after an interruption.
std::timespec monotonicNow();
long long nanosecondsUntil(const std::timespec& deadline);

}  // namespace posix
}  // namespace platform
