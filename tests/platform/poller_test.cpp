// The poller of the event loops, against the platform surface alone, so that
// one source holds epoll on Linux and WSAPoll on Windows (or under Wine) to
// the same readiness. Peers are sockets of the surface on 127.0.0.1, at ports
// the system picks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/poller.h"
#include "platform/winsock.h"
#include "support/surface_sockets.h"

namespace {

using platform::SOCKET;

// Generous: what is awaited comes at once on the loopback.
constexpr int kWaitMs = 5000;
// The token has bits set in both 32-bit halves, so a poller that kept only half of it would hand
// back another number and fail the comparison in readiness().
constexpr std::uint64_t kToken = 0x1234567890abcdefULL;

using Handle = testsupport::SurfaceSocket;
using testsupport::asAddress;
using testsupport::loopbackAddress;
using testsupport::newSurfaceSocket;

// A listener on a port the system picks, one connection to it, and the
// accepted end.
struct Connected {
    // Builds the pair on one thread: the kernel completes a loopback connection into the
    // listener's backlog, so connect() returns before accept() is called. A constructor cannot
    // hold an ASSERT, so the tests that depend on the pair check that the server handle is above 0
    // first.
    Connected() {
        platform::WSADATA data{};
        platform::WSAStartup(0x0202, &data);
        listener = std::make_unique<Handle>(newSurfaceSocket());
        platform::sockaddr_in address = loopbackAddress(0);
        platform::bind(listener->get(), asAddress(address), sizeof address);
        platform::listen(listener->get(), 16);
        int length = sizeof address;
        // The address was bound with port 0; this call overwrites it with the port the system
        // chose, which the client then connects to.
        platform::getsockname(listener->get(), asAddress(address), &length);
        client = std::make_unique<Handle>(newSurfaceSocket());
        platform::connect(client->get(), asAddress(address), sizeof address);
        server = std::make_unique<Handle>(platform::accept(listener->get(), nullptr, nullptr));
    }
    // The sockets are closed by hand because members are destroyed after this body, which would
    // put their closing after WSACleanup.
    ~Connected() {
        server.reset();
        client.reset();
        listener.reset();
        platform::WSACleanup();
    }
    std::unique_ptr<Handle> listener;
    std::unique_ptr<Handle> client;
    std::unique_ptr<Handle> server;
};

// Waits (without the poller) until the socket has something to read.
bool awaitReadable(SOCKET handle) {
    // A time-out gives 0 and a failure a negative number, so both come back as false.
    platform::fd_set readable;
    platform::fdZero(&readable);
    platform::fdAdd(handle, &readable);
    // Whole seconds only: 5000 ms becomes 5 s, while a kWaitMs under 1000 would become 0 and turn
    // the wait into a poll.
    const platform::timeval limit{kWaitMs / 1000, 0};
    return platform::select(0, &readable, nullptr, nullptr, &limit) == 1;
}

// What one wait reports: the ready bits of the one socket watched, or 0.
unsigned readiness(platform::Poller& poller, int timeoutMs) {
    // There is room for four events although one socket is watched, so a socket reported twice
    // shows as a count of 2. A time-out, a failed wait and a wrong count all come back as 0.
    platform::PollEvent events[4];
    const int count = poller.wait(events, 4, timeoutMs);
    if (count != 1) {
        return 0;
    }
    EXPECT_EQ(events[0].token, kToken);
    return events[0].ready;
}

// A bit that is in neither reported nor absent is left open: at the end of the peer's stream, for
// example, writability is not judged.
struct ReadinessCase {
    const char* name;
    // What the client does to the accepted end before it is polled.
    void (*act)(SOCKET client);
    unsigned wanted;
    // Bits that must be reported, and bits that must not.
    unsigned reported;
    unsigned absent;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the struct.
void PrintTo(const ReadinessCase& c, std::ostream* out) { *out << c.name; }

// A function rather than a null pointer, so each case can be called alike and the test can still
// compare against it.
void nothing(SOCKET) {}
void sendOneByte(SOCKET client) { platform::send(client, "x", 1, 0); }
void endItsStream(SOCKET client) { platform::shutdown(client, platform::WS_SD_SEND); }

constexpr unsigned kReadable = platform::kPollReadable;
constexpr unsigned kWritable = platform::kPollWritable;
constexpr unsigned kFailed = platform::kPollFailed;

// An idle connection is writable from the start. The cases that watch for reading alone therefore
// also show that the poller filters by what was asked.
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

class PollerReadiness : public ::testing::TestWithParam<ReadinessCase> {};

TEST_P(PollerReadiness, ReportsWhatIsAskedForAndThere) {
    const ReadinessCase& c = GetParam();
    Connected pair;
    ASSERT_GT(pair.server->get(), 0);
    c.act(pair.client->get());
    // Sent data needs a moment to arrive. Without this wait, the case that watches for nothing
    // could pass just because its zero time-out poll ran before the byte was there.
    if (c.act != nothing) {
        ASSERT_TRUE(awaitReadable(pair.server->get()));
    }
    platform::Poller poller;
    ASSERT_EQ(poller.open(), 0);
    ASSERT_EQ(poller.add(pair.server->get(), c.wanted, kToken), 0);
    // Nothing expected: a poll; something expected: a generous wait.
    const unsigned ready = readiness(poller, c.reported == 0 ? 0 : kWaitMs);
    EXPECT_EQ(ready & c.reported, c.reported) << "ready " << ready;
    EXPECT_EQ(ready & c.absent, 0u) << "ready " << ready;
    // Level-triggered: what was ready stays reported until it is taken.
    EXPECT_EQ(readiness(poller, c.reported == 0 ? 0 : kWaitMs) & c.reported, c.reported);
}

// The case name becomes part of the test name, so it may hold only letters, digits and underscores
// and must be unique in the table.
INSTANTIATE_TEST_SUITE_P(Poller, PollerReadiness, ::testing::ValuesIn(kReadinessCases),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(Poller, AChangeTakesNewReadinessAndTokenAndARemovedSocketIsNotReported) {
    Connected pair;
    ASSERT_GT(pair.server->get(), 0);
    sendOneByte(pair.client->get());
    ASSERT_TRUE(awaitReadable(pair.server->get()));
    platform::Poller poller;
    ASSERT_EQ(poller.open(), 0);
    // The byte is already waiting, so the empty result of the next wait comes from the empty set
    // of wanted bits. Token 1 must be gone once change() has set kToken.
    ASSERT_EQ(poller.add(pair.server->get(), 0, 1), 0);
    platform::PollEvent events[4];
    EXPECT_EQ(poller.wait(events, 4, 0), 0);
    ASSERT_EQ(poller.change(pair.server->get(), kReadable, kToken), 0);
    ASSERT_EQ(poller.wait(events, 4, kWaitMs), 1);
    EXPECT_EQ(events[0].token, kToken);
    EXPECT_NE(events[0].ready & kReadable, 0u);
    ASSERT_EQ(poller.change(pair.server->get(), 0, kToken), 0);
    EXPECT_EQ(poller.wait(events, 4, 0), 0);
    // Readability is asked for again before the removal. Otherwise the last wait would report
    // nothing because of the 0 set above, and would prove nothing about remove().
    ASSERT_EQ(poller.change(pair.server->get(), kReadable, kToken), 0);
    ASSERT_EQ(poller.remove(pair.server->get()), 0);
    EXPECT_EQ(poller.wait(events, 4, 0), 0);
}

TEST(Poller, SocketsAreToldApartByTheirTokensAndAPendingConnectionIsReadable) {
    Connected pair;
    ASSERT_GT(pair.server->get(), 0);
    platform::Poller poller;
    ASSERT_EQ(poller.open(), 0);
    ASSERT_EQ(poller.add(pair.listener->get(), kReadable, 7), 0);
    ASSERT_EQ(poller.add(pair.server->get(), kReadable, 8), 0);
    platform::PollEvent events[4];
    EXPECT_EQ(poller.wait(events, 4, 0), 0);

    sendOneByte(pair.client->get());
    // The listener has no pending connection yet, so the one event must be the accepted end with
    // token 8.
    ASSERT_EQ(poller.wait(events, 4, kWaitMs), 1);
    EXPECT_EQ(events[0].token, 8u);

    platform::sockaddr_in address{};
    int length = sizeof address;
    platform::getsockname(pair.listener->get(), asAddress(address), &length);
    Handle another(newSurfaceSocket());
    platform::connect(another.get(), asAddress(address), sizeof address);
    std::vector<std::uint64_t> seen;
    // The byte is never read, so token 8 stays ready and may end the first wait before the new
    // connection reaches the listener. A first turn can see {8} and the second {7, 8}. Clearing
    // the list each turn keeps two reports of 8 from counting as two sockets.
    for (int turn = 0; turn < 2 && seen.size() < 2; ++turn) {
        const int count = poller.wait(events, 4, kWaitMs);
        seen.clear();
        for (int i = 0; i < count; ++i) {
            seen.push_back(events[i].token);
        }
    }
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_NE(std::find(seen.begin(), seen.end(), 7u), seen.end()) << "the listener";
    EXPECT_NE(std::find(seen.begin(), seen.end(), 8u), seen.end()) << "the connection";
}

TEST(Poller, ASocketThatIsNotWatchedOrNotOpenIsRefused) {
    platform::Poller poller;
    ASSERT_EQ(poller.open(), 0);
    // The error number is read right after this call, before Connected makes further socket calls
    // that could change it.
    EXPECT_EQ(poller.add(0, kReadable, kToken), platform::SOCKET_ERROR);
    EXPECT_EQ(platform::WSAGetLastError(), platform::WSAENOTSOCK);
    Connected pair;
    // This socket is open but was never added, so the refusal comes from the poller's own record
    // of what it watches and not from a bad handle.
    EXPECT_EQ(poller.remove(pair.server->get()), platform::SOCKET_ERROR);
    EXPECT_EQ(poller.change(pair.server->get(), kReadable, kToken), platform::SOCKET_ERROR);
}

}  // namespace
