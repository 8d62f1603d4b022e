// Transfers that never wait, on a socket in blocking mode: a send takes what
// the socket's send buffer has room for now, a receive what has arrived, and
// both return at once. A transfer with a time limit sends through these after
// its readiness wait, since a blocking send of more than the buffer holds
// would wait, without limit, until the peer had taken the rest; a connected
// endpoint's ReadNow and WriteNow use them when its socket is blocking.
//
// On Linux the system takes a per-call flag for this. Windows has none: there
// the socket is switched to non-blocking mode for the one call and back to
// blocking mode after it (the mode cannot be read back, so the caller must
// know that the socket is blocking; a socket it made non-blocking is served
// by recv and send, which do not wait anyway). While the switch lasts, a
// call that another thread begins on the same socket does not wait either: a
// socket is used by one thread at a time.
#pragma once

#include "platform/winsock.h"

namespace platform {

// As send: the bytes taken (at least 1 when length is above 0), or
// SOCKET_ERROR with WSAEWOULDBLOCK when there is no room at all now, or with
// the error that send would report.
int sendNow(SOCKET handle, const char* buffer, int length);

// As WSASend without overlapped arguments: 0 with the bytes taken in
// *bytesSent, or SOCKET_ERROR (WSAEWOULDBLOCK when there is no room now).
int sendVectorNow(SOCKET handle, WSABUF* buffers, u_long bufferCount, u_long* bytesSent);

// As recv without flags: the bytes received (at least 1 when length is above
// 0), 0 at the end of the peer's stream, or SOCKET_ERROR with WSAEWOULDBLOCK
// when nothing has arrived, or with the error that recv would report.
int receiveNow(SOCKET handle, char* buffer, int length);

}  // namespace platform
