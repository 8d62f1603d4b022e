// A wake for a poller: a handle that turns readable when another thread
// signals it, so that a loop waiting without a time limit wakes for work
// posted to it. An eventfd on Linux; on Windows, whose WSAPoll waits on
// sockets alone, a UDP socket on the loopback address that a signal sends
// one datagram to (no connection to set up, and nothing on the network).
// Private to the platform layer and the connection layer.
#pragma once

#include <atomic>

#include "platform/winsock.h"

namespace platform {

class Wake {
public:
    // Opens nothing: construction cannot fail.
    Wake() = default;
    ~Wake();
    Wake(const Wake&) = delete;
    Wake& operator=(const Wake&) = delete;

    // 0, or the socket error number (10024 out of descriptors ...).
    int open();
    // The handle a poller watches as readable; 0 before open.
    SOCKET handle() const { return handle_; }
    // From any thread: the handle turns readable, and stays so until taken.
    // Signals before the next take make one. Nothing is allocated.
    void signal();
    // On the waiting thread: the handle is readable no more until the next
    // signal.
    void take();

private:
    SOCKET handle_ = 0;
    // A signal is sent only when none waits untaken, so that the handle's
    // counter or buffer never fills.
    std::atomic<bool> signalled_{false};
};

}  // namespace platform
