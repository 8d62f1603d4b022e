// What a failed accept means for the server, in both of its modes, and the
// one line each shortage is reported with.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

#include "app/console.h"
#include "tarnik/platform/winsock.h"

// Accepting fails for want of descriptors or memory while the machine is at
// its limits; that passes when connections close, so it is no reason to stop.
inline bool isExhaustion(int socketError) {
    return socketError == platform::WSAEMFILE || socketError == platform::WSAENOBUFS;
}

// A client that reset or gave up its connection before it was accepted: the
// socket library reports it to accept (Windows does, some implementations as
// "not connected"; Linux drops it), and it says nothing about the next one.
inline bool isGoneBeforeAccept(int socketError) {
    return socketError == platform::WSAECONNRESET || socketError == platform::WSAECONNABORTED ||
           socketError == platform::WSAENOTCONN;
}

// The lines of the shortages, each printed once an episode.
constexpr const char* kOutOfDescriptorsLine =
    "out of descriptors while accepting a connection; retrying.\n";
constexpr const char* kOutOfMemoryLine = "out of memory for a connection; it was closed.\n";

// Whether a client waits in the accept queue of any of the listeners, now.
inline bool clientsWaiting(const int* listeners, std::size_t count) {
    for (std::size_t first = 0; first < count; first += platform::WS_FD_SETSIZE) {
        platform::fd_set readable;
        platform::fdZero(&readable);
        for (std::size_t i = first; i < count && i < first + platform::WS_FD_SETSIZE; ++i) {
            platform::fdAdd(listeners[i], &readable);
        }
        const platform::timeval now{0, 0};
        if (platform::select(0, &readable, nullptr, nullptr, &now) != 0) {
            return true;  // one waits, or the look failed: the episode goes on
        }
    }
    return false;
}

// One line for each episode of a shortage met while accepting: the episode
// begins with the first failure and is over once no client waits in an
// accept queue. A burst of clients met while short is said once, however
// its failures interleave with the accepts that succeed as connections
// close, in either mode and across every event loop.
class AcceptShortage {
public:
    explicit AcceptShortage(const char* line) : line_(line) {}
    virtual ~AcceptShortage() = default;
    AcceptShortage(const AcceptShortage&) = delete;
    AcceptShortage& operator=(const AcceptShortage&) = delete;

    // A failure: the line when it begins an episode.
    void failed() {
        std::lock_guard<std::mutex> hold(lock_);
        if (!on_.load(std::memory_order_relaxed)) {
            on_.store(true, std::memory_order_relaxed);
            consoleLine("%s", line_);
        }
    }
    // Ends the episode when no client waits on any of the listeners. A
    // plain load while none is on.
    void endIfNoneWaits(const int* listeners, std::size_t count) {
        if (!on_.load(std::memory_order_relaxed)) {
            return;
        }
        std::lock_guard<std::mutex> hold(lock_);
        if (on_.load(std::memory_order_relaxed) && !clientsWaiting(listeners, count)) {
            on_.store(false, std::memory_order_relaxed);
        }
    }
    bool on() const { return on_.load(std::memory_order_relaxed); }

private:
    const char* line_;
    std::mutex lock_;
    std::atomic<bool> on_{false};
};
