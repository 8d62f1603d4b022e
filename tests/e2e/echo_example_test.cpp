// The echo server example, started as a user would start it, with many raw
// clients on 127.0.0.1 at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/sockets.h"
#include "support/test_run.h"

namespace {

using namespace testsupport;

constexpr std::size_t kMessageSize = 64;

std::string echoServerPath() {
    return (std::filesystem::path(WOEID_SERVER_PATH).parent_path() / "examples" / "echo_server")
        .string();
}

// The example running in a temporary folder on a port the system picked, with
// its console in a pipe; killed when done.
class EchoServer {
public:
    EchoServer() {
        int pipeEnds[2];
        if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
            return;
        }
        std::string path = echoServerPath();
        std::string portArgument = "0";
        char* argv[] = {path.data(), portArgument.data(), nullptr};
        pid = ::fork();
        if (pid == 0) {
            ::dup2(pipeEnds[1], STDOUT_FILENO);
            ::dup2(pipeEnds[1], STDERR_FILENO);
            if (::chdir(dir.path().c_str()) != 0) {
                ::_exit(126);
            }
            ::execv(argv[0], argv);
            ::_exit(127);
        }
        ::close(pipeEnds[1]);
        consoleFd = pipeEnds[0];
        port = readPort();
    }
    ~EchoServer() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
        if (consoleFd >= 0) {
            ::close(consoleFd);
        }
    }
    EchoServer(const EchoServer&) = delete;
    EchoServer& operator=(const EchoServer&) = delete;

    TempDir dir;
    pid_t pid = -1;
    int port = 0;
    std::string console;

private:
    // Reads the console until the line that names the port: the port, or 0
    // when the program ended or the wait ran out first.
    int readPort() {
        const std::string prefix = "echo server listening on ";
        const auto deadline = std::chrono::steady_clock::now() + kGenerousWait;
        for (;;) {
            const auto at = ("\n" + console).find("\n" + prefix);
            if (at != std::string::npos) {
                // In the console the prefix starts at `at`, after the added newline.
                const auto number = at + prefix.size();
                if (console.find('\n', number) != std::string::npos) {
                    return std::atoi(console.c_str() + number);
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd entry{consoleFd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
                return 0;
            }
            char chunk[1024];
            const ssize_t n = ::read(consoleFd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return 0;
            }
            console.append(chunk, static_cast<std::size_t>(n));
        }
    }

    int consoleFd = -1;
};

// A 64-byte message that names its client and round.
std::vector<char> message(int client, int round) {
    std::vector<char> data(kMessageSize);
    const int written =
        std::snprintf(data.data(), data.size(), "client %d round %d ", client, round);
    for (std::size_t i = static_cast<std::size_t>(written); i < data.size(); ++i) {
        data[i] = static_cast<char>('a' + (i + static_cast<std::size_t>(client * 7 + round)) % 26);
    }
    return data;
}

std::vector<Descriptor> connectClients(int port, int count) {
    std::vector<Descriptor> clients;
    for (int i = 0; i < count; ++i) {
        clients.push_back(connectTo(port));
    }
    return clients;
}

// Connects clients and has each served once, so that the server has taken
// them all; empty when one was not.
std::vector<Descriptor> servedClients(int port, int count) {
    std::vector<Descriptor> clients = connectClients(port, count);
    for (int i = 0; i < count; ++i) {
        const auto m = message(i, 1);
        if (!clients[i] || !sendAll(clients[i].get(), m.data(), m.size()) ||
            receiveBytes(clients[i].get(), kMessageSize) != m) {
            return {};
        }
    }
    return clients;
}

TEST(EchoExample, ServesManyClientsAtOnceInOrderWhileSomeLeave) {
    EchoServer server;
    ASSERT_GT(server.port, 0) << server.console;

    constexpr int kClients = 10;
    constexpr int kRounds = 5;
    constexpr int kLeavesQuietly = 3;
    constexpr int kResets = 7;
    constexpr int kLeaveAfterRound = 2;
    std::vector<Descriptor> clients = connectClients(server.port, kClients);
    for (const auto& c : clients) {
        ASSERT_TRUE(c);
    }

    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE(round);
        // Everybody's message is waiting before anybody reads an echo.
        for (int i = 0; i < kClients; ++i) {
            if (!clients[i]) {
                continue;
            }
            const auto m = message(i, round);
            if (i == 0) {
                // Sent in two pieces, echoed as one message.
                ASSERT_TRUE(sendAll(clients[i].get(), m.data(), 20));
                ASSERT_TRUE(sendAll(clients[i].get(), m.data() + 20, m.size() - 20));
            } else {
                ASSERT_TRUE(sendAll(clients[i].get(), m.data(), m.size()));
            }
        }
        for (int i = 0; i < kClients; ++i) {
            if (clients[i]) {
                EXPECT_EQ(receiveBytes(clients[i].get(), kMessageSize), message(i, round)) << i;
            }
        }
        if (round == kLeaveAfterRound) {
            clients[kLeavesQuietly].reset();
            resetAndClose(clients[kResets]);
        }
    }

    // Several messages in one send come back one by one, in order.
    constexpr int kBurst = 4;
    for (int i = 0; i < kClients; ++i) {
        if (!clients[i]) {
            continue;
        }
        std::vector<char> burst;
        for (int r = 0; r < kBurst; ++r) {
            const auto m = message(i, 100 + r);
            burst.insert(burst.end(), m.begin(), m.end());
        }
        ASSERT_TRUE(sendAll(clients[i].get(), burst.data(), burst.size()));
    }
    for (int i = 0; i < kClients; ++i) {
        if (!clients[i]) {
            continue;
        }
        for (int r = 0; r < kBurst; ++r) {
            EXPECT_EQ(receiveBytes(clients[i].get(), kMessageSize), message(i, 100 + r)) << i;
        }
    }
}

