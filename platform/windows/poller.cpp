// The poller over the socket library's WSAPoll: readiness in the terms epoll
// gives on Linux, so one event loop serves both systems. Completion ports
// would scale further, but they report finished transfers rather than ready
// sockets and would need a loop of their own; WSAPoll walks every watched
// socket per wait, which is what a server of a few thousand connections per
// loop can afford. The system has no spreading of connections across
// listeners on one port, so the loops share one listener.
#include <cstdlib>
#include <new>

#include "platform/poller.h"
// After the surface: the system's headers make macros of its names.
#include "platform/windows/system.h"

namespace platform {

using windows::socketOf;

namespace {

constexpr std::size_t kNotWatched = ~std::size_t{0};
constexpr std::size_t kFirstRoom = 64;  // a power of two

// Grows a block of the C library's to hold count items: false, the block as
// it was, when memory ran out.
template <typename T>
bool growTo(T*& items, std::size_t count) {
    void* grown = std::realloc(items, count * sizeof(T));
    if (grown == nullptr) {
        return false;
    }
    items = static_cast<T*>(grown);
    return true;
}

}  // namespace

// Every socket, by its handle, in a table of its own, and the sockets watched
// for something in the array the system is given, with their tokens beside
// it. Only add takes memory: the array has room for every socket the table
// holds, so that a change between watched and not never needs any, and a
// failed add leaves all as it was.
struct Poller::State {
    struct Entry {
        SOCKET handle;        // 0: a free entry
        std::size_t place;    // in watched, or kNotWatched
        std::uint64_t token;  // while not watched
    };

    ~State() {
        std::free(watched);
        std::free(tokens);
        std::free(entries);
    }

    // Room for one socket more; false when memory ran out.
    bool roomForOneMore() {
        if (count + 1 > capacity) {
            const std::size_t grown = capacity == 0 ? kFirstRoom : capacity * 2;
            if (!growTo(watched, grown) || !growTo(tokens, grown)) {
                return false;
            }
            capacity = grown;
        }
        // At most half full, so that probes stay short.
        return (used + 1) * 2 <= slots || rehash(slots == 0 ? kFirstRoom : slots * 2);
    }

    Entry* find(SOCKET handle) {
        if (slots == 0) {
            return nullptr;
        }
        for (std::size_t i = home(handle);; i = (i + 1) & (slots - 1)) {
            if (entries[i].handle == 0) {
                return nullptr;
            }
            if (entries[i].handle == handle) {
                return &entries[i];
            }
        }
    }

    // After roomForOneMore.
    Entry& insert(SOCKET handle) {
        std::size_t i = home(handle);
        while (entries[i].handle != 0) {
            i = (i + 1) & (slots - 1);
        }
        entries[i] = Entry{handle, kNotWatched, 0};
        ++used;
        return entries[i];
    }

    // Takes the entry out; the ones after it in its run move up so that none
    // is left behind a gap.
    void erase(Entry& entry) {
        std::size_t gap = static_cast<std::size_t>(&entry - entries);
        entries[gap].handle = 0;
        --used;
        for (std::size_t i = (gap + 1) & (slots - 1); entries[i].handle != 0;
             i = (i + 1) & (slots - 1)) {
            const std::size_t wanted = home(entries[i].handle);
            // Movable into the gap when its home is not between the gap and it.
            if (((i - wanted) & (slots - 1)) >= ((i - gap) & (slots - 1))) {
                entries[gap] = entries[i];
                entries[i].handle = 0;
                gap = i;
            }
        }
    }

    void watch(Entry& entry, SHORT events) {
        entry.place = count++;
        watched[entry.place] = ::WSAPOLLFD{socketOf(entry.handle), events, 0};
        tokens[entry.place] = entry.token;
    }

    // The last watched takes the place of the one dropped.
    void unwatch(Entry& entry) {
        const std::size_t at = entry.place;
        entry.token = tokens[at];
        entry.place = kNotWatched;
        const std::size_t last = --count;
        if (at != last) {
            watched[at] = watched[last];
            tokens[at] = tokens[last];
            if (Entry* moved = find(windows::handleOf(watched[at].fd))) {
                moved->place = at;
            }
        }
    }

    // Drops every socket closed while it was watched (an endpoint deleted
    // without forget): the system's poll would fail for good on one. Linux
    // drops a closed socket from epoll by itself; so does this, and its
    // token is never reported again. True when one was dropped.
    bool dropClosed() {
        bool dropped = false;
        for (std::size_t i = 0; i < slots; ++i) {
            const SOCKET handle = entries[i].handle;
            if (handle == 0 || isOpen(handle)) {
                continue;
            }
            if (entries[i].place != kNotWatched) {
                unwatch(entries[i]);
            }
            erase(entries[i]);
            dropped = true;
            // The erase may have moved a later entry into this place.
            i = ~std::size_t{0};
        }
        return dropped;
    }

