#include "app/metrics/metrics_endpoint.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "app/common/growable.h"
#include "app/metrics/exposition.h"
#include "app/metrics/probes.h"
#include "tarnik/net/event_loop.h"
#include "tarnik/net/socket_errors.h"
#include "tarnik/net/socket_types.h"
#include "tarnik/net/tcp_client.h"
#include "tarnik/net/tcp_server.h"
#include "tarnik/runtime/thread.h"

namespace {

using Clock = MetricsClock;
using Endpoint = TARNIKnet_tcpClient_c;

constexpr std::uint64_t kListenerToken = 0;
constexpr std::uint64_t kWakeToken = 1;
// Slot tokens start above the two.
constexpr std::uint64_t kFirstSlotToken = 2;
constexpr int kEventsPerWait = 64;
// What one receive takes: a scraper's whole request head, as a rule.
constexpr int kChunk = 4096;
// Receives and accepts per event, so that one busy client or a flood of
// connections does not hold up the rest of a turn.
constexpr int kReadsPerTurn = 16;
constexpr int kAcceptsPerTurn = 32;
// How long the listener is set aside when accepting fails for want of
// descriptors or memory, rather than being reported ready over and over.
constexpr auto kListenerPause = std::chrono::milliseconds(100);
// The loop thread's stack: a chunk, the events and formatted numbers.
constexpr unsigned kLoopStackSize = 256 * 1024;
// The longest single wait, whatever the limits say.
constexpr std::int64_t kLongestWait = 60'000;
// The wake connection's own bound on its set-up, over loopback.
constexpr int kWakeAcceptSeconds = 5;

constexpr char kTurnedAway[] =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 20\r\n"
    "Connection: close\r\n"
    "\r\n"
    "too many connections";
constexpr char kTimedOut[] =
    "HTTP/1.1 408 Request Timeout\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 16\r\n"
    "Connection: close\r\n"
    "\r\n"
    "request timeout\n";

enum class Phase { Reading, Replying, Draining };

struct Connection {
    explicit Connection(std::size_t mostHead) : head(mostHead) {}

    std::unique_ptr<Endpoint> endpoint;
    RequestHead head;
    Growable<char> reply;
    std::size_t sent = 0;
    Phase phase = Phase::Reading;
    Clock::time_point deadline;
    unsigned watching = 0;
};

// One send that never waits of what a connection may never get to read
// otherwise (a 503, a 408): the rest, if any, is dropped with it.
void sendOnce(Endpoint& endpoint, const char* text, std::size_t length) {
    int count = static_cast<int>(length);
    endpoint.WriteNow(text, &count);
}

// Appends a formatted reply head; false when memory ran out.
bool appendHead(Growable<char>& out, int status, const char* reason, const char* type,
                std::size_t bodyLength, bool allow) {
    char head[256];
    const int length = std::snprintf(
        head, sizeof head,
        "HTTP/1.1 %d %s\r\n%sContent-Type: %s\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n",
        status, reason, allow ? "Allow: GET, HEAD\r\n" : "", type, bodyLength);
    return length > 0 && static_cast<std::size_t>(length) < sizeof head &&
           out.append(head, static_cast<std::size_t>(length));
}

}  // namespace

class MetricsEndpoint::Loop {
public:
    explicit Loop(MetricsEndpoint& owner) : owner_(owner), limits_(owner.limits_) {}

    ~Loop() { closeAll(); }

    // Everything the thread needs, made by the caller of start: 0 or the
    // socket error number.
    int open(const MetricsAddress& where) {
        const auto most = static_cast<std::size_t>(std::max(limits_.mostConnections, 1));
        if (!slots_.reserve(most) || !generations_.reserve(most)) {
            return tarnik::kNotEnoughMemory;
        }
        for (std::size_t slot = 0; slot < most; ++slot) {
            slots_.push(std::unique_ptr<Connection>());
            generations_.push(0u);
        }
        if (listener_.init(where.port, where.address) == 0) {
            return errno != 0 ? errno : tarnik::kInvalidArgument;
        }
        if (listener_.setNonBlocking() != 0) {
            return errno;
        }
        if (const int error = openWake(); error != 0) {
            return error;
        }
        if (const int error = loop_.open(); error != 0) {
            return error;
        }
        if (loop_.watch(listener_, tarnik::kReadable, kListenerToken) != 0 ||
            loop_.watch(*wakeReceiver_, tarnik::kReadable, kWakeToken) != 0) {
            return errno;
        }
        return 0;
    }

