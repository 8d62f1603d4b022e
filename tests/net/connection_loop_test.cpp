// The connection layer on real sockets on 127.0.0.1 at ports the system
// picks, one table of behaviour for Linux and Windows (or Wine): accepts and
// their pauses, tokens that die with their connection, sends queued within
// their bound and drained, closes that never linger, deadlines, timers, the
// wake and posted functions from another thread, and connects that never
// wait.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/sockets.h"
#include "support/test_run.h"
#include "tarnik/net/connection_loop.h"
#include "tarnik/net/socket_errors.h"
#include "tarnik/runtime/process.h"

namespace {

using namespace testsupport;
using Layer = TARNIKnet_connectionLoop_c;
using tarnik::ConnectionToken;

// What the loop told, in order, and what the test does about it.
class Recorder : public TARNIKnet_connectionHandler_c {
public:
    bool admit(TARNIKnet_tcpServer_c&) override { return admitting; }
    void accepted(TARNIKnet_tcpServer_c&, ConnectionToken token) override {
        acceptedTokens.push_back(token);
        if (onAccepted) {
            onAccepted(token);
        }
    }
    void acceptFailed(TARNIKnet_tcpServer_c&, int error) override { acceptErrors.push_back(error); }
    // The context as the handler finds it in the call: a server frees
    // there what it keeps for a connection the loop closed.
    void connected(ConnectionToken token, int error) override {
        connects.push_back({token, error, layer->context(token)});
    }
    void readable(ConnectionToken token) override {
        readableTokens.push_back(token);
        if (onReadable) {
            onReadable(token);
        }
    }
    void drained(ConnectionToken token) override { drainedTokens.push_back(token); }
    void closed(ConnectionToken token, int error) override {
        closedTokens.push_back({token, error, layer->context(token)});
    }
    void deadlinePassed(ConnectionToken token) override { deadlines.push_back(token); }
    void timerExpired(std::uint64_t id) override { timers.push_back(id); }
    void woken() override { ++wakes; }
    void stopRequested() override { ++stops; }
    void turnEnded() override { ++turns; }

    struct Outcome {
        ConnectionToken token;
        int error;
        void* context;
    };
    TARNIKnet_connectionLoop_c* layer = nullptr;
    bool admitting = true;
    std::function<void(ConnectionToken)> onAccepted;
    std::function<void(ConnectionToken)> onReadable;
    std::vector<ConnectionToken> acceptedTokens;
    std::vector<int> acceptErrors;
    std::vector<Outcome> connects;
    std::vector<ConnectionToken> readableTokens;
    std::vector<ConnectionToken> drainedTokens;
    std::vector<Outcome> closedTokens;
    std::vector<ConnectionToken> deadlines;
    std::vector<std::uint64_t> timers;
    int wakes = 0;
    int stops = 0;
    int turns = 0;
};

// A layer with a listener on 127.0.0.1, its handler recording.
struct Served {
    Served() {
        ensureRuntime();
        handler.layer = &layer;
        opened = listener.init(0, "127.0.0.1") == 1 && layer.open(handler) == 0 &&
                 layer.listen(listener) == 0;
    }
    int port() { return listener.getLocalPort(); }
    // Turns until done() holds; false when it does not within the bound.
    bool turnUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + kGenerousWait;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline || layer.runOnce(100) != 0) {
                return false;
            }
        }
        return true;
    }
    // A raw client, accepted by the layer.
    ConnectionToken acceptOne(Descriptor& client) {
        const std::size_t before = handler.acceptedTokens.size();
        client = connectTo(port());
        if (!client || !turnUntil([&] { return handler.acceptedTokens.size() > before; })) {
            return tarnik::kNoConnection;
        }
        return handler.acceptedTokens.back();
    }

    TARNIKnet_tcpServer_c listener;
    Recorder handler;
    Layer layer;
    bool opened = false;
};

std::string received(int fd, std::size_t length) {
    const std::vector<char> bytes = receiveBytes(fd, length);
    return std::string(bytes.begin(), bytes.end());
}

