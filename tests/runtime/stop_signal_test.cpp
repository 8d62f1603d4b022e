// The system's requests as a POSIX system makes them: each stop signal is
// noted with its source instead of ending the process, SIGHUP is a reload
// request instead once reloads are watched, and once the broken pipe is
// ignored a write to a vanished reader reports its error. Signals are
// raised in the test's own process, one case per process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ostream>
#include <string>
#include <thread>

#include "support/request_handles.h"
#include "support/test_run.h"
#include "tarnik/net/socket_base.h"
#include "tarnik/runtime/process.h"

namespace {

using namespace testsupport;

class StopEntry : public TARNIKnet_socketbase_c {
public:
    int socketHandle() override { return tarnik::stopRequestHandle(); }
};

bool stopReadable() {
    StopEntry stop;
    TARNIKnet_socketbase_c* entries[] = {&stop};
    int flags[] = {0};
    tarnik::TimeValue timeout{static_cast<long>(kGenerousWait.count()), 0};
    return TARNIKnet_socketbase_c::waitForReadable(entries, flags, 1, &timeout) == 1 &&
           flags[0] == 1;
}

struct SignalCase {
    const char* name;
    int signal;
    tarnik::StopSource source;
};

void PrintTo(const SignalCase& c, std::ostream* out) { *out << c.name; }

const SignalCase kSignalCases[] = {
    {"Terminate", SIGTERM, tarnik::StopSource::Terminate},
    {"Interrupt", SIGINT, tarnik::StopSource::Interrupt},
    {"HangUp", SIGHUP, tarnik::StopSource::HangUp},
};

class StopSignal : public ::testing::TestWithParam<SignalCase> {};

TEST_P(StopSignal, IsNotedWithItsSourceAndTheProcessGoesOn) {
    const SignalCase& c = GetParam();
    ASSERT_EQ(tarnik::watchStopRequests(), 0);
    ASSERT_EQ(std::raise(c.signal), 0);
    EXPECT_TRUE(tarnik::stopRequested());
    EXPECT_EQ(tarnik::stopRequestSource(), c.source);
    EXPECT_TRUE(stopReadable());
}

INSTANTIATE_TEST_SUITE_P(Process, StopSignal, ::testing::ValuesIn(kSignalCases),
                         [](const auto& test) { return std::string(test.param.name); });

// A later request changes nothing: the first one's source stays.
TEST(StopSignals, TheFirstRequestsSourceIsKept) {
    ASSERT_EQ(tarnik::watchStopRequests(), 0);
    ASSERT_EQ(std::raise(SIGINT), 0);
    ASSERT_EQ(std::raise(SIGTERM), 0);
    tarnik::requestStop();
    EXPECT_EQ(tarnik::stopRequestSource(), tarnik::StopSource::Interrupt);
}

// A thread that holds the requests leaves them waiting until one takes them:
// the request raised on it is noted only once it takes them itself.
TEST(StopSignals, AHeldRequestWaitsUntilAThreadTakesThem) {
    ASSERT_EQ(tarnik::watchStopRequests(), 0);
    tarnik::holdStopRequests();
    ASSERT_EQ(std::raise(SIGTERM), 0);
    EXPECT_FALSE(tarnik::stopRequested());
    tarnik::takeStopRequests();
    EXPECT_TRUE(tarnik::stopRequested());
    EXPECT_EQ(tarnik::stopRequestSource(), tarnik::StopSource::Terminate);
    EXPECT_TRUE(stopReadable());
}

// The threads a holding thread starts hold them too, and the one that takes
// them notes a request sent to the whole process.
TEST(StopSignals, ARequestToTheProcessIsNotedByTheThreadThatTakesThem) {
    ASSERT_EQ(tarnik::watchStopRequests(), 0);
    tarnik::holdStopRequests();
    std::atomic<bool> heldThere{false};
    std::thread holding([&] {
        sigset_t mask;
        ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        heldThere = sigismember(&mask, SIGTERM) == 1 && sigismember(&mask, SIGINT) == 1 &&
                    sigismember(&mask, SIGHUP) == 1;
    });
    holding.join();
    EXPECT_TRUE(heldThere.load()) << "a thread started by a holding thread holds them too";
    std::thread taking([] {
        tarnik::takeStopRequests();
        stopReadable();
    });
    ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
    taking.join();
    EXPECT_TRUE(tarnik::stopRequested());
    EXPECT_EQ(tarnik::stopRequestSource(), tarnik::StopSource::HangUp);
}

// --- SIGHUP once reload requests are watched ---

bool reloadReadable() { return reloadRequestReadable(static_cast<long>(kGenerousWait.count())); }

// Which watch comes first does not matter.
struct WatchOrderCase {
    const char* name;
    bool reloadsFirst;
};

void PrintTo(const WatchOrderCase& c, std::ostream* out) { *out << c.name; }

const WatchOrderCase kWatchOrders[] = {
    {"ReloadsWatchedFirst", true},
    {"StopsWatchedFirst", false},
};

void watchBoth(const WatchOrderCase& order) {
    if (order.reloadsFirst) {
        ASSERT_EQ(tarnik::watchReloadRequests(), 0);
        ASSERT_EQ(tarnik::watchStopRequests(), 0);
    } else {
        ASSERT_EQ(tarnik::watchStopRequests(), 0);
        ASSERT_EQ(tarnik::watchReloadRequests(), 0);
    }
}

class HangUpWithReloads : public ::testing::TestWithParam<WatchOrderCase> {};

TEST_P(HangUpWithReloads, IsAReloadRequestAndNoStop) {
    watchBoth(GetParam());
    ASSERT_EQ(std::raise(SIGHUP), 0);
    ASSERT_EQ(std::raise(SIGHUP), 0);
    EXPECT_EQ(tarnik::reloadRequestCount(), 2u);
    EXPECT_TRUE(reloadReadable());
    EXPECT_FALSE(tarnik::stopRequested());
    EXPECT_EQ(tarnik::stopRequestSource(), tarnik::StopSource::NotRequested);
}

// SIGTERM and SIGINT stop as before, and count no reload.
TEST_P(HangUpWithReloads, TheOtherStopSignalsStillStop) {
    watchBoth(GetParam());
    ASSERT_EQ(std::raise(SIGTERM), 0);
    ASSERT_EQ(std::raise(SIGINT), 0);
    EXPECT_TRUE(tarnik::stopRequested());
    EXPECT_EQ(tarnik::stopRequestSource(), tarnik::StopSource::Terminate);
    EXPECT_TRUE(stopReadable());
    EXPECT_EQ(tarnik::reloadRequestCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Process, HangUpWithReloads, ::testing::ValuesIn(kWatchOrders),
                         [](const auto& test) { return std::string(test.param.name); });

// A program that watches reloads alone, not stops: SIGHUP is counted and
// ends nothing.
TEST(HangUpWithReloads, WatchedAloneItEndsNothing) {
    ASSERT_EQ(tarnik::watchReloadRequests(), 0);
    ASSERT_EQ(std::raise(SIGHUP), 0);
    EXPECT_EQ(tarnik::reloadRequestCount(), 1u);
    EXPECT_FALSE(tarnik::stopRequested());
}

TEST(BrokenPipe, OnceIgnoredAWriteToAVanishedReaderReportsItsError) {
    ASSERT_EQ(tarnik::ignoreBrokenPipe(), 0);
    ASSERT_EQ(std::raise(SIGPIPE), 0) << "the signal ends nothing";
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::close(ends[0]);
    const int saved = ::dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    ::dup2(ends[1], STDOUT_FILENO);
    ::close(ends[1]);
    const int written = tarnik::writeStandardOutput("lost", 4);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    EXPECT_EQ(written, EPIPE);
}

}  // namespace