    int port() { return listener_.getLocalPort(); }

    // Called by stop, on its own thread: the loop sees it at its next wait.
    void wake() {
        stopping_.store(true, std::memory_order_release);
        const char byte = 0;
        sendOnce(*wakeSender_, &byte, 1);
    }

    void run() {
        tarnik::ReadyEvent events[kEventsPerWait];
        while (!stopping_.load(std::memory_order_acquire)) {
            const int count = loop_.wait(events, kEventsPerWait, waitMilliseconds());
            now_ = Clock::now();
            for (int i = 0; i < count; ++i) {
                const tarnik::ReadyEvent& event = events[i];
                if (event.token == kListenerToken) {
                    acceptSome();
                } else if (event.token == kWakeToken) {
                    dropWakeBytes();
                } else {
                    serve(event.token, event.ready);
                }
            }
            keepHouse();
        }
        closeAll();
    }

private:
    // A connection to itself over loopback, whose byte wakes the loop for a
    // stop: a wait without limit then needs no time-out to look at a flag.
    int openWake() {
        TARNIKnet_tcpServer_c wakeListener;
        if (wakeListener.init(0, "127.0.0.1") == 0) {
            return errno;
        }
        wakeSender_.reset(new (std::nothrow) Endpoint());
        if (!wakeSender_) {
            return tarnik::kNotEnoughMemory;
        }
        if (wakeSender_->Connect("127.0.0.1", wakeListener.getLocalPort()) <= 0) {
            return errno != 0 ? errno : tarnik::kConnectionRefused;
        }
        int seconds = kWakeAcceptSeconds;
        wakeReceiver_.reset(wakeListener.checkForNewConnections(seconds));
        if (!wakeReceiver_) {
            return errno != 0 ? errno : tarnik::kConnectionTimedOut;
        }
        wakeSender_->setLinger(false, 0);
        wakeReceiver_->setLinger(false, 0);
        if (wakeReceiver_->setNonBlocking() != 0 || wakeSender_->setNonBlocking() != 0) {
            return errno;
        }
        return 0;
    }

    void dropWakeBytes() {
        char bytes[16];
        int count = sizeof bytes;
        while (wakeReceiver_->ReadNow(bytes, &count) == Endpoint::Ok) {
            count = sizeof bytes;
        }
    }

    void acceptSome() {
        for (int taken = 0; taken < kAcceptsPerTurn; ++taken) {
            std::unique_ptr<Endpoint> endpoint(listener_.acceptNow());
            if (!endpoint) {
                const int error = errno;
                if (error == tarnik::kWouldBlock) {
                    return;
                }
                if (error == tarnik::kConnectionReset || error == tarnik::kConnectionAborted ||
                    error == tarnik::kNotConnected) {
                    continue;  // a client gone before it was taken
                }
                // Short of descriptors or memory: the clients wait in the
                // queue until the listener is looked at again.
                setListenerAside();
                return;
            }
            // No close of a metrics connection waits for its peer.
            endpoint->setLinger(false, 0);
            take(std::move(endpoint));
        }
    }

    void take(std::unique_ptr<Endpoint> endpoint) {
        std::size_t slot = 0;
        while (slot < slots_.size() && slots_[slot]) {
            ++slot;
        }
        if (slot == slots_.size()) {
            slot = makeRoom();
        }
        std::unique_ptr<Connection> connection;
        if (slot < slots_.size()) {
            connection.reset(new (std::nothrow) Connection(limits_.mostHeadBytes));
        }
        if (!connection) {
            turnAway(*endpoint);
            return;
        }
        connection->endpoint = std::move(endpoint);
        connection->deadline = now_ + limits_.requestTimeout;
        connection->watching = tarnik::kReadable;
        if (loop_.watch(*connection->endpoint, connection->watching, tokenOf(slot)) != 0) {
            return;
        }
        slots_[slot] = std::move(connection);
        ++open_;
        if (open_ > owner_.mostOpen_.load(std::memory_order_relaxed)) {
            owner_.mostOpen_.store(open_, std::memory_order_relaxed);
        }
    }

