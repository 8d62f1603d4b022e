#include "app/serving/event_loops.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "app/common/protocol.h"
#include "app/serving/request_blocks.h"
#include "tarnik/net/event_loop.h"
#include "tarnik/net/socket_errors.h"
#include "tarnik/net/socket_types.h"
#include "tarnik/net/tcp_client.h"
#include "tarnik/runtime/process.h"
#include "tarnik/runtime/thread.h"

namespace {

using Clock = ServingSession::Clock;
using Endpoint = TARNIKnet_tcpClient_c;

// Replies one connection may have waiting for its peer to take them; its
// requests are not read meanwhile, so a peer that stops reading holds at
// most this much here, and the rest stays in the system's buffers and its own.
constexpr std::size_t kMostWaiting = 64 * kBlockBytes;
constexpr int kEventsPerWait = 256;
// New connections taken per turn, so that a storm of them does not starve
// the connections already open.
constexpr int kAcceptsPerTurn = 64;
constexpr std::uint64_t kListenerToken = ~std::uint64_t{0};
constexpr std::uint64_t kStopToken = kListenerToken - 1;
// How soon a listener set aside (at the connection limit, or out of
// descriptors) is looked at again.
constexpr auto kListenerPause = std::chrono::milliseconds(50);
// How often connections are checked against the idle time-out.
constexpr auto kIdleSweep = std::chrono::milliseconds(250);

// A reply not yet handed to the system whole, for the metrics: when its
// request was whole, and whether it found a record.
struct PendingReply {
    MetricsClock::time_point whole;
    bool found;
};

struct Connection {
    std::unique_ptr<Endpoint> endpoint;
    unsigned watching = 0;
    // The peer has ended its stream: what it sent is answered, then closed.
    bool peerDone = false;
    // At a stop: all the peer had sent by then has been read.
    bool drained = false;
    // Its stream has ended (SessionThread::endStreamNow): what the peer
    // still sends is dropped until it closes, or until closingUntil.
    bool closing = false;
    Clock::time_point closingUntil;
    RequestBlocks requests;
    // Replies the peer has not taken yet, from sent on.
    Growable<char> waiting;
    std::size_t sent = 0;
    // With the metrics on: the replies in waiting, in order, and the bytes
    // of the first of them already handed.
    Growable<PendingReply> pending;
    std::size_t handedOfFirst = 0;
    // For the idle time-out.
    ConnectionPace pace;

    std::size_t waitingBytes() const { return waiting.size() - sent; }
};

// Why a connection could not be taken into a loop.
enum class Adoption { Adopted, NoMemory, NotWatched };

}  // namespace

class EventLoop {
public:
    EventLoop(ServingSession& session, EventLoops::Shared& shared)
        : session_(session), shared_(shared) {}
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    EventLoops::Shared& shared() { return shared_; }

    int open(TARNIKnet_tcpServer_c& listener) {
        listener_ = &listener;
        if (const int error = loop_.open(); error != 0) {
            return error;
        }
        // Everything a loop needs for every turn, taken before it serves.
        events_.reset(new (std::nothrow) tarnik::ReadyEvent[kEventsPerWait]);
        in_.reset(new (std::nothrow) char[kMostWaiting]);
        out_.reset(new (std::nothrow) char[kMostWaiting]);
        found_.reset(new (std::nothrow) bool[kMostWaiting / kBlockBytes]);
        if (!events_ || !in_ || !out_ || !found_) {
            return tarnik::kNoBufferSpace;
        }
        if (listener.setNonBlocking() != 0) {
            return errno;
        }
        if (const int error = loop_.watch(listener, tarnik::kReadable, kListenerToken);
            error != 0) {
            return error;
        }
        // Without the stop requests taken, a stop is only what a failure asks.
        if (tarnik::stopRequestHandle() > 0) {
            if (const int error = loop_.watchStopRequests(kStopToken); error != 0) {
                return error;
            }
            watchingStop_ = true;
        }
        return 0;
    }

