// Readiness of many sockets at once, for event loops: each loop registers
// its sockets with a poller of its own and waits on it. Epoll on Linux; on
// Windows the socket library's poll, which answers in the same terms. Both
// report a socket as long as it stays ready (level-triggered), so a loop may
// leave work for its next turn. Private to the platform layer and the
// server; kept free of system headers.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/winsock.h"

namespace platform {

// The readiness a socket is watched for and reported with.
constexpr unsigned kPollReadable = 1u << 0;
constexpr unsigned kPollWritable = 1u << 1;
// Reported only: the connection failed (reset, or an error is pending).
// The end of the peer's stream is reported as readable, whether asked for or
// not: the receive gives what came before it, then the end.
constexpr unsigned kPollFailed = 1u << 2;

struct PollEvent {
    std::uint64_t token;  // what the socket was registered with
    unsigned ready;       // kPoll* bits
};

class Poller {
public:
    Poller();
    virtual ~Poller();
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    // 0, or the socket error number when the system gives no poller.
    int open();

    // Watches the socket for the readiness in wanted (0: only failures) and
    // reports it with token. Each answers 0, or SOCKET_ERROR with the socket
    // error recorded as the calling thread's.
    int add(SOCKET handle, unsigned wanted, std::uint64_t token);
    int change(SOCKET handle, unsigned wanted, std::uint64_t token);
    // Before the socket is closed.
    int remove(SOCKET handle);

    // Waits up to timeoutMs (negative: no limit) for at least one watched
    // socket to be ready; fills at most capacity events. The count (0 on
    // time-out), or SOCKET_ERROR. An interrupted wait answers 0.
    int wait(PollEvent* events, int capacity, int timeoutMs);

private:
    struct State;
    std::unique_ptr<State> state_;
};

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