TEST(ConnectionLoop, AcceptsServesAndClosesUnderATokenThatDiesWithTheConnection) {
    Served s;
    ASSERT_TRUE(s.opened);
    Descriptor client;
    const ConnectionToken token = s.acceptOne(client);
    ASSERT_NE(token, tarnik::kNoConnection);
    ASSERT_NE(s.layer.endpoint(token), nullptr);
    EXPECT_EQ(s.layer.connections(), 1u);

    ASSERT_TRUE(sendAll(client.get(), "ping", 4));
    ASSERT_TRUE(s.turnUntil([&] { return !s.handler.readableTokens.empty(); }));
    EXPECT_EQ(s.handler.readableTokens.front(), token);
    char bytes[8];
    int count = sizeof bytes;
    ASSERT_EQ(s.layer.endpoint(token)->ReadNow(bytes, &count), TARNIKnet_tcpClient_c::Ok);
    ASSERT_EQ(s.layer.send(token, bytes, static_cast<std::size_t>(count)), 0);
    EXPECT_EQ(received(client.get(), 4), "ping");

    int context = 0;
    EXPECT_EQ(s.layer.setContext(token, &context), 0);
    EXPECT_EQ(s.layer.context(token), &context);
    ASSERT_EQ(s.layer.close(token), 0);
    EXPECT_TRUE(waitForClose(client.get()));
    EXPECT_EQ(s.layer.connections(), 0u);
    // Dead for every operation, and not its successor's in the slot.
    EXPECT_EQ(s.layer.endpoint(token), nullptr);
    EXPECT_EQ(s.layer.context(token), nullptr);
    EXPECT_EQ(s.layer.send(token, "x", 1), tarnik::kNotASocket);
    EXPECT_EQ(s.layer.close(token), tarnik::kNotASocket);
    EXPECT_EQ(s.layer.setDeadline(token, 0), tarnik::kNotASocket);
    Descriptor next;
    const ConnectionToken successor = s.acceptOne(next);
    ASSERT_NE(successor, tarnik::kNoConnection);
    EXPECT_NE(successor, token);
    EXPECT_EQ(s.layer.endpoint(token), nullptr);
}

// Two clients ready in one turn: the first's handler closes the second,
// whose event of the same wait is never delivered.
TEST(ConnectionLoop, AnEventForAConnectionClosedInTheSameTurnIsNotDelivered) {
    Served s;
    ASSERT_TRUE(s.opened);
    Descriptor first;
    Descriptor second;
    const ConnectionToken one = s.acceptOne(first);
    const ConnectionToken two = s.acceptOne(second);
    ASSERT_NE(two, tarnik::kNoConnection);
    s.handler.onReadable = [&](ConnectionToken token) { s.layer.close(token == one ? two : one); };
    ASSERT_TRUE(sendAll(first.get(), "a", 1));
    ASSERT_TRUE(sendAll(second.get(), "b", 1));
    ASSERT_TRUE(waitForQueued(s.layer.endpoint(one)->socketHandle(), 1));
    ASSERT_TRUE(waitForQueued(s.layer.endpoint(two)->socketHandle(), 1));
    ASSERT_EQ(s.layer.runOnce(kGenerousWait.count() * 1000), 0);
    ASSERT_EQ(s.handler.readableTokens.size(), 1u);
    EXPECT_EQ(s.layer.connections(), 1u);
}

