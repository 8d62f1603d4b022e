#include "app/serving/event_loops.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "app/common/protocol.h"
#include "app/serving/request_blocks.h"
#include "tarnik/net/connection_loop.h"
#include "tarnik/net/socket_errors.h"
#include "tarnik/net/tcp_client.h"
#include "tarnik/runtime/process.h"
#include "tarnik/runtime/thread.h"

namespace {

using Clock = ServingPolicy::Clock;
using tarnik::ConnectionToken;

// Replies one connection may have waiting for its peer to take them (the
// bound of its send queue); its requests are not read meanwhile, so a peer
// that stops reading holds at most this much here, and the rest stays in
// the system's buffers and its own.
constexpr std::size_t kMostWaiting = 64 * kBlockBytes;
// How often a loop paused at the connection limit looks whether a place has
// come free, another loop's included.
constexpr int kPlaceLookMs = 50;
// The loop's timers.
constexpr std::uint64_t kPlaceTimer = 1;
constexpr std::uint64_t kStopTimer = 2;
constexpr std::uint64_t kRestTimer = 3;
constexpr std::uint64_t kDrainTimer = 4;

// A reply not yet handed to the system whole, for the metrics: when its
// request was whole, and whether it found a record.
struct PendingReply {
    MetricsClock::time_point whole;
    bool found;
};

// With the metrics on, while replies wait in the layer's send queue: those
// replies, in order, and the bytes of the first of them already handed.
struct PendingReplies {
    Growable<PendingReply> replies;
    std::size_t handedOfFirst = 0;
};

// What a loop keeps for each connection beside the layer's own: the start
// of a request not yet whole, its pace, and how far its replies have gone.
// Small, since every idle connection holds one.
struct Connection {
    RequestBlocks requests;
    ConnectionPace pace;
    std::unique_ptr<PendingReplies> pending;
    // The bytes the layer held queued at the last look (at most the bound):
    // what has gone since was handed to the system.
    std::uint32_t queued = 0;
    bool reading = true;
    // The peer has ended its stream: what it sent is answered, then closed.
    bool peerDone = false;
    // At a stop: all the peer had sent by then has been read.
    bool drained = false;
    // Its stream has ended (ServingThread::endStreamNow): what the peer
    // still sends is dropped until it closes, or until its deadline.
    bool closing = false;
};

static_assert(sizeof(Connection) <= 48, "an idle connection's record is a small allocation");

int millisecondsUntil(Clock::duration left) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms <= 0 ? 0 : ms >= INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

}  // namespace

// One event loop of the mode, on the library's connection layer: the layer
// accepts, queues what a peer does not take yet, keeps the deadlines and
// timers and closes without waiting; the loop answers what arrives through
// its ServingThread, as a connection thread does.
class EventLoop : public TARNIKnet_connectionHandler_c {
public:
    EventLoop(ServingPolicy& policy, EventLoops::Shared& shared, std::size_t index)
        : policy_(policy), shared_(shared), index_(index) {}
    ~EventLoop() override { forgetAll(); }
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    EventLoops::Shared& shared() { return shared_; }
    // From another loop's thread: this loop stands aside and would take
    // the next connection now.
    void wake() { loop_.wake(); }

    int open(TARNIKnet_tcpServer_c& listener) {
        listener_ = &listener;
        if (const int error = loop_.open(*this); error != 0) {
            return error;
        }
        // Everything a loop needs for every turn, taken before it serves.
        in_.reset(new (std::nothrow) char[kMostWaiting]);
        out_.reset(new (std::nothrow) char[kMostWaiting]);
        found_.reset(new (std::nothrow) bool[kMostWaiting / kBlockBytes]);
        if (!in_ || !out_ || !found_) {
            return tarnik::kNoBufferSpace;
        }
        if (const int error = loop_.setSendBound(kMostWaiting); error != 0) {
            return error;
        }
        if (const int error = loop_.listen(listener); error != 0) {
            return error;
        }
        // Without the stop requests taken, a stop is only what a failure asks.
        if (tarnik::stopRequestHandle() > 0) {
            if (const int error = loop_.watchStopRequests(); error != 0) {
                return error;
            }
        }
        return 0;
    }

