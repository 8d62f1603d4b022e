// The wait over many endpoints: which entries it watches, which flags it
// writes, and that it works for any descriptor number.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "support/sockets.h"
#include "support/test_run.h"
#include "tarnik/net/socket_base.h"
#include "tarnik/net/tcp_client.h"

namespace {

using namespace testsupport;
using Base = TARNIKnet_socketbase_c;
using Client = TARNIKnet_tcpClient_c;

constexpr int kUnwritten = 7;
constexpr int kGenerousMs = static_cast<int>(std::chrono::milliseconds(kGenerousWait).count());

tarnik::TimeValue zeroTimeOut() { return tarnik::TimeValue{0, 0}; }
tarnik::TimeValue generousTimeOut() {
    return tarnik::TimeValue{static_cast<long>(kGenerousWait.count()), 0};
}

// Library endpoints connected to a raw listener, each with its raw peer.
class Connections {
public:
    explicit Connections(int count) {
        ensureRuntime();
        for (int i = 0; i < count; ++i) {
            auto endpoint = std::make_unique<Client>();
            if (endpoint->Connect("127.0.0.1", listener.port()) <= 0) {
                return;
            }
            Descriptor peer = listener.accept();
            if (!peer) {
                return;
            }
            endpoints.push_back(std::move(endpoint));
            peers.push_back(std::move(peer));
        }
    }
    bool ready(int count) const { return static_cast<int>(endpoints.size()) == count; }

    // Sends input to connection i and waits until it has arrived there.
    bool giveInput(int i) {
        const char input[] = "input";
        return sendAll(peers[i].get(), input, sizeof input) && arrived(i, POLLIN);
    }
    // Closes the peer of connection i and waits until the close has arrived.
    bool closePeer(int i) {
        peers[i].reset();
        return arrived(i, POLLRDHUP);
    }
    // The entries of connections in the given order; -1 stands for a null entry.
    std::vector<Base*> entries(const std::vector<int>& order) {
        std::vector<Base*> list;
        for (const int i : order) {
            list.push_back(i < 0 ? nullptr : endpoints[i].get());
        }
        return list;
    }
    std::vector<Base*> all() {
        std::vector<Base*> list;
        for (auto& e : endpoints) {
            list.push_back(e.get());
        }
        return list;
    }