    // Serves until the stop is done, on the loop's own thread, whose console
    // lines are handed over as it returns.
    void run() {
        SessionThread thread(session_);
        thread_ = &thread;
        serve();
        thread_ = nullptr;
    }

private:
    void serve() {
        lastSweep_ = Clock::now();
        for (;;) {
            const int count = loop_.wait(events_.get(), kEventsPerWait, waitMilliseconds());
            now_ = Clock::now();
            if (count < 0) {
                session_.waitFailed();
            }
            // The requests of one turn read one list: nothing in it waits.
            thread_->beginTurn();
            for (int i = 0; i < count; ++i) {
                dispatch(events_[static_cast<std::size_t>(i)]);
            }
            lookAtStop();
            thread_->endTurn();
            keepHouse();
            if (stopping_ && !accepting_ && live_ == 0) {
                return;
            }
        }
    }

    void dispatch(const tarnik::ReadyEvent& event) {
        if (event.token == kStopToken) {
            lookAtStop();
            return;
        }
        if (event.token == kListenerToken) {
            if (accepting_ && listenerWatched_ && (event.ready & tarnik::kReadable) != 0) {
                acceptSome();
            }
            return;
        }
        Connection* connection = lookUp(event.token);
        if (connection == nullptr) {
            return;  // closed earlier in this turn
        }
        const auto slot = static_cast<std::uint32_t>(event.token);
        // A reset or another failure: nothing more can be sent.
        if ((event.ready & tarnik::kFailed) != 0) {
            close(slot);
            return;
        }
        if (connection->closing) {
            if (SessionThread::dropArrived(*connection->endpoint, in_.get(),
                                           static_cast<int>(kMostWaiting))) {
                close(slot);
            }
            return;
        }
        if ((event.ready & tarnik::kWritable) != 0 && !sendWaiting(slot, *connection)) {
            return;
        }
        if (stopping_) {
            drain(slot, *connection);
            return;
        }
        if ((event.ready & tarnik::kReadable) != 0 &&
            (connection->watching & tarnik::kReadable) != 0 && !readRequests(slot, *connection)) {
            return;
        }
        watch(*connection, slot);
    }

    // At a stop, until the queue is found empty: a last batch that emptied
    // it would leave the listener unready, and the loop waiting for a sign
    // that never comes.
    void acceptSome() {
        for (int taken = 0; taken < kAcceptsPerTurn || (stopping_ && Clock::now() < deadline_);
             ++taken) {
            // A place among the open connections is claimed before the
            // accept, so that loops together never pass the limit.
            if (!session_.claimPlace()) {
                setListenerAside(now_);
                return;
            }
            std::unique_ptr<Endpoint> endpoint(listener_->acceptNow());
            if (!endpoint) {
                switch (session_.acceptFailed(errno, thread_->counter())) {
                    case AcceptOutcome::Again: continue;
                    case AcceptOutcome::Later:
                        // Retried a little later rather than at once: the
                        // pending clients stay queued.
                        setListenerAside(now_ + kListenerPause);
                        return;
                    case AcceptOutcome::Empty:
                        if (stopping_) {
                            stopAccepting();  // the queue is empty
                        }
                        return;
                    case AcceptOutcome::End: stopAccepting(); return;
                }
            }
            std::uint32_t slot = 0;
            const Adoption adoption = adopt(std::move(endpoint), slot);
            if (adoption == Adoption::Adopted && stopping_) {
                // Taken from the queue at a stop: it answers what its
                // client has sent, and ends.
                drain(slot, *slots_[slot]);
            } else if (adoption != Adoption::Adopted) {
                session_.releasePlace();
                if (adoption == Adoption::NoMemory) {
                    session_.outOfMemory(thread_->counter());
                } else {
                    session_.notWatched(thread_->counter());
                }
            }
        }
    }