    // Serves until the stop is done, on the loop's own thread, whose console
    // lines are handed over as it returns.
    void run() {
        ServingThread thread(policy_);
        thread_ = &thread;
        // The requests of one turn read one list: nothing in a turn waits.
        thread.beginTurn();
        for (;;) {
            const int error = loop_.run();
            if (error == 0) {
                break;
            }
            // The wait failed: said as a failed accept is, and the stop
            // begins; a wait that keeps failing does not hold it past its
            // bound.
            policy_.waitFailed();
            if (!stopping_) {
                beginStop();
            }
            if (Clock::now() >= deadline_) {
                closeEverything();
                break;
            }
        }
        thread.endTurn();
        thread_ = nullptr;
    }

private:
    // --- What the layer tells ---

    // A place among the open connections is claimed before each accept, so
    // that loops together never pass the limit; at it, the listener pauses
    // until one comes free.
    bool admit(TARNIKnet_tcpServer_c& /*listener*/) override {
        // A rest is over when the layer tries the listener again.
        if (resting_) {
            resting_ = false;
            shared_.spread.setResting(index_, false);
        }
        // At a stop every loop takes the queue, whoever holds what.
        if (!stopping_ && !shared_.spread.takesNext(index_)) {
            standAside();
            return false;
        }
        if (!policy_.claimPlace()) {
            paused_ = true;
            return false;
        }
        return true;
    }

    void acceptFailed(TARNIKnet_tcpServer_c& /*listener*/, int error) override {
        switch (policy_.acceptFailed(error, thread_->counter())) {
            case AcceptOutcome::Again:
                // The library closed a client it had no memory for: the
                // layer rests the listener as for a shortage.
                if (error == tarnik::kNotEnoughMemory) {
                    restUntil_ = now() + std::chrono::milliseconds(
                                             TARNIKnet_connectionLoop_c::kDefaultAcceptPauseMs);
                    rest();
                }
                return;
            case AcceptOutcome::Later:
                // The clients stay queued; the layer rests the listener.
                restUntil_ = now() + std::chrono::milliseconds(
                                         TARNIKnet_connectionLoop_c::kDefaultAcceptPauseMs);
                rest();
                return;
            case AcceptOutcome::Empty:
                if (stopping_) {
                    stopAccepting();  // the queue is empty
                }
                return;
            case AcceptOutcome::End: stopAccepting(); return;
        }
    }

    void accepted(TARNIKnet_tcpServer_c& /*listener*/, ConnectionToken token) override {
        auto* connection = new (std::nothrow) Connection;
        if (connection == nullptr) {
            loop_.close(token);
            policy_.releasePlace();
            policy_.outOfMemory(thread_->counter());
            return;
        }
        connection->pace = ConnectionPace(now());
        loop_.setContext(token, connection);
        shared_.spread.hold(index_, loop_.connections());
        thread_->opened(*loop_.endpoint(token));
        if (stopping_) {
            // Taken from the queue at a stop: it answers what its client
            // has sent, and ends.
            drain(token, *connection);
            return;
        }
        armDeadline(token, *connection);
    }

    void readable(ConnectionToken token) override {
        Connection& connection = connectionOf(token);
        if (connection.closing) {
            if (ServingThread::dropArrived(*loop_.endpoint(token), in_.get(),
                                           static_cast<int>(kMostWaiting))) {
                close(token, connection);
            }
            return;
        }
        if (stopping_) {
            drain(token, connection);
            return;
        }
        readRequests(token, connection);
    }

