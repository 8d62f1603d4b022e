// The cases where a transfer must still wait before it receives or sends:
// an Immediate first chunk, a time-out, and a socket in non-blocking mode.
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "support/endpoints.h"
#include "support/queries.h"
#include "tarnik/net/tcp_client.h"

namespace {

using namespace testsupport;

using Connection = ConnectedEndpoint;

TEST(TransferWait, ImmediateReadWithNothingWaitingReportsNoData) {
    Connection c;
    char buffer[512];
    int count = 512;
    EXPECT_EQ(c.endpoint.Read(buffer, &count, TARNIKnet_tcpClient_c::Immediate),
              TARNIKnet_tcpClient_c::NoData);
    EXPECT_EQ(count, 512);
}

TEST(TransferWait, ATimeOutStillBoundsAReadWithNothingWaiting) {
    Connection c;
    c.endpoint.setTimeOutSeconds(1);
    char buffer[512];
    int count = 512;
    EXPECT_EQ(c.endpoint.Read(buffer, &count, TARNIKnet_tcpClient_c::Blocking),
              TARNIKnet_tcpClient_c::TimedOut);
    EXPECT_EQ(count, 512);
}

// Without the wait, a receive on a non-blocking socket would fail with
// 10035 (would block) instead of waiting for the rest of the block.
TEST(TransferWait, NonBlockingSocketWaitsForTheRestOfTheBlock) {
    Connection c;
    ASSERT_EQ(c.endpoint.setNonBlocking(), 0);
    const std::vector<char> block = requestBlock("abcdefghij");
    ASSERT_TRUE(sendAll(c.peer.get(), block.data(), 100));
    std::thread rest([&] { sendAll(c.peer.get(), block.data() + 100, 412); });
    std::vector<char> buffer(512);
    int count = 512;
    EXPECT_EQ(c.endpoint.Read(buffer.data(), &count, TARNIKnet_tcpClient_c::Blocking),
              TARNIKnet_tcpClient_c::Ok);
    rest.join();
    EXPECT_EQ(count, 512);
    EXPECT_EQ(buffer, block);
    EXPECT_EQ(errno, 0);
}

TEST(TransferWait, NonBlockingSocketWaitsUntilItCanSendAgain) {
    Connection c;
    ASSERT_EQ(c.endpoint.setNonBlocking(), 0);
    c.endpoint.setSockOptions(TARNIKnet_tcpClient_c::WriteBufferSize, 4096);
    // Far more than the buffers hold: the send must wait for the reader.
    std::vector<char> data(4 << 20, 'x');
    std::thread reader([&] {
        std::vector<char> sink(data.size());
        receiveExactly(c.peer.get(), sink.data(), sink.size());
    });
    int count = static_cast<int>(data.size());
    EXPECT_EQ(c.endpoint.Write(data.data(), &count, TARNIKnet_tcpClient_c::Blocking),
              TARNIKnet_tcpClient_c::Ok);
    reader.join();
    EXPECT_EQ(count, static_cast<int>(data.size()));
}

// After Close the handle is 0: the wait fails on it and the count stays,
// whichever path the transfer takes.
TEST(TransferWait, AfterCloseTheErrorIsTheWaitsAndTheCountStays) {
    Connection c;
    c.endpoint.Close();
    char buffer[16];
    int count = 16;
    EXPECT_EQ(c.endpoint.Read(buffer, &count, TARNIKnet_tcpClient_c::Blocking), 10038);
    EXPECT_EQ(count, 16);
    EXPECT_EQ(errno, 10038);
    count = 16;
    EXPECT_EQ(c.endpoint.Write(buffer, &count, TARNIKnet_tcpClient_c::Blocking), 10038);
    EXPECT_EQ(count, 16);
}

}  // namespace
