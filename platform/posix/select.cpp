// The wait over handle sets, over the system's poll: any descriptor number
// works, the sets keep the socket library's form and limit of 64 handles.
// The layer's record of each socket decides what the system's readiness
// means for the socket library: a socket that never connected is ready in no
// set, and a connect that failed shows only in the exception set.
#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>

#include "platform/posix/internal.h"
#include "platform/winsock.h"

namespace platform {

namespace {

using posix::SocketFlag;

// The largest select: every handle of three full sets.
constexpr std::size_t kMaxPolled = 3 * WS_FD_SETSIZE;
constexpr short kFailed = POLLERR | POLLHUP;
constexpr unsigned kConnectOutcome =
    SocketFlag::kConnecting | SocketFlag::kConnected | SocketFlag::kConnectFailed;

// A failed wait reports no handle as ready.
int failSelect(fd_set* const* sets, int winsockError) {
    for (std::size_t s = 0; s < 3; ++s) {
        if (sets[s] != nullptr) {
            sets[s]->fd_count = 0;
        }
    }
    return posix::failWith(winsockError);
}

struct Polled {
    SOCKET handle;
    unsigned state;  // the layer's record, as it stood when the wait began
    short wanted;    // the events of the sets that hold the handle
};

// A socket of the layer that neither connected, nor tried to, nor listens:
// the system calls it writable and hung up, the socket library never ready.
bool neverConnected(unsigned state) {
    return (state & SocketFlag::kLayerSocket) != 0 &&
           (state & (kConnectOutcome | SocketFlag::kListening)) == 0;
}

// What to ask the system about the handle; a negative descriptor asks nothing.
pollfd pollFor(const Polled& p) {
    if (neverConnected(p.state)) {
        return pollfd{-1, 0, 0};
    }
    if ((p.state & SocketFlag::kConnecting) != 0) {
        // Completion is asked for always, so that the record learns of it.
        return pollfd{p.handle, static_cast<short>(p.wanted | POLLOUT), 0};
    }
    if ((p.state & SocketFlag::kConnectFailed) != 0 && (p.wanted & POLLPRI) == 0) {
        return pollfd{-1, 0, 0};  // only the exception set would ever see it
    }
    return pollfd{p.handle, p.wanted, 0};
}

// The sets (bit 0 read, 1 write, 2 exception) in which the handle is ready.
unsigned readySets(unsigned state, short revents) {
    if ((state & SocketFlag::kConnectFailed) != 0) {
        return (revents & kFailed) != 0 ? 4u : 0u;
    }
    // Readable includes a closed or failed connection, so that the receive
    // that follows reports it; writable likewise, so that the send does.
    constexpr short kReady[] = {POLLIN | POLLHUP | POLLERR | POLLRDHUP, POLLOUT | POLLHUP | POLLERR,
                                POLLPRI | POLLERR};
    unsigned sets = 0;
    for (unsigned s = 0; s < 3; ++s) {
        if ((revents & kReady[s]) != 0) {
            sets |= 1u << s;
        }
    }
    return sets;
}

}  // namespace

int select(int /*ignored*/, fd_set* readSet, fd_set* writeSet, fd_set* exceptSet,
           const timeval* timeout) {
    fd_set* const sets[] = {readSet, writeSet, exceptSet};
    constexpr short kWanted[] = {POLLIN, POLLOUT, POLLPRI};

    std::array<Polled, kMaxPolled> entries{};
    std::size_t used = 0;
    for (std::size_t s = 0; s < 3; ++s) {
        if (sets[s] == nullptr) {
            continue;
        }
        const unsigned count = std::min(sets[s]->fd_count, WS_FD_SETSIZE);
        for (unsigned i = 0; i < count; ++i) {
            const SOCKET handle = sets[s]->fd_array[i];
            if (handle <= 0) {
                return failSelect(sets, WSAENOTSOCK);
            }
            auto found = std::find_if(entries.begin(), entries.begin() + used,
                                      [handle](const Polled& p) { return p.handle == handle; });
            if (found == entries.begin() + used) {
                // A socket of the layer needs no system call to be known as one.
                const unsigned state = posix::socketState(handle);
                if ((state & SocketFlag::kLayerSocket) == 0 && !posix::isSocket(handle)) {
                    return failSelect(sets, WSAENOTSOCK);
                }
                entries[used++] = Polled{handle, state, 0};
            }
            found->wanted = static_cast<short>(found->wanted | kWanted[s]);
        }
    }
    if (used == 0) {
        return failSelect(sets, WSAEINVAL);
    }

    std::timespec deadline{};
    if (timeout != nullptr) {
        const long long wait =
            std::max(0L, timeout->tv_sec) * 1000000000LL + std::max(0L, timeout->tv_usec) * 1000LL;
        deadline = posix::monotonicNow();
        deadline.tv_sec += static_cast<std::time_t>(wait / 1000000000LL);
        deadline.tv_nsec += static_cast<long>(wait % 1000000000LL);
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
    }
    std::array<pollfd, kMaxPolled> polled{};
    std::array<unsigned, kMaxPolled> ready{};
    for (;;) {
        for (std::size_t i = 0; i < used; ++i) {
            polled[i] = pollFor(entries[i]);
        }
        int woken = 0;
        for (;;) {
            std::timespec remaining{};
            const std::timespec* limit = nullptr;
            if (timeout != nullptr) {
                const long long left = std::max(0LL, posix::nanosecondsUntil(deadline));
                remaining.tv_sec = static_cast<std::time_t>(left / 1000000000LL);
                remaining.tv_nsec = static_cast<long>(left % 1000000000LL);
                limit = &remaining;
            }
            woken = ::ppoll(polled.data(), used, limit, nullptr);
            if (woken >= 0) {
                break;
            }
            if (errno != EINTR) {
                return failSelect(sets, winsockErrorFromErrno(errno));
            }
        }
        bool settled = false;
        for (std::size_t i = 0; i < used; ++i) {
            const short revents = polled[i].revents;
            if ((revents & POLLNVAL) != 0) {
                return failSelect(sets, WSAENOTSOCK);
            }
            Polled& entry = entries[i];
            if ((entry.state & SocketFlag::kConnecting) != 0 && (revents & (kFailed | POLLOUT))) {
                // The connect's outcome has come; the record keeps it.
                const unsigned outcome =
                    (revents & kFailed) != 0 ? SocketFlag::kConnectFailed : SocketFlag::kConnected;
                posix::removeSocketState(entry.handle, SocketFlag::kConnecting);
                posix::addSocketState(entry.handle, outcome);
                entry.state = (entry.state & ~SocketFlag::kConnecting) | outcome;
                settled = true;
            }
            ready[i] = readySets(entry.state, revents);
        }
        int total = 0;
        for (std::size_t s = 0; s < 3; ++s) {
            for (std::size_t i = 0; sets[s] != nullptr && i < used; ++i) {
                if ((entries[i].wanted & kWanted[s]) != 0 && (ready[i] & (1u << s)) != 0) {
                    ++total;
                }
            }
        }
        // A connect that completed wakes the wait even when no set asked for
        // it: wait on for what was asked.
        if (total == 0 && settled && woken > 0) {
            continue;
        }
        break;
    }

    int total = 0;
    for (std::size_t s = 0; s < 3; ++s) {
        if (sets[s] == nullptr) {
            continue;
        }
        fd_set* set = sets[s];
        const unsigned count = std::min(set->fd_count, WS_FD_SETSIZE);
        unsigned kept = 0;
        for (unsigned i = 0; i < count; ++i) {
            const SOCKET handle = set->fd_array[i];
            const auto found =
                std::find_if(entries.begin(), entries.begin() + used,
                             [handle](const Polled& p) { return p.handle == handle; });
            if ((ready[static_cast<std::size_t>(found - entries.begin())] & (1u << s)) != 0) {
                set->fd_array[kept++] = handle;
            }
        }
        set->fd_count = kept;
        total += static_cast<int>(kept);
    }
    return total;
}

}  // namespace platform
