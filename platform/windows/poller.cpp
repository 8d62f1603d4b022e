// The poller over the socket library's WSAPoll: readiness in the terms epoll
// gives on Linux, so one event loop serves both systems. Completion ports
// would scale further, but they report finished transfers rather than ready
// sockets and would need a loop of their own; WSAPoll walks every watched
// socket per wait, which is what a server of a few thousand connections per
// loop can afford. The system has no spreading of connections across
// listeners on one port, so the loops share one listener.
#include <unordered_map>
#include <vector>

#include "platform/poller.h"
// After the surface: the system's headers make macros of its names.
#include "platform/windows/system.h"

namespace platform {

using windows::socketOf;

struct Poller::State {
    std::vector<::WSAPOLLFD> watched;
    std::vector<std::uint64_t> tokens;
    // Where each socket stands in watched.
    std::unordered_map<SOCKET, std::size_t> places;
};

namespace {

SHORT systemEvents(unsigned wanted) {
    SHORT events = 0;
    if ((wanted & kPollReadable) != 0) {
        events |= POLLRDNORM;
    }
    if ((wanted & kPollWritable) != 0) {
        events |= POLLWRNORM;
    }
    return events;
}

unsigned readiness(SHORT events) {
    unsigned ready = 0;
    if ((events & (POLLRDNORM | POLLRDBAND)) != 0) {
        ready |= kPollReadable;
    }
    if ((events & POLLWRNORM) != 0) {
        ready |= kPollWritable;
    }
    if ((events & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        ready |= kPollFailed;
    }
    return ready;
}

int refuse(int error) {
    ::WSASetLastError(error);
    return SOCKET_ERROR;
}

}  // namespace

Poller::Poller() : state_(std::make_unique<State>()) {}

Poller::~Poller() = default;

int Poller::open() { return 0; }

int Poller::add(SOCKET handle, unsigned wanted, std::uint64_t token) {
    if (handle <= 0) {
        return refuse(WSAENOTSOCK);
    }
    if (state_->places.count(handle) != 0) {
        return refuse(WSAEINVAL);
    }
    state_->places[handle] = state_->watched.size();
    state_->watched.push_back(::WSAPOLLFD{socketOf(handle), systemEvents(wanted), 0});
    state_->tokens.push_back(token);
    return 0;
}

int Poller::change(SOCKET handle, unsigned wanted, std::uint64_t token) {
    const auto found = state_->places.find(handle);
    if (found == state_->places.end()) {
        return refuse(WSAENOTSOCK);
    }
    state_->watched[found->second].events = systemEvents(wanted);
    state_->tokens[found->second] = token;
    return 0;
}

int Poller::remove(SOCKET handle) {
    const auto found = state_->places.find(handle);
    if (found == state_->places.end()) {
        return refuse(WSAENOTSOCK);
    }
    // The last entry takes the place of the one removed.
    const std::size_t at = found->second;
    const std::size_t last = state_->watched.size() - 1;
    state_->places.erase(found);
    if (at != last) {
        state_->watched[at] = state_->watched[last];
        state_->tokens[at] = state_->tokens[last];
        state_->places[windows::handleOf(state_->watched[at].fd)] = at;
    }
    state_->watched.pop_back();
    state_->tokens.pop_back();
    return 0;
}

int Poller::wait(PollEvent* events, int capacity, int timeoutMs) {
    if (state_->watched.empty()) {
        ::Sleep(timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
        return 0;
    }
    const int woken =
        ::WSAPoll(state_->watched.data(), static_cast<ULONG>(state_->watched.size()), timeoutMs);
    if (woken <= 0) {
        return woken;
    }
    int count = 0;
    for (std::size_t i = 0; i < state_->watched.size() && count < capacity; ++i) {
        const SHORT ready = state_->watched[i].revents;
        if (ready != 0) {
            events[count].token = state_->tokens[i];
            events[count].ready = readiness(ready);
            ++count;
        }
    }
    return count;
}

bool spreadsConnections() { return false; }

int sharePort(SOCKET /*handle*/) { return 0; }

}  // namespace platform
