#include "app/metrics/metrics_endpoint.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "app/common/growable.h"
#include "app/metrics/exposition.h"
#include "app/metrics/probes.h"
#include "tarnik/net/connection_loop.h"
#include "tarnik/net/socket_errors.h"
#include "tarnik/net/socket_types.h"
#include "tarnik/net/tcp_client.h"
#include "tarnik/net/tcp_server.h"
#include "tarnik/runtime/thread.h"

namespace {

using Clock = MetricsClock;
using Endpoint = TARNIKnet_tcpClient_c;
using tarnik::ConnectionToken;

// What one receive takes: a scraper's whole request head, as a rule.
constexpr int kChunk = 4096;
// Receives per event, so that one busy client does not hold up the rest of
// a turn.
constexpr int kReadsPerTurn = 16;
// How long the listener rests when accepting fails for want of descriptors
// or memory, rather than being reported ready over and over.
constexpr int kListenerPauseMs = 100;
// The most of a reply the loop keeps for a client that reads slowly: far
// more than the text ever takes.
constexpr std::size_t kMostReply = 4 * 1024 * 1024;
// The loop thread's stack: a chunk, the events and formatted numbers.
constexpr unsigned kLoopStackSize = 256 * 1024;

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

// A metrics connection beside the layer's own record of it.
struct Connection {
    explicit Connection(std::size_t mostHead) : head(mostHead) {}

    RequestHead head;
    Growable<char> reply;
    Phase phase = Phase::Reading;
    // When its phase runs out of time: while it reads, its start and the
    // time-out, which also says which connection is open longest.
    Clock::time_point deadline;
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

// The port's loop, on the library's connection layer: the layer accepts,
// queues a reply a scraper takes slowly, keeps each connection's deadline
// and is woken by stop; the loop reads the heads and answers them.
class MetricsEndpoint::Loop : public TARNIKnet_connectionHandler_c {
public:
    explicit Loop(MetricsEndpoint& owner) : owner_(owner), limits_(owner.limits_) {}

    ~Loop() override { closeAll(); }

    // Everything the thread needs, made by the caller of start: 0 or the
    // socket error number.
    int open(const MetricsAddress& where) {
        if (listener_.init(where.port, where.address) == 0) {
            return errno != 0 ? errno : tarnik::kInvalidArgument;
        }
        if (const int error = loop_.open(*this); error != 0) {
            return error;
        }
        if (const int error = loop_.setAcceptPause(kListenerPauseMs); error != 0) {
            return error;
        }
        if (const int error = loop_.setSendBound(kMostReply); error != 0) {
            return error;
        }
        return loop_.listen(listener_);
    }

    int port() { return listener_.getLocalPort(); }

    // Called by stop, on its own thread: the loop ends after its turn.
    void quit() {
        stopping_.store(true, std::memory_order_release);
        loop_.wake();
    }

    void run() {
        while (!stopping_.load(std::memory_order_acquire)) {
            loop_.runOnce(-1);
        }
        closeAll();
    }

private:
    // --- What the layer tells ---

    void accepted(TARNIKnet_tcpServer_c& /*listener*/, ConnectionToken token) override {
        // At the bound, the new connection is not yet counted among the open.
        std::unique_ptr<Connection> connection;
        if (open_ < limits_.mostConnections || makeRoom()) {
            connection.reset(new (std::nothrow) Connection(limits_.mostHeadBytes));
        }
        if (!connection) {
            turnAway(token);
            return;
        }
        connection->deadline = Clock::now() + limits_.requestTimeout;
        loop_.setDeadline(token, timeoutMs());
        loop_.setContext(token, connection.release());
        ++open_;
        if (open_ > owner_.mostOpen_.load(std::memory_order_relaxed)) {
            owner_.mostOpen_.store(open_, std::memory_order_relaxed);
        }
    }

    void readable(ConnectionToken token) override {
        Connection* connection = connectionOf(token);
        if (connection == nullptr) {
            return;
        }
        const Phase before = connection->phase;
        bool keep = receive(token, *connection);
        if (keep && before == Phase::Reading && connection->phase == Phase::Replying) {
            keep = respond(token, *connection);
        }
        if (!keep) {
            close(token);
        }
    }

    // The reply has gone whole; the stream ended after it.
    void drained(ConnectionToken token) override {
        if (Connection* connection = connectionOf(token);
            connection != nullptr && connection->phase == Phase::Replying) {
            startDraining(token, *connection);
        }
    }

    void closed(ConnectionToken token, int /*error*/) override { forget(token); }

    void deadlinePassed(ConnectionToken token) override {
        Connection* connection = connectionOf(token);
        if (connection == nullptr || connection->phase != Phase::Reading) {
            close(token);
            return;
        }
        // Told why, and then taken as any reply: what the client still
        // sends is read and dropped until it closes, for one more time-out,
        // so that it reads the 408 rather than a reset.
        connection->head.release();
        Endpoint& endpoint = *loop_.endpoint(token);
        sendOnce(endpoint, kTimedOut, sizeof kTimedOut - 1);
        endpoint.Shutdown(Endpoint::Sending);
        startDraining(token, *connection);
    }

