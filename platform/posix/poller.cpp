// The poller over epoll, and port sharing over SO_REUSEPORT, with which the
// kernel spreads new connections across the listeners by their addresses.
#include "platform/poller.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "platform/posix/internal.h"

namespace platform {

namespace {

// The system's records are written into the caller's array and widened
// into its events there, so that a wait reports up to the caller's capacity
// with no buffer of its own: each record must fit in the event it becomes.
static_assert(sizeof(epoll_event) <= sizeof(PollEvent), "a record fits in its event");
// The most records the system takes in one call.
constexpr int kMostEventsPerCall = static_cast<int>(INT_MAX / sizeof(epoll_event));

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
    if (state_ == nullptr || capacity <= 0) {
        return posix::failWith(WSAEINVAL);
    }
    if (events == nullptr) {
        return posix::failWith(WSAEFAULT);
    }
    const int most = capacity < kMostEventsPerCall ? capacity : kMostEventsPerCall;
    auto* records = reinterpret_cast<unsigned char*>(events);
    const int count =
        ::epoll_wait(state_->descriptor, reinterpret_cast<epoll_event*>(records), most, timeoutMs);
    if (count < 0) {
        return errno == EINTR ? 0 : posix::failWithErrno();
    }
    // Last to first: event i starts at or after record i, so what it covers
    // is record i, read just before, and later records, taken already.
    for (int i = count - 1; i >= 0; --i) {
        epoll_event record;
        std::memcpy(&record, records + static_cast<std::size_t>(i) * sizeof record, sizeof record);
        events[i].token = record.data.u64;
        events[i].ready = readiness(record.events);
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
