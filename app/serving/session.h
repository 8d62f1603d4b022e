// The connection session: what serving connections means, written once for
// both modes of the server. The thread-per-connection mode
// (app/serving/connection_threads.cpp) and the event mode
// (app/serving/event_loops.cpp) differ only in how they wait: a thread that
// blocks in each transfer, or a loop that waits on readiness. Everything else
// they ask of the session: what a failed accept means and the one line each
// shortage is said with, the connection limit, the connection line, the
// answer to every request with its console line, the list it is answered
// from (swapped whole at a reload), the idle time-out, and the stop with its
// deadlines.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>

#include "app/metrics/registry.h"
#include "app/places/served_list.h"
#include "app/serving/request_blocks.h"
#include "app/serving/server_options.h"
#include "tarnik/net/socket_types.h"
#include "tarnik/net/tcp_client.h"

// One line for each episode of a shortage: failures less than a second apart
// are one episode. A burst of clients met while short is said once, however
// its failures interleave with the accepts that succeed as connections
// close, in either mode and across every event loop; a shortage that comes
// back after a quiet second is said again.
class AcceptShortage {
public:
    // Not polymorphic: a member call during a shortage of descriptors must
    // not need the sanitizers' type check, which takes a descriptor itself.
    explicit AcceptShortage(const char* line) : line_(line) {}
    AcceptShortage(const AcceptShortage&) = delete;
    AcceptShortage& operator=(const AcceptShortage&) = delete;

    // A failure: the line when it begins an episode.
    void failed();

private:
    static constexpr std::chrono::seconds kQuietGap{1};

    const char* line_;
    std::mutex lock_;
    bool seen_ = false;
    std::chrono::steady_clock::time_point last_;
};

// One connection's pace, for the idle time-out: when its time began. Between
// requests it runs from the last progress (the connection's start, a request
// come whole, replies the peer took); once the first byte of a request block
// has come it runs from that byte, and the later bytes of the same block do
// not renew it. So a block must come whole within the idle time-out from its
// first byte, and a peer that trickles holds its place no longer than a
// silent one. Both modes keep one for each connection and ask the session
// what it means (ServingPolicy::idleSince, timeLeft).
class ConnectionPace {
public:
    using Clock = std::chrono::steady_clock;

    ConnectionPace() = default;
    explicit ConnectionPace(Clock::time_point now) : since_(now) {}

    // A receive took bytes: whole, whether they completed a request block;
    // held, the bytes of a block not yet whole after them.
    void received(Clock::time_point now, bool whole, std::size_t held) {
        if (whole || !inBlock_) {
            since_ = now;
        }
        inBlock_ = held > 0;
    }
    // The peer took replies: it is not idle, whatever it sends meanwhile (a
    // connection whose replies wait is not read).
    void progressed(Clock::time_point now) { since_ = now; }
    Clock::time_point since() const { return since_; }

private:
    Clock::time_point since_{};
    bool inBlock_ = false;
};

// The time from now until then, as the library's waits take it: at least a
// microsecond past it, so that the wait's end finds it passed; zero once it
// has.
inline tarnik::TimeValue timeUntil(std::chrono::steady_clock::time_point then) {
    const long long left = std::chrono::duration_cast<std::chrono::microseconds>(
                               then - std::chrono::steady_clock::now())
                               .count();
    const long long wait = left < 0 ? 0 : left + 1;
    return {static_cast<long>(wait / 1000000), static_cast<long>(wait % 1000000)};
}

// What an accept came to, for the mode that takes the next.
enum class AcceptOutcome {
    Again,  // nothing to serve (the client had gone, or there was no memory
            // for it and it was closed): accept the next at once
    Later,  // out of descriptors: the clients stay queued; try again a little later
    Empty,  // no client waits (an accept that never waits found none)
    End,    // accepting failed for good: the server stops as on a signal
};

class ServingPolicy {
public:
    using Clock = std::chrono::steady_clock;

    ServingPolicy(ServedList& list, const ServerOptions& options);
    ServingPolicy(const ServingPolicy&) = delete;
    ServingPolicy& operator=(const ServingPolicy&) = delete;

