// The real server as one replica of a fleet, in the mode of the test run:
// its readiness on the metrics port (GET /healthz, GET /readyz), the drain
// at a stop (--drain: not ready at once, serving and accepting on, then the
// stop as ever), and a stop that loses no reply: clients that keep many
// requests in flight across it read every reply the server sent, and their
// connections end with the end of the stream, never a reset.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/console.h"
#include "support/http.h"
#include "support/queries.h"
#include "support/reload_requests.h"
#include "support/server_process.h"
#include "support/sockets.h"
#include "support/test_run.h"

namespace {

using namespace testsupport;
using Clock = std::chrono::steady_clock;

constexpr const char* kList =
    "1,London,GB,51.5074,-0.1278\n"
    "2,Paris,FR,48.8566,2.3522\n";
constexpr const char* kLondon = "1,London,GB,51.507401,-0.127800";
constexpr std::size_t kBlock = 512;
constexpr std::chrono::milliseconds kLookAgain{10};

ServerProcess::Options separateErrors() {
    ServerProcess::Options options;
    options.separateErrors = true;
    return options;
}

// The metrics port the console names.
int metricsPortOf(ServerProcess& process) {
    const std::string named = "metrics on http://127.0.0.1:";
    std::string console;
    process.waitForOutput([&](const std::string& text) {
        console = text;
        return text.find(named) != std::string::npos;
    });
    const std::size_t at = console.find(named);
    return at == std::string::npos ? 0 : std::atoi(console.c_str() + at + named.size());
}

// Asks path until the status is the one wanted, within the generous bound:
// the stop watcher notes a signal a moment after it is sent.
HttpReply getUntil(int port, const std::string& path, int status) {
    const auto deadline = Clock::now() + kGenerousWait;
    HttpReply reply = httpGet(port, path);
    while (reply.status != status && Clock::now() < deadline) {
        std::this_thread::sleep_for(kLookAgain);
        reply = httpGet(port, path);
    }
    return reply;
}

struct ProbeCase {
    const char* name;
    const char* list;  // null: no list file
    const char* request;
    int status;
    const char* body;
};

void PrintTo(const ProbeCase& c, std::ostream* out) { *out << c.name; }

const ProbeCase kProbeCases[] = {
    {"HealthWithAList", kList, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 200, "ok\n"},
    {"HealthWithoutAList", nullptr, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 200, "ok\n"},
    {"ReadyWithAList", kList, "GET /readyz HTTP/1.1\r\nHost: x\r\n\r\n", 200, "ready\n"},
    {"NotReadyWithoutAList", nullptr, "GET /readyz HTTP/1.1\r\nHost: x\r\n\r\n", 503,
     "not ready: no places served\n"},
    {"NotReadyWithAnEmptyList", "", "GET /readyz HTTP/1.0\r\n\r\n", 503,
     "not ready: no places served\n"},
    {"ReadyHeadAlone", kList, "HEAD /readyz HTTP/1.1\r\nHost: x\r\n\r\n", 200, ""},
    {"ReadyWithAQuery", kList, "GET /readyz?verbose=1 HTTP/1.1\r\nHost: x\r\n\r\n", 200, "ready\n"},
    {"ProbesTakeNoPost", kList, "POST /readyz HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
     405, "method not allowed\n"},
};

class ServerProbes : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(ServerProbes, AnswerWithTheServersState) {
    const ProbeCase& c = GetParam();
    RunningServer server(c.list, {"--metrics=0"}, separateErrors());
    ASSERT_NE(server.process, nullptr);
    const int port = metricsPortOf(*server.process);
    ASSERT_GT(port, 0);
    const HttpReply reply = httpExchange(port, c.request);
    ASSERT_TRUE(reply.received);
    EXPECT_EQ(reply.status, c.status) << reply.head;
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(reply.closed);
    if (c.status != 405) {
        EXPECT_EQ(reply.header("Content-Length"),
                  std::to_string(
                      std::string(c.status == 200 && *c.body == '\0' ? "ready\n" : c.body).size()));
    }
}

INSTANTIATE_TEST_SUITE_P(E2E, ServerProbes, ::testing::ValuesIn(kProbeCases),
                         [](const auto& test) { return std::string(test.param.name); });

// A list reloaded with places makes a replica that had none ready.
TEST(ServerProbes, AReloadThatServesPlacesMakesItReady) {
    RunningServer server(nullptr, {"--metrics=0"}, separateErrors());
    ASSERT_NE(server.process, nullptr);
    const int port = metricsPortOf(*server.process);
    EXPECT_EQ(httpGet(port, "/readyz").status, 503);
    server.dir.writeList(kList);
    ASSERT_TRUE(sendReloadRequest(server.process->pid()));
    EXPECT_EQ(getUntil(port, "/readyz", 200).body, "ready\n");
}

// With a drain, a stop request makes the server not ready at once, while it
// goes on answering the connections it has and accepting new ones; once the
// drain is over it stops as ever: whole replies, the end of each stream,
// status 0, within the drain and the stop time-out.
TEST(ServerDrain, NotReadyAtOnceServingOnUntilItEndsThenStopsAsEver) {
    TARNIK_SKIP_UNLESS_LIKE_LINUX(Unlike::StopRequestsComeAsSignals);
    constexpr int kDrain = 3;
    RunningServer server(kList, {"--metrics=0", "--drain=" + std::to_string(kDrain)},
                         separateErrors());
    ASSERT_NE(server.process, nullptr);
    const int port = metricsPortOf(*server.process);
    ASSERT_EQ(httpGet(port, "/readyz").status, 200);
    Descriptor before = connectTo(server.port);
    ASSERT_TRUE(before);
    ASSERT_EQ(ask(before.get(), "london"), kLondon);

    const auto signalled = Clock::now();
    server.process->signal(SIGTERM);
    const HttpReply notReady = getUntil(port, "/readyz", 503);
    EXPECT_EQ(notReady.body, "not ready: stopping\n");
    EXPECT_EQ(httpGet(port, "/healthz").status, 200);
    // Still serving: the connection it had, and one that comes now.
    EXPECT_EQ(ask(before.get(), "london"), kLondon);
    Descriptor during = connectTo(server.port);
    ASSERT_TRUE(during);
    EXPECT_EQ(ask(during.get(), "LONDON"), kLondon);
    const bool stillDraining = Clock::now() - signalled < std::chrono::seconds(kDrain);

    // Then the stop: each connection's stream ends, with nothing more.
    EXPECT_TRUE(endsWithNothingMore(before.get()));
    EXPECT_TRUE(endsWithNothingMore(during.get()));
    before.reset();
    during.reset();
    EXPECT_EQ(server.process->waitForExit(), 0) << server.process->errors();
    const auto took = Clock::now() - signalled;
    if (stillDraining) {
        // Within the drain the server did not stop.
        EXPECT_GE(took, std::chrono::seconds(kDrain));
    }
    EXPECT_EQ(sanitizerReport(server.process->errors()), "");
}

// Without a drain the stop is what it was: not ready at once too.
TEST(ServerDrain, WithoutADrainTheStopBeginsAtTheRequest) {
    TARNIK_SKIP_UNLESS_LIKE_LINUX(Unlike::StopRequestsComeAsSignals);
    RunningServer server(kList, {"--stop-timeout=60"}, separateErrors());
    ASSERT_NE(server.process, nullptr);
    Descriptor client = connectTo(server.port);
    ASSERT_TRUE(client);
    ASSERT_EQ(ask(client.get(), "london"), kLondon);
    server.process->signal(SIGTERM);
    // The stop ends the stream of the client at once; the server exits once
    // the client has closed too, long before its bound.
    EXPECT_TRUE(endsWithNothingMore(client.get()));
    client.reset();
    EXPECT_EQ(server.process->waitForExit(std::chrono::seconds(20)), 0);
}

// A client that keeps many requests in flight until its stream ends: it
// sends while fewer than kInFlight await their reply, reads every whole reply
// block, and closes at the end of the stream. Reports the replies it read and
// whether the connection was reset.
struct PipeliningClient {
    static constexpr std::size_t kInFlight = 1024;

