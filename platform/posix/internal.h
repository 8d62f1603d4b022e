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

// What the layer remembers of each socket it made or accepted, for answers the
// system cannot give: the socket's own shutdowns, how its connect went, and
// the buffer sizes asked for (the system reads back a doubled figure). Reads
// are one lock-free load; the transfers consult it only on their failure and
// end-of-stream paths. Descriptors past the table's reach have no record and
// get the system's own answers.
enum SocketFlag : unsigned {
    kLayerSocket = 1u << 0,    // made or accepted here, not yet closed
    kShutSend = 1u << 1,       // its own shutdown of sending
    kShutReceive = 1u << 2,    // its own shutdown of receiving
    kConnecting = 1u << 3,     // a non-blocking connect whose outcome is not yet seen
    kConnected = 1u << 4,      // accepted, or its connect succeeded
    kConnectFailed = 1u << 5,  // its connect failed
    kListening = 1u << 6,
};
// A new record (at creation, accept and close: flags 0 there).
void resetSocketState(SOCKET handle, unsigned flags);
unsigned socketState(SOCKET handle);
void addSocketState(SOCKET handle, unsigned flags);
void removeSocketState(SOCKET handle, unsigned flags);
// The buffer size last set for the option (WS_SO_RCVBUF or WS_SO_SNDBUF); 0 when none.
int askedBufferSize(SOCKET handle, int option);
void rememberBufferSize(SOCKET handle, int option, int size);

// The socket error of a send that the system refused with a broken pipe: the
// system says so after its own shutdown, on a socket never connected and
// after a peer's reset alike.
int brokenPipeError(SOCKET handle);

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