// What the peer does not take is queued, within the bound: a send past it
// answers 10055 and queues nothing; once the peer reads, the queue drains
// and the loop says so.
TEST(ConnectionLoop, SendsQueueWithinTheirBoundAndTheDrainIsTold) {
    Served s;
    ASSERT_TRUE(s.opened);
    constexpr std::size_t kBound = 64 * 1024;
    s.layer.setSendBound(kBound);
    Descriptor client;
    const ConnectionToken token = s.acceptOne(client);
    ASSERT_NE(token, tarnik::kNoConnection);
    // Fill the way out until something stays queued.
    const std::vector<char> chunk(16 * 1024, 'q');
    std::size_t sent = 0;
    while (s.layer.queued(token) == 0) {
        ASSERT_EQ(s.layer.send(token, chunk.data(), chunk.size()), 0);
        sent += chunk.size();
        ASSERT_LT(sent, 64u * 1024 * 1024) << "the system took everything";
    }
    while (s.layer.queued(token) + chunk.size() <= kBound) {
        ASSERT_EQ(s.layer.send(token, chunk.data(), chunk.size()), 0);
        sent += chunk.size();
    }
    const std::size_t queued = s.layer.queued(token);
    EXPECT_EQ(s.layer.send(token, chunk.data(), chunk.size()), tarnik::kNoBufferSpace);
    EXPECT_EQ(errno, tarnik::kNoBufferSpace);
    EXPECT_EQ(s.layer.queued(token), queued) << "nothing queued";
    EXPECT_TRUE(s.handler.drainedTokens.empty());

    // The peer takes it all, in order, while the loop turns.
    std::atomic<std::size_t> taken{0};
    auto reader = std::async(std::launch::async, [&] {
        const std::vector<char> all = receiveBytes(client.get(), sent);
        taken = all.size();
        return all.size() == sent && all.front() == 'q' && all.back() == 'q';
    });
    ASSERT_TRUE(s.turnUntil([&] { return !s.handler.drainedTokens.empty(); }));
    EXPECT_EQ(s.handler.drainedTokens.front(), token);
    EXPECT_EQ(s.layer.queued(token), 0u);
    EXPECT_TRUE(reader.get());
}

// endStream ends the stream once the queue has gone: the peer gets every
// byte, then the end, and the connection may still be read.
TEST(ConnectionLoop, TheStreamEndsAfterWhatIsQueued) {
    Served s;
    ASSERT_TRUE(s.opened);
    Descriptor client;
    const ConnectionToken token = s.acceptOne(client);
    ASSERT_NE(token, tarnik::kNoConnection);
    ASSERT_EQ(s.layer.send(token, "last words", 10), 0);
    ASSERT_EQ(s.layer.endStream(token), 0);
    EXPECT_EQ(s.layer.send(token, "more", 4), tarnik::kShutDown);
    const std::vector<char> all = receiveToTheEnd(client.get());
    EXPECT_EQ(std::string(all.begin(), all.end()), "last words");
    ASSERT_TRUE(sendAll(client.get(), "after", 5));
    ASSERT_TRUE(s.turnUntil([&] { return !s.handler.readableTokens.empty(); }));
}

// A close while the peer takes nothing and the system's buffers are full
// returns at once (the listener's linger of 1000 seconds would hold the
// loop there), and the loop serves the next client.
TEST(ConnectionLoop, ACloseNeverWaitsForAPeerThatDoesNotRead) {
    Served s;
    ASSERT_TRUE(s.opened);
    s.layer.setSendBound(0);
    Descriptor client;
    const ConnectionToken token = s.acceptOne(client);
    ASSERT_NE(token, tarnik::kNoConnection);
    const std::vector<char> chunk(4096, 'z');
    std::size_t guard = 0;
    while (s.layer.send(token, chunk.data(), chunk.size()) == 0) {
        ASSERT_LT(++guard, 100000u) << "the system took everything";
    }
    EXPECT_EQ(errno, tarnik::kNoBufferSpace) << "bound 0: nothing is ever queued";
    auto closing = std::async(std::launch::async, [&] { return s.layer.close(token); });
    if (closing.wait_for(kGenerousWait) != std::future_status::ready) {
        resetAndClose(client);  // frees the close, so that the test ends
        FAIL() << "the close waited for the peer";
    }
    EXPECT_EQ(closing.get(), 0);
    Descriptor next;
    EXPECT_NE(s.acceptOne(next), tarnik::kNoConnection);
}

