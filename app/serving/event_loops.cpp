#include "app/serving/event_loops.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "app/common/growable.h"
#include "app/serving/accept_errors.h"
#include "app/serving/answer_request.h"
#include "app/serving/console.h"
#include "app/serving/request_blocks.h"
#include "platform/poller.h"
#include "platform/process.h"
#include "platform/winsock.h"
#include "tarnik/runtime/thread.h"

namespace {

using Clock = std::chrono::steady_clock;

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
constexpr int kTextBuffer = 32;

struct Connection {
    platform::SOCKET handle = 0;
    unsigned watching = 0;
    // The peer has ended its stream: what it sent is answered, then closed.
    bool peerDone = false;
    // At a stop: all the peer had sent by then has been read.
    bool drained = false;
    RequestBlocks requests;
    // Replies the peer has not taken yet, from sent on.
    Growable<char> waiting;
    std::size_t sent = 0;
    Clock::time_point lastProgress;

    std::size_t waitingBytes() const { return waiting.size() - sent; }
};

// Why a connection could not be taken into a loop.
enum class Adoption { Adopted, NoMemory, NotWatched };

}  // namespace

class EventLoop {
public:
    EventLoop(const WoEIDList& list, const ServerOptions& options, EventLoops::Shared& shared)
        : list_(list), options_(options), shared_(shared) {}
    virtual ~EventLoop() {
        for (const auto& connection : slots_) {
            if (connection) {
                platform::closesocket(connection->handle);
            }
        }
    }
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    EventLoops::Shared& shared() { return shared_; }

    int open(int listener) {
        listener_ = listener;
        if (const int error = poller_.open(); error != 0) {
            return error;
        }
        // Everything a loop needs for every turn, taken before it serves.
        events_.reset(new (std::nothrow) platform::PollEvent[kEventsPerWait]);
        in_.reset(new (std::nothrow) char[kMostWaiting]);
        // Zeroed once: what follows a reply's text is zeroed with each reply,
        // so no other client's reply ever shows through.
        out_.reset(new (std::nothrow) char[kMostWaiting]());
        if (!events_ || !in_ || !out_) {
            return platform::WSAENOBUFS;
        }
        platform::u_long nonBlocking = 1;
        if (platform::ioctlsocket(listener_, platform::WS_FIONBIO, &nonBlocking) != 0 ||
            poller_.add(listener_, platform::kPollReadable, kListenerToken) != 0) {
            return platform::WSAGetLastError();
        }
        stopHandle_ = platform::stopRequestHandle();
        if (stopHandle_ > 0 && poller_.add(stopHandle_, platform::kPollReadable, kStopToken) != 0) {
            return platform::WSAGetLastError();
        }
        return 0;
    }