    // Every reply queued has gone.
    void drained(ConnectionToken token) override {
        Connection& connection = connectionOf(token);
        settle(connection, 0);
        if (connection.closing) {
            return;
        }
        if (connection.peerDone) {
            close(token, connection);
        } else if (stopping_ && connection.drained) {
            finish(token, connection);
        } else if (stopping_) {
            drain(token, connection);
        } else {
            updateReading(token, connection);
            armDeadline(token, connection);
        }
    }

    // The layer closed the connection: a send of its queue failed, or a
    // peer not read went away.
    void closed(ConnectionToken token, int /*error*/) override { forget(connectionOf(token)); }

    // The idle time-out, by the connection's pace: replies the peer took
    // since are progress.
    void deadlinePassed(ConnectionToken token) override {
        Connection& connection = connectionOf(token);
        if (connection.closing) {
            close(token, connection);  // its peer did not close in time
            return;
        }
        settle(connection, loop_.queued(token));
        if (policy_.idleSince(connection.pace, now())) {
            startClosing(token, connection, now() + ServingPolicy::kClosingBound);
        } else {
            armDeadline(token, connection);
        }
    }

    void timerExpired(std::uint64_t id) override {
        if (id == kPlaceTimer) {
            placeTimer_ = false;  // the turn's end looks at the places
        } else if (id == kDrainTimer) {
            lookAtStop();
        } else if (id == kStopTimer) {
            if (Clock::now() >= deadline_) {
                // A peer that does not take its replies, or a queue that
                // does not empty, does not hold the stop.
                closeEverything();
            } else {
                startStopTimer();
            }
        }
    }

    void stopRequested() override { lookAtStop(); }

    void turnEnded() override {
        // A stop another loop's failure asked for comes this way.
        lookAtStop();
        // Connections closed in the turn, or other loops' taken: the loop
        // takes its share again.
        if (aside_ && accepting_ && (stopping_ || shared_.spread.takesNext(index_))) {
            aside_ = false;
            shared_.spread.comeBack(index_);
            if (!paused_) {
                loop_.resumeAccepting(*listener_);
            }
        }
        if (paused_ && accepting_) {
            if (policy_.hasRoom()) {
                paused_ = false;
                if (!aside_) {
                    loop_.resumeAccepting(*listener_);
                }
            } else if (!placeTimer_) {
                placeTimer_ = loop_.startTimer(kPlaceTimer, kPlaceLookMs) == 0;
            }
        }
        // At a stop, until the queue is found empty: a last batch that
        // emptied it would leave the listener unready, and the loop waiting
        // for a sign that never comes.
        if (stopping_ && accepting_ && !paused_ && !aside_ && policy_.takesQueueAtStop()) {
            if (Clock::now() >= deadline_) {
                stopAccepting();
            } else if (now() < restUntil_) {
                // A turn comes once the rest is over.
                loop_.startTimer(kRestTimer, millisecondsUntil(restUntil_ - now()) + 1);
            } else {
                loop_.acceptWaiting(*listener_);
            }
        }
        if (stopping_ && !accepting_ && loop_.connections() == 0) {
            loop_.quit();
        }
        thread_->endTurn();
        thread_->beginTurn();
        nowTaken_ = false;
    }

    // --- Serving ---

    // Reads what requests there is room to answer, answers them in order,
    // and sends the replies: false when the connection was closed.
    bool readRequests(ConnectionToken token, Connection& connection) {
        const std::size_t queued = loop_.queued(token);
        settle(connection, queued);
        const std::size_t blocks = (kMostWaiting - queued) / kBlockBytes;
        if (blocks == 0) {
            updateReading(token, connection);
            return true;
        }
        std::size_t replies = 0;
        // One reading for every request this receive completes.
        const MetricsClock::time_point whole = thread_->requestWhole();
        switch (thread_->receive(*loop_.endpoint(token), connection.requests, blocks, in_.get(),
                                 out_.get(), &replies, found_.get())) {
            case Received::Nothing: connection.drained = stopping_; return true;
            case Received::PeerEnded:
                connection.peerDone = true;
                if (queued == 0) {
                    close(token, connection);
                    return false;
                }
                updateReading(token, connection);
                return true;
            case Received::Failed: close(token, connection); return false;
            case Received::NoMemory: closeForWantOfMemory(token, connection); return false;
            case Received::Answered: break;
        }
        connection.pace.received(now(), replies > 0, connection.requests.held());
        if (replies > 0 && !sendReplies(token, connection, replies, whole)) {
            return false;
        }
        updateReading(token, connection);
        armDeadline(token, connection);
        return true;
    }