// A connection not read whose peer resets is closed by the loop and told,
// rather than reported for good.
TEST(ConnectionLoop, APeerThatResetsAConnectionNotReadIsClosedAndTold) {
    Served s;
    ASSERT_TRUE(s.opened);
    Descriptor client;
    const ConnectionToken token = s.acceptOne(client);
    ASSERT_NE(token, tarnik::kNoConnection);
    ASSERT_EQ(s.layer.setReading(token, false), 0);
    int context = 0;
    ASSERT_EQ(s.layer.setContext(token, &context), 0);
    resetAndClose(client);
    ASSERT_TRUE(s.turnUntil([&] { return !s.handler.closedTokens.empty(); }));
    EXPECT_EQ(s.handler.closedTokens.front().token, token);
    EXPECT_EQ(s.handler.closedTokens.front().context, &context) << "given while it is told";
    EXPECT_EQ(s.layer.context(token), nullptr) << "and never after";
    EXPECT_TRUE(s.handler.readableTokens.empty());
    EXPECT_EQ(s.layer.connections(), 0u);
}

// The server's own pause: admit false leaves the clients queued, until it
// resumes.
TEST(ConnectionLoop, AdmitFalsePausesTheListenerUntilItIsResumed) {
    Served s;
    ASSERT_TRUE(s.opened);
    s.handler.admitting = false;
    Descriptor client = connectTo(s.port());
    ASSERT_TRUE(client);
    ASSERT_TRUE(waitReadable(s.listener.getSocketHandle()));
    ASSERT_EQ(s.layer.runOnce(0), 0);
    const int turns = s.handler.turns;
    ASSERT_EQ(s.layer.runOnce(0), 0);
    ASSERT_EQ(s.layer.runOnce(0), 0);
    EXPECT_TRUE(s.handler.acceptedTokens.empty());
    EXPECT_TRUE(s.handler.acceptErrors.empty());
    EXPECT_EQ(s.handler.turns, turns + 2);
    s.handler.admitting = true;
    ASSERT_EQ(s.layer.resumeAccepting(s.listener), 0);
    ASSERT_TRUE(s.turnUntil([&] { return !s.handler.acceptedTokens.empty(); }));
    // acceptWaiting takes what waits now, and finds the queue empty.
    ASSERT_EQ(s.layer.acceptWaiting(s.listener), 0);
    ASSERT_FALSE(s.handler.acceptErrors.empty());
    EXPECT_EQ(s.handler.acceptErrors.back(), tarnik::kWouldBlock);
}

// Deadlines per connection and timers per loop, in the order they come; a
// deadline moved later does not come early, and one cleared never comes.
TEST(ConnectionLoop, DeadlinesAndTimersComeOnceInTheirOrder) {
    Served s;
    ASSERT_TRUE(s.opened);
    Descriptor a;
    Descriptor b;
    Descriptor c;
    const ConnectionToken first = s.acceptOne(a);
    const ConnectionToken moved = s.acceptOne(b);
    const ConnectionToken cleared = s.acceptOne(c);
    ASSERT_NE(cleared, tarnik::kNoConnection);
    ASSERT_EQ(s.layer.setDeadline(moved, 10), 0);
    ASSERT_EQ(s.layer.setDeadline(first, 50), 0);
    ASSERT_EQ(s.layer.setDeadline(moved, 150), 0);
    ASSERT_EQ(s.layer.setDeadline(cleared, 20), 0);
    ASSERT_EQ(s.layer.setDeadline(cleared, -1), 0);
    ASSERT_EQ(s.layer.startTimer(7, 100), 0);
    ASSERT_EQ(s.layer.startTimer(8, 250), 0);
    ASSERT_EQ(s.layer.startTimer(9, 30), 0);
    ASSERT_EQ(s.layer.cancelTimer(9), 0);
    EXPECT_EQ(s.layer.cancelTimer(9), tarnik::kInvalidArgument);
    ASSERT_TRUE(
        s.turnUntil([&] { return !s.handler.timers.empty() && s.handler.timers.back() == 8; }));
    EXPECT_EQ(s.handler.deadlines, (std::vector<ConnectionToken>{first, moved}));
    EXPECT_EQ(s.handler.timers, (std::vector<std::uint64_t>{7, 8}));
    EXPECT_EQ(s.layer.connections(), 3u) << "a deadline closes nothing by itself";
}