    void run() {
        lastSweep_ = Clock::now();
        for (;;) {
            const int count = poller_.wait(events_.get(), kEventsPerWait, waitMilliseconds());
            now_ = Clock::now();
            if (count < 0) {
                consoleLine("error occurred while waiting for a connection.\n");
                platform::requestStop();
            }
            for (int i = 0; i < count; ++i) {
                dispatch(events_[static_cast<std::size_t>(i)]);
            }
            if (!stopping_ && platform::stopRequested()) {
                beginStop();
            }
            keepHouse();
            if (stopping_ && !accepting_ && live_ == 0) {
                return;
            }
        }
    }

private:
    void dispatch(const platform::PollEvent& event) {
        if (event.token == kStopToken) {
            if (!stopping_) {
                beginStop();
            }
            return;
        }
        if (event.token == kListenerToken) {
            if (accepting_ && listenerWatched_ && (event.ready & platform::kPollReadable) != 0) {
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
        if ((event.ready & platform::kPollFailed) != 0) {
            close(slot);
            return;
        }
        if ((event.ready & platform::kPollWritable) != 0 && !sendWaiting(slot, *connection)) {
            return;
        }
        if (stopping_) {
            drain(slot, *connection);
            return;
        }
        if ((event.ready & platform::kPollReadable) != 0 &&
            (connection->watching & platform::kPollReadable) != 0 &&
            !readRequests(slot, *connection)) {
            return;
        }
        watch(*connection, slot);
    }

    // At a stop, until the queue is found empty: a last batch that emptied
    // it would leave the listener unready, and the loop waiting for a sign
    // that never comes.
    void acceptSome() {
        const int limit = options_.maxConnections;
        for (int taken = 0; taken < kAcceptsPerTurn || (stopping_ && Clock::now() < deadline_);
             ++taken) {
            // A place among the open connections is claimed before the
            // accept, so that loops together never pass the limit.
            if (shared_.open.fetch_add(1) >= limit && limit > 0) {
                shared_.open.fetch_sub(1);
                setListenerAside(now_);
                return;
            }
            platform::sockaddr_in peer{};
            int length = sizeof peer;
            const platform::SOCKET handle =
                platform::accept(listener_, reinterpret_cast<platform::sockaddr*>(&peer), &length);
            if (handle == platform::INVALID_SOCKET || handle == 0) {
                shared_.open.fetch_sub(1);
                const int error = platform::WSAGetLastError();
                if (error == platform::WSAEWOULDBLOCK) {
                    if (stopping_) {
                        stopAccepting();  // the queue is empty
                    }
                    return;
                }
                if (isGoneBeforeAccept(error)) {
                    continue;
                }
                if (isExhaustion(error)) {
                    shared_.outOfDescriptors.failed();
                    // Retried a little later rather than at once: the
                    // pending clients stay queued.
                    setListenerAside(now_ + kListenerPause);
                    return;
                }
                consoleLine("error occurred while waiting for a connection.\n");
                platform::requestStop();
                return;
            }
            std::uint32_t slot = 0;
            const Adoption adoption = adopt(handle, peer, slot);
            if (adoption == Adoption::Adopted && stopping_) {
                // Taken from the queue at a stop: it answers what its
                // client has sent, and ends.
                drain(slot, *slots_[slot]);
            } else if (adoption != Adoption::Adopted) {
                platform::closesocket(handle);
                shared_.open.fetch_sub(1);
                if (adoption == Adoption::NoMemory) {
                    shared_.outOfMemory.failed();
                } else {
                    consoleLine("a new connection could not be watched; it was closed.\n");
                }
            }
        }
    }

    // Takes an accepted connection into the loop, in slot, or says why it
    // cannot be.
    Adoption adopt(platform::SOCKET handle, const platform::sockaddr_in& peer,
                   std::uint32_t& slot) {
        platform::u_long nonBlocking = 1;
        const int noDelay = 1;
        if (platform::ioctlsocket(handle, platform::WS_FIONBIO, &nonBlocking) != 0) {
            return Adoption::NotWatched;
        }
        platform::setsockopt(handle, platform::WS_IPPROTO_TCP, platform::WS_TCP_NODELAY,
                             reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
        // The listener's linger would come with the socket, and a close would
        // then wait, holding every connection of the loop, until the peer
        // took the last reply. Without it the close returns at once and the
        // system still delivers what was sent.
        const platform::linger noLinger{0, 0};
        platform::setsockopt(handle, platform::WS_SOL_SOCKET, platform::WS_SO_LINGER,
                             reinterpret_cast<const char*>(&noLinger), sizeof noLinger);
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
        connection->handle = handle;
        connection->watching = platform::kPollReadable;
        connection->lastProgress = now_;
        if (poller_.add(handle, connection->watching, tokenOf(slot)) != 0) {
            const bool noMemory = platform::WSAGetLastError() == platform::WSAENOBUFS;
            free_.push(slot);
            return noMemory ? Adoption::NoMemory : Adoption::NotWatched;
        }
        slots_[slot] = std::move(connection);
        ++live_;
        // The connection line names the client: its address and its port.
        char address[kTextBuffer] = "";
        if (const char* text = platform::inet_ntoa(peer.sin_addr)) {
            std::snprintf(address, sizeof address, "%s", text);
        }
        consoleLine("\n\nnew connection from %s %d\n", address, platform::ntohs(peer.sin_port));
        return Adoption::Adopted;
    }

    // Reads what requests there is room to answer, answers them in order,
    // and sends the replies: false when the connection was closed.
    bool readRequests(std::uint32_t slot, Connection& connection) {
        const std::size_t blocks = (kMostWaiting - connection.waitingBytes()) / kBlockBytes;
        if (blocks == 0) {
            return true;
        }
        const std::size_t wanted = std::min(connection.requests.roomFor(blocks), kMostWaiting);
        const int received =
            platform::recv(connection.handle, in_.get(), static_cast<int>(wanted), 0);
        if (received == 0) {
            // A block only partly received is not answered.
            connection.peerDone = true;
            if (connection.waitingBytes() == 0) {
                close(slot);
                return false;
            }
            return true;
        }
        if (received < 0) {
            if (platform::WSAGetLastError() == platform::WSAEWOULDBLOCK) {
                connection.drained = stopping_;
                return true;
            }
            close(slot);
            return false;
        }
        connection.lastProgress = now_;
        std::size_t replies = 0;
        const bool followed = connection.requests.take(
            in_.get(), static_cast<std::size_t>(received), [&](const char* request) {
                char* reply = out_.get() + replies;
                const auto length = static_cast<std::size_t>(answerRequest(list_, request, reply));
                std::memset(reply + length + 1, 0, kBlockBytes - length - 1);
                consoleQueried(reply, length);
                replies += kBlockBytes;
            });
        if (!followed) {
            closeForWantOfMemory(slot);
            return false;
        }
        if (replies == 0) {
            return true;
        }
        if (connection.waitingBytes() > 0) {
            // What was sent goes first, so that a peer that reads slowly but
            // never catches up does not grow the buffer with it.
            connection.waiting.dropFront(connection.sent);
            connection.sent = 0;
            if (!connection.waiting.append(out_.get(), replies)) {
                closeForWantOfMemory(slot);
                return false;
            }
            return sendWaiting(slot, connection);
        }
        const int sent =
            platform::send(connection.handle, out_.get(), static_cast<int>(replies), 0);
        if (sent < 0 && platform::WSAGetLastError() != platform::WSAEWOULDBLOCK) {
            close(slot);
            return false;
        }
        const auto taken = static_cast<std::size_t>(std::max(sent, 0));
        if (taken < replies) {
            connection.waiting.clear();
            connection.sent = 0;
            if (!connection.waiting.append(out_.get() + taken, replies - taken)) {
                closeForWantOfMemory(slot);
                return false;
            }
        }
        return true;
    }

    // Replies that cannot be kept, or the start of a request: the
    // connection cannot be served on, so it is closed and that is said.
    void closeForWantOfMemory(std::uint32_t slot) {
        close(slot);
        shared_.outOfMemory.failed();
    }

    // Sends what waits: false when the connection was closed.
    bool sendWaiting(std::uint32_t slot, Connection& connection) {
        if (connection.waitingBytes() > 0) {
            const int sent =
                platform::send(connection.handle, connection.waiting.data() + connection.sent,
                               static_cast<int>(connection.waitingBytes()), 0);
            if (sent < 0) {
                if (platform::WSAGetLastError() != platform::WSAEWOULDBLOCK) {
                    close(slot);
                    return false;
                }
                return true;
            }
            if (sent > 0) {
                connection.lastProgress = now_;
            }
            connection.sent += static_cast<std::size_t>(sent);
            if (connection.waitingBytes() > 0) {
                return true;
            }
            connection.waiting.release();
            connection.sent = 0;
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

    // The last reply has gone: the end of the stream follows it, and what
    // the peer sent meanwhile is read and left unanswered, since closing
    // with it unread would reset the connection and could lose the replies
    // still on their way; read no longer than the stop's bound allows.
    void finish(std::uint32_t slot, Connection& connection) {
        platform::shutdown(connection.handle, platform::WS_SD_SEND);
        while (Clock::now() < deadline_ && platform::recv(connection.handle, in_.get(),
                                                          static_cast<int>(kMostWaiting), 0) > 0) {
        }
        close(slot);
    }

    void watch(Connection& connection, std::uint32_t slot) {
        unsigned wanted = 0;
        if (!connection.peerDone && !connection.drained && roomForReplies(connection)) {
            wanted |= platform::kPollReadable;
        }
        if (connection.waitingBytes() > 0) {
            wanted |= platform::kPollWritable;
        }
        if (wanted != connection.watching) {
            poller_.change(connection.handle, wanted, tokenOf(slot));
            connection.watching = wanted;
        }
    }

    void close(std::uint32_t slot) {
        std::unique_ptr<Connection> connection = std::move(slots_[slot]);
        poller_.remove(connection->handle);
        platform::closesocket(connection->handle);
        ++generations_[slot];
        free_.push(slot);  // never needs memory: room was made with the slot
        --live_;
        shared_.open.fetch_sub(1);
    }

    // The listener is not watched until resumeAt, and then only while there
    // is room among the connections.
    void setListenerAside(Clock::time_point resumeAt) {
        if (listenerWatched_) {
            poller_.change(listener_, 0, kListenerToken);
            listenerWatched_ = false;
        }
        resumeAt_ = resumeAt;
    }

    // Stop: each connection answers what its client has sent and ends, and
    // the clients the system had accepted are taken from the queue and
    // answered too, until it is found empty: closing the listener on them
    // would reset them. All within three quarters of the stop bound.
    void beginStop() {
        stopping_ = true;
        deadline_ = now_ + std::chrono::seconds(options_.stopSeconds) * 3 / 4;
        if (stopHandle_ > 0) {
            poller_.remove(stopHandle_);
        }
        for (std::uint32_t slot = 0; slot < slots_.size(); ++slot) {
            if (Connection* connection = slots_[slot].get()) {
                drain(slot, *connection);
            }
        }
        // Set aside, the listener is looked at again when it may be.
        if (listenerWatched_) {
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
        poller_.remove(listener_);
        {
            std::lock_guard<std::mutex> hold(shared_.lock);
            --shared_.accepting;
        }
        shared_.changed.notify_all();
    }

    void keepHouse() {
        if (accepting_ && !listenerWatched_ && now_ >= resumeAt_ &&
            (options_.maxConnections == 0 || shared_.open.load() < options_.maxConnections)) {
            poller_.change(listener_, platform::kPollReadable, kListenerToken);
            listenerWatched_ = true;
        }
        const auto idle = std::chrono::seconds(options_.idleTimeoutSeconds);
        if (options_.idleTimeoutSeconds > 0 && now_ - lastSweep_ >= kIdleSweep) {
            lastSweep_ = now_;
            for (std::uint32_t slot = 0; slot < slots_.size(); ++slot) {
                if (slots_[slot] && now_ - slots_[slot]->lastProgress >= idle) {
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
        if (options_.idleTimeoutSeconds > 0) {
            wait = std::min<milliseconds>(wait, kIdleSweep);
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

    const WoEIDList& list_;
    const ServerOptions& options_;
    EventLoops::Shared& shared_;
    platform::Poller poller_;
    platform::SOCKET listener_ = 0;
    platform::SOCKET stopHandle_ = 0;
    bool listenerWatched_ = true;
    bool accepting_ = true;
    bool stopping_ = false;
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
    std::unique_ptr<platform::PollEvent[]> events_;
    std::unique_ptr<char[]> in_;
    std::unique_ptr<char[]> out_;
};

EventLoops::EventLoops(const WoEIDList& list, const ServerOptions& options)
    : list_(list), options_(options) {}

EventLoops::~EventLoops() { join(); }

int EventLoops::start(const std::vector<int>& listeners, int workers) {
    if (listeners.empty() || workers < 1) {
        return platform::WSAEINVAL;
    }
    if (!loops_.reserve(static_cast<std::size_t>(workers))) {
        return platform::WSAENOBUFS;
    }
    for (int w = 0; w < workers; ++w) {
        std::unique_ptr<EventLoop> loop(new (std::nothrow) EventLoop(list_, options_, shared_));
        if (!loop) {
            loops_.clear();
            return platform::WSAENOBUFS;
        }
        const std::size_t at = listeners.size() == 1 ? 0 : static_cast<std::size_t>(w);
        if (const int error = loop->open(listeners[at % listeners.size()]); error != 0) {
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
    endConsoleThread();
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
