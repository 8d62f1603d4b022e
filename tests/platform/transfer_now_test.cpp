// The transfers that never wait, the sends plain and vectored and the
// receive, against the platform surface alone, so that one source holds the
// Linux flag and the Windows mode switch to the same answers: they take what
// there is room for, or what has arrived, and return at once, and the socket
// is as blocking afterwards as it was before. Peers are raw sockets on
// 127.0.0.1, at ports the system picks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <future>
#include <ostream>
#include <string>
#include <vector>

#include "platform/transfer_now.h"
#include "platform/winsock.h"
#include "support/sockets.h"
#include "support/test_run.h"

namespace {

using testsupport::Descriptor;

// What one send answered: the bytes it took, or the error it failed with.
struct Sent {
    long long bytes = 0;
    int error = 0;
};

enum class Form { Plain, Vectored };

std::string nameOf(Form form) { return form == Form::Plain ? "Plain" : "Vectored"; }

void PrintTo(Form form, std::ostream* out) { *out << nameOf(form); }

// One send of data by the form under test; the vectored one in three pieces.
Sent sendNow(Form form, int handle, const std::vector<char>& data) {
    Sent sent;
    if (form == Form::Plain) {
        const int n = platform::sendNow(handle, data.data(), static_cast<int>(data.size()));
        sent.bytes = n;
        sent.error = n == platform::SOCKET_ERROR ? platform::WSAGetLastError() : 0;
        return sent;
    }
    const platform::u_long third = static_cast<platform::u_long>(data.size() / 3);
    char* bytes = const_cast<char*>(data.data());
    platform::WSABUF pieces[3] = {
        {third, bytes},
        {third, bytes + third},
        {static_cast<platform::u_long>(data.size()) - 2 * third, bytes + 2 * third}};
    platform::u_long moved = 0;
    if (platform::sendVectorNow(handle, pieces, 3, &moved) == platform::SOCKET_ERROR) {
        sent.bytes = platform::SOCKET_ERROR;
        sent.error = platform::WSAGetLastError();
        return sent;
    }
    sent.bytes = moved;
    return sent;
}

std::vector<char> pattern(std::size_t length) {
    std::vector<char> data(length);
    for (std::size_t i = 0; i < length; ++i) {
        data[i] = static_cast<char>((i * 13 + 5) % 251);
    }
    return data;
}

// A raw connection over the loopback: the end under test and its peer.
struct Connection {
    Connection() {
        testsupport::ensureRuntime();
        testsupport::RawListener listener;
        local = testsupport::connectTo(listener.port());
        peer = listener.accept();
    }
    bool ready() const { return local && peer; }
    // Small buffers on both ends, so that a large send cannot be taken whole.
    void keepBuffersSmall() {
        const int small = 16 * 1024;
        platform::setsockopt(local.get(), platform::WS_SOL_SOCKET, platform::WS_SO_SNDBUF,
                             reinterpret_cast<const char*>(&small), sizeof small);
        platform::setsockopt(peer.get(), platform::WS_SOL_SOCKET, platform::WS_SO_RCVBUF,
                             reinterpret_cast<const char*>(&small), sizeof small);
    }
    Descriptor local;
    Descriptor peer;
};

// A call that must come back at once; should it wait after all, the
// connection is shut down so that the test ends and reports it.
Sent atOnce(Connection& c, Form form, const std::vector<char>& data) {
    auto call = std::async(std::launch::async, [&] { return sendNow(form, c.local.get(), data); });
    if (call.wait_for(testsupport::kGenerousWait) != std::future_status::ready) {
        ADD_FAILURE() << "the send waited";
        testsupport::shutdownBoth(c.local.get());
    }
    return call.get();
}

class SendNow : public ::testing::TestWithParam<Form> {};

TEST_P(SendNow, TakesASmallBlockWhole) {
    Connection c;
    ASSERT_TRUE(c.ready());
    const auto data = pattern(1000);
    const Sent sent = atOnce(c, GetParam(), data);
    EXPECT_EQ(sent.bytes, 1000);
    std::vector<char> received(data.size());
    ASSERT_TRUE(testsupport::receiveExactly(c.peer.get(), received.data(), received.size()));
    EXPECT_EQ(received, data);
}

TEST_P(SendNow, TakesPartOfMoreThanTheBuffersHoldAndReturns) {
    Connection c;
    ASSERT_TRUE(c.ready());
    c.keepBuffersSmall();
    const auto data = pattern(16 << 20);
    const Sent sent = atOnce(c, GetParam(), data);
    EXPECT_EQ(sent.error, 0);
    EXPECT_GT(sent.bytes, 0);
    EXPECT_LT(sent.bytes, static_cast<long long>(data.size()));
    // What it says it took is what arrives, and nothing more.
    ASSERT_TRUE(testsupport::shutdownSending(c.local.get()));
    const std::vector<char> received = testsupport::receiveToTheEnd(c.peer.get());
    ASSERT_EQ(static_cast<long long>(received.size()), sent.bytes);
    EXPECT_TRUE(std::equal(received.begin(), received.end(), data.begin()));
}

TEST_P(SendNow, WouldBlockAtOnceWhenThereIsNoRoom) {
    Connection c;
    ASSERT_TRUE(c.ready());
    c.keepBuffersSmall();
    ASSERT_TRUE(testsupport::fillUntilNotWritable(c.local.get()));
    const Sent sent = atOnce(c, GetParam(), pattern(512));
    EXPECT_EQ(sent.bytes, platform::SOCKET_ERROR);
    EXPECT_EQ(sent.error, platform::WSAEWOULDBLOCK);
}

// Whether the socket is still in blocking mode: a plain send of 1 MiB through
// buffers of a few KiB goes whole only there, as the peer takes it. What the
// peer took in all, up to the end of the stream that follows.
constexpr std::size_t kWholeOnlyWhenBlocking = 1 << 20;
std::size_t takenAfterAPlainSend(Connection& c) {
    c.keepBuffersSmall();
    auto reader =
        std::async(std::launch::async, [&] { return testsupport::receiveToTheEnd(c.peer.get()); });
    const auto data = pattern(kWholeOnlyWhenBlocking);
    EXPECT_EQ(platform::send(c.local.get(), data.data(), static_cast<int>(data.size()), 0),
              static_cast<int>(data.size()));
    testsupport::shutdownSending(c.local.get());
    if (reader.wait_for(testsupport::kGenerousWait) != std::future_status::ready) {
        ADD_FAILURE() << "the peer did not see the end";
        testsupport::shutdownBoth(c.peer.get());
    }
    return reader.get().size();
}

// A plain send afterwards still waits for room.
TEST_P(SendNow, LeavesTheSocketInBlockingMode) {
    Connection c;
    ASSERT_TRUE(c.ready());
    c.keepBuffersSmall();
    ASSERT_TRUE(testsupport::fillUntilNotWritable(c.local.get()));
    ASSERT_EQ(atOnce(c, GetParam(), pattern(512)).error, platform::WSAEWOULDBLOCK);
    // The fill, then the whole block.
    EXPECT_GT(takenAfterAPlainSend(c), kWholeOnlyWhenBlocking);
}

TEST_P(SendNow, ReportsAResetPeerAsSendDoes) {
    Connection c;
    ASSERT_TRUE(c.ready());
    testsupport::resetAndClose(c.peer);
    ASSERT_TRUE(testsupport::waitReadable(c.local.get()));
    const Sent sent = atOnce(c, GetParam(), pattern(512));
    EXPECT_EQ(sent.bytes, platform::SOCKET_ERROR);
    EXPECT_EQ(sent.error, platform::WSAECONNRESET);
}

INSTANTIATE_TEST_SUITE_P(Surface, SendNow, ::testing::Values(Form::Plain, Form::Vectored),
                         [](const auto& test) { return nameOf(test.param); });

// Handle 0 marks a closed endpoint; it names no socket.
TEST(SendNowHandle, ZeroIsNotASocket) {
    testsupport::ensureRuntime();
    EXPECT_EQ(platform::sendNow(0, "x", 1), platform::SOCKET_ERROR);
    EXPECT_EQ(platform::WSAGetLastError(), platform::WSAENOTSOCK);
    platform::WSABUF piece{1, const_cast<char*>("x")};
    platform::u_long moved = 0;
    EXPECT_EQ(platform::sendVectorNow(0, &piece, 1, &moved), platform::SOCKET_ERROR);
    EXPECT_EQ(platform::WSAGetLastError(), platform::WSAENOTSOCK);
}

// One receive that must come back at once, as atOnce for the sends: the
// bytes it gave, or the error it failed with.
Sent receivedAtOnce(Connection& c, std::vector<char>& into) {
    auto call = std::async(std::launch::async, [&] {
        Sent got;
        const int n =
            platform::receiveNow(c.local.get(), into.data(), static_cast<int>(into.size()));
        got.bytes = n;
        got.error = n == platform::SOCKET_ERROR ? platform::WSAGetLastError() : 0;
        return got;
    });
    if (call.wait_for(testsupport::kGenerousWait) != std::future_status::ready) {
        ADD_FAILURE() << "the receive waited";
        testsupport::shutdownBoth(c.local.get());
    }
    return call.get();
}

TEST(ReceiveNow, TakesWhatHasArrivedAndReturnsWithRoomLeft) {
    Connection c;
    ASSERT_TRUE(c.ready());
    const auto data = pattern(300);
    ASSERT_TRUE(testsupport::sendAll(c.peer.get(), data.data(), data.size()));
    ASSERT_TRUE(testsupport::waitForQueued(c.local.get(), 300));
    std::vector<char> into(4096);
    const Sent got = receivedAtOnce(c, into);
    ASSERT_EQ(got.bytes, 300);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), into.begin()));
}