    // Hands the replies of one receive to the layer, which sends what the
    // system takes and queues the rest: false when the connection was closed.
    bool sendReplies(ConnectionToken token, Connection& connection, std::size_t replies,
                     MetricsClock::time_point whole) {
        const std::size_t before = connection.queued;
        if (const int error = loop_.send(token, out_.get(), replies); error != 0) {
            // The blocks read left room for every reply in the bound, so a
            // send refused for want of space is one without memory.
            if (error == tarnik::kNoBufferSpace) {
                closeForWantOfMemory(token, connection);
            } else {
                close(token, connection);
            }
            return false;
        }
        const std::size_t after = loop_.queued(token);
        connection.queued = static_cast<std::uint32_t>(after);
        RequestCounter* counter = thread_->counter();
        if (counter == nullptr) {
            return true;
        }
        // Nothing waited before, so this send went to the system at once,
        // and all but what it queued has been handed.
        std::size_t handedWhole = 0;
        std::size_t handedOfFirst = 0;
        if (before == 0) {
            const std::size_t handed = replies - after;
            handedWhole = handed / kBlockBytes;
            handedOfFirst = handed % kBlockBytes;
            const MetricsClock::time_point now = MetricsClock::now();
            for (std::size_t i = 0; i < handedWhole; ++i) {
                counter->answered(found_[i], whole, now);
            }
        }
        const std::size_t count = replies / kBlockBytes;
        if (handedWhole == count) {
            return true;
        }
        // The rest are counted once handed.
        if (!connection.pending) {
            connection.pending.reset(new (std::nothrow) PendingReplies);
        }
        PendingReplies* pending = connection.pending.get();
        if (pending == nullptr ||
            !pending->replies.reserve(pending->replies.size() + (count - handedWhole))) {
            closeForWantOfMemory(token, connection);
            return false;
        }
        if (before == 0) {
            pending->handedOfFirst = handedOfFirst;
        }
        for (std::size_t i = handedWhole; i < count; ++i) {
            pending->replies.push(PendingReply{whole, found_[i]});
        }
        return true;
    }

    // The layer holds queued bytes now: what went since the last look has
    // been handed, a progress of the peer's, and with the metrics on each
    // reply handed whole is counted.
    void settle(Connection& connection, std::size_t queued) {
        if (queued >= connection.queued) {
            return;
        }
        const std::size_t handed = connection.queued - queued;
        connection.queued = static_cast<std::uint32_t>(queued);
        connection.pace.progressed(now());
        RequestCounter* counter = thread_->counter();
        if (PendingReplies* pending = connection.pending.get(); counter != nullptr && pending) {
            const MetricsClock::time_point now = MetricsClock::now();
            pending->handedOfFirst += handed;
            std::size_t done = 0;
            while (pending->handedOfFirst >= kBlockBytes && done < pending->replies.size()) {
                counter->answered(pending->replies[done].found, pending->replies[done].whole, now);
                pending->handedOfFirst -= kBlockBytes;
                ++done;
            }
            pending->replies.dropFront(done);
        }
        if (queued == 0) {
            connection.pending.reset();
        }
    }

    // Read while there is room for a reply more and the peer may send.
    void updateReading(ConnectionToken token, Connection& connection) {
        const bool wanted = !connection.peerDone && !connection.drained &&
                            connection.queued + kBlockBytes <= kMostWaiting;
        if (wanted != connection.reading) {
            loop_.setReading(token, wanted);
            connection.reading = wanted;
        }
    }

