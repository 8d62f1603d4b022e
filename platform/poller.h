// What event loops need of the platform beyond the socket surface: readiness
// of many sockets at once (each loop registers its sockets with a poller of
// its own and waits on it), an accept that hands out sockets ready for a
// loop, and listeners that share a port. Epoll on Linux; on Windows the
// socket library's poll, which answers in the same terms. Both report a
// socket as long as it stays ready (level-triggered), so a loop may leave
// work for its next turn. Private to the platform layer (the library's
// event loop, TARNIKnet_eventLoop_c, is built on it) and its tests; kept
// free of system headers.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/winsock.h"

namespace platform {

// The readiness a socket is watched for and reported with: the library's
// own bits and event record (tarnik/net/socket_types.h), so that the event
// loop hands its caller's array to the wait unchanged.
constexpr unsigned kPollReadable = tarnik::kReadable;
constexpr unsigned kPollWritable = tarnik::kWritable;
// Reported only: the connection failed (reset, or an error is pending).
// The end of the peer's stream is reported as readable, whether asked for or
// not: the receive gives what came before it, then the end.
constexpr unsigned kPollFailed = tarnik::kFailed;

using PollEvent = tarnik::ReadyEvent;

class Poller {
public:
    // Allocates nothing and opens nothing: construction cannot fail.
    Poller();
    virtual ~Poller();
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    // 0, or the socket error number when the system gives no poller
    // (WSAENOBUFS when memory runs out). Every other call needs it first;
    // before it, they answer SOCKET_ERROR with WSAEINVAL.
    int open();

    // Watches the socket for the readiness in wanted (0: only failures) and
    // reports it with token. Each answers 0, or SOCKET_ERROR with the socket
    // error recorded as the calling thread's: WSAEINVAL for a socket added
    // twice, WSAENOTSOCK for one not added (or not open), WSAENOBUFS when
    // memory runs out (no exception leaves them).
    int add(SOCKET handle, unsigned wanted, std::uint64_t token);
    int change(SOCKET handle, unsigned wanted, std::uint64_t token);
    // Before the socket is closed.
    int remove(SOCKET handle);

    // Waits up to timeoutMs (negative: no limit) for at least one watched
    // socket to be ready; fills one event per ready socket, up to capacity,
    // and leaves the rest of the array as it was. The count (0 on time-out),
    // or SOCKET_ERROR: WSAEINVAL for a capacity below 1, WSAEFAULT for no
    // array. An interrupted wait answers 0.
    int wait(PollEvent* events, int capacity, int timeoutMs);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Accepts a pending connection on a listener in non-blocking mode, as
// accept does, and hands it out in non-blocking mode too (on Linux within
// the one call). SOCKET_ERROR with WSAEWOULDBLOCK when none is pending;
// connections that failed before they were taken are passed over, as accept
// passes them.
SOCKET acceptNonBlocking(SOCKET listener, sockaddr* address, int* length);

// True where several listening sockets may share one port and the system
// spreads new connections across them; a single listener is shared
// otherwise.
bool spreadsConnections();

// Lets listeners that also ask for it share the socket's port: each further
// listener asks before it is bound; the first asks once it listens, so that
// its own bind was alone and refused a port that another program holds.
// 0, or SOCKET_ERROR with the error recorded.
int sharePort(SOCKET handle);

}  // namespace platform