TEST(ReceiveNow, WouldBlockAtOnceWhenNothingHasArrivedAndTheSocketStaysBlocking) {
    Connection c;
    ASSERT_TRUE(c.ready());
    std::vector<char> into(512);
    const Sent got = receivedAtOnce(c, into);
    EXPECT_EQ(got.bytes, platform::SOCKET_ERROR);
    EXPECT_EQ(got.error, platform::WSAEWOULDBLOCK);
    EXPECT_EQ(takenAfterAPlainSend(c), kWholeOnlyWhenBlocking) << "still in blocking mode";
}

TEST(ReceiveNow, AnswersTheEndOfThePeersStreamWithZero) {
    Connection c;
    ASSERT_TRUE(c.ready());
    ASSERT_TRUE(testsupport::shutdownSending(c.peer.get()));
    ASSERT_TRUE(testsupport::waitReadable(c.local.get()));
    std::vector<char> into(512);
    const Sent got = receivedAtOnce(c, into);
    EXPECT_EQ(got.bytes, 0);
}

TEST(ReceiveNow, ReportsAResetPeerAsRecvDoes) {
    TARNIK_SKIP_UNLESS_LIKE_LINUX(testsupport::Unlike::ReceiveAfterResetFails);
    Connection c;
    ASSERT_TRUE(c.ready());
    testsupport::resetAndClose(c.peer);
    ASSERT_TRUE(testsupport::waitReadable(c.local.get()));
    std::vector<char> into(512);
    const Sent got = receivedAtOnce(c, into);
    EXPECT_EQ(got.bytes, platform::SOCKET_ERROR);
    EXPECT_EQ(got.error, platform::WSAECONNRESET);
}

TEST(ReceiveNow, ZeroIsNotASocket) {
    testsupport::ensureRuntime();
    char byte = 0;
    EXPECT_EQ(platform::receiveNow(0, &byte, 1), platform::SOCKET_ERROR);
    EXPECT_EQ(platform::WSAGetLastError(), platform::WSAENOTSOCK);
}

}  // namespace