    // The connection's deadline, where its pace says the idle time-out ends.
    void armDeadline(ConnectionToken token, const Connection& connection) {
        if (policy_.idleTimeout().count() > 0) {
            loop_.setDeadline(token, millisecondsUntil(policy_.timeLeft(connection.pace, now())));
        }
    }

    // --- The stop ---

    // A stop request: during its drain the loop serves on (the layer
    // watches the request no more once it has told it) until the drain's
    // end, which a timer brings; then the stop begins.
    void lookAtStop() {
        if (stopping_ || !tarnik::stopRequested()) {
            return;
        }
        if (policy_.stopDue()) {
            beginStop();
        } else if (!inDrain_) {
            inDrain_ = true;
            loop_.startTimer(kDrainTimer, millisecondsUntil(policy_.drainEnd() - Clock::now()) + 1);
        }
    }

    // Each connection answers what its client has sent and ends, and the
    // clients the system had accepted are taken from the queue and answered
    // too, until it is found empty: closing the listener on them would reset
    // them. All by the session's deadline for the connections.
    void beginStop() {
        policy_.beginStop();
        stopping_ = true;
        deadline_ = policy_.connectionsDeadline();
        startStopTimer();
        for (ConnectionToken token = loop_.nextConnection(tarnik::kNoConnection);
             token != tarnik::kNoConnection; token = loop_.nextConnection(token)) {
            if (Connection& connection = connectionOf(token); !connection.closing) {
                drain(token, connection);
            }
        }
        // A listener a service manager handed over stays open past this
        // process: the clients queued there are the next instance's.
        if (!policy_.takesQueueAtStop()) {
            stopAccepting();
        }
    }

    void startStopTimer() {
        loop_.startTimer(kStopTimer, millisecondsUntil(deadline_ - Clock::now()) + 1);
    }

    // At a stop: reads what the peer has sent, as far as there is room for
    // the replies, and answers it; once all of it is read and every reply
    // has gone, the stream ends. A peer that keeps sending is read no longer
    // than the stop's bound.
    void drain(ConnectionToken token, Connection& connection) {
        settle(connection, loop_.queued(token));
        while (!connection.drained && !connection.peerDone &&
               connection.queued + kBlockBytes <= kMostWaiting && Clock::now() < deadline_) {
            if (!readRequests(token, connection)) {
                return;
            }
        }
        if (connection.drained && connection.queued == 0) {
            finish(token, connection);
            return;
        }
        updateReading(token, connection);
    }

    // The last reply has gone at a stop: the stream ends after it, and the
    // connection closes once its peer has, by the stop's deadline.
    void finish(ConnectionToken token, Connection& connection) {
        startClosing(token, connection, deadline_);
    }

    // Ends the stream and, unless the peer has closed already, reads and
    // drops what it sends until it does or until the time given: a close
    // with bytes unread would reset it, and a reset throws away the replies
    // its peer has not read yet.
    void startClosing(ConnectionToken token, Connection& connection, Clock::time_point until) {
        if (thread_->endStreamNow(*loop_.endpoint(token), in_.get(),
                                  static_cast<int>(kMostWaiting))) {
            close(token, connection);
            return;
        }
        connection.closing = true;
        // Served no more, it holds no place among the open connections: a
        // peer slow to close does not keep a queued client waiting.
        policy_.releasePlaceToClose();
        loop_.setReading(token, true);
        connection.reading = true;
        loop_.setDeadline(token, millisecondsUntil(until - Clock::now()));
    }

    // The main thread closes the listeners once no loop accepts.
    void stopAccepting() {
        if (!accepting_) {
            return;
        }
        accepting_ = false;
        paused_ = false;
        loop_.stopListening(*listener_);
        rest();
        {
            std::lock_guard<std::mutex> hold(shared_.lock);
            --shared_.accepting;
        }
        shared_.changed.notify_all();
    }

