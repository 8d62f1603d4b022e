// The event loop over the library's endpoints, on real sockets on 127.0.0.1
// at ports the system picks: what a wait reports for connections and
// listeners, under which tokens, for how long, the stop request, and what
// each operation answers when it cannot do what is asked. One source holds
// epoll on Linux and WSAPoll on Windows (or under Wine) to the same answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <future>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "support/endpoints.h"
#include "support/sockets.h"
#include "support/test_run.h"
#include "tarnik/net/event_loop.h"
#include "tarnik/net/socket_errors.h"
#include "tarnik/runtime/process.h"

namespace {

using namespace testsupport;
using Loop = TARNIKnet_eventLoop_c;
using Client = TARNIKnet_tcpClient_c;
using tarnik::kFailed;
using tarnik::kReadable;
using tarnik::kWritable;
using tarnik::ReadyEvent;

// Generous: what is awaited comes at once on the loopback.
const int kWaitMs = static_cast<int>(std::chrono::milliseconds(kGenerousWait).count());
constexpr std::uint64_t kToken = 0x1234567890abcdefULL;

// The events of one wait.
std::vector<ReadyEvent> waitOnce(Loop& loop, int timeoutMs, int capacity = 8) {
    std::vector<ReadyEvent> events(static_cast<std::size_t>(capacity));
    const int count = loop.wait(events.data(), capacity, timeoutMs);
    EXPECT_GE(count, 0) << "errno " << errno;
    events.resize(static_cast<std::size_t>(std::max(count, 0)));
    return events;
}

// The readiness of the one endpoint watched, as one wait reports it; 0 when
// nothing was.
unsigned readiness(Loop& loop, int timeoutMs) {
    const std::vector<ReadyEvent> events = waitOnce(loop, timeoutMs);
    if (events.size() != 1) {
        EXPECT_TRUE(events.empty()) << events.size() << " events for one endpoint";
        return 0;
    }
    EXPECT_EQ(events[0].token, kToken);
    return events[0].ready;
}

struct ReadinessCase {
    const char* name;
    // What the raw peer does before the endpoint is watched.
    void (*act)(Descriptor& peer);
    unsigned wanted;
    // Bits that must be reported, and bits that must not.
    unsigned reported;
    unsigned absent;
};

void PrintTo(const ReadinessCase& c, std::ostream* out) { *out << c.name; }

void nothing(Descriptor&) {}
void sendOneByte(Descriptor& peer) { sendAll(peer.get(), "x", 1); }
void endItsStream(Descriptor& peer) { shutdownSending(peer.get()); }

const ReadinessCase kReadinessCases[] = {
    {"SentDataIsReadable", sendOneByte, kReadable, kReadable, kWritable | kFailed},
    {"NothingSentIsNotReadable", nothing, kReadable, 0, kReadable | kWritable | kFailed},
    {"AnOpenConnectionIsWritable", nothing, kWritable, kWritable, kReadable | kFailed},
    {"ReadableAndWritableTogether", sendOneByte, kReadable | kWritable, kReadable | kWritable,
     kFailed},
    {"TheEndOfThePeersStreamIsReadable", endItsStream, kReadable, kReadable, kFailed},
    {"WatchedForNothingReportsNothing", sendOneByte, 0, 0, kReadable | kWritable | kFailed},
    {"WritableIsNotReportedUnasked", sendOneByte, kReadable, kReadable, kWritable},
};

class EventLoopReadiness : public ::testing::TestWithParam<ReadinessCase> {};

TEST_P(EventLoopReadiness, ReportsWhatIsAskedForAndThereForAsLongAsItHolds) {
    const ReadinessCase& c = GetParam();
    AcceptedNowEndpoint pair;
    ASSERT_TRUE(pair.ready());
    c.act(pair.peer);
    if (c.act != nothing) {
        ASSERT_TRUE(waitReadable(pair.fd()));
    }
    Loop loop;
    ASSERT_EQ(loop.open(), 0);
    ASSERT_EQ(loop.watch(*pair.endpoint, c.wanted, kToken), 0);
    // Nothing expected: a look; something expected: a generous wait.
    const int timeout = c.reported == 0 ? 0 : kWaitMs;
    const unsigned ready = readiness(loop, timeout);
    EXPECT_EQ(ready & c.reported, c.reported) << "ready " << ready;
    EXPECT_EQ(ready & c.absent, 0u) << "ready " << ready;
    // Level-triggered: what was ready stays reported until it is taken.
    EXPECT_EQ(readiness(loop, timeout) & c.reported, c.reported);
}

INSTANTIATE_TEST_SUITE_P(Endpoints, EventLoopReadiness, ::testing::ValuesIn(kReadinessCases),
                         [](const auto& test) { return std::string(test.param.name); });

// Once what was ready is taken, the endpoint is reported no more.
TEST(EventLoop, ReadableEndsWhenTheDataIsTaken) {
    AcceptedNowEndpoint pair;
    ASSERT_TRUE(pair.ready());
    ASSERT_TRUE(sendAll(pair.peer.get(), "abc", 3));
    Loop loop;
    ASSERT_EQ(loop.open(), 0);
    ASSERT_EQ(loop.watch(*pair.endpoint, kReadable, kToken), 0);
    ASSERT_EQ(readiness(loop, kWaitMs), kReadable);
    char buffer[16];
    int count = sizeof buffer;
    // All three may come in one receive or in more.
    int taken = 0;
    while (taken < 3 && pair.endpoint->ReadNow(buffer, &count) == Client::Ok) {
        taken += count;
        count = sizeof buffer;
    }
    EXPECT_EQ(taken, 3);
    EXPECT_EQ(readiness(loop, 0), 0u);
}

// A reset peer shows, whatever the system calls it: the receive then says
// what became of the connection.
TEST(EventLoop, APeersResetIsReported) {
    AcceptedNowEndpoint pair;
    ASSERT_TRUE(pair.ready());
    Loop loop;
    ASSERT_EQ(loop.open(), 0);
    ASSERT_EQ(loop.watch(*pair.endpoint, kReadable, kToken), 0);
    EXPECT_EQ(readiness(loop, 0), 0u);
    resetAndClose(pair.peer);
    const unsigned ready = readiness(loop, kWaitMs);
    EXPECT_NE(ready & (kReadable | kFailed), 0u) << "ready " << ready;
    char buffer[16];
    int count = sizeof buffer;
    const int status = pair.endpoint->ReadNow(buffer, &count);
    if (skipReason(Unlike::ReceiveAfterResetFails) == nullptr) {
        EXPECT_EQ(status, tarnik::kConnectionReset);
    } else {
        EXPECT_TRUE(status == tarnik::kConnectionReset || status == Client::PeerClosed) << status;
    }
}

TEST(EventLoop, APendingConnectionMakesTheListenerReadableUnderItsOwnToken) {
    AcceptedNowEndpoint pair;
    ASSERT_TRUE(pair.ready());
    Loop loop;
    ASSERT_EQ(loop.open(), 0);
    ASSERT_EQ(loop.watch(pair.listener, kReadable, 7), 0);
    ASSERT_EQ(loop.watch(*pair.endpoint, kReadable, 8), 0);
    EXPECT_TRUE(waitOnce(loop, 0).empty());

    ASSERT_TRUE(sendAll(pair.peer.get(), "x", 1));
    std::vector<ReadyEvent> events = waitOnce(loop, kWaitMs);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].token, 8u);

    Descriptor another = connectTo(pair.port());
    ASSERT_TRUE(another);
    std::set<std::uint64_t> seen;
    for (int turn = 0; turn < 2 && seen.size() < 2; ++turn) {
        seen.clear();
        for (const ReadyEvent& event : waitOnce(loop, kWaitMs)) {
            seen.insert(event.token);
        }
    }
    EXPECT_EQ(seen, (std::set<std::uint64_t>{7, 8})) << "the listener and the connection";
    std::unique_ptr<Client> accepted(pair.listener.acceptNow());
    EXPECT_NE(accepted, nullptr);
}