// The wake and posted functions come from another thread to a loop that
// waits without limit; they run on the loop's thread, in order.
TEST(ConnectionLoop, AnotherThreadWakesTheLoopAndRunsFunctionsOnIt) {
    Served s;
    ASSERT_TRUE(s.opened);
    struct Posted {
        std::vector<int> order;
        std::thread::id ranOn;
        static void first(void* self) { note(self, 1); }
        static void second(void* self) { note(self, 2); }
        static void note(void* self, int which) {
            auto* posted = static_cast<Posted*>(self);
            posted->order.push_back(which);
            posted->ranOn = std::this_thread::get_id();
        }
    } posted;
    std::thread other([&] {
        s.layer.post(Posted::first, &posted);
        s.layer.post(Posted::second, &posted);
        s.layer.wake();
    });
    ASSERT_TRUE(s.turnUntil([&] { return s.handler.wakes > 0 && posted.order.size() == 2; }));
    other.join();
    EXPECT_EQ(posted.order, (std::vector<int>{1, 2}));
    EXPECT_EQ(posted.ranOn, std::this_thread::get_id());
    EXPECT_EQ(s.handler.wakes, 1);

    // quit from another thread ends run, which waits without limit.
    std::thread quitter([&] { s.layer.quit(); });
    EXPECT_EQ(s.layer.run(), 0);
    quitter.join();
    EXPECT_EQ(s.layer.post(nullptr, nullptr), tarnik::kInvalidArgument);
}

// A stop request comes once, to a loop that waits without limit.
// Posts and wakes that come while the loop takes the wake of the ones
// before are never lost: every round's posts end a wait without limit of
// its own. A wake whose sign the loop takes while another thread signals
// would leave it marked as sent with nothing to read, and every later wake
// unsent.
TEST(ConnectionLoop, WakesThatCrossTheTakingOfTheLastAreNeverLost) {
    Served s;
    ASSERT_TRUE(s.opened);
    constexpr int kRounds = 20000;
    std::atomic<int> ran{0};
    std::atomic<bool> stopped{false};
    const auto count = [](void* counter) { static_cast<std::atomic<int>*>(counter)->fetch_add(1); };
    std::thread poster([&] {
        for (int round = 0; round < kRounds && !stopped.load(); ++round) {
            s.layer.post(count, &ran);
            s.layer.post(count, &ran);
            s.layer.wake();
            while (ran.load() < 2 * (round + 1) && !stopped.load()) {
                std::this_thread::yield();
            }
        }
    });
    // Wakes without pause besides, so that one comes while the loop takes
    // the last.
    std::thread waker([&] {
        while (!stopped.load()) {
            s.layer.wake();
        }
    });
    // Each round's posts within a bound of their own, however slow the
    // rounds before (under Wine, say): a lost wake holds one for good.
    const int bound = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(kGenerousWait).count());
    bool lost = false;
    for (int round = 0; round < kRounds && !lost; ++round) {
        const auto deadline = std::chrono::steady_clock::now() + kGenerousWait;
        while (ran.load() < 2 * (round + 1) && std::chrono::steady_clock::now() < deadline) {
            if (const int error = s.layer.runOnce(bound); error != 0) {
                ADD_FAILURE() << "the wait failed: " << error;
                break;
            }
        }
        lost = ran.load() < 2 * (round + 1);
    }
    stopped.store(true);
    poster.join();
    waker.join();
    EXPECT_FALSE(lost) << "a wake was lost";
    EXPECT_EQ(ran.load(), 2 * kRounds);
}

TEST(ConnectionLoop, AStopRequestIsToldOnce) {
    Served s;
    ASSERT_TRUE(s.opened);
    ASSERT_EQ(tarnik::watchStopRequests(), 0);
    ASSERT_EQ(s.layer.watchStopRequests(), 0);
    std::thread requester([] { tarnik::requestStop(); });
    ASSERT_TRUE(s.turnUntil([&] { return s.handler.stops > 0; }));
    requester.join();
    ASSERT_EQ(s.layer.runOnce(0), 0);
    EXPECT_EQ(s.handler.stops, 1);
}

struct ConnectCase {
    const char* name;
    enum Target { Listening, NobodyListens, FullAcceptQueue } target;
    int error;
};

void PrintTo(const ConnectCase& c, std::ostream* out) { *out << c.name; }

