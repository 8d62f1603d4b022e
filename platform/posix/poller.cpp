// The poller over epoll, and port sharing over SO_REUSEPORT, with which the
// kernel spreads new connections across the listeners by their addresses.
#include "platform/poller.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "platform/posix/internal.h"

namespace platform {

namespace {

// The most events one system call hands back; a loop with more ready
// sockets gets the rest on its next wait.
constexpr int kEventsPerCall = 256;

std::uint32_t systemEvents(unsigned wanted) {
    // The end of the stream shows as readable: the receive reports it.
    std::uint32_t events = 0;
    if ((wanted & kPollReadable) != 0) {
        events |= EPOLLIN;
    }
    if ((wanted & kPollWritable) != 0) {
        events |= EPOLLOUT;
    }
    return events;
}

unsigned readiness(std::uint32_t events) {
    unsigned ready = 0;
    // A hang-up shows as readable: the receive says what became of it.
    if ((events & (EPOLLIN | EPOLLHUP)) != 0) {
        ready |= kPollReadable;
    }
    if ((events & EPOLLOUT) != 0) {
        ready |= kPollWritable;
    }
    if ((events & EPOLLERR) != 0) {
        ready |= kPollFailed;
    }
    return ready;
}

}  // namespace

struct Poller::State {
    int descriptor = -1;
    epoll_event events[kEventsPerCall];
};

Poller::Poller() = default;

Poller::~Poller() {
    if (state_ != nullptr && state_->descriptor >= 0) {
        ::close(state_->descriptor);
    }
}

int Poller::open() {
    if (state_ != nullptr) {
        return 0;
    }
    std::unique_ptr<State> state(new (std::nothrow) State);
    if (state == nullptr) {
        return WSAENOBUFS;
    }
    state->descriptor = ::epoll_create1(EPOLL_CLOEXEC);
    if (state->descriptor < 0) {
        return winsockErrorFromErrno(errno);
    }
    state_ = std::move(state);
    return 0;
}

namespace {

int control(int descriptor, int operation, SOCKET handle, unsigned wanted, std::uint64_t token) {
    if (posix::refusesHandle(handle)) {
        return SOCKET_ERROR;
    }
    epoll_event event{};
    event.events = systemEvents(wanted);
    event.data.u64 = token;
    if (::epoll_ctl(descriptor, operation, handle, &event) == 0) {
        return 0;
    }
    // As the poller answers on Windows: watched already, or not watched.
    switch (errno) {
        case EEXIST: return posix::failWith(WSAEINVAL);
        case ENOENT: return posix::failWith(WSAENOTSOCK);
        default: return posix::failWithErrno();
    }
}

}  // namespace

int Poller::add(SOCKET handle, unsigned wanted, std::uint64_t token) {
    if (state_ == nullptr) {
        return posix::failWith(WSAEINVAL);
    }
    return control(state_->descriptor, EPOLL_CTL_ADD, handle, wanted, token);
}

int Poller::change(SOCKET handle, unsigned wanted, std::uint64_t token) {
    if (state_ == nullptr) {
        return posix::failWith(WSAEINVAL);
    }
    return control(state_->descriptor, EPOLL_CTL_MOD, handle, wanted, token);
}

int Poller::remove(SOCKET handle) {
    if (state_ == nullptr) {
        return posix::failWith(WSAEINVAL);
    }
    return control(state_->descriptor, EPOLL_CTL_DEL, handle, 0, 0);
}

int Poller::wait(PollEvent* events, int capacity, int timeoutMs) {
    if (state_ == nullptr) {
        return posix::failWith(WSAEINVAL);
    }
    const int most = capacity < kEventsPerCall ? capacity : kEventsPerCall;
    const int count = ::epoll_wait(state_->descriptor, state_->events, most, timeoutMs);
    if (count < 0) {
        return errno == EINTR ? 0 : posix::failWithErrno();
    }
    for (int i = 0; i < count; ++i) {
        events[i].token = state_->events[i].data.u64;
        events[i].ready = readiness(state_->events[i].events);
    }
    return count;
}

bool spreadsConnections() { return true; }

int sharePort(SOCKET handle) {
    if (posix::refusesHandle(handle)) {
        return SOCKET_ERROR;
    }
    const int on = 1;
    return ::setsockopt(handle, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0
               ? 0
               : posix::failWithErrno();
}

}  // namespace platform