TEST(EventLoop, AChangeTakesNewReadinessAndTokenAndAForgottenEndpointIsNotReported) {
    AcceptedNowEndpoint pair;
    ASSERT_TRUE(pair.ready());
    ASSERT_TRUE(sendAll(pair.peer.get(), "x", 1));
    ASSERT_TRUE(waitReadable(pair.fd()));
    Loop loop;
    ASSERT_EQ(loop.open(), 0);
    ASSERT_EQ(loop.watch(*pair.endpoint, 0, 1), 0);
    EXPECT_TRUE(waitOnce(loop, 0).empty());
    ASSERT_EQ(loop.change(*pair.endpoint, kReadable, kToken), 0);
    EXPECT_EQ(readiness(loop, kWaitMs), kReadable);
    ASSERT_EQ(loop.change(*pair.endpoint, 0, kToken), 0);
    EXPECT_TRUE(waitOnce(loop, 0).empty());
    ASSERT_EQ(loop.change(*pair.endpoint, kReadable, kToken), 0);
    ASSERT_EQ(loop.forget(*pair.endpoint), 0);
    EXPECT_TRUE(waitOnce(loop, 0).empty());
    // Forgotten, it may be watched again.
    EXPECT_EQ(loop.watch(*pair.endpoint, kReadable, 2), 0);
    const std::vector<ReadyEvent> events = waitOnce(loop, kWaitMs);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].token, 2u);
}