// With 64 clients the wait is full: a 65th waits in the listen queue and is
// served once somebody leaves.
TEST(EchoExample, TakesANewClientBeyondSixtyFourOnceOneLeaves) {
    EchoServer server;
    ASSERT_GT(server.port, 0) << server.console;

    constexpr int kFull = 64;
    std::vector<Descriptor> clients;
    for (int i = 0; i < kFull; ++i) {
        clients.push_back(connectTo(server.port));
        ASSERT_TRUE(clients.back());
        // An echo proves the server has taken this client.
        const auto m = message(i, 1);
        ASSERT_TRUE(sendAll(clients.back().get(), m.data(), m.size()));
        ASSERT_EQ(receiveBytes(clients.back().get(), kMessageSize), m) << i;
    }

    Descriptor late = connectTo(server.port);
    ASSERT_TRUE(late);
    const auto lateMessage = message(kFull, 1);
    ASSERT_TRUE(sendAll(late.get(), lateMessage.data(), lateMessage.size()));

    clients[5].reset();
    EXPECT_EQ(receiveBytes(late.get(), kMessageSize), lateMessage);

    // The others are still served.
    const auto m = message(63, 2);
    ASSERT_TRUE(sendAll(clients[63].get(), m.data(), m.size()));
    EXPECT_EQ(receiveBytes(clients[63].get(), kMessageSize), m);
}

// A client that leaves its message unfinished is dropped after the server's
// stall limit, and the others are served again.
TEST(EchoExample, DropsAClientThatStallsInAMessage) {
    EchoServer server;
    ASSERT_GT(server.port, 0) << server.console;
    std::vector<Descriptor> clients = servedClients(server.port, 2);
    ASSERT_EQ(clients.size(), 2u);

    const auto partial = message(0, 2);
    ASSERT_TRUE(sendAll(clients[0].get(), partial.data(), 10));
    EXPECT_TRUE(waitForClose(clients[0].get()));

    const auto m = message(1, 2);
    ASSERT_TRUE(sendAll(clients[1].get(), m.data(), m.size()));
    EXPECT_EQ(receiveBytes(clients[1].get(), kMessageSize), m);
}

// A client that keeps sending and never takes its echoes fills the way back;
// the server's one thread waits for it no longer than its stall limit, drops
// it, and serves the others again.
TEST(EchoExample, DropsAClientThatStopsTakingItsEchoesAndServesTheOthers) {
    EchoServer server;
    ASSERT_GT(server.port, 0) << server.console;
    std::vector<Descriptor> clients = servedClients(server.port, 2);
    ASSERT_EQ(clients.size(), 2u);

    // Small buffers on the way back, so that the echoes fill it soon.
    const int small = 4096;
    ::setsockopt(clients[0].get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const int stallingFd = clients[0].get();
    auto flood = std::async(std::launch::async, [stallingFd] {
        std::vector<char> burst;
        for (int r = 0; r < 1024; ++r) {
            const auto m = message(0, 2 + r);
            burst.insert(burst.end(), m.begin(), m.end());
        }
        // Far more than any buffers hold; the sends end when the server drops
        // the client.
        constexpr long long kBound = 1LL << 30;
        for (long long sent = 0; sent < kBound; sent += static_cast<long long>(burst.size())) {
            if (!sendAll(stallingFd, burst.data(), burst.size())) {
                return true;
            }
        }
        return false;
    });
    if (flood.wait_for(kGenerousWait) != std::future_status::ready) {
        shutdownBoth(stallingFd);
        FAIL() << "the stalling client was not dropped";
    }
    EXPECT_TRUE(flood.get()) << "the stalling client was never dropped";

    const auto m = message(1, 2);
    ASSERT_TRUE(sendAll(clients[1].get(), m.data(), m.size()));
    EXPECT_EQ(receiveBytes(clients[1].get(), kMessageSize), m);
}

}  // namespace