    // Takes an accepted connection into the loop, in slot, or says why it
    // cannot be (the endpoint, and with it the connection, is then gone).
    Adoption adopt(std::unique_ptr<Endpoint> endpoint, std::uint32_t& slot) {
        endpoint->setNoDelay(true);
        // The listener's linger would come with the socket, and a close would
        // then wait, holding every connection of the loop, until the peer
        // took the last reply. Without it the close returns at once and the
        // system still delivers what was sent.
        endpoint->setLinger(false, 0);
        std::unique_ptr<Connection> connection(new (std::nothrow) Connection);
        // A new slot comes with room for it among the free ones, so that a
        // close never needs memory.
        if (!connection ||
            (free_.empty() && !(free_.reserve(slots_.size() + 1) &&
                                generations_.reserve(slots_.size() + 1) && slots_.push(nullptr)))) {
            return Adoption::NoMemory;
        }
        if (!free_.empty()) {
            slot = free_.back();
            free_.pop();
        } else {
            slot = static_cast<std::uint32_t>(slots_.size() - 1);
            generations_.push(0u);
        }
        connection->watching = tarnik::kReadable;
        connection->pace = ConnectionPace(now_);
        if (const int error = loop_.watch(*endpoint, connection->watching, tokenOf(slot));
            error != 0) {
            free_.push(slot);
            return error == tarnik::kNoBufferSpace ? Adoption::NoMemory : Adoption::NotWatched;
        }
        thread_->opened(*endpoint);
        connection->endpoint = std::move(endpoint);
        slots_[slot] = std::move(connection);
        ++live_;
        return Adoption::Adopted;
    }

    // Reads what requests there is room to answer, answers them in order,
    // and sends the replies: false when the connection was closed.
    bool readRequests(std::uint32_t slot, Connection& connection) {
        const std::size_t blocks = (kMostWaiting - connection.waitingBytes()) / kBlockBytes;
        if (blocks == 0) {
            return true;
        }
        std::size_t replies = 0;
        // One reading for every request this receive completes.
        const MetricsClock::time_point whole = thread_->requestWhole();
        switch (thread_->receive(*connection.endpoint, connection.requests, blocks, in_.get(),
                                 out_.get(), &replies, found_.get())) {
            case Received::Nothing: connection.drained = stopping_; return true;
            case Received::PeerEnded:
                connection.peerDone = true;
                if (connection.waitingBytes() == 0) {
                    close(slot);
                    return false;
                }
                return true;
            case Received::Failed: close(slot); return false;
            case Received::NoMemory: closeForWantOfMemory(slot); return false;
            case Received::Answered: break;
        }
        connection.pace.received(now_, replies > 0, connection.requests.held());
        if (replies == 0) {
            return true;
        }
        if (connection.waitingBytes() > 0) {
            // What was sent goes first, so that a peer that reads slowly but
            // never catches up does not grow the buffer with it.
            connection.waiting.dropFront(connection.sent);
            connection.sent = 0;
            if (!connection.waiting.append(out_.get(), replies) ||
                !keepPending(connection, whole, 0, replies / kBlockBytes)) {
                closeForWantOfMemory(slot);
                return false;
            }
            return sendWaiting(slot, connection);
        }
        int taken = static_cast<int>(replies);
        const int status = connection.endpoint->WriteNow(out_.get(), &taken);
        if (status != Endpoint::Ok && status != Endpoint::NotReadyToWrite) {
            close(slot);
            return false;
        }
        const std::size_t handed = static_cast<std::size_t>(taken) / kBlockBytes;
        if (RequestCounter* counter = thread_->counter()) {
            const MetricsClock::time_point now = MetricsClock::now();
            for (std::size_t i = 0; i < handed; ++i) {
                counter->answered(found_[i], whole, now);
            }
        }
        if (static_cast<std::size_t>(taken) < replies) {
            connection.waiting.clear();
            connection.sent = 0;
            if (!connection.waiting.append(out_.get() + taken, replies - taken) ||
                !keepPending(connection, whole, handed, replies / kBlockBytes)) {
                closeForWantOfMemory(slot);
                return false;
            }
            connection.handedOfFirst = static_cast<std::size_t>(taken) % kBlockBytes;
        }
        return true;
    }

