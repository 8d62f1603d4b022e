// The text showStatus prints for each transfer status, and the error number
// it takes from the calling thread rather than from the status.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "support/console.h"
#include "support/test_run.h"
#include "tarnik/net/tcp_client.h"

namespace {

using namespace testsupport;
using Client = TARNIKnet_tcpClient_c;

// Distinct from every status, count and time-out below, so that the printed
// number tells where it came from.
constexpr int kThreadErrno = 4242;
constexpr int kTimeOutSeconds = 5;

const std::string kErrorLine =
    "TARNIKnet_tcpClient_c::showStatus: UNIX Socket error no: " + std::to_string(kThreadErrno) +
    "\n ";

struct StatusCase {
    const char* name;
    int status;
    int bytes;
    std::string expected;
};

void PrintTo(const StatusCase& c, std::ostream* out) {
    *out << "status " << c.status << " bytes " << c.bytes;
}

// What showStatus printed, and whether all of it had left the stdio buffer
// before the capture flushed: the error line ends in a blank after its
// newline, which only an explicit flush sends on.
struct Shown {
    std::string text;
    bool flushed = false;
};

Shown show(Client& endpoint, int status, int bytes, int threadErrno) {
    StdoutCapture capture;
    // Set last: the capture's own calls may change errno.
    errno = threadErrno;
    endpoint.showStatus(status, bytes);
    Shown shown;
    shown.flushed = pendingStdoutBytes() == 0;
    shown.text = capture.finish();
    return shown;
}

class ShowStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ShowStatus, PrintsTheStatusTextOnceAndFlushes) {
    const StatusCase& c = GetParam();
    ensureRuntime();
    Client endpoint;
    endpoint.setTimeOutSeconds(kTimeOutSeconds);
    const Shown shown = show(endpoint, c.status, c.bytes, kThreadErrno);
    EXPECT_EQ(shown.text, c.expected);
    EXPECT_TRUE(shown.flushed);
}

INSTANTIATE_TEST_SUITE_P(
    Status, ShowStatus,
    ::testing::Values(
        StatusCase{"Ok", 1, 512, "TARNIKnet_tcpClient_c::showStatus: Transaction ok.\n"},
        StatusCase{"NotOpen", -1, 512, "TARNIKnet_tcpClient_c::showStatus: Socket not open.\n"},
        StatusCase{"PeerClosedNamesTheBytes", -2, 37,
                   "TARNIKnet_tcpClient_c::showStatus: Connection terminated with 37 bytes "
                   "transacted.\n"},
        StatusCase{"NoData", -3, 512,
                   "TARNIKnet_tcpClient_c::showStatus: Non-blocking read found no data on "
                   "stream.\n"},
        StatusCase{"TimedOutNamesTheEndpointsTimeOut", -4, 37,
                   "TARNIKnet_tcpClient_c::showStatus: Transaction timed out after 5 seconds.\n"},
        StatusCase{"NotReadyToWrite", -6, 512,
                   "TARNIKnet_tcpClient_c::showStatus: Non-blocking connection is not ready to "
                   "write.\n"},
        StatusCase{"Zero", 0, 512, kErrorLine}, StatusCase{"MinusFive", -5, 512, kErrorLine},
        StatusCase{"NotReady", -7, 512, kErrorLine}, StatusCase{"ReadyToRead", -8, 512, kErrorLine},
        StatusCase{"ReadyToWrite", -9, 512, kErrorLine},
        StatusCase{"ReadyToReadAndWrite", -10, 512, kErrorLine},
        StatusCase{"MinusEleven", -11, 512, kErrorLine},
        StatusCase{"MostNegative", -2147483647 - 1, 512, kErrorLine},
        StatusCase{"Two", 2, 512, kErrorLine},
        StatusCase{"ConnectionReset", 10054, 512, kErrorLine}),
    [](const auto& test) { return std::string(test.param.name); });

// The number comes from errno at the moment of the call, not from the
// status: the same status shows whatever the thread's errno is.
TEST(ShowStatusErrorNumber, FollowsTheThreadsErrno) {
    ensureRuntime();
    Client endpoint;
    for (const int threadErrno : {0, 10054, 10038, 77}) {
        SCOPED_TRACE(threadErrno);
        EXPECT_EQ(show(endpoint, 10054, 0, threadErrno).text,
                  "TARNIKnet_tcpClient_c::showStatus: UNIX Socket error no: " +
                      std::to_string(threadErrno) + "\n ");
    }
}

// After Close the handle is 0: Read's wait fails with 10038 and leaves it in
// errno, so showing Read's result names the same number.
TEST(ShowStatusErrorNumber, NamesTheErrorOfTheLastFailedRead) {
    ensureRuntime();
    Client endpoint;
    endpoint.Close();
    StdoutCapture capture;
    char buffer[16] = {};
    int count = sizeof buffer;
    errno = kThreadErrno;
    const int status = endpoint.Read(buffer, &count, Client::Blocking);
    endpoint.showStatus(status, count);
    const std::string text = capture.finish();
    EXPECT_EQ(status, 10038);
    EXPECT_EQ(text, "TARNIKnet_tcpClient_c::showStatus: UNIX Socket error no: 10038\n ");
}

}  // namespace
