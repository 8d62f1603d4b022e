// The event mode of the server (--workers=N): N threads, each an event loop
// over non-blocking sockets that serves every connection it accepts, with
// the protocol, console lines, limits and stop of the thread-per-connection
// mode. Each loop has a listener of its own where the system spreads new
// connections across listeners on one port; otherwise they share one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "app/common/growable.h"
#include "app/places/place_list.h"
#include "app/serving/accept_errors.h"
#include "app/serving/server_options.h"

class EventLoop;

class EventLoops {
public:
    EventLoops(const WoEIDList& list, const ServerOptions& options);
    virtual ~EventLoops();
    EventLoops(const EventLoops&) = delete;
    EventLoops& operator=(const EventLoops&) = delete;

    // Starts one thread per worker, with its loop on the listening sockets:
    // one each, or one shared by all. 0, or the socket error number of a
    // loop that could not be set up (none is started then), or the system's
    // of a thread that could not be started. The threads exist when it
    // returns, and wait for go() before they serve.
    int start(const std::vector<int>& listeners, int workers);
    void go();

    // After a stop request: waits until no loop accepts any more, so that
    // the listeners may be closed.
    void waitUntilNotAccepting();

    // Waits until every loop has ended: after a stop request, each within
    // three quarters of the stop bound, as the connection threads do. At
    // once when the loops were never told to go.
    void join();

    // Shared by the loops: the connections open, against the limit, the
    // shortages met while accepting, and the loops that still accept.
    struct Shared {
        std::atomic<int> open{0};
        AcceptShortage outOfDescriptors{kOutOfDescriptorsLine};
        AcceptShortage outOfMemory{kOutOfMemoryLine};
        std::mutex lock;
        std::condition_variable changed;
        int accepting = 0;
        int running = 0;  // loop threads not yet ended
        bool going = false;
    };

private:
    static unsigned runLoop(void* loop);

    const WoEIDList& list_;
    const ServerOptions& options_;
    Shared shared_;
    Growable<std::unique_ptr<EventLoop>> loops_;
};