class ConnectionLoopConnect : public ::testing::TestWithParam<ConnectCase> {};

// A connect that never waits: connected tells how it went, a full accept
// queue by its time-out; what was sent before it was made goes once it is.
TEST_P(ConnectionLoopConnect, TellsHowItWent) {
    const ConnectCase& c = GetParam();
    Served s;
    ASSERT_TRUE(s.opened);
    std::unique_ptr<RawListener> raw;
    std::vector<Descriptor> filling;
    int port = freePort();
    if (c.target != ConnectCase::NobodyListens) {
        raw = std::make_unique<RawListener>(c.target == ConnectCase::FullAcceptQueue ? 0 : 16);
        port = raw->port();
        if (c.target == ConnectCase::FullAcceptQueue) {
            for (int i = 0; i < 4; ++i) {
                filling.push_back(beginConnect(port));
            }
            ASSERT_TRUE(waitReadable(raw->fd()));
        }
    }
    int context = 0;
    ConnectionToken token = tarnik::kNoConnection;
    ASSERT_EQ(s.layer.connect("127.0.0.1", port, 500, &context, &token), 0);
    ASSERT_NE(token, tarnik::kNoConnection);
    EXPECT_EQ(s.layer.context(token), &context);
    if (c.error == 0) {
        ASSERT_EQ(s.layer.send(token, "early", 5), 0);
    }
    ASSERT_TRUE(s.turnUntil([&] { return !s.handler.connects.empty(); }));
    EXPECT_EQ(s.handler.connects.front().token, token);
    EXPECT_EQ(s.handler.connects.front().error, c.error);
    EXPECT_EQ(s.handler.connects.front().context, &context);
    if (c.error == 0) {
        Descriptor peer = raw->accept();
        ASSERT_TRUE(peer);
        EXPECT_EQ(received(peer.get(), 5), "early");
        EXPECT_NE(s.layer.endpoint(token), nullptr);
    } else {
        EXPECT_EQ(s.layer.endpoint(token), nullptr) << "closed, its token dead";
    }
}

INSTANTIATE_TEST_SUITE_P(
    ConnectionLoop, ConnectionLoopConnect,
    ::testing::Values(ConnectCase{"AListenerIsReached", ConnectCase::Listening, 0},
                      ConnectCase{"ARefusalIsTold", ConnectCase::NobodyListens,
                                  tarnik::kConnectionRefused},
                      ConnectCase{"AFullAcceptQueueTimesOut", ConnectCase::FullAcceptQueue,
                                  tarnik::kConnectionTimedOut}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(ConnectionLoop, RefusesWhatItCannotDo) {
    Layer layer;
    Recorder handler;
    TARNIKnet_tcpServer_c listener;
    ConnectionToken token = 0;
    EXPECT_EQ(layer.listen(listener), tarnik::kInvalidArgument) << "not open";
    EXPECT_EQ(layer.runOnce(0), tarnik::kInvalidArgument);
    EXPECT_EQ(layer.wake(), tarnik::kInvalidArgument);
    ensureRuntime();
    ASSERT_EQ(layer.open(handler), 0);
    EXPECT_EQ(layer.open(handler), tarnik::kInvalidArgument) << "opened twice";
    ASSERT_EQ(listener.init(0, "127.0.0.1"), 1);
    ASSERT_EQ(layer.listen(listener), 0);
    EXPECT_EQ(layer.listen(listener), tarnik::kInvalidArgument) << "listened twice";
    EXPECT_EQ(layer.connect("localhost", 80, 0, nullptr, &token), tarnik::kInvalidArgument)
        << "never a name";
    EXPECT_EQ(layer.connect("127.0.0.1", 70000, 0, nullptr, &token), tarnik::kInvalidArgument);
    EXPECT_EQ(layer.close(tarnik::kNoConnection), tarnik::kNotASocket);
    EXPECT_EQ(layer.close(12345), tarnik::kNotASocket);
    EXPECT_EQ(layer.stopListening(listener), 0);
    EXPECT_EQ(layer.pauseAccepting(listener), tarnik::kInvalidArgument);
}

}  // namespace
