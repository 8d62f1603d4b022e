// The open connections, by socket handle: how many there are, for the limit
// on them, and which to wake when the server stops.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "app/common/growable.h"

// The stack of a connection thread. Its deepest path (a request without a
// NUL looked up and answered, the connection and query lines formatted, a
// write that fails, a read that waits for readiness) takes 3.6 KiB below
// the thread's body in a Release build and 5.5 KiB under AddressSanitizer;
// a signal handler may take a few more. 64 KiB leaves ten times that, and
// 2,000 connections reserve 128 MiB of address space instead of 16 GiB.
// tests/app/connection_stack_test.cpp runs that path on such a stack.
constexpr unsigned kConnectionStackSize = 64 * 1024;

class OpenConnections {
public:
    using Clock = std::chrono::steady_clock;

    // A connection is open from before its thread starts until its thread has
    // printed its last line and is about to close it. False, the connection
    // not added, when memory ran out.
    bool add(int handle);
    void remove(int handle);

    // Waits until fewer than limit are open (0: no limit) or a stop has been
    // requested; true when there is room.
    bool waitForRoom(std::size_t limit);
    // Wakes waitForRoom to see a stop request.
    void wake();

    // Waits until fewer than limit are open (0: no limit) or the deadline
    // has passed, stop or not; true when there is room.
    bool waitForRoomUntil(std::size_t limit, Clock::time_point deadline);

    // From now on every connection answers the requests its client has sent
    // and ends, by the deadline: the receiving side of each that has nothing
    // to read is shut, so that a thread waiting for a request sees its peer
    // closed; one with something to read takes it first.
    void beginStop(Clock::time_point deadline);
    // Read by every connection thread after each reply; a plain load.
    bool stopping() const { return stopping_.load(std::memory_order_acquire); }
    // The stop's deadline for the connections, once stopping.
    Clock::time_point deadline() const { return deadline_; }
    // Waits until none is open: false when the deadline passed first.
    bool waitUntilNone(Clock::time_point deadline);

private:
    std::mutex lock_;
    std::condition_variable changed_;
    Growable<int> handles_;
    Clock::time_point deadline_;  // written before stopping_ is set
    std::atomic<bool> stopping_{false};
};

// Whether the socket has something to read now (data, or the peer's end of
// the stream), without waiting.
bool hasSomethingToRead(int handle);
