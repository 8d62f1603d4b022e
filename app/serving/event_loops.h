// The event mode of the server (--workers=N): N threads, each a loop of the
// library's connection layer (TARNIKnet_connectionLoop_c) that serves every
// connection it accepts through the connection session
// (app/serving/session.h), as a connection thread does: only the waiting
// differs. The loops take their connections from one listener, in turn
// (ConnectionSpread).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

#include "app/common/growable.h"
#include "app/serving/session.h"
#include "tarnik/net/tcp_server.h"

class EventLoop;

// How the loops share the connections of their one listener: a loop takes
// the next only while no loop holds fewer, so that they spread evenly
// whichever loop the system wakes first. (A listener of each loop's own on
// one port would leave the spread to the system's hash of each client's
// address and port: with a few connections, some loops would serve three
// times what others do, or none.) A loop that holds more stands aside, and
// whichever loop stands aside wakes those standing aside that would now
// take the next, so that a client never waits for a loop that does not
// look; so does a loop that rests. Any loop's thread may call any
// operation.
class ConnectionSpread {
public:
    // Room for loops loops; false when it cannot be had.
    bool open(std::size_t loops);
    std::size_t loops() const { return count_; }

    // The connections loop now holds, and what it held at the last word.
    void hold(std::size_t loop, std::size_t connections);
    std::size_t held(std::size_t loop) const;
    // Whether loop takes the next connection: no loop that takes any holds
    // fewer.
    bool takesNext(std::size_t loop) const;
    // The loop takes no connection for now (short of descriptors or memory,
    // or no longer accepting), so that the others share without it; and
    // takes them again.
    void setResting(std::size_t loop, bool resting);
    // The loop stands aside (it held more than another), and comes back.
    void standAside(std::size_t loop);
    void comeBack(std::size_t loop);
    // Whether the loop stands aside, and would now take the next: to be
    // woken, so that it comes back.
    bool toWake(std::size_t loop) const;

private:
    struct Share {
        std::atomic<std::size_t> held{0};
        std::atomic<bool> aside{false};
        std::atomic<bool> resting{false};
    };
    std::unique_ptr<Share[]> shares_;
    std::size_t count_ = 0;
};

class EventLoops {
public:
    explicit EventLoops(ServingPolicy& policy);
    ~EventLoops();
    EventLoops(const EventLoops&) = delete;
    EventLoops& operator=(const EventLoops&) = delete;

    // Starts one thread per worker, with its loop on the listener. 0, or
    // the socket error number of a loop that could not be set up (none is
    // started then), or the system's of a thread that could not be started.
    // The threads exist when it returns, and wait for go() before they
    // serve.
    int start(TARNIKnet_tcpServer_c& listener, int workers);
    void go();

    // After a stop request: waits until no loop accepts any more, so that
    // the listeners may be closed.
    void waitUntilNotAccepting();

    // Waits until every loop has ended: after a stop request, each by the
    // session's deadline for the connections, as the connection threads do.
    // At once when the loops were never told to go.
    void join();

    // How the loops' connections are spread, as each last said.
    const ConnectionSpread& spread() const { return shared_.spread; }

    // What the loops share beside the session: which of them still accept,
    // which still run, and whether they may begin.
    struct Shared {
        std::mutex lock;
        std::condition_variable changed;
        int accepting = 0;
        int running = 0;  // loop threads not yet ended
        bool going = false;
        // Set before the loops start, read-only after.
        ConnectionSpread spread;
        Growable<EventLoop*> loops;
    };

private:
    static unsigned runLoop(void* loop);

    ServingPolicy& policy_;
    Shared shared_;
    Growable<std::unique_ptr<EventLoop>> loops_;
};