    // With the metrics on, the replies from..to of this turn wait: they are
    // counted once handed. False when there is no memory to keep them.
    bool keepPending(Connection& connection, MetricsClock::time_point whole, std::size_t from,
                     std::size_t to) {
        if (thread_->counter() == nullptr) {
            return true;
        }
        if (!connection.pending.reserve(connection.pending.size() + (to - from))) {
            return false;
        }
        for (std::size_t i = from; i < to; ++i) {
            connection.pending.push(PendingReply{whole, found_[i]});
        }
        return true;
    }

    // With the metrics on, bytes of the waiting replies have been handed:
    // each reply handed whole is counted.
    void countHanded(Connection& connection, std::size_t bytes) {
        RequestCounter* counter = thread_->counter();
        if (counter == nullptr) {
            return;
        }
        const MetricsClock::time_point now = MetricsClock::now();
        connection.handedOfFirst += bytes;
        std::size_t done = 0;
        while (connection.handedOfFirst >= kBlockBytes && done < connection.pending.size()) {
            counter->answered(connection.pending[done].found, connection.pending[done].whole, now);
            connection.handedOfFirst -= kBlockBytes;
            ++done;
        }
        connection.pending.dropFront(done);
    }

    // Replies that cannot be kept, or the start of a request: the
    // connection cannot be served on, so it is closed and that is said.
    void closeForWantOfMemory(std::uint32_t slot) {
        close(slot);
        session_.outOfMemory();
    }

    // Sends what waits: false when the connection was closed.
    bool sendWaiting(std::uint32_t slot, Connection& connection) {
        if (connection.waitingBytes() > 0) {
            int taken = static_cast<int>(connection.waitingBytes());
            const int status =
                connection.endpoint->WriteNow(connection.waiting.data() + connection.sent, &taken);
            if (status != Endpoint::Ok && status != Endpoint::NotReadyToWrite) {
                close(slot);
                return false;
            }
            if (taken > 0) {
                connection.pace.progressed(now_);
                countHanded(connection, static_cast<std::size_t>(taken));
            }
            connection.sent += static_cast<std::size_t>(taken);
            if (connection.waitingBytes() > 0) {
                return true;
            }
            connection.waiting.release();
            connection.sent = 0;
            connection.pending.release();
            connection.handedOfFirst = 0;
        }
        if (connection.peerDone) {
            close(slot);
            return false;
        }
        if (connection.drained) {
            finish(slot, connection);
            return false;
        }
        return true;
    }

    static bool roomForReplies(const Connection& connection) {
        return connection.waitingBytes() + kBlockBytes <= kMostWaiting;
    }

    // At a stop: reads what the peer has sent, as far as there is room for
    // the replies, and answers it; once all of it is read and every reply
    // has gone, the stream ends. A peer that keeps sending is read no longer
    // than the stop's bound.
    void drain(std::uint32_t slot, Connection& connection) {
        while (!connection.drained && !connection.peerDone && roomForReplies(connection) &&
               Clock::now() < deadline_) {
            if (!readRequests(slot, connection)) {
                return;
            }
        }
        if (connection.drained && connection.waitingBytes() == 0) {
            finish(slot, connection);
            return;
        }
        watch(connection, slot);
    }

    // The last reply has gone at a stop: the stream ends after it, and the
    // connection closes once its peer has, by the stop's deadline.
    void finish(std::uint32_t slot, Connection& connection) {
        startClosing(slot, connection, deadline_);
    }

    // Ends the stream and, unless the peer has closed already, watches the
    // connection until it does or until the time given: a close with bytes
    // unread would reset it, and a reset throws away the replies its peer
    // has not read yet.
    void startClosing(std::uint32_t slot, Connection& connection, Clock::time_point until) {
        if (thread_->endStreamNow(*connection.endpoint, in_.get(),
                                  static_cast<int>(kMostWaiting))) {
            close(slot);
            return;
        }
        connection.closing = true;
        connection.closingUntil = until;
        // Served no more, it holds no place among the open connections: a
        // peer slow to close does not keep a queued client waiting.
        session_.releasePlaceToClose();
        watch(connection, slot);
    }