// What does not fit one wait is reported by the next ones, since it is
// still ready.
TEST(EventLoop, MoreReadyEndpointsThanRoomAreReportedOverTheNextWaits) {
    constexpr int kEndpoints = 5;
    std::vector<std::unique_ptr<AcceptedNowEndpoint>> pairs;
    Loop loop;
    ASSERT_EQ(loop.open(), 0);
    for (int i = 0; i < kEndpoints; ++i) {
        pairs.push_back(std::make_unique<AcceptedNowEndpoint>());
        ASSERT_TRUE(pairs.back()->ready());
        ASSERT_TRUE(sendAll(pairs.back()->peer.get(), "x", 1));
        ASSERT_TRUE(waitReadable(pairs.back()->fd()));
        ASSERT_EQ(loop.watch(*pairs.back()->endpoint, kReadable, static_cast<std::uint64_t>(i)), 0);
    }
    std::set<std::uint64_t> seen;
    for (int turn = 0; turn < 2 * kEndpoints && seen.size() < kEndpoints; ++turn) {
        const std::vector<ReadyEvent> events = waitOnce(loop, kWaitMs, 2);
        ASSERT_LE(events.size(), 2u);
        for (const ReadyEvent& event : events) {
            seen.insert(event.token);
            // Taken, so that the others get their turn.
            char byte = 0;
            int count = 1;
            EXPECT_EQ(pairs[event.token]->endpoint->ReadNow(&byte, &count), Client::Ok);
        }
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kEndpoints));
}

// One wait reports every ready endpoint up to the room it is given, on both
// systems alike, and leaves the events past its count as they were. The 300
// endpoints are more than a buffer of the poller's own of a few hundred
// events would pass on in one wait.
struct CapacityCase {
    const char* name;
    int endpoints;  // connections, all writable
    int capacity;
    int reported;
};

void PrintTo(const CapacityCase& c, std::ostream* out) { *out << c.name; }

const CapacityCase kCapacityCases[] = {
    {"AllOfThemWhenTheyFitExactly", 300, 300, 300},
    {"AllOfThemWithRoomToSpare", 300, 1000, 300},
    {"AsManyAsTheRoomHolds", 300, 257, 257},
    {"OneWhenThereIsRoomForOne", 3, 1, 1},
};

class EventLoopCapacity : public ::testing::TestWithParam<CapacityCase> {};

TEST_P(EventLoopCapacity, AWaitReportsEveryReadyEndpointUpToItsCapacity) {
    const CapacityCase& c = GetParam();
    ensureRuntime();
    RawListener listener;
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<Descriptor> peers;
    Loop loop;
    ASSERT_EQ(loop.open(), 0);
    for (int i = 0; i < c.endpoints; ++i) {
        clients.push_back(std::make_unique<Client>());
        ASSERT_GT(clients.back()->Connect("127.0.0.1", listener.port()), 0) << "connection " << i;
        peers.push_back(listener.accept());
        ASSERT_TRUE(peers.back()) << "connection " << i;
        ASSERT_EQ(loop.watch(*clients.back(), kWritable, static_cast<std::uint64_t>(i)), 0);
    }
    constexpr std::uint64_t kUntouched = ~std::uint64_t{0};
    std::vector<ReadyEvent> events(static_cast<std::size_t>(c.capacity) + 1,
                                   ReadyEvent{kUntouched, 0xdeadu});
    const int count = loop.wait(events.data(), c.capacity, kWaitMs);
    ASSERT_EQ(count, c.reported) << "errno " << errno;
    std::set<std::uint64_t> tokens;
    for (int i = 0; i < count; ++i) {
        const ReadyEvent& event = events[static_cast<std::size_t>(i)];
        EXPECT_LT(event.token, static_cast<std::uint64_t>(c.endpoints)) << "event " << i;
        EXPECT_EQ(event.ready, kWritable) << "event " << i;
        tokens.insert(event.token);
    }
    EXPECT_EQ(tokens.size(), static_cast<std::size_t>(count)) << "one event per endpoint";
    for (std::size_t i = static_cast<std::size_t>(count); i < events.size(); ++i) {
        EXPECT_EQ(events[i].token, kUntouched) << "event " << i << " past the count";
        EXPECT_EQ(events[i].ready, 0xdeadu) << "event " << i << " past the count";
    }
}

