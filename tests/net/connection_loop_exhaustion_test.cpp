// Accepting out of descriptors: the layer rests the listener and tries again
// after its pause, rather than failing the accept in a spin while the client
// waits; once a descriptor is free the client is taken. Linux alone: it
// lowers the process's limit of open files, which Windows does not have.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fcntl.h>
#include <chrono>

#include "support/sockets.h"
#include "support/test_run.h"
#include "tarnik/net/connection_loop.h"
#include "tarnik/net/socket_errors.h"

namespace {

using namespace testsupport;

class Counting : public TARNIKnet_connectionHandler_c {
public:
    void accepted(TARNIKnet_tcpServer_c&, tarnik::ConnectionToken) override { ++accepts; }
    void acceptFailed(TARNIKnet_tcpServer_c&, int error) override {
        if (error == tarnik::kTooManyOpenSockets) {
            ++exhausted;
        }
    }
    int accepts = 0;
    int exhausted = 0;
};

TEST(ConnectionLoopExhaustion, ALoopOutOfDescriptorsRestsItsListenerInsteadOfSpinning) {
    if (kSanitized) {
        // Their runtimes open descriptors of their own for their checks.
        GTEST_SKIP() << "a sanitizer's checks need descriptors the test takes away";
    }
    ensureRuntime();
    TARNIKnet_tcpServer_c listener;
    ASSERT_EQ(listener.init(0, "127.0.0.1"), 1);
    Counting handler;
    TARNIKnet_connectionLoop_c layer;
    ASSERT_EQ(layer.open(handler), 0);
    layer.setAcceptPause(50);
    ASSERT_EQ(layer.listen(listener), 0);
    Descriptor client = connectTo(listener.getLocalPort());
    ASSERT_TRUE(client);
    ASSERT_TRUE(waitReadable(listener.getSocketHandle()));

    // No descriptor left: the limit is the lowest one free.
    const int lowest = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered = saved;
    lowered.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    // Half a second of turns, each waiting as the loop asks: a spin would
    // fail the accept there hundreds of thousands of times.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    int turns = 0;
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_EQ(layer.runOnce(static_cast<int>(timeLeft(until).count())), 0);
        ++turns;
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_GE(handler.exhausted, 1);
    EXPECT_LE(handler.exhausted, 50) << "failed accepts in " << turns << " turns";
    EXPECT_EQ(handler.accepts, 0);

    // A descriptor free again: the client is taken after the rest.
    const auto deadline = std::chrono::steady_clock::now() + kGenerousWait;
    while (handler.accepts == 0 && std::chrono::steady_clock::now() < deadline) {
        ASSERT_EQ(layer.runOnce(100), 0);
    }
    EXPECT_EQ(handler.accepts, 1);
}

}  // namespace