    // A stop request: during its drain the loop serves on, without the stop
    // request's watch (readable for good from now on), and waits no longer
    // than the drain's end; then the stop begins.
    void lookAtStop() {
        if (stopping_ || !tarnik::stopRequested()) {
            return;
        }
        if (session_.stopDue()) {
            beginStop();
            return;
        }
        if (watchingStop_) {
            loop_.forgetStopRequests();
            watchingStop_ = false;
        }
        inDrain_ = true;
    }

    void watch(Connection& connection, std::uint32_t slot) {
        unsigned wanted = 0;
        if (connection.closing) {
            wanted = tarnik::kReadable;
        } else if (!connection.peerDone && !connection.drained && roomForReplies(connection)) {
            wanted |= tarnik::kReadable;
        }
        if (connection.waitingBytes() > 0) {
            wanted |= tarnik::kWritable;
        }
        if (wanted != connection.watching) {
            loop_.change(*connection.endpoint, wanted, tokenOf(slot));
            connection.watching = wanted;
        }
    }

    void close(std::uint32_t slot) {
        thread_->closed();
        std::unique_ptr<Connection> connection = std::move(slots_[slot]);
        // Forgotten before the endpoint closes its socket.
        loop_.forget(*connection->endpoint);
        const bool heldPlace = !connection->closing;
        connection.reset();
        ++generations_[slot];
        free_.push(slot);  // never needs memory: room was made with the slot
        --live_;
        if (heldPlace) {
            session_.releasePlace();
        } else {
            session_.endClosing();
        }
    }

    // The listener is not watched until resumeAt, and then only while there
    // is room among the connections.
    void setListenerAside(Clock::time_point resumeAt) {
        if (listenerWatched_) {
            loop_.change(*listener_, 0, kListenerToken);
            listenerWatched_ = false;
        }
        resumeAt_ = resumeAt;
    }

    // Stop: each connection answers what its client has sent and ends, and
    // the clients the system had accepted are taken from the queue and
    // answered too, until it is found empty: closing the listener on them
    // would reset them. All by the session's deadline for the connections.
    void beginStop() {
        session_.beginStop();
        stopping_ = true;
        deadline_ = session_.connectionsDeadline();
        if (watchingStop_) {
            loop_.forgetStopRequests();
            watchingStop_ = false;
        }
        for (std::uint32_t slot = 0; slot < slots_.size(); ++slot) {
            if (Connection* connection = slots_[slot].get(); connection && !connection->closing) {
                drain(slot, *connection);
            }
        }
        // A listener a service manager handed over stays open past this
        // process: the clients queued there are the next instance's.
        if (!session_.takesQueueAtStop()) {
            stopAccepting();
        } else if (listenerWatched_) {
            // Set aside, the listener is looked at again when it may be.
            acceptSome();
        }
    }

    // The main thread closes the listeners once no loop accepts.
    void stopAccepting() {
        if (!accepting_) {
            return;
        }
        accepting_ = false;
        listenerWatched_ = false;
        loop_.forget(*listener_);
        {
            std::lock_guard<std::mutex> hold(shared_.lock);
            --shared_.accepting;
        }
        shared_.changed.notify_all();
    }

    void keepHouse() {
        if (accepting_ && !listenerWatched_ && now_ >= resumeAt_ && session_.hasRoom()) {
            loop_.change(*listener_, tarnik::kReadable, kListenerToken);
            listenerWatched_ = true;
        }
        if (session_.idleTimeout().count() > 0 && now_ - lastSweep_ >= kIdleSweep) {
            lastSweep_ = now_;
            for (std::uint32_t slot = 0; slot < slots_.size(); ++slot) {
                Connection* connection = slots_[slot].get();
                if (connection && !connection->closing &&
                    session_.idleSince(connection->pace, now_)) {
                    startClosing(slot, *connection, now_ + ServingSession::kClosingBound);
                } else if (connection && connection->closing && now_ >= connection->closingUntil) {
                    close(slot);
                }
            }
        }
        if (stopping_ && now_ >= deadline_) {
            // A peer that does not take its replies, or a queue that does not
            // empty, does not hold the stop.
            stopAccepting();
            for (std::uint32_t slot = 0; slot < slots_.size(); ++slot) {
                if (slots_[slot]) {
                    close(slot);
                }
            }
        }
    }

