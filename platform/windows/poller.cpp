// The poller over the socket library's WSAPoll: readiness in the terms epoll
// gives on Linux, so one event loop serves both systems. Completion ports
// would scale further, but they report finished transfers rather than ready
// sockets and would need a loop of their own; WSAPoll walks every watched
// socket per wait, which is what a server of a few thousand connections per
// loop can afford. The system has no spreading of connections across
// listeners on one port, so the loops share one listener.
#include <new>
#include <unordered_map>
#include <vector>

#include "platform/poller.h"
// After the surface: the system's headers make macros of its names.
#include "platform/windows/system.h"

namespace platform {

using windows::socketOf;

namespace {

// The entries a poller first makes room for.
constexpr std::size_t kFirstRoom = 16;

}  // namespace

struct Poller::State {
    std::vector<::WSAPOLLFD> watched;
    std::vector<std::uint64_t> tokens;
    // Where each socket stands in watched.
    std::unordered_map<SOCKET, std::size_t> places;
    // Sockets watched for nothing, with their tokens: kept out of the
    // system's array, which takes no entry without an event asked for.
    std::unordered_map<SOCKET, std::uint64_t> parked;

    // Everything that may run out of memory comes before anything changes,
    // so that a failure leaves the state as it was (the map's insertion
    // changes nothing when it fails, and the pushes find room made).
    void take(SOCKET handle, SHORT events, std::uint64_t token) {
        makeRoom(watched);
        makeRoom(tokens);
        places[handle] = watched.size();
        watched.push_back(::WSAPOLLFD{socketOf(handle), events, 0});
        tokens.push_back(token);
    }

    template <typename T>
    static void makeRoom(std::vector<T>& entries) {
        if (entries.size() == entries.capacity()) {
            entries.reserve(entries.empty() ? kFirstRoom : 2 * entries.size());
        }
    }

    // The last entry takes the place of the one dropped.
    void drop(std::size_t at) {
        const std::size_t last = watched.size() - 1;
        places.erase(windows::handleOf(watched[at].fd));
        if (at != last) {
            watched[at] = watched[last];
            tokens[at] = tokens[last];
            places[windows::handleOf(watched[at].fd)] = at;
        }
        watched.pop_back();
        tokens.pop_back();
    }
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
    // The system reports a peer's end of stream as a hang-up: the receive
    // takes what came before it, then the end.
    if ((events & (POLLRDNORM | POLLRDBAND | POLLHUP)) != 0) {
        ready |= kPollReadable;
    }
    if ((events & POLLWRNORM) != 0) {
        ready |= kPollWritable;
    }
    if ((events & (POLLERR | POLLNVAL)) != 0) {
        ready |= kPollFailed;
    }
    return ready;
}

int refuse(int error) {
    ::WSASetLastError(error);
    return SOCKET_ERROR;
}

}  // namespace

Poller::Poller() = default;

Poller::~Poller() = default;

int Poller::open() {
    if (state_ == nullptr) {
        state_.reset(new (std::nothrow) State);
    }
    return state_ != nullptr ? 0 : WSAENOBUFS;
}

int Poller::add(SOCKET handle, unsigned wanted, std::uint64_t token) {
    if (state_ == nullptr) {
        return refuse(WSAEINVAL);
    }
    if (handle <= 0) {
        return refuse(WSAENOTSOCK);
    }
    if (state_->places.count(handle) != 0 || state_->parked.count(handle) != 0) {
        return refuse(WSAEINVAL);
    }
    const SHORT events = systemEvents(wanted);
    // The containers grow here; running out of memory is an answer, not an
    // exception, and leaves no part of the socket behind.
    try {
        if (events == 0) {
            state_->parked[handle] = token;
        } else {
            state_->take(handle, events, token);
        }
    } catch (const std::bad_alloc&) {
        return refuse(WSAENOBUFS);
    }
    return 0;
}

int Poller::change(SOCKET handle, unsigned wanted, std::uint64_t token) {
    if (remove(handle) != 0) {
        return SOCKET_ERROR;
    }
    return add(handle, wanted, token);
}

int Poller::remove(SOCKET handle) {
    if (state_ == nullptr) {
        return refuse(WSAEINVAL);
    }
    if (state_->parked.erase(handle) != 0) {
        return 0;
    }
    const auto found = state_->places.find(handle);
    if (found == state_->places.end()) {
        return refuse(WSAENOTSOCK);
    }
    state_->drop(found->second);
    return 0;
}

int Poller::wait(PollEvent* events, int capacity, int timeoutMs) {
    if (state_ == nullptr || capacity <= 0) {
        return refuse(WSAEINVAL);
    }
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