    RawListener listener;
    std::vector<std::unique_ptr<Client>> endpoints;
    std::vector<Descriptor> peers;

private:
    bool arrived(int i, short events) {
        pollfd entry{endpoints[i]->socketHandle(), events, 0};
        return ::poll(&entry, 1, kGenerousMs) == 1;
    }
};

int waitOn(std::vector<Base*>& entries, std::vector<int>& flags, tarnik::TimeValue timeout) {
    return Base::waitForReadable(entries.data(), flags.data(), static_cast<int>(entries.size()),
                                 &timeout);
}

// --- Nothing to wait on ---

TEST(WaitForReadable, AllNullEntriesGiveZeroAtOnceAndWriteNoFlag) {
    std::vector<Base*> entries(3, nullptr);
    std::vector<int> flags(3, kUnwritten);
    EXPECT_EQ(waitOn(entries, flags, zeroTimeOut()), 0);
    // Without a time limit too: there is nothing to wait for.
    EXPECT_EQ(Base::waitForReadable(entries.data(), flags.data(), 3, nullptr), 0);
    EXPECT_EQ(flags, std::vector<int>(3, kUnwritten));
}

// Input is waiting, but a count of 0 or less names no entry.
TEST(WaitForReadable, ACountOfZeroOrLessWatchesNothing) {
    Connections c(2);
    ASSERT_TRUE(c.ready(2));
    ASSERT_TRUE(c.giveInput(0));
    std::vector<Base*> entries = c.all();
    for (const int count : {0, -1}) {
        SCOPED_TRACE(count);
        std::vector<int> flags(2, kUnwritten);
        tarnik::TimeValue timeout = generousTimeOut();
        EXPECT_EQ(Base::waitForReadable(entries.data(), flags.data(), count, &timeout), 0);
        EXPECT_EQ(flags, std::vector<int>(2, kUnwritten));
    }
}

TEST(WaitForReadable, WithAZeroTimeOutAndNoInputGivesZeroAndLeavesTheFlags) {
    Connections c(3);
    ASSERT_TRUE(c.ready(3));
    std::vector<Base*> entries = c.all();
    std::vector<int> flags{kUnwritten, 1, 0};
    EXPECT_EQ(waitOn(entries, flags, zeroTimeOut()), 0);
    EXPECT_EQ(flags, (std::vector<int>{kUnwritten, 1, 0}));
}

// --- Which entries are flagged ---

struct FlagCase {
    const char* name;
    std::vector<int> order;  // connection per entry; -1 a null entry
    std::vector<int> withInput;
    std::vector<int> closedPeers;
    std::vector<int> expected;  // kUnwritten: the flag keeps its value
};

void PrintTo(const FlagCase& c, std::ostream* out) { *out << c.name; }

class WaitForReadableFlags : public ::testing::TestWithParam<FlagCase> {};

TEST_P(WaitForReadableFlags, MarkEveryNonNullEntryAndNoOther) {
    const FlagCase& f = GetParam();
    Connections c(3);
    ASSERT_TRUE(c.ready(3));
    for (const int i : f.withInput) {
        ASSERT_TRUE(c.giveInput(i));
    }
    for (const int i : f.closedPeers) {
        ASSERT_TRUE(c.closePeer(i));
    }
    std::vector<Base*> entries = c.entries(f.order);
    std::vector<int> flags(entries.size(), kUnwritten);
    EXPECT_EQ(waitOn(entries, flags, generousTimeOut()), 1);
    EXPECT_EQ(flags, f.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WaitForReadableFlags,
    ::testing::Values(FlagCase{"InputOnTheSecondOfThree", {0, 1, 2}, {1}, {}, {0, 1, 0}},
                      FlagCase{"InputOnAll", {0, 1, 2}, {0, 1, 2}, {}, {1, 1, 1}},
                      FlagCase{"NullEntryBetweenConnectionsKeepsItsFlag",
                               {0, -1, 1, -1, 2},
                               {2},
                               {},
                               {0, kUnwritten, 0, kUnwritten, 1}},
                      FlagCase{"LeadingNullEntry", {-1, 0, 1}, {0}, {}, {kUnwritten, 1, 0}},
                      FlagCase{"SameEndpointTwiceReadable", {0, 1, 0}, {0}, {}, {1, 0, 1}},
                      FlagCase{"SameEndpointTwiceIdle", {0, 1, 0}, {1}, {}, {0, 1, 0}},
                      FlagCase{"ClosedPeerIsReadable", {0, 1, 2}, {}, {1}, {0, 1, 0}},
                      FlagCase{"ClosedPeerAndInputElsewhere", {0, 1, 2}, {2}, {0}, {1, 0, 1}}),
    [](const auto& test) { return std::string(test.param.name); });

// Two endpoint objects that hold one socket are one handle in the wait and
// get the same flag.
TEST(WaitForReadable, TwoEndpointsSharingAHandleGetTheSameFlag) {
    Connections c(2);
    ASSERT_TRUE(c.ready(2));
    Client alias;
    alias.Close();
    alias.setSocketHandle(c.endpoints[0]->socketHandle());
    ASSERT_TRUE(c.giveInput(0));

    std::vector<Base*> entries{c.endpoints[0].get(), c.endpoints[1].get(), &alias};
    std::vector<int> flags(3, kUnwritten);
    EXPECT_EQ(waitOn(entries, flags, generousTimeOut()), 1);
    EXPECT_EQ(flags, (std::vector<int>{1, 0, 1}));
    // The socket belongs to the first endpoint.
    alias.setSocketHandle(0);
}

// --- The 64-handle set ---

constexpr int kMany = 70;
constexpr int kWatched = 64;

TEST(WaitForReadable, OfSeventyHandlesTheLastSixAreNotWatched) {
    Connections c(kMany);
    ASSERT_TRUE(c.ready(kMany));
    for (int i = kWatched; i < kMany; ++i) {
        ASSERT_TRUE(c.giveInput(i));
    }
    std::vector<Base*> entries = c.all();
    std::vector<int> flags(kMany, kUnwritten);
    EXPECT_EQ(waitOn(entries, flags, zeroTimeOut()), 0);
    EXPECT_EQ(flags, std::vector<int>(kMany, kUnwritten));

    // Once a watched one is readable the wait reports, and the six beyond the
    // set read 0 although their input is waiting.
    ASSERT_TRUE(c.giveInput(10));
    EXPECT_EQ(waitOn(entries, flags, generousTimeOut()), 1);
    std::vector<int> expected(kMany, 0);
    expected[10] = 1;
    EXPECT_EQ(flags, expected);
}

// Repeated handles take no room in the set: 64 distinct ones still fit
// behind them.
TEST(WaitForReadable, RepeatedHandlesDoNotCountAgainstTheSixtyFour) {
    Connections c(kWatched);
    ASSERT_TRUE(c.ready(kWatched));
    std::vector<Base*> entries(10, c.endpoints[0].get());
    for (auto& e : c.endpoints) {
        entries.push_back(e.get());
    }
    ASSERT_TRUE(c.giveInput(kWatched - 1));
    std::vector<int> flags(entries.size(), kUnwritten);
    EXPECT_EQ(waitOn(entries, flags, generousTimeOut()), 1);
    EXPECT_EQ(flags.back(), 1);
    EXPECT_EQ(flags.front(), 0);
}

// Descriptors above 1023 lie beyond a select bitmap; the wait must watch
// them all the same.
TEST(WaitForReadable, WorksForDescriptorsAbove1023) {
    constexpr int kHighBase = 1100;
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    constexpr rlim_t kNeeded = kHighBase + 64;
    if (limit.rlim_cur < kNeeded) {
        if (limit.rlim_max < kNeeded) {
            GTEST_SKIP() << "the open-file limit does not reach " << kNeeded;
        }
        limit.rlim_cur = kNeeded;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    Connections c(3);
    ASSERT_TRUE(c.ready(3));
    for (auto& endpoint : c.endpoints) {
        const int low = endpoint->socketHandle();
        const int high = ::fcntl(low, F_DUPFD_CLOEXEC, kHighBase);
        ASSERT_GE(high, kHighBase);
        ::close(low);
        endpoint->setSocketHandle(high);
    }
    ASSERT_TRUE(c.giveInput(2));
    std::vector<Base*> entries = c.all();
    std::vector<int> flags(3, kUnwritten);
    EXPECT_EQ(waitOn(entries, flags, generousTimeOut()), 1);
    EXPECT_EQ(flags, (std::vector<int>{0, 0, 1}));

    ASSERT_TRUE(c.closePeer(0));
    EXPECT_EQ(waitOn(entries, flags, generousTimeOut()), 1);
    EXPECT_EQ(flags, (std::vector<int>{1, 0, 1}));
}

// --- Waiting ---

// The wait blocks until input comes; started before any input exists, it
// reports the connection that got it.
TEST(WaitForReadable, WaitsUntilInputArrives) {
    Connections c(3);
    ASSERT_TRUE(c.ready(3));
    std::vector<Base*> entries = c.all();
    std::vector<int> flags(3, kUnwritten);
    auto waiting = std::async(std::launch::async, [&] {
        return Base::waitForReadable(entries.data(), flags.data(), 3, nullptr);
    });
    const char input[] = "late";
    ASSERT_TRUE(sendAll(c.peers[1].get(), input, sizeof input));
    if (waiting.wait_for(kGenerousWait) != std::future_status::ready) {
        c.closePeer(0);
        ADD_FAILURE() << "the wait did not end";
    }
    EXPECT_EQ(waiting.get(), 1);
    EXPECT_EQ(flags[1], 1);
}

// The operation keeps no state: threads waiting at the same time on their own
// arrays each learn about their own connections.
TEST(WaitForReadable, ThreadsWaitOnTheirOwnArraysAtOnce) {
    constexpr int kThreads = 4;
    constexpr int kEach = 3;
    Connections c(kThreads * kEach);
    ASSERT_TRUE(c.ready(kThreads * kEach));
    std::vector<std::vector<Base*>> entries(kThreads);
    std::vector<std::vector<int>> flags(kThreads, std::vector<int>(kEach, kUnwritten));
    std::vector<std::future<int>> waits;
    for (int t = 0; t < kThreads; ++t) {
        entries[t] = c.entries({t * kEach, t * kEach + 1, t * kEach + 2});
        waits.push_back(std::async(std::launch::async, [&, t] {
            tarnik::TimeValue timeout = generousTimeOut();
            return Base::waitForReadable(entries[t].data(), flags[t].data(), kEach, &timeout);
        }));
    }
    // Thread t gets input on its connection t % 3.
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_TRUE(c.giveInput(t * kEach + t % kEach));
    }
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE(t);
        EXPECT_EQ(waits[t].get(), 1);
        std::vector<int> expected(kEach, 0);
        expected[t % kEach] = 1;
        EXPECT_EQ(flags[t], expected);
    }
}

}  // namespace