    // The list requests are answered from: each serving thread reads it
    // through a ListReader of its own (ServingThread's).
    ServedList& list() const { return list_; }
    const ServerOptions& options() const { return options_; }

    // Where the serving threads count for the metrics (--metrics): set
    // before the first serving thread starts; null, the default, counts
    // nothing and reads no clock.
    void countInto(MetricsRegistry* registry) { metrics_ = registry; }
    MetricsRegistry* metrics() const { return metrics_; }

    // --- The connection limit (--max-connections) ---
    //
    // A place among the open connections is claimed before each accept and
    // given back once the connection is closed (or the accept took none), so
    // that the threads and loops together never pass the limit.

    // Claims a place without waiting: false at the limit.
    bool claimPlace();
    // Waits until a place can be claimed and claims it: false, none claimed,
    // when a stop is requested first (woken by wake) or the deadline passes.
    bool waitForPlace(Clock::time_point deadline = Clock::time_point::max());
    // The same, stop or not: false only when the deadline passes first (a
    // stop that takes the clients still queued).
    bool waitForPlaceUntil(Clock::time_point deadline);
    void releasePlace();
    // A connection whose stream has ended gives its place to a queued
    // client while it waits for its peer to close (endClosing once closed):
    // it counts as open for waitUntilNoneOpen until then.
    void releasePlaceToClose();
    void endClosing();
    // Whether a place could be claimed now.
    bool hasRoom() const;
    // Wakes waitForPlace to see a stop request.
    void wake();
    // Waits until every place is given back and every connection that gave
    // its place to close has closed: false when the deadline passed first.
    bool waitUntilNoneOpen(Clock::time_point deadline);

    // --- Accepting ---

    // What a failed accept with this socket error number means, the place
    // claimed for it given back: a client gone before it was accepted is
    // passed over; no memory for its endpoint, or no descriptor, is said once
    // an episode, and counted as a refusal on counter when one is given;
    // any other failure is said once and requests a stop.
    AcceptOutcome acceptFailed(int socketError, RequestCounter* counter = nullptr);
    // The wait for connections failed: said as a failed accept is, and a stop
    // requested.
    void waitFailed();
    // An accepted connection that could not be served, and was closed: for
    // want of memory (its place among the open connections, its slot, the
    // start of a request, replies not yet taken), or of a place in an event
    // loop's watch. Each says so with its line; a connection turned away
    // before it was served is counted as refused on counter when one is
    // given (a watch the system refused, at its limit of watches, as a
    // limit).
    void outOfMemory(RequestCounter* refusedOn = nullptr);
    void notWatched(RequestCounter* counter = nullptr);
    // A thread start for an accepted connection failed: the connection
    // waits, and the start is tried again. Said once an episode, and each
    // failure counted as refused on counter when one is given, as a failed
    // accept is for want of descriptors.
    void noThread(RequestCounter* counter = nullptr);

    // --- The idle time-out (--idle-timeout) ---

    // 0: a connection may stay silent for ever.
    std::chrono::seconds idleTimeout() const {
        return std::chrono::seconds(options_.idleTimeoutSeconds);
    }
    // Whether a connection at that pace is to be closed now: silent for the
    // time-out, or a request block begun that long ago and not yet whole.
    bool idleSince(const ConnectionPace& pace, Clock::time_point now) const {
        return options_.idleTimeoutSeconds > 0 && now - pace.since() >= idleTimeout();
    }
    // How long a connection at that pace may still wait for its peer: zero
    // once it is to be closed, Clock::duration::max() without a time-out.
    Clock::duration timeLeft(const ConnectionPace& pace, Clock::time_point now) const;
    // How long a connection closed for its silence waits for its peer to
    // close too, once its stream has ended (ServingThread::endStream): a
    // request that crossed the end is dropped rather than met with a reset.
    static constexpr std::chrono::seconds kClosingBound{2};

    // --- The drain (--drain) and the listener ---
    //
    // A stop request from outside (a signal) begins the drain: the server
    // is reported not ready at once, and serves and accepts as before for
    // the drain's time, so that a balancer's checks take it out of rotation
    // while no client is refused; then the stop begins. Without a drain, or
    // for a stop the program asked for itself, it begins at the request.

