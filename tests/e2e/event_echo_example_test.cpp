// The event echo server example, started as a user would start it, with raw
// clients on 127.0.0.1: many at once on its one thread, each given back
// exactly its own bytes, a client that reads late, one that ends its stream
// and one that resets, and the stop on a request.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "support/server_process.h"
#include "support/sockets.h"
#include "support/test_run.h"

namespace {

using namespace testsupport;

// The example on a port the system picks, its console read line by line.
struct EventEchoServer {
    EventEchoServer() {
        ServerProcess::Options options;
        options.program = "examples/event_echo_server";
        options.arguments = {"0"};
        process = std::make_unique<ServerProcess>(dir.path(), options);
        const std::string prefix = "event echo server listening on ";
        if (process->waitForOutput([&](const std::string& text) {
                const auto at = text.find(prefix);
                return at != std::string::npos && text.find('\n', at) != std::string::npos;
            })) {
            const std::string text = process->output();
            port = std::atoi(text.c_str() + text.find(prefix) + prefix.size());
        }
    }
    TempDir dir;
    std::unique_ptr<ServerProcess> process;
    int port = 0;
};

// Bytes that name their client and place, so that a mix-up shows.
std::vector<char> bytesOf(int client, std::size_t length) {
    std::vector<char> data(length);
    for (std::size_t i = 0; i < length; ++i) {
        data[i] = static_cast<char>((i * 131 + static_cast<std::size_t>(client) * 17) % 251);
    }
    return data;
}

TEST(EventEchoExample, GivesManyClientsAtOnceEachItsOwnBytesInOrder) {
    EventEchoServer server;
    ASSERT_GT(server.port, 0) << server.process->output();
    constexpr int kClients = 40;
    std::vector<Descriptor> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(connectTo(server.port));
        ASSERT_TRUE(clients.back());
    }
    // Everybody's bytes wait before anybody reads, in pieces of many sizes.
    for (int i = 0; i < kClients; ++i) {
        const std::vector<char> data = bytesOf(i, 1000 + 97 * static_cast<std::size_t>(i));
        const std::size_t half = data.size() / 2;
        ASSERT_TRUE(sendAll(clients[i].get(), data.data(), half));
        ASSERT_TRUE(sendAll(clients[i].get(), data.data() + half, data.size() - half));
    }
    for (int i = 0; i < kClients; ++i) {
        EXPECT_EQ(receiveBytes(clients[i].get(), 1000 + 97 * static_cast<std::size_t>(i)),
                  bytesOf(i, 1000 + 97 * static_cast<std::size_t>(i)))
            << i;
    }
}

// More than every buffer on the way holds, sent before the client reads any
// of it: the server keeps what the client does not take yet, stops reading
// while it holds its limit, and everything comes back.
TEST(EventEchoExample, EchoesMoreThanTheBuffersHoldToAClientThatReadsLate) {
    EventEchoServer server;
    ASSERT_GT(server.port, 0) << server.process->output();
    Descriptor client = connectTo(server.port);
    ASSERT_TRUE(client);
    const std::vector<char> data = bytesOf(1, 8 << 20);
    const int fd = client.get();
    auto sender =
        std::async(std::launch::async, [&] { return sendAll(fd, data.data(), data.size()); });
    EXPECT_EQ(receiveBytes(fd, data.size()), data);
    ASSERT_EQ(sender.wait_for(kGenerousWait), std::future_status::ready);
    EXPECT_TRUE(sender.get());
}

TEST(EventEchoExample, AClientThatEndsItsStreamGetsItsEchoesAndThenTheEnd) {
    EventEchoServer server;
    ASSERT_GT(server.port, 0) << server.process->output();
    Descriptor client = connectTo(server.port);
    ASSERT_TRUE(client);
    ASSERT_TRUE(sendAll(client.get(), "the last words", 14));
    ASSERT_TRUE(shutdownSending(client.get()));
    const std::vector<char> back = receiveToTheEnd(client.get());
    EXPECT_EQ(std::string(back.begin(), back.end()), "the last words");
}

TEST(EventEchoExample, OthersAreServedWhileOneResets) {
    EventEchoServer server;
    ASSERT_GT(server.port, 0) << server.process->output();
    Descriptor leaving = connectTo(server.port);
    Descriptor staying = connectTo(server.port);
    ASSERT_TRUE(leaving && staying);
    ASSERT_TRUE(sendAll(leaving.get(), "bye", 3));
    resetAndClose(leaving);
    ASSERT_TRUE(sendAll(staying.get(), "still here", 10));
    const std::vector<char> back = receiveBytes(staying.get(), 10);
    EXPECT_EQ(std::string(back.begin(), back.end()), "still here");
}

// At a stop every client gets what it is owed, then the end of its stream;
// once they have closed, the server says so and exits 0.
TEST(EventEchoExample, AStopRequestEndsEveryClientsStreamAfterItsEchoes) {
    TARNIK_SKIP_UNLESS_LIKE_LINUX(Unlike::StopRequestsComeAsSignals);
    EventEchoServer server;
    ASSERT_GT(server.port, 0) << server.process->output();
    std::vector<Descriptor> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(connectTo(server.port));
        ASSERT_TRUE(clients.back());
        const std::vector<char> data = bytesOf(i, 5000);
        ASSERT_TRUE(sendAll(clients.back().get(), data.data(), data.size()));
        // Echoed once, so the server surely holds the client.
        ASSERT_EQ(receiveBytes(clients.back().get(), 100),
                  std::vector<char>(data.begin(), data.begin() + 100));
    }
    server.process->signal(SIGTERM);
    for (int i = 0; i < 3; ++i) {
        const std::vector<char> data = bytesOf(i, 5000);
        EXPECT_EQ(receiveToTheEnd(clients[i].get()),
                  std::vector<char>(data.begin() + 100, data.end()))
            << i;
        clients[i].reset();
    }
    EXPECT_EQ(server.process->waitForExit(), 0);
    EXPECT_TRUE(server.process->waitForLine("event echo server stopped"));
}

}  // namespace