    void closeEverything() {
        stopAccepting();
        for (ConnectionToken token = loop_.nextConnection(tarnik::kNoConnection);
             token != tarnik::kNoConnection; token = loop_.nextConnection(token)) {
            close(token, connectionOf(token));
        }
    }

    // Another loop holds fewer connections: this one takes none until it
    // no longer holds more (the layer pauses its listener meanwhile). The
    // loops standing aside that would take the next are woken, so that
    // some loop always looks at the listener.
    void standAside() {
        aside_ = true;
        shared_.spread.standAside(index_);
        wakeThoseToTakeNext();
    }

    // The loop takes nothing for a while (or, no longer accepting, ever):
    // the others share the clients without it meanwhile.
    void rest() {
        resting_ = true;
        shared_.spread.setResting(index_, true);
        wakeThoseToTakeNext();
    }

    void wakeThoseToTakeNext() {
        for (std::size_t other = 0; other < shared_.loops.size(); ++other) {
            if (shared_.spread.toWake(other)) {
                shared_.loops[other]->wake();
            }
        }
    }

    // --- Closing ---

    void close(ConnectionToken token, Connection& connection) {
        // The replies whose last byte has gone are counted first.
        settle(connection, loop_.queued(token));
        loop_.close(token);
        forget(connection);
    }

    // Replies that cannot be kept, or the start of a request: the
    // connection cannot be served on, so it is closed and that is said.
    void closeForWantOfMemory(ConnectionToken token, Connection& connection) {
        close(token, connection);
        policy_.outOfMemory();
    }

    // The connection is closed: its record goes, and its place (or, once
    // its stream had ended, the count of those closing).
    void forget(Connection& connection) {
        const bool heldPlace = !connection.closing;
        delete &connection;
        shared_.spread.hold(index_, loop_.connections());
        thread_->closed();
        if (heldPlace) {
            policy_.releasePlace();
        } else {
            policy_.endClosing();
        }
    }

    // At the loop's end, whatever is left (a start that failed).
    void forgetAll() {
        for (ConnectionToken token = loop_.nextConnection(tarnik::kNoConnection);
             token != tarnik::kNoConnection; token = loop_.nextConnection(token)) {
            delete static_cast<Connection*>(loop_.context(token));
            loop_.setContext(token, nullptr);
        }
    }

    Connection& connectionOf(ConnectionToken token) {
        return *static_cast<Connection*>(loop_.context(token));
    }

    // The clock once a turn.
    Clock::time_point now() {
        if (!nowTaken_) {
            now_ = Clock::now();
            nowTaken_ = true;
        }
        return now_;
    }

    ServingPolicy& policy_;
    // The loop's part of the session, while it runs.
    ServingThread* thread_ = nullptr;
    EventLoops::Shared& shared_;
    // The loop's place in the spread.
    std::size_t index_;
    TARNIKnet_connectionLoop_c loop_;
    TARNIKnet_tcpServer_c* listener_ = nullptr;
    bool accepting_ = true;
    // At the connection limit, until a place comes free.
    bool paused_ = false;
    // Another loop held fewer connections, until none does.
    bool aside_ = false;
    // Short of descriptors or memory, until the layer tries again; or no
    // longer accepting.
    bool resting_ = false;
    bool placeTimer_ = false;
    bool stopping_ = false;
    // A stop request came, and its drain runs.
    bool inDrain_ = false;
    bool nowTaken_ = false;
    Clock::time_point now_;
    // Until then the layer rests the listener for want of descriptors or
    // memory, and a stop does not take its queue.
    Clock::time_point restUntil_;
    Clock::time_point deadline_;
    // One loop's buffers for what is read and what is sent in one turn.
    std::unique_ptr<char[]> in_;
    std::unique_ptr<char[]> out_;
    // Whether each request of a receive found a record.
    std::unique_ptr<bool[]> found_;
};