    // Notes a stop request, the first call alone: the drain's end is set,
    // the metrics say not ready from now on and a service manager is told
    // the server is stopping. Any thread may call it; whichever thread sees
    // the request first does, before anything of the stop is carried out,
    // so that the manager hears of it before the process ends.
    void noteStopRequest();
    // Whether the stop is due: a stop has been requested and its drain is
    // over. One atomic load while no stop is requested.
    bool stopDue();
    // Once a stop is requested: when the drain ends (the request itself
    // without one).
    Clock::time_point drainEnd() const { return drainEnd_; }

    // The listener was handed over by a service manager, which keeps it
    // open past this process: at a stop the clients still queued are left
    // there, for the next instance, instead of being taken.
    void listenerInherited() { listenerInherited_ = true; }
    bool takesQueueAtStop() const { return !listenerInherited_; }

    // --- The stop ---
    //
    // From its beginning, the connections get three quarters of the stop
    // time-out to take the clients still queued, to answer every whole
    // request already sent and to end; the console gets the rest and
    // whatever they leave.

    // The first call begins the stop and sets its deadlines; later calls do
    // nothing.
    void beginStop();
    bool stopping() const { return stopping_.load(std::memory_order_acquire); }
    // Once stopping.
    Clock::time_point connectionsDeadline() const { return connectionsDeadline_; }
    Clock::time_point stopDeadline() const { return stopDeadline_; }
    // Writes every line printed, by the stop's deadline: true when all is
    // written (or never can be) and every connection has ended, so that the
    // process may end as usual; false when a connection or the console
    // still waits on a peer, and the exit handlers would wait with it.
    bool finish(bool everyConnectionEnded);

private:
    void failedForGood();

    ServedList& list_;
    const ServerOptions& options_;
    MetricsRegistry* metrics_ = nullptr;
    AcceptShortage outOfDescriptors_;
    AcceptShortage outOfMemory_;
    AcceptShortage noThread_;
    std::atomic<bool> failedForGood_{false};

    std::atomic<int> open_{0};
    std::atomic<int> closing_{0};
    // Threads in a wait on the places: only then does a release take the lock.
    std::atomic<int> waiters_{0};
    mutable std::mutex lock_;
    std::condition_variable changed_;

    std::once_flag requestOnce_;
    Clock::time_point drainEnd_;  // written before requestNoted_ is set
    std::atomic<bool> requestNoted_{false};
    bool listenerInherited_ = false;

    std::once_flag stopOnce_;
    Clock::time_point connectionsDeadline_;  // written before stopping_ is set
    Clock::time_point stopDeadline_;
    std::atomic<bool> stopping_{false};
};

// What becomes of the bytes a receive took.
enum class Received {
    Answered,   // whole requests came and are answered (perhaps none yet)
    Nothing,    // nothing had arrived: everything the peer sent is read
    PeerEnded,  // the peer ended its stream; a block only partly sent is not answered
    Failed,     // the connection failed
    NoMemory,   // no memory to keep the start of a request: it cannot be followed
};

// One serving thread's part of the session: each connection thread has one,
// each event loop one, and the accept loop one. Every request either mode
// answers passes through it, on the list served when it began, and is
// counted in the thread's own counts when the metrics are on; when it ends
// its thread's console lines are handed over.
class ServingThread {
public:
    explicit ServingThread(ServingPolicy& policy);
    ~ServingThread();
    ServingThread(const ServingThread&) = delete;
    ServingThread& operator=(const ServingThread&) = delete;

    ServingPolicy& policy() { return policy_; }

    // A connection begins: its line names the client, its transfers that
    // wait are bounded by the idle time-out (each wait of a send; a receive
    // waits through awaitPeer), and it is counted as accepted and open.
    // closed: it has ended, on the thread that opened it.
    void opened(TARNIKnet_tcpClient_c& endpoint);
    void closed() {
        if (counter_) {
            counter_->closed();
        }
    }