    explicit PipeliningClient(int port) : connection(connectTo(port)) {}

    void run() {
        const std::vector<char> request = requestBlock("london");
        std::vector<char> received;
        std::size_t inFlight = 0;
        const auto deadline = Clock::now() + kGenerousWait * 2;
        while (Clock::now() < deadline) {
            while (!ended && inFlight < kInFlight) {
                if (!sendAll(connection.get(), request.data(), request.size())) {
                    sendFailed = true;
                    break;
                }
                ++inFlight;
            }
            char chunk[16 * kBlock];
            bool wasReset = false;
            const long n = receiveSome(connection.get(), chunk, sizeof chunk, &wasReset);
            if (n <= 0) {
                reset = n < 0 && wasReset;
                failed = n < 0 && !wasReset;
                break;
            }
            received.insert(received.end(), chunk, chunk + n);
            while (received.size() >= kBlock) {
                if (replyText(std::vector<char>(received.begin(), received.begin() + kBlock)) !=
                    kLondon) {
                    ++wrong;
                }
                received.erase(received.begin(), received.begin() + kBlock);
                ++replies;
                --inFlight;
                readSome.store(true);
            }
            ended = ended || sendFailed;
        }
        partial = received.size();
        connection.reset();
    }

    Descriptor connection;
    std::atomic<bool> readSome{false};
    long replies = 0;
    long wrong = 0;
    std::size_t partial = 0;
    bool ended = false;
    bool sendFailed = false;
    bool reset = false;
    bool failed = false;
};

// Every reply the server sent reaches its client, however many requests are
// in flight when the stop comes: the server answers what came whole, ends the
// stream after the last reply and reads on until the client closes, so that
// no reset throws replies away. The server's queried lines count what it
// sent.
TEST(ServerStopInFlight, EveryReplySentIsReadAndNoConnectionIsReset) {
    TARNIK_SKIP_UNLESS_LIKE_LINUX(Unlike::StopRequestsComeAsSignals);
    constexpr int kClients = 4;
    RunningServer server(kList, {"--stop-timeout=60"}, separateErrors());
    ASSERT_NE(server.process, nullptr);
    std::vector<std::unique_ptr<PipeliningClient>> clients;
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<PipeliningClient>(server.port));
        ASSERT_TRUE(clients.back()->connection);
    }
    for (auto& client : clients) {
        threads.emplace_back([&client] { client->run(); });
    }
    // The stop comes while every client has requests in flight.
    for (auto& client : clients) {
        while (!client->readSome.load()) {
            std::this_thread::sleep_for(kLookAgain);
        }
    }
    server.process->signal(SIGTERM);
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(server.process->waitForExit(), 0) << server.process->errors();

    long read = 0;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        const PipeliningClient& client = *clients[i];
        EXPECT_FALSE(client.reset) << "client " << i << " was reset after " << client.replies;
        EXPECT_FALSE(client.failed) << "client " << i;
        EXPECT_EQ(client.wrong, 0) << "client " << i;
        EXPECT_EQ(client.partial, 0u) << "client " << i << " got part of a reply";
        EXPECT_GT(client.replies, 0) << "client " << i;
        read += client.replies;
    }
    const std::string console = server.process->output();
    EXPECT_EQ(countOf(console, std::string("queried ") + kLondon + "\n"),
              static_cast<std::size_t>(read))
        << "replies the server sent (its queried lines) against replies the clients read";
    EXPECT_EQ(sanitizerReport(server.process->errors()), "");
}

}  // namespace
