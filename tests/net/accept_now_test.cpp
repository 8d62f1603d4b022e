// The listener's operations for event loops, against raw peers on 127.0.0.1
// at ports the system picks: acceptNow takes a pending connection without
// waiting and hands it out ready for a loop, several threads may take from
// one listener at once, and listeners share a port where the system spreads
// connections across them.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

// The raw peer's buffer size, through the surface.
#include "platform/winsock.h"
#include "support/console.h"
#include "support/endpoints.h"
#include "support/sockets.h"
#include "support/test_run.h"
#include "tarnik/net/socket_errors.h"
#include "tarnik/net/tcp_client.h"
#include "tarnik/net/tcp_server.h"

namespace {

using namespace testsupport;
using Client = TARNIKnet_tcpClient_c;
using Server = TARNIKnet_tcpServer_c;

// A listener set up on a port the system picks, its messages kept off the
// console.
struct Listening {
    Listening() {
        ensureRuntime();
        StdoutCapture console;
        result = server.init(0);
        console.finish();
    }
    Server server;
    int result = 0;
};

// An accept that must come back at once: what it gave and errno after it.
struct Taken {
    std::unique_ptr<Client> endpoint;
    int error = 0;
};

Taken acceptAtOnce(Server& server) {
    auto call = std::async(std::launch::async, [&] {
        Taken taken;
        errno = 0;
        taken.endpoint.reset(server.acceptNow());
        taken.error = errno;
        return taken;
    });
    if (call.wait_for(kGenerousWait) != std::future_status::ready) {
        ADD_FAILURE() << "the accept waited";
        Descriptor wake = connectTo(server.getLocalPort());
        call.wait();
    }
    return call.get();
}

TEST(AcceptNow, OnAListenerInBlockingModeItRefusesWithoutAccepting) {
    Listening l;
    ASSERT_EQ(l.result, 1);
    Descriptor peer = connectTo(l.server.getLocalPort());
    ASSERT_TRUE(peer);
    ASSERT_TRUE(waitReadable(l.server.getSocketHandle()));
    Taken refused = acceptAtOnce(l.server);
    EXPECT_EQ(refused.endpoint, nullptr);
    EXPECT_EQ(refused.error, tarnik::kInvalidArgument);
    // The connection is still pending, for an accept that may take it.
    ASSERT_EQ(l.server.setNonBlocking(), 0);
    Taken taken = acceptAtOnce(l.server);
    EXPECT_NE(taken.endpoint, nullptr);
}

TEST(AcceptNow, WithNothingPendingItAnswersWouldBlockAtOnce) {
    Listening l;
    ASSERT_EQ(l.result, 1);
    ASSERT_EQ(l.server.setNonBlocking(), 0);
    Taken nothing = acceptAtOnce(l.server);
    EXPECT_EQ(nothing.endpoint, nullptr);
    EXPECT_EQ(nothing.error, tarnik::kWouldBlock);
    // So does the accept that waits inside the call, once the listener is
    // non-blocking.
    TARNIKnet_blockingTcpServer_c blocking;
    ASSERT_EQ(blocking.init(0), 1);
    ASSERT_EQ(blocking.setNonBlocking(), 0);
    errno = 0;
    EXPECT_EQ(blocking.acceptConnection(), nullptr);
    EXPECT_EQ(errno, tarnik::kWouldBlock);
}

TEST(AcceptNow, GivesAnEndpointOfThePeerReadyForAnEventLoop) {
    AcceptedNowEndpoint pair;
    ASSERT_TRUE(pair.ready());
    Client& endpoint = *pair.endpoint;
    EXPECT_EQ(endpoint.getTimeOutSeconds(), Client::WaitForever);
    EXPECT_EQ(endpoint.getPeerAddress().family, tarnik::kAddressFamilyIPv4);
    EXPECT_EQ(endpoint.getPeerPort(), localPort(pair.peer.get()));
    char text[16];
    endpoint.getPeerIPText(text);
    EXPECT_STREQ(text, "127.0.0.1");
    EXPECT_EQ(endpoint.getLocalPort(), pair.port());

    // The listener's options came with it.
    const RawOptions options = readOptions(pair.fd());
    ASSERT_TRUE(options.read);
    EXPECT_TRUE(options.noDelay);
    EXPECT_TRUE(options.lingerOn);
    EXPECT_EQ(options.lingerSeconds, 1000);

    // Non-blocking: a plain send of more than a full socket has room for
    // takes what fits, or nothing, at once, instead of waiting for the peer,
    // which never reads here.
    constexpr int kSmall = 16 * 1024;
    endpoint.setSockOptions(Client::WriteBufferSize, kSmall);
    platform::setsockopt(pair.peer.get(), platform::WS_SOL_SOCKET, platform::WS_SO_RCVBUF,
                         reinterpret_cast<const char*>(&kSmall), sizeof kSmall);
    ASSERT_TRUE(fillUntilNotWritable(pair.fd(), SocketMode::NonBlocking));
    const std::vector<char> more(1 << 20, 'm');
    auto send = std::async(std::launch::async,
                           [&] { return sendSome(pair.fd(), more.data(), more.size()); });
    if (send.wait_for(kGenerousWait) != std::future_status::ready) {
        shutdownBoth(pair.fd());
        FAIL() << "the socket is in blocking mode";
    }
    EXPECT_LT(send.get(), static_cast<long>(more.size()));

    // Its transfers that wait still wait as they should.
    char reply[4] = {};
    int count = sizeof reply;
    auto read = std::async(std::launch::async,
                           [&] { return endpoint.Read(reply, &count, Client::Blocking); });
    ASSERT_TRUE(sendAll(pair.peer.get(), "pong", 4));
    ASSERT_EQ(read.wait_for(kGenerousWait), std::future_status::ready);
    EXPECT_EQ(read.get(), Client::Ok);
    EXPECT_EQ(std::string(reply, 4), "pong");
}

// Event loops that share one listener take from it at once: every
// connection goes to exactly one of them.
TEST(AcceptNow, SeveralThreadsTakeFromOneListenerEachConnectionOnce) {
    Listening l;
    ASSERT_EQ(l.result, 1);
    ASSERT_EQ(l.server.setNonBlocking(), 0);
    constexpr int kConnections = 40;
    constexpr int kTakers = 4;
    std::vector<Descriptor> peers;
    for (int i = 0; i < kConnections; ++i) {
        peers.push_back(connectTo(l.server.getLocalPort()));
        ASSERT_TRUE(peers.back());
    }
    std::mutex lock;
    std::set<int> peerPorts;
    std::vector<std::unique_ptr<Client>> taken;
    std::atomic<int> count{0};
    std::vector<std::thread> takers;
    const auto deadline = std::chrono::steady_clock::now() + kGenerousWait;
    for (int t = 0; t < kTakers; ++t) {
        takers.emplace_back([&] {
            while (count.load() < kConnections && std::chrono::steady_clock::now() < deadline) {
                if (!waitReadable(l.server.getSocketHandle(), std::chrono::milliseconds(100))) {
                    continue;
                }
                std::unique_ptr<Client> endpoint(l.server.acceptNow());
                if (endpoint == nullptr) {
                    continue;  // another taker was first
                }
                ++count;
                std::lock_guard<std::mutex> hold(lock);
                peerPorts.insert(endpoint->getPeerPort());
                taken.push_back(std::move(endpoint));
            }
        });
    }
    for (std::thread& taker : takers) {
        taker.join();
    }
    EXPECT_EQ(taken.size(), static_cast<std::size_t>(kConnections));
    EXPECT_EQ(peerPorts.size(), static_cast<std::size_t>(kConnections));
}

// --- Listeners that share a port ---

TEST(SharedPort, WhereTheSystemSpreadsThemConnectionsReachEveryListener) {
    if (!Server::spreadsConnections()) {
        GTEST_SKIP() << "this system does not spread connections across listeners on one port";
    }
    Listening first;
    ASSERT_EQ(first.result, 1);
    ASSERT_EQ(first.server.sharePort(), 0);
    const int port = first.server.getLocalPort();
    Server second;
    ASSERT_EQ(second.sharePort(), 0);
    ASSERT_EQ(second.init(port), 1);
    Server* listeners[] = {&first.server, &second};
    for (Server* listener : listeners) {
        ASSERT_EQ(listener->setNonBlocking(), 0);
    }
    // The system picks a listener by the connection's addresses: enough
    // connections reach both but by a chance of one in 2^63.
    constexpr int kConnections = 64;
    int takenBy[2] = {0, 0};
    std::vector<Descriptor> peers;
    std::vector<std::unique_ptr<Client>> taken;
    for (int i = 0; i < kConnections; ++i) {
        peers.push_back(connectTo(port));
        ASSERT_TRUE(peers.back());
        const std::vector<bool> readable = readableAmong(
            {first.server.getSocketHandle(), second.getSocketHandle()}, kGenerousWait);
        for (int at = 0; at < 2; ++at) {
            if (readable[static_cast<std::size_t>(at)]) {
                taken.emplace_back(listeners[at]->acceptNow());
                takenBy[at] += taken.back() != nullptr ? 1 : 0;
            }
        }
    }
    EXPECT_EQ(takenBy[0] + takenBy[1], kConnections);
    EXPECT_GT(takenBy[0], 0);
    EXPECT_GT(takenBy[1], 0);
}

// The first listener asks only once it is bound, so that a port another
// program holds is still refused: a listener that did not ask keeps its port.
TEST(SharedPort, AListenerThatDidNotAskKeepsItsPort) {
    if (!Server::spreadsConnections()) {
        GTEST_SKIP() << "this system does not spread connections across listeners on one port";
    }
    Listening holder;
    ASSERT_EQ(holder.result, 1);
    Server another;
    ASSERT_EQ(another.sharePort(), 0);
    StdoutCapture console;
    errno = 0;
    EXPECT_EQ(another.init(holder.server.getLocalPort()), 0);
    EXPECT_EQ(errno, tarnik::kAddressInUse);
    console.finish();
}

TEST(SharedPort, AClosedListenerCannotShare) {
    Server closed;
    closed.close();
    errno = 0;
    if (!Server::spreadsConnections()) {
        EXPECT_EQ(closed.sharePort(), 0) << "nothing to do here";
        return;
    }
    EXPECT_EQ(closed.sharePort(), tarnik::kSocketError);
    EXPECT_EQ(errno, tarnik::kNotASocket);
}

TEST(ListenerMode, AClosedListenerCannotBeMadeNonBlocking) {
    Server closed;
    closed.close();
    errno = 0;
    EXPECT_EQ(closed.setNonBlocking(), tarnik::kSocketError);
    EXPECT_EQ(errno, tarnik::kNotASocket);
}

}  // namespace