    // The thread's counts; null when the metrics are off.
    RequestCounter* counter() { return counter_ ? &*counter_ : nullptr; }
    // When a request was whole, for its duration: the metrics' clock, or
    // no reading at all when they are off.
    MetricsClock::time_point requestWhole() const {
        return counter_ ? MetricsClock::now() : MetricsClock::time_point();
    }
    // A reply has been handed to the system: its request is counted, found
    // or not, with the time since it was whole.
    void handed(bool found, MetricsClock::time_point whole) {
        if (counter_) {
            counter_->answered(found, whole);
        }
    }

    // Answers one request block into reply (the text and its NUL; the bytes
    // after it are left as they were) and prints its queried line: the
    // reply text's length; *found, when given, whether a record was found.
    // Outside a turn the request holds the list served for its lookup
    // alone; inside one, until the turn ends.
    int replyTo(const char* request, char* reply, bool* found = nullptr);

    // An event loop's turn, from its wait's return to its next wait: the
    // requests it answers read one list, taken at the first of them and let
    // go at endTurn, since nothing in between waits; a turn that answers
    // nothing holds no list. A connection thread takes no turns: it lets its
    // list go before each reply, whose send may wait.
    void beginTurn() { inTurn_ = true; }
    void endTurn() {
        if (turnList_ != nullptr) {
            reader_.end();
            turnList_ = nullptr;
        }
        inTurn_ = false;
    }

    // Receives what has arrived on the connection without waiting, as much
    // as completes at most blocks whole requests (in: room for that many
    // blocks), keeps the start of a request that is not yet whole in
    // requests, and answers each whole one, in order, into out (room for
    // that many blocks), each reply block whole: its text, its NUL and zeros.
    // *replies is the bytes of replies written; found, when given (room for
    // that many flags), says of each whether a record was found.
    Received receive(TARNIKnet_tcpClient_c& endpoint, RequestBlocks& requests, std::size_t blocks,
                     char* in, char* out, std::size_t* replies, bool* found = nullptr);

    // What a connection thread's wait for its peer came to.
    enum class Awaited {
        Readable,  // something can be read: bytes, or the peer's end of the stream
        Stop,      // the stop is due (its drain, if any, is over)
        Closed,    // the idle time-out's rule closes the connection, or the wait failed
    };
    // A connection thread's one wait before each receive: for its peer's
    // next bytes, the stop request and the drain's end alike, so that a stop
    // finds every waiting thread without touching its connection (a
    // connection whose receiving side is shut resets on any later data, and
    // the reset throws away the replies its peer has not read yet). Closed
    // once the connection is to be closed by the idle time-out's rule first
    // (pace: ServingPolicy::timeLeft), or the wait failed.
    Awaited awaitPeer(TARNIKnet_tcpClient_c& endpoint, const ConnectionPace& pace);

    // Once a connection's last reply is sent and it is to close (at a stop,
    // or after the idle time-out): its stream ends after that reply, and
    // what the peer sends from then on is read and dropped until the peer
    // closes too. Closing with bytes unread would reset the connection, and a
    // reset throws away the replies the peer has not read yet; every request
    // left unanswered is the client's to send again on a new connection.
    //
    // endStream, for a thread that may wait: ends the stream and reads
    // (into scratch, of size bytes) until the peer closes or the deadline
    // passes. The caller closes it.
    void endStream(TARNIKnet_tcpClient_c& endpoint, char* scratch, int size,
                   ServingPolicy::Clock::time_point deadline);
    // The same at a stop, by the connections' deadline.
    void endStream(TARNIKnet_tcpClient_c& endpoint, char* scratch, int size) {
        endStream(endpoint, scratch, size, policy_.connectionsDeadline());
    }
    // For a loop that never waits: endStream without the wait, and
    // dropArrived for each time the connection is readable after it. True
    // once the peer has closed (or the connection failed): it may be closed
    // now; false while it is still open and is to be watched for readable.
    bool endStreamNow(TARNIKnet_tcpClient_c& endpoint, char* scratch, int size);
    static bool dropArrived(TARNIKnet_tcpClient_c& endpoint, char* scratch, int size);

private:
    ServingPolicy& policy_;
    ListReader reader_;
    std::optional<RequestCounter> counter_;
    bool inTurn_ = false;
    const WoEIDList* turnList_ = nullptr;
};
