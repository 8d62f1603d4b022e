// The event mode of the server (--workers=N): N threads, each a loop of the
// library's connection layer (TARNIKnet_connectionLoop_c) that serves every
// connection it accepts through the connection session
// (app/serving/session.h), as a connection thread does: only the waiting
// differs. Each loop has a listener of its own where the system spreads new
// connections across listeners on one port; otherwise they share one.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "app/common/growable.h"
#include "app/serving/session.h"
#include "tarnik/net/tcp_server.h"

class EventLoop;

class EventLoops {
public:
    explicit EventLoops(ServingPolicy& policy);
    ~EventLoops();
    EventLoops(const EventLoops&) = delete;
    EventLoops& operator=(const EventLoops&) = delete;

    // Starts one thread per worker, with its loop on the listeners: one
    // each, or one shared by all. 0, or the socket error number of a loop
    // that could not be set up (none is started then), or the system's of a
    // thread that could not be started. The threads exist when it returns,
    // and wait for go() before they serve.
    int start(const Growable<TARNIKnet_tcpServer_c*>& listeners, int workers);
    void go();

    // After a stop request: waits until no loop accepts any more, so that
    // the listeners may be closed.
    void waitUntilNotAccepting();

    // Waits until every loop has ended: after a stop request, each by the
    // session's deadline for the connections, as the connection threads do.
    // At once when the loops were never told to go.
    void join();

    // What the loops share beside the session: which of them still accept,
    // which still run, and whether they may begin.
    struct Shared {
        std::mutex lock;
        std::condition_variable changed;
        int accepting = 0;
        int running = 0;  // loop threads not yet ended
        bool going = false;
    };

private:
    static unsigned runLoop(void* loop);

    ServingPolicy& policy_;
    Shared shared_;
    Growable<std::unique_ptr<EventLoop>> loops_;
};