INSTANTIATE_TEST_SUITE_P(Endpoints, EventLoopCapacity, ::testing::ValuesIn(kCapacityCases),
                         [](const auto& test) { return std::string(test.param.name); });

// An endpoint deleted while watched, without forget: the loop goes on
// reporting the others and never the dead one's token, on both systems
// (Linux drops a closed socket from epoll; the poller on Windows drops it
// when its poll finds it closed, where every later wait once failed).
TEST(EventLoop, AnEndpointDeletedWithoutForgetIsDroppedAndTheOthersAreStillReported) {
    AcceptedNowEndpoint dying;
    AcceptedNowEndpoint living;
    ASSERT_TRUE(dying.ready());
    ASSERT_TRUE(living.ready());
    Loop loop;
    ASSERT_EQ(loop.open(), 0);
    ASSERT_EQ(loop.watch(*dying.endpoint, kReadable, 1), 0);
    ASSERT_EQ(loop.watch(*living.endpoint, kReadable, 2), 0);
    dying.endpoint.reset();
    EXPECT_TRUE(waitOnce(loop, 0).empty());
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(sendAll(living.peer.get(), "x", 1));
        const std::vector<ReadyEvent> events = waitOnce(loop, kWaitMs);
        ASSERT_EQ(events.size(), 1u) << "round " << round;
        EXPECT_EQ(events[0].token, 2u);
        char byte = 0;
        int count = 1;
        EXPECT_EQ(living.endpoint->ReadNow(&byte, &count), Client::Ok);
    }
}

// The stop request wakes a wait that has no time limit, on another thread,
// and stays reported.
TEST(EventLoopStop, AStopRequestWakesAWaitWithoutLimit) {
    ensureRuntime();
    ASSERT_EQ(tarnik::watchStopRequests(), 0);
    Loop loop;
    ASSERT_EQ(loop.open(), 0);
    ASSERT_EQ(loop.watchStopRequests(kToken), 0);
    EXPECT_TRUE(waitOnce(loop, 0).empty()) << "no stop requested yet";
    auto waiter = std::async(std::launch::async, [&] { return readiness(loop, -1); });
    tarnik::requestStop();
    if (waiter.wait_for(kGenerousWait) != std::future_status::ready) {
        FAIL() << "the stop request did not end the wait";
    }
    EXPECT_EQ(waiter.get(), kReadable);
    EXPECT_EQ(readiness(loop, 0), kReadable) << "for good";
    ASSERT_EQ(loop.forgetStopRequests(), 0);
    EXPECT_TRUE(waitOnce(loop, 0).empty());
    EXPECT_EQ(loop.forgetStopRequests(), tarnik::kNotASocket);
}

TEST(EventLoopStop, StopRequestsCannotBeWatchedBeforeTheProcessWatchesThem) {
    Loop loop;
    ASSERT_EQ(loop.open(), 0);
    EXPECT_EQ(loop.watchStopRequests(kToken), tarnik::kInvalidArgument);
    EXPECT_EQ(errno, tarnik::kInvalidArgument);
}

// A reload request wakes a wait without limit, and is reported until it is
// taken.
TEST(EventLoopReload, AReloadRequestWakesAWaitWithoutLimitUntilItIsTaken) {
    ensureRuntime();
    ASSERT_EQ(tarnik::watchReloadRequests(), 0);
    Loop loop;
    ASSERT_EQ(loop.open(), 0);
    ASSERT_EQ(loop.watchReloadRequests(kToken), 0);
    EXPECT_TRUE(waitOnce(loop, 0).empty()) << "no reload requested yet";
    auto waiter = std::async(std::launch::async, [&] { return readiness(loop, -1); });
    tarnik::requestReload();
    if (waiter.wait_for(kGenerousWait) != std::future_status::ready) {
        FAIL() << "the reload request did not end the wait";
    }
    EXPECT_EQ(waiter.get(), kReadable);
    EXPECT_EQ(readiness(loop, 0), kReadable) << "until taken";
    EXPECT_EQ(tarnik::takeReloadRequests(), 1u);
    EXPECT_TRUE(waitOnce(loop, 0).empty()) << "taken";
    tarnik::requestReload();
    EXPECT_EQ(readiness(loop, kWaitMs), kReadable) << "the next one";
    ASSERT_EQ(loop.forgetReloadRequests(), 0);
    EXPECT_TRUE(waitOnce(loop, 0).empty());
    EXPECT_EQ(loop.forgetReloadRequests(), tarnik::kNotASocket);
}

TEST(EventLoopReload, ReloadRequestsCannotBeWatchedBeforeTheProcessWatchesThem) {
    Loop loop;
    ASSERT_EQ(loop.open(), 0);
    EXPECT_EQ(loop.watchReloadRequests(kToken), tarnik::kInvalidArgument);
    EXPECT_EQ(errno, tarnik::kInvalidArgument);
}

