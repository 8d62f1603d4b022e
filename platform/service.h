// What a service manager hands a process and what it is told: the state
// messages of its notification socket (NOTIFY_SOCKET: READY=1, STOPPING=1 ...)
// and the listening sockets it opened for the process (socket activation:
// LISTEN_FDS and LISTEN_PID, the sockets from descriptor 3 on). On Windows,
// which has no such manager, nothing is handed and nothing can be told.
#pragma once

#include "platform/winsock.h"

namespace platform {

// Sends state (newline-separated NAME=VALUE assignments) as one datagram to
// the Unix datagram socket NOTIFY_SOCKET names: a path, or an abstract name
// when it begins with '@'. 1 when sent; 0 when no manager asked for the
// messages (NOTIFY_SOCKET unset or empty; always on Windows); SOCKET_ERROR
// with the socket error recorded when the name is unusable (WSAEINVAL) or
// the send failed.
int notifyServiceManager(const char* state);

// The listening sockets handed to this process: LISTEN_FDS when LISTEN_PID
// names this process, else 0 (always 0 on Windows).
int inheritedListenerCount();

// Takes the inherited socket number index (0: descriptor 3) for the socket
// layer: close-on-exec, in blocking mode, known as a listener. The handle, or
// INVALID_SOCKET with the error recorded: WSAEINVAL when none of that number
// was handed, WSAENOTSOCK when it is no socket, WSAEAFNOSUPPORT when it is
// not of IPv4, WSAESOCKTNOSUPPORT when it is not a stream socket that
// listens; WSAEOPNOTSUPP on Windows.
SOCKET adoptInheritedListener(int index);

}  // namespace platform