    // Every slot is taken: the connection open longest without a whole
    // request head gives way, answered 503 and closed, so that idle or
    // trickling clients cannot keep a scraper out for their time-out. What
    // it has sent is read first: one whose head has come whole is served
    // instead, and the next in age looked at. The slot made free, or
    // slots_.size() when every connection is owed its reply or has had it.
    std::size_t makeRoom() {
        for (;;) {
            std::size_t oldest = slots_.size();
            for (std::size_t slot = 0; slot < slots_.size(); ++slot) {
                const Connection* connection = slots_[slot].get();
                // Still reading, its deadline is its start and the time-out.
                if (connection != nullptr && connection->phase == Phase::Reading &&
                    (oldest == slots_.size() || connection->deadline < slots_[oldest]->deadline)) {
                    oldest = slot;
                }
            }
            if (oldest == slots_.size()) {
                return oldest;
            }
            Connection& connection = *slots_[oldest];
            if (!receive(connection)) {
                close(oldest);
                return oldest;
            }
            if (connection.phase == Phase::Reading) {
                turnAway(*connection.endpoint);
                close(oldest);
                return oldest;
            }
            if (!sendReply(connection)) {
                close(oldest);
                return oldest;
            }
            watch(connection, oldest);
        }
    }

    // Answers 503 and ends the stream, to be closed.
    void turnAway(Endpoint& endpoint) {
        sendOnce(endpoint, kTurnedAway, sizeof kTurnedAway - 1);
        endpoint.Shutdown(Endpoint::Sending);
        dropWhatCame(endpoint);
        owner_.turnedAway_.fetch_add(1, std::memory_order_relaxed);
    }

    // Reads and drops what a client turned away has sent already, a
    // scraper's request as a rule, within one turn's reads: a close with
    // bytes unread would reset the connection, and a reset may throw away
    // the 503 before the client has read it (Windows does).
    static void dropWhatCame(Endpoint& endpoint) {
        char chunk[kChunk];
        for (int reads = 0; reads < kReadsPerTurn; ++reads) {
            int count = kChunk;
            if (endpoint.ReadNow(chunk, &count) != Endpoint::Ok) {
                return;
            }
        }
    }

    void serve(std::uint64_t token, unsigned ready) {
        const std::size_t slot = static_cast<std::size_t>(token - kFirstSlotToken) & 0xffffffffu;
        if (token < kFirstSlotToken || slot >= slots_.size() || !slots_[slot] ||
            tokenOf(slot) != token) {
            return;  // a connection closed earlier in this turn
        }
        Connection& connection = *slots_[slot];
        bool keep = true;
        if (connection.phase != Phase::Replying &&
            (ready & (tarnik::kReadable | tarnik::kFailed)) != 0) {
            keep = receive(connection);
        }
        if (keep && connection.phase == Phase::Replying) {
            keep = sendReply(connection);
        }
        if (!keep) {
            close(slot);
            return;
        }
        watch(connection, slot);
    }

    // Reads what has come: into the head while it is read, and dropped once
    // the reply is made. False when the connection is to close.
    bool receive(Connection& connection) {
        char chunk[kChunk];
        for (int reads = 0; reads < kReadsPerTurn; ++reads) {
            int count = kChunk;
            const int status = connection.endpoint->ReadNow(chunk, &count);
            if (status == Endpoint::NoData) {
                return true;
            }
            if (status != Endpoint::Ok) {
                return false;  // the client closed or reset
            }
            if (connection.phase != Phase::Reading) {
                continue;
            }
            const HeadVerdict verdict =
                connection.head.take(chunk, static_cast<std::size_t>(count));
            if (verdict == HeadVerdict::Incomplete) {
                continue;
            }
            connection.head.release();
            if (verdict == HeadVerdict::NoMemory || !makeReply(connection, verdict)) {
                return false;
            }
            connection.phase = Phase::Replying;
            connection.deadline = now_ + limits_.requestTimeout;
            return true;
        }
        return true;
    }

