// The process features of the public surface, on either system: the stop
// request as a program makes it and as the waits see it, standard output
// written past the C library's buffer, diverted to standard error, and told
// apart from a terminal. The stop is noted for good, and each case runs in a
// process of its own. The system's own requests (signals) are in
// stop_signal_test.cpp.
#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <string>

#include "support/console.h"
#include "support/files.h"
#include "support/test_run.h"
#include "tarnik/net/socket_base.h"
#include "tarnik/runtime/process.h"

namespace {

using namespace testsupport;

// The stop request as an entry of the multi-socket wait.
class StopEntry : public TARNIKnet_socketbase_c {
public:
    int socketHandle() override { return tarnik::stopRequestHandle(); }
};

// Whether the stop request's handle is readable within the wait (0: now).
bool stopReadable(long seconds) {
    StopEntry stop;
    TARNIKnet_socketbase_c* entries[] = {&stop};
    int flags[] = {0};
    tarnik::TimeValue timeout{seconds, 0};
    return TARNIKnet_socketbase_c::waitForReadable(entries, flags, 1, &timeout) == 1 &&
           flags[0] == 1;
}

TEST(StopRequest, NothingIsRequestedOrWatchedAtFirst) {
    EXPECT_FALSE(tarnik::stopRequested());
    EXPECT_EQ(tarnik::stopRequestSource(), tarnik::StopSource::NotRequested);
    EXPECT_EQ(tarnik::stopRequestHandle(), -1);
}

TEST(StopRequest, TheProgramsRequestIsNotedForGoodAndMakesTheHandleReadable) {
    ASSERT_EQ(tarnik::watchStopRequests(), 0);
    ASSERT_EQ(tarnik::watchStopRequests(), 0) << "a second call does nothing";
    ASSERT_GT(tarnik::stopRequestHandle(), 0);
    EXPECT_FALSE(stopReadable(0));
    tarnik::requestStop();
    EXPECT_TRUE(tarnik::stopRequested());
    EXPECT_EQ(tarnik::stopRequestSource(), tarnik::StopSource::Program);
    EXPECT_TRUE(stopReadable(static_cast<long>(kGenerousWait.count())));
    tarnik::requestStop();
    EXPECT_TRUE(stopReadable(0)) << "still, and for good";
}

TEST(StopRequest, ARequestBeforeTheWatchIsNotLost) {
    tarnik::requestStop();
    EXPECT_TRUE(tarnik::stopRequested());
    ASSERT_EQ(tarnik::watchStopRequests(), 0);
    EXPECT_TRUE(stopReadable(static_cast<long>(kGenerousWait.count())));
}

// A thread that waits without a time limit wakes when another asks to stop.
TEST(StopRequest, AWaitWithoutLimitOnAnotherThreadEndsAtTheRequest) {
    ASSERT_EQ(tarnik::watchStopRequests(), 0);
    auto waiter = std::async(std::launch::async, [] {
        StopEntry stop;
        TARNIKnet_socketbase_c* entries[] = {&stop};
        int flags[] = {0};
        const int result = TARNIKnet_socketbase_c::waitForReadable(entries, flags, 1, nullptr);
        return result == 1 && flags[0] == 1;
    });
    tarnik::requestStop();
    ASSERT_EQ(waiter.wait_for(kGenerousWait), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
}

// --- Output ---

TEST(StandardOutput, WritesPastTheBufferAndEverythingArrives) {
    std::string data;
    for (int i = 0; data.size() < (1u << 20); ++i) {
        data += "block " + std::to_string(i) + ";";
    }
    StdoutCapture console;
    std::fputs("buffered ", stdout);
    std::fflush(stdout);
    EXPECT_EQ(tarnik::writeStandardOutput(data.data(), data.size()), 0);
    EXPECT_EQ(tarnik::writeStandardOutput(data.data(), 0), 0);
    EXPECT_EQ(console.finish(), "buffered " + data);
}

// What a client that keeps standard output for data does: the data goes to
// the stream it is given, everything else printed to standard error.
TEST(StandardOutput, DivertedItsStreamCarriesTheDataAndNothingElse) {
    StdoutCapture console;
    std::FILE* data = tarnik::divertStdoutToStderr();
    ASSERT_NE(data, nullptr);
    std::printf("a diagnostic for the user");
    std::fflush(stdout);
    std::fputs("the data", data);
    EXPECT_EQ(std::fclose(data), 0);
    EXPECT_EQ(console.finish(), "the data");
}

TEST(StandardOutput, AFileIsNoTerminal) {
    TempDir dir;
    const std::string path = dir.write("output", "");
    std::FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    EXPECT_FALSE(tarnik::isTerminal(file));
    std::fclose(file);
    StdoutCapture console;
    EXPECT_FALSE(tarnik::isTerminal(stdout)) << "standard output in a file";
    console.finish();
}

TEST(StandardOutput, IgnoringTheBrokenPipeSignalSucceeds) {
    EXPECT_EQ(tarnik::ignoreBrokenPipe(), 0);
    EXPECT_EQ(tarnik::ignoreBrokenPipe(), 0);
}

}  // namespace