    // --- Serving ---

    // Every connection is open: the one open longest without a whole
    // request head gives way, answered 503 and closed, so that idle or
    // trickling clients cannot keep a scraper out for their time-out. What
    // it has sent is read first: one whose head has come whole is served
    // instead, and the next in age looked at. False when every connection
    // is owed its reply or has had it.
    bool makeRoom() {
        for (;;) {
            ConnectionToken oldest = tarnik::kNoConnection;
            const Connection* oldestConnection = nullptr;
            for (ConnectionToken token = loop_.nextConnection(tarnik::kNoConnection);
                 token != tarnik::kNoConnection; token = loop_.nextConnection(token)) {
                // Still reading, its deadline is its start and the time-out.
                const Connection* connection = connectionOf(token);
                if (connection != nullptr && connection->phase == Phase::Reading &&
                    (oldestConnection == nullptr ||
                     connection->deadline < oldestConnection->deadline)) {
                    oldest = token;
                    oldestConnection = connection;
                }
            }
            if (oldest == tarnik::kNoConnection) {
                return false;
            }
            Connection& connection = *connectionOf(oldest);
            if (!receive(oldest, connection)) {
                close(oldest);
                return true;
            }
            if (connection.phase == Phase::Reading) {
                forget(oldest);
                turnAway(oldest);
                return true;
            }
            if (!respond(oldest, connection)) {
                close(oldest);
                return true;
            }
        }
    }

    // Answers 503, ends the stream and closes.
    void turnAway(ConnectionToken token) {
        Endpoint& endpoint = *loop_.endpoint(token);
        sendOnce(endpoint, kTurnedAway, sizeof kTurnedAway - 1);
        endpoint.Shutdown(Endpoint::Sending);
        dropWhatCame(endpoint);
        owner_.turnedAway_.fetch_add(1, std::memory_order_relaxed);
        loop_.close(token);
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

    // Reads what has come: into the head while it is read, and dropped once
    // the reply is made. False when the connection is to close.
    bool receive(ConnectionToken token, Connection& connection) {
        Endpoint& endpoint = *loop_.endpoint(token);
        char chunk[kChunk];
        for (int reads = 0; reads < kReadsPerTurn; ++reads) {
            int count = kChunk;
            const int status = endpoint.ReadNow(chunk, &count);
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

    // Hands the reply to the layer, which ends the stream once it has gone;
    // until then what the client sends waits in the system. False to close
    // now.
    bool respond(ConnectionToken token, Connection& connection) {
        const int sent = loop_.send(token, connection.reply.data(), connection.reply.size());
        connection.reply.release();
        if (sent != 0 || loop_.endStream(token) != 0) {
            return false;
        }
        if (loop_.queued(token) == 0) {
            startDraining(token, connection);
            return true;
        }
        connection.deadline = Clock::now() + limits_.requestTimeout;
        loop_.setDeadline(token, timeoutMs());
        loop_.setReading(token, false);
        return true;
    }

    // The reply has gone and the stream has ended: the connection waits for
    // the client's close, reading and dropping what it sends, for one more
    // time-out.
    void startDraining(ConnectionToken token, Connection& connection) {
        connection.phase = Phase::Draining;
        connection.deadline = Clock::now() + limits_.requestTimeout;
        loop_.setDeadline(token, timeoutMs());
        loop_.setReading(token, true);
    }

    // --- Closing ---

    void close(ConnectionToken token) {
        forget(token);
        loop_.close(token);
    }

    // The connection's record goes (the layer closes or has closed it).
    void forget(ConnectionToken token) {
        if (Connection* connection = connectionOf(token)) {
            delete connection;
            loop_.setContext(token, nullptr);
            --open_;
        }
    }

    void closeAll() {
        for (ConnectionToken token = loop_.nextConnection(tarnik::kNoConnection);
             token != tarnik::kNoConnection; token = loop_.nextConnection(token)) {
            close(token);
        }
    }

    Connection* connectionOf(ConnectionToken token) {
        return static_cast<Connection*>(loop_.context(token));
    }

    int timeoutMs() const { return static_cast<int>(limits_.requestTimeout.count()); }

    MetricsEndpoint& owner_;
    const MetricsLimits& limits_;
    TARNIKnet_tcpServer_c listener_;
    TARNIKnet_connectionLoop_c loop_;
    std::atomic<bool> stopping_{false};
    int open_ = 0;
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
    loop_->quit();
    {
        std::unique_lock<std::mutex> hold(lock_);
        ended_.wait(hold, [&] { return !running_; });
    }
    loop_.reset();
}