    bool makeReply(Connection& connection, HeadVerdict verdict) {
        if (isProbe(verdict)) {
            return writeProbeReply(verdict, owner_.registry_, connection.reply);
        }
        const int status = statusCode(verdict);
        const char* const reason = reasonPhrase(verdict);
        if (verdict != HeadVerdict::Metrics && verdict != HeadVerdict::MetricsHeadOnly) {
            // The reason again, as a short text for a person with a browser.
            char body[64];
            int length = std::snprintf(body, sizeof body, "%s\n", reason);
            length = std::max(0, std::min<int>(length, static_cast<int>(sizeof body) - 1));
            for (int i = 0; i < length; ++i) {
                if (body[i] >= 'A' && body[i] <= 'Z') {
                    body[i] = static_cast<char>(body[i] - 'A' + 'a');
                }
            }
            return appendHead(connection.reply, status, reason, "text/plain; charset=utf-8",
                              static_cast<std::size_t>(length),
                              verdict == HeadVerdict::MethodNotAllowed) &&
                   connection.reply.append(body, static_cast<std::size_t>(length));
        }
        MetricsSnapshot snapshot;
        owner_.registry_.read(snapshot);
        Growable<char> text;
        if (!writeMetricsText(snapshot, text)) {
            return false;
        }
        if (!appendHead(connection.reply, status, reason, kMetricsContentType, text.size(),
                        false)) {
            return false;
        }
        return verdict == HeadVerdict::MetricsHeadOnly ||
               connection.reply.append(text.data(), text.size());
    }

    // Sends what the socket takes; once all has gone, the stream ends and
    // the connection waits for the client's close. False to close now.
    bool sendReply(Connection& connection) {
        while (connection.sent < connection.reply.size()) {
            int count = static_cast<int>(connection.reply.size() - connection.sent);
            const int status =
                connection.endpoint->WriteNow(connection.reply.data() + connection.sent, &count);
            if (status == Endpoint::NotReadyToWrite) {
                return true;
            }
            if (status != Endpoint::Ok) {
                return false;
            }
            connection.sent += static_cast<std::size_t>(count);
        }
        connection.reply.release();
        connection.endpoint->Shutdown(Endpoint::Sending);
        connection.phase = Phase::Draining;
        connection.deadline = now_ + limits_.requestTimeout;
        return true;
    }

    void watch(Connection& connection, std::size_t slot) {
        unsigned wanted = 0;
        switch (connection.phase) {
            case Phase::Reading:
            case Phase::Draining: wanted = tarnik::kReadable; break;
            // The head is whole: what the client sends meanwhile waits in
            // the system until the reply has gone.
            case Phase::Replying: wanted = tarnik::kWritable; break;
        }
        if (wanted != connection.watching &&
            loop_.change(*connection.endpoint, wanted, tokenOf(slot)) == 0) {
            connection.watching = wanted;
        }
    }

    void close(std::size_t slot) {
        std::unique_ptr<Connection> connection = std::move(slots_[slot]);
        loop_.forget(*connection->endpoint);
        ++generations_[slot];
        --open_;
    }

    void closeAll() {
        for (std::size_t slot = 0; slot < slots_.size(); ++slot) {
            if (slots_[slot]) {
                close(slot);
            }
        }
    }

    void setListenerAside() {
        if (listenerWatched_ && loop_.change(listener_, 0, kListenerToken) == 0) {
            listenerWatched_ = false;
        }
        resumeAt_ = now_ + kListenerPause;
    }