    int waitMilliseconds() const {
        using std::chrono::milliseconds;
        milliseconds wait = milliseconds::max();
        if (accepting_ && !listenerWatched_) {
            wait = kListenerPause;
        }
        if (session_.idleTimeout().count() > 0) {
            wait = std::min<milliseconds>(wait, kIdleSweep);
        }
        if (inDrain_ && !stopping_) {
            const auto left =
                std::chrono::duration_cast<milliseconds>(session_.drainEnd() - Clock::now());
            wait = std::min(wait, std::max(left + milliseconds(1), milliseconds(1)));
        }
        if (stopping_) {
            const auto left = std::chrono::duration_cast<milliseconds>(deadline_ - Clock::now());
            wait = std::min(wait, std::max(left + milliseconds(1), milliseconds(1)));
        }
        return wait == milliseconds::max() ? -1 : static_cast<int>(wait.count());
    }

    std::uint64_t tokenOf(std::uint32_t slot) const {
        return (static_cast<std::uint64_t>(generations_[slot]) << 32) | slot;
    }

    Connection* lookUp(std::uint64_t token) {
        const auto slot = static_cast<std::uint32_t>(token);
        if (slot >= slots_.size() || tokenOf(slot) != token) {
            return nullptr;
        }
        return slots_[slot].get();
    }

    ServingSession& session_;
    // The loop's part of the session, while it runs.
    SessionThread* thread_ = nullptr;
    EventLoops::Shared& shared_;
    TARNIKnet_eventLoop_c loop_;
    TARNIKnet_tcpServer_c* listener_ = nullptr;
    bool watchingStop_ = false;
    bool listenerWatched_ = true;
    bool accepting_ = true;
    bool stopping_ = false;
    bool inDrain_ = false;
    Clock::time_point now_ = Clock::now();
    Clock::time_point resumeAt_;
    Clock::time_point lastSweep_;
    Clock::time_point deadline_;
    // The connections by slot; a slot's generation tells a closed
    // connection's late events from its successor's.
    Growable<std::unique_ptr<Connection>> slots_;
    Growable<std::uint32_t> generations_;
    Growable<std::uint32_t> free_;
    std::size_t live_ = 0;
    // One loop's buffers for the events of a wait, and for what is read and
    // what is sent in one turn.
    std::unique_ptr<tarnik::ReadyEvent[]> events_;
    std::unique_ptr<char[]> in_;
    std::unique_ptr<char[]> out_;
    // Whether each request of a receive found a record.
    std::unique_ptr<bool[]> found_;
};

EventLoops::EventLoops(ServingSession& session) : session_(session) {}

EventLoops::~EventLoops() { join(); }

int EventLoops::start(const Growable<TARNIKnet_tcpServer_c*>& listeners, int workers) {
    if (listeners.empty() || workers < 1) {
        return tarnik::kInvalidArgument;
    }
    if (!loops_.reserve(static_cast<std::size_t>(workers))) {
        return tarnik::kNoBufferSpace;
    }
    for (int w = 0; w < workers; ++w) {
        std::unique_ptr<EventLoop> loop(new (std::nothrow) EventLoop(session_, shared_));
        if (!loop) {
            loops_.clear();
            return tarnik::kNoBufferSpace;
        }
        const std::size_t at = listeners.size() == 1 ? 0 : static_cast<std::size_t>(w);
        if (const int error = loop->open(*listeners[at % listeners.size()]); error != 0) {
            loops_.clear();
            return error;
        }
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
