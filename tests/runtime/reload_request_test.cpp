// Reload requests on either system: counted, each one, however many come;
// the handle readable from a request until the requests are taken; a
// request no stop; the system's own request (SIGHUP on Linux, the named
// event on Windows) taken as one while the process goes on. Requests are
// noted for the life of the process, and each case runs in a process of
// its own. What SIGHUP is with and without the watch, beside the stop
// signals, is in stop_signal_test.cpp.
#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/reload_requests.h"
#include "support/request_handles.h"
#include "support/test_run.h"
#include "tarnik/net/socket_base.h"
#include "tarnik/runtime/process.h"

namespace {

using namespace testsupport;

// The reload request as an entry of the multi-socket wait.
class ReloadEntry : public TARNIKnet_socketbase_c {
public:
    int socketHandle() override { return tarnik::reloadRequestHandle(); }
};

const long kGenerousSeconds = static_cast<long>(kGenerousWait.count());

TEST(ReloadRequest, NothingIsCountedOrWatchedAtFirst) {
    EXPECT_EQ(tarnik::reloadRequestCount(), 0u);
    EXPECT_EQ(tarnik::reloadRequestHandle(), -1);
    EXPECT_EQ(tarnik::takeReloadRequests(), 0u) << "nothing to take, nothing watched";
}

TEST(ReloadRequest, EachIsCountedAndTheHandleIsReadableUntilTheyAreTaken) {
    ASSERT_EQ(tarnik::watchReloadRequests(), 0);
    ASSERT_EQ(tarnik::watchReloadRequests(), 0) << "a second call does nothing";
    ASSERT_GT(tarnik::reloadRequestHandle(), 0);
    EXPECT_FALSE(reloadRequestReadable(0));

    tarnik::requestReload();
    EXPECT_EQ(tarnik::reloadRequestCount(), 1u);
    EXPECT_TRUE(reloadRequestReadable(kGenerousSeconds));
    EXPECT_TRUE(reloadRequestReadable(0)) << "until taken";
    EXPECT_EQ(tarnik::takeReloadRequests(), 1u);
    EXPECT_FALSE(reloadRequestReadable(0));
    EXPECT_EQ(tarnik::takeReloadRequests(), 1u) << "a take without a request answers the count";
}

// Requests that come while the one taken is acted on are one readable
// handle and one take: one more reload, however many they were.
TEST(ReloadRequest, RequestsBeforeATakeAreOneTakeOfAllOfThem) {
    ASSERT_EQ(tarnik::watchReloadRequests(), 0);
    tarnik::requestReload();
    ASSERT_TRUE(reloadRequestReadable(kGenerousSeconds));
    const std::uint64_t actedOn = tarnik::takeReloadRequests();
    ASSERT_EQ(actedOn, 1u);
    for (int i = 0; i < 5; ++i) {
        tarnik::requestReload();
    }
    ASSERT_TRUE(reloadRequestReadable(kGenerousSeconds));
    EXPECT_EQ(tarnik::takeReloadRequests(), actedOn + 5);
    EXPECT_FALSE(reloadRequestReadable(0)) << "one take for all five";
}

TEST(ReloadRequest, ARequestBeforeTheWatchIsNotLost) {
    tarnik::requestReload();
    EXPECT_EQ(tarnik::reloadRequestCount(), 1u);
    ASSERT_EQ(tarnik::watchReloadRequests(), 0);
    EXPECT_TRUE(reloadRequestReadable(kGenerousSeconds));
    EXPECT_EQ(tarnik::takeReloadRequests(), 1u);
}

TEST(ReloadRequest, ARequestIsNoStop) {
    ASSERT_EQ(tarnik::watchStopRequests(), 0);
    ASSERT_EQ(tarnik::watchReloadRequests(), 0);
    tarnik::requestReload();
    ASSERT_TRUE(reloadRequestReadable(kGenerousSeconds));
    EXPECT_FALSE(tarnik::stopRequested());
    EXPECT_FALSE(stopRequestReadable(0));
    tarnik::requestStop();
    EXPECT_TRUE(stopRequestReadable(kGenerousSeconds));
    EXPECT_EQ(tarnik::reloadRequestCount(), 1u) << "and a stop is no reload";
}

// The thread that reloads waits without a limit and wakes at a request
// another thread makes.
TEST(ReloadRequest, AWaitWithoutLimitOnAnotherThreadEndsAtARequest) {
    ASSERT_EQ(tarnik::watchReloadRequests(), 0);
    auto waiter = std::async(std::launch::async, [] {
        ReloadEntry reload;
        TARNIKnet_socketbase_c* entries[] = {&reload};
        int flags[] = {0};
        const int result = TARNIKnet_socketbase_c::waitForReadable(entries, flags, 1, nullptr);
        return result == 1 && flags[0] == 1 ? tarnik::takeReloadRequests() : 0;
    });
    tarnik::requestReload();
    ASSERT_EQ(waiter.wait_for(kGenerousWait), std::future_status::ready);
    EXPECT_EQ(waiter.get(), 1u);
}

TEST(ReloadRequest, RequestsFromManyThreadsAtOnceAreEachCounted) {
    ASSERT_EQ(tarnik::watchReloadRequests(), 0);
    constexpr int kThreads = 8;
    constexpr int kEach = 500;
    std::vector<std::thread> requesters;
    for (int t = 0; t < kThreads; ++t) {
        requesters.emplace_back([] {
            for (int i = 0; i < kEach; ++i) {
                tarnik::requestReload();
            }
        });
    }
    for (std::thread& requester : requesters) {
        requester.join();
    }
    EXPECT_EQ(tarnik::reloadRequestCount(), std::uint64_t{kThreads} * kEach);
    EXPECT_TRUE(reloadRequestReadable(kGenerousSeconds));
    EXPECT_EQ(tarnik::takeReloadRequests(), std::uint64_t{kThreads} * kEach);
    EXPECT_FALSE(reloadRequestReadable(0));
}

// --- The system's own request: SIGHUP on Linux, the named event on Windows ---

struct SystemRequestCase {
    const char* name;
    bool stopsWatchedFirst;
    bool stopsWatched;
};

void PrintTo(const SystemRequestCase& c, std::ostream* out) { *out << c.name; }

const SystemRequestCase kSystemRequestCases[] = {
    {"AloneWithoutStops", false, false},
    {"BeforeTheStops", false, true},
    {"AfterTheStops", true, true},
};

class SystemReloadRequest : public ::testing::TestWithParam<SystemRequestCase> {};

TEST_P(SystemReloadRequest, IsCountedAndWakesTheWaiterAndTheProcessGoesOn) {
    const SystemRequestCase& c = GetParam();
    if (c.stopsWatchedFirst) {
        ASSERT_EQ(tarnik::watchStopRequests(), 0);
    }
    ASSERT_EQ(tarnik::watchReloadRequests(), 0);
    if (c.stopsWatched && !c.stopsWatchedFirst) {
        ASSERT_EQ(tarnik::watchStopRequests(), 0);
    }
    for (std::uint64_t sent = 1; sent <= 3; ++sent) {
        ASSERT_TRUE(sendReloadRequest(currentProcessId()));
        ASSERT_TRUE(reloadRequestReadable(kGenerousSeconds)) << "request " << sent;
        EXPECT_EQ(tarnik::takeReloadRequests(), sent);
    }
    EXPECT_FALSE(tarnik::stopRequested());
    EXPECT_EQ(tarnik::stopRequestSource(), tarnik::StopSource::NotRequested);
}

INSTANTIATE_TEST_SUITE_P(Process, SystemReloadRequest, ::testing::ValuesIn(kSystemRequestCases),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