    // Closes what ran out of time, and looks at the listener again once its
    // pause is over.
    void keepHouse() {
        for (std::size_t slot = 0; slot < slots_.size(); ++slot) {
            Connection* connection = slots_[slot].get();
            if (connection == nullptr || now_ < connection->deadline) {
                continue;
            }
            if (connection->phase == Phase::Reading) {
                // Told why, and then taken as any reply: what the client
                // still sends is read and dropped until it closes, for one
                // more time-out, so that it reads the 408 rather than a reset.
                connection->head.release();
                sendOnce(*connection->endpoint, kTimedOut, sizeof kTimedOut - 1);
                connection->endpoint->Shutdown(Endpoint::Sending);
                connection->phase = Phase::Draining;
                connection->deadline = now_ + limits_.requestTimeout;
                watch(*connection, slot);
                continue;
            }
            close(slot);
        }
        if (!listenerWatched_ && now_ >= resumeAt_ &&
            loop_.change(listener_, tarnik::kReadable, kListenerToken) == 0) {
            listenerWatched_ = true;
        }
    }

    // Until the nearest deadline, or without limit when nothing waits.
    int waitMilliseconds() const {
        Clock::time_point nearest = Clock::time_point::max();
        for (const auto& connection : slots_) {
            if (connection) {
                nearest = std::min(nearest, connection->deadline);
            }
        }
        if (!listenerWatched_) {
            nearest = std::min(nearest, resumeAt_);
        }
        if (nearest == Clock::time_point::max()) {
            return -1;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(nearest - Clock::now());
        // A millisecond past the deadline, so that the turn after the wait
        // finds it passed.
        return static_cast<int>(
            std::min<std::int64_t>(std::max<std::int64_t>(left.count() + 1, 0), kLongestWait));
    }

    std::uint64_t tokenOf(std::size_t slot) const {
        return (static_cast<std::uint64_t>(generations_[slot]) << 32 | slot) + kFirstSlotToken;
    }

    MetricsEndpoint& owner_;
    const MetricsLimits& limits_;
    TARNIKnet_eventLoop_c loop_;
    TARNIKnet_tcpServer_c listener_;
    std::unique_ptr<Endpoint> wakeSender_;
    std::unique_ptr<Endpoint> wakeReceiver_;
    std::atomic<bool> stopping_{false};
    Growable<std::unique_ptr<Connection>> slots_;
    Growable<std::uint32_t> generations_;
    int open_ = 0;
    bool listenerWatched_ = true;
    Clock::time_point now_ = Clock::now();
    Clock::time_point resumeAt_;
};

MetricsEndpoint::MetricsEndpoint(MetricsRegistry& registry, const MetricsLimits& limits)
    : registry_(registry), limits_(limits) {}

MetricsEndpoint::~MetricsEndpoint() { stop(); }

int MetricsEndpoint::start(const MetricsAddress& where) {
    if (loop_) {
        return tarnik::kInvalidArgument;
    }
    std::unique_ptr<Loop> loop(new (std::nothrow) Loop(*this));
    if (!loop) {
        return tarnik::kNotEnoughMemory;
    }
    errno = 0;
    if (const int error = loop->open(where); error != 0) {
        return error;
    }
    port_ = loop->port();
    loop_ = std::move(loop);
    {
        std::lock_guard<std::mutex> hold(lock_);
        running_ = true;
    }
    TARNIKts_thread_c starter;
    starter.setStackSize(kLoopStackSize);
    if (const int error = starter.start(runLoop, this); error != 0) {
        std::lock_guard<std::mutex> hold(lock_);
        running_ = false;
        loop_.reset();
        port_ = 0;
        return error;
    }
    return 0;
}

unsigned MetricsEndpoint::runLoop(void* argument) {
    auto* endpoint = static_cast<MetricsEndpoint*>(argument);
    endpoint->loop_->run();
    // Told with the lock held: once stop sees it, the endpoint may be gone,
    // and this thread touches nothing of it after the unlock.
    std::lock_guard<std::mutex> hold(endpoint->lock_);
    endpoint->running_ = false;
    endpoint->ended_.notify_all();
    return 0;
}

void MetricsEndpoint::stop() {
    if (!loop_) {
        return;
    }
    loop_->wake();
    {
        std::unique_lock<std::mutex> hold(lock_);
        ended_.wait(hold, [&] { return !running_; });
    }
    loop_.reset();
}