bool ConnectionSpread::open(std::size_t loops) {
    shares_.reset(new (std::nothrow) Share[loops]);
    count_ = shares_ ? loops : 0;
    return shares_ != nullptr;
}

void ConnectionSpread::hold(std::size_t loop, std::size_t connections) {
    shares_[loop].held.store(connections);
}

std::size_t ConnectionSpread::held(std::size_t loop) const { return shares_[loop].held.load(); }

bool ConnectionSpread::takesNext(std::size_t loop) const {
    const std::size_t held = shares_[loop].held.load();
    for (std::size_t other = 0; other < count_; ++other) {
        if (shares_[other].held.load() < held && !shares_[other].resting.load()) {
            return false;
        }
    }
    return true;
}

void ConnectionSpread::setResting(std::size_t loop, bool resting) {
    shares_[loop].resting.store(resting);
}

// Sequentially consistent, with the loads of takesNext and toWake: of two
// loops standing aside at once, at least one sees the other aside, so that
// the one that would take the next is woken.
void ConnectionSpread::standAside(std::size_t loop) { shares_[loop].aside.store(true); }

void ConnectionSpread::comeBack(std::size_t loop) { shares_[loop].aside.store(false); }

bool ConnectionSpread::toWake(std::size_t loop) const {
    return shares_[loop].aside.load() && takesNext(loop);
}

EventLoops::EventLoops(ServingPolicy& policy) : policy_(policy) {}

EventLoops::~EventLoops() { join(); }

int EventLoops::start(TARNIKnet_tcpServer_c& listener, int workers) {
    if (workers < 1) {
        return tarnik::kInvalidArgument;
    }
    const auto count = static_cast<std::size_t>(workers);
    if (!loops_.reserve(count) || !shared_.loops.reserve(count) || !shared_.spread.open(count)) {
        return tarnik::kNoBufferSpace;
    }
    for (std::size_t w = 0; w < count; ++w) {
        std::unique_ptr<EventLoop> loop(new (std::nothrow) EventLoop(policy_, shared_, w));
        if (!loop) {
            loops_.clear();
            shared_.loops.clear();
            return tarnik::kNoBufferSpace;
        }
        if (const int error = loop->open(listener); error != 0) {
            loops_.clear();
            shared_.loops.clear();
            return error;
        }
        shared_.loops.push(loop.get());
        loops_.push(std::move(loop));
    }
    shared_.accepting = workers;
    for (const auto& loop : loops_) {
        // A thread that cannot be had is a start that failed, as a loop that
        // cannot be set up is: the server does not serve with fewer.
        TARNIKts_thread_c starter;
        if (const int error = starter.start(runLoop, loop.get()); error != 0) {
            return error;
        }
        std::lock_guard<std::mutex> hold(shared_.lock);
        ++shared_.running;
    }
    return 0;
}

unsigned EventLoops::runLoop(void* argument) {
    auto* loop = static_cast<EventLoop*>(argument);
    Shared& shared = loop->shared();
    {
        std::unique_lock<std::mutex> hold(shared.lock);
        shared.changed.wait(hold, [&] { return shared.going; });
    }
    loop->run();
    // Told with the lock held: once join sees the count, the loops may be
    // gone, and this thread touches nothing of them after the unlock.
    std::lock_guard<std::mutex> hold(shared.lock);
    --shared.running;
    shared.changed.notify_all();
    return 0;
}

void EventLoops::go() {
    {
        std::lock_guard<std::mutex> hold(shared_.lock);
        shared_.going = true;
    }
    shared_.changed.notify_all();
}

void EventLoops::waitUntilNotAccepting() {
    std::unique_lock<std::mutex> hold(shared_.lock);
    shared_.changed.wait(hold, [&] { return shared_.accepting == 0; });
}

void EventLoops::join() {
    std::unique_lock<std::mutex> hold(shared_.lock);
    shared_.changed.wait(hold, [&] { return !shared_.going || shared_.running == 0; });
}
