// The wait over handle sets, over the system's poll: any descriptor number
// works, the sets keep the socket library's form and limit of 64 handles.
#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>

#include "platform/posix/internal.h"
#include "platform/winsock.h"

namespace platform {

namespace {

// The largest select: every handle of three full sets.
constexpr std::size_t kMaxPolled = 3 * WS_FD_SETSIZE;

// A failed wait reports no handle as ready.
int failSelect(fd_set* const* sets, int winsockError) {
    for (std::size_t s = 0; s < 3; ++s) {
        if (sets[s] != nullptr) {
            sets[s]->fd_count = 0;
        }
    }
    return posix::failWith(winsockError);
}

}  // namespace

int select(int /*ignored*/, fd_set* readSet, fd_set* writeSet, fd_set* exceptSet,
           const timeval* timeout) {
    fd_set* const sets[] = {readSet, writeSet, exceptSet};
    constexpr short kWanted[] = {POLLIN, POLLOUT, POLLPRI};

    std::array<pollfd, kMaxPolled> polled{};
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
            auto found = std::find_if(polled.begin(), polled.begin() + used,
                                      [handle](const pollfd& p) { return p.fd == handle; });
            if (found == polled.begin() + used) {
                polled[used++] = pollfd{handle, 0, 0};
            }
            found->events = static_cast<short>(found->events | kWanted[s]);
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
    for (;;) {
        std::timespec remaining{};
        const std::timespec* limit = nullptr;
        if (timeout != nullptr) {
            const long long left = std::max(0LL, posix::nanosecondsUntil(deadline));
            remaining.tv_sec = static_cast<std::time_t>(left / 1000000000LL);
            remaining.tv_nsec = static_cast<long>(left % 1000000000LL);
            limit = &remaining;
        }
        const int ready = ::ppoll(polled.data(), used, limit, nullptr);
        if (ready >= 0) {
            break;
        }
        if (errno != EINTR) {
            return failSelect(sets, winsockErrorFromErrno(errno));
        }
    }

    for (std::size_t i = 0; i < used; ++i) {
        if ((polled[i].revents & POLLNVAL) != 0) {
            return failSelect(sets, WSAENOTSOCK);
        }
    }
    // Readable includes a closed or failed connection, so that the receive
    // that follows reports it; writable likewise, so that the send does.
    constexpr short kReady[] = {POLLIN | POLLHUP | POLLERR | POLLRDHUP, POLLOUT | POLLHUP | POLLERR,
                                POLLPRI | POLLERR};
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
            const auto found = std::find_if(polled.begin(), polled.begin() + used,
                                            [handle](const pollfd& p) { return p.fd == handle; });
            if ((found->revents & kReady[s]) != 0) {
                set->fd_array[kept++] = handle;
            }
        }
        set->fd_count = kept;
        total += static_cast<int>(kept);
    }
    return total;
}

}  // namespace platform