// --- What each operation answers when it cannot do what is asked ---

TEST(EventLoopRefusals, ALoopThatIsNotOpenRefusesEverything) {
    AcceptedNowEndpoint pair;
    ASSERT_TRUE(pair.ready());
    Loop loop;
    EXPECT_EQ(loop.watch(*pair.endpoint, kReadable, kToken), tarnik::kInvalidArgument);
    EXPECT_EQ(loop.watch(pair.listener, kReadable, kToken), tarnik::kInvalidArgument);
    EXPECT_EQ(loop.change(*pair.endpoint, kReadable, kToken), tarnik::kInvalidArgument);
    EXPECT_EQ(loop.forget(*pair.endpoint), tarnik::kInvalidArgument);
    EXPECT_EQ(loop.forgetStopRequests(), tarnik::kInvalidArgument);
    EXPECT_EQ(loop.forgetReloadRequests(), tarnik::kInvalidArgument);
    ReadyEvent events[2];
    errno = 0;
    EXPECT_EQ(loop.wait(events, 2, 0), tarnik::kSocketError);
    EXPECT_EQ(errno, tarnik::kInvalidArgument);
    EXPECT_EQ(loop.open(), 0);
    EXPECT_EQ(loop.open(), 0) << "a second open does nothing";
    EXPECT_EQ(loop.watch(*pair.endpoint, kReadable, kToken), 0);
}

TEST(EventLoopRefusals, EndpointsWithoutASocketTwiceWatchedOrNotWatchedAreRefused) {
    AcceptedNowEndpoint pair;
    ASSERT_TRUE(pair.ready());
    Loop loop;
    ASSERT_EQ(loop.open(), 0);
    EXPECT_EQ(loop.change(*pair.endpoint, kReadable, kToken), tarnik::kNotASocket);
    EXPECT_EQ(loop.forget(*pair.endpoint), tarnik::kNotASocket);
    EXPECT_EQ(errno, tarnik::kNotASocket);
    ASSERT_EQ(loop.watch(*pair.endpoint, kReadable, kToken), 0);
    EXPECT_EQ(loop.watch(*pair.endpoint, kWritable, kToken), tarnik::kInvalidArgument);
    ASSERT_EQ(loop.forget(*pair.endpoint), 0);

    Client closed;
    closed.Close();
    EXPECT_EQ(loop.watch(closed, kReadable, kToken), tarnik::kNotASocket);
    TARNIKnet_tcpServer_c closedListener;
    closedListener.close();
    EXPECT_EQ(loop.watch(closedListener, kReadable, kToken), tarnik::kNotASocket);
}

// A wait that has nowhere to write is refused, whatever is ready: no room
// (capacity below 1) as an invalid argument, no array as a bad address, as
// the socket library answers a bad buffer.
struct WaitRefusal {
    const char* name;
    bool array;
    int capacity;
    int error;
};

void PrintTo(const WaitRefusal& c, std::ostream* out) { *out << c.name; }

const WaitRefusal kWaitRefusals[] = {
    {"NoRoom", true, 0, tarnik::kInvalidArgument},
    {"LessThanNoRoom", true, -1, tarnik::kInvalidArgument},
    {"NoArray", false, 4, tarnik::kBadAddress},
    {"NoArrayAndNoRoom", false, 0, tarnik::kInvalidArgument},
};

class EventLoopWaitRefusals : public ::testing::TestWithParam<WaitRefusal> {};

TEST_P(EventLoopWaitRefusals, AWaitWithNowhereToWriteIsRefused) {
    const WaitRefusal& c = GetParam();
    AcceptedNowEndpoint pair;
    ASSERT_TRUE(pair.ready());
    ASSERT_TRUE(sendAll(pair.peer.get(), "x", 1));
    ASSERT_TRUE(waitReadable(pair.fd()));
    Loop loop;
    ASSERT_EQ(loop.open(), 0);
    ASSERT_EQ(loop.watch(*pair.endpoint, kReadable, kToken), 0);
    ReadyEvent events[4] = {};
    errno = 0;
    EXPECT_EQ(loop.wait(c.array ? events : nullptr, c.capacity, kWaitMs), tarnik::kSocketError);
    EXPECT_EQ(errno, c.error);
    EXPECT_EQ(readiness(loop, kWaitMs), kReadable) << "still reported to a wait with room";
}

INSTANTIATE_TEST_SUITE_P(Refusals, EventLoopWaitRefusals, ::testing::ValuesIn(kWaitRefusals),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