    static bool isOpen(SOCKET handle) {
        int type = 0;
        int length = sizeof type;
        return ::getsockopt(socketOf(handle), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type),
                            &length) == 0 ||
               ::WSAGetLastError() != WSAENOTSOCK;
    }

    ::WSAPOLLFD* watched = nullptr;
    std::uint64_t* tokens = nullptr;
    std::size_t count = 0;
    std::size_t capacity = 0;
    Entry* entries = nullptr;
    std::size_t slots = 0;
    std::size_t used = 0;

private:
    std::size_t home(SOCKET handle) const {
        // Socket values are multiples of four: the low bits say nothing.
        return (static_cast<std::uint32_t>(handle) >> 2) * 2654435761u & (slots - 1);
    }

    bool rehash(std::size_t size) {
        auto* fresh = static_cast<Entry*>(std::calloc(size, sizeof(Entry)));
        if (fresh == nullptr) {
            return false;
        }
        Entry* old = entries;
        const std::size_t oldSlots = slots;
        entries = fresh;
        slots = size;
        for (std::size_t i = 0; i < oldSlots; ++i) {
            if (old[i].handle != 0) {
                std::size_t at = home(old[i].handle);
                while (entries[at].handle != 0) {
                    at = (at + 1) & (slots - 1);
                }
                entries[at] = old[i];
            }
        }
        std::free(old);
        return true;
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
    if ((events & POLLERR) != 0) {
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
    if (state_->find(handle) != nullptr) {
        return refuse(WSAEINVAL);
    }
    if (!state_->roomForOneMore()) {
        return refuse(WSAENOBUFS);
    }
    State::Entry& entry = state_->insert(handle);
    entry.token = token;
    // Watched for nothing, it is still polled: a failure or a hang-up is
    // reported unasked, as epoll reports them.
    state_->watch(entry, systemEvents(wanted));
    return 0;
}

int Poller::change(SOCKET handle, unsigned wanted, std::uint64_t token) {
    if (state_ == nullptr) {
        return refuse(WSAEINVAL);
    }
    State::Entry* entry = state_->find(handle);
    if (entry == nullptr) {
        return refuse(WSAENOTSOCK);
    }
    const SHORT events = systemEvents(wanted);
    if (entry->place == kNotWatched) {
        entry->token = token;
        state_->watch(*entry, events);
    } else {
        state_->watched[entry->place].events = events;
        state_->tokens[entry->place] = token;
    }
    return 0;
}

int Poller::remove(SOCKET handle) {
    if (state_ == nullptr) {
        return refuse(WSAEINVAL);
    }
    State::Entry* entry = state_->find(handle);
    if (entry == nullptr) {
        return refuse(WSAENOTSOCK);
    }
    if (entry->place != kNotWatched) {
        state_->unwatch(*entry);
    }
    state_->erase(*entry);
    return 0;
}

int Poller::wait(PollEvent* events, int capacity, int timeoutMs) {
    if (state_ == nullptr || capacity <= 0) {
        return refuse(WSAEINVAL);
    }
    if (events == nullptr) {
        return refuse(WSAEFAULT);
    }
    if (state_->count == 0) {
        ::Sleep(timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
        return 0;
    }
    int woken = ::WSAPoll(state_->watched, static_cast<ULONG>(state_->count), timeoutMs);
    if (woken == SOCKET_ERROR && ::WSAGetLastError() == WSAENOTSOCK && state_->dropClosed()) {
        // Waited again for the rest, without the closed ones.
        if (state_->count == 0) {
            ::Sleep(timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
            return 0;
        }
        woken = ::WSAPoll(state_->watched, static_cast<ULONG>(state_->count), timeoutMs);
    }
    if (woken <= 0) {
        return woken;
    }
    int count = 0;
    bool closedAmong = false;
    for (std::size_t i = 0; i < state_->count && count < capacity; ++i) {
        const SHORT ready = state_->watched[i].revents;
        if ((ready & POLLNVAL) != 0) {
            closedAmong = true;  // dropped below, and never reported
            continue;
        }
        if (ready != 0) {
            events[count].token = state_->tokens[i];
            events[count].ready = readiness(ready);
            ++count;
        }
    }
    if (closedAmong) {
        state_->dropClosed();
    }
    return count;
}

bool spreadsConnections() { return false; }

int sharePort(SOCKET /*handle*/) { return 0; }

}  // namespace platform
