// The metrics port on real sockets, in this process, on 127.0.0.1 at a port
// the system picks: a scrape gets the registry's text, every reply closes
// its connection, and bad input (garbage, a line of a megabyte, a client
// that sends a byte at a time or nothing, a thousand connections at once, a
// path or a method it does not serve) gets its status and a close, within
// bounds, while the port goes on answering the next scrape.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "app/metrics/exposition.h"
#include "app/metrics/metrics_endpoint.h"
#include "app/metrics/registry.h"
#include "support/endpoints.h"
#include "support/http.h"
#include "support/prometheus.h"
#include "support/sockets.h"
#include "support/test_run.h"
#include "tarnik/net/socket_errors.h"

namespace {

using namespace testsupport;
using ::testing::AnyOf;

MetricsAddress loopback(int port = 0) {
    MetricsAddress where;
    where.wanted = true;
    where.port = port;
    return where;
}

// A registry and its port, started on loopback.
struct MetricsPort {
    explicit MetricsPort(const MetricsLimits& limits = {}) : endpoint(registry, limits) {
        ensureRuntime();
        started = endpoint.start(loopback());
        port = endpoint.port();
    }
    bool ready() const { return started == 0 && port > 0; }

    MetricsRegistry registry;
    MetricsEndpoint endpoint;
    int started = -1;
    int port = 0;
};

// A scrape as a scraper makes it, which must succeed whatever came before.
void expectScrapeWorks(int port) {
    const HttpReply reply = httpGet(port, "/metrics");
    ASSERT_TRUE(reply.received);
    EXPECT_EQ(reply.status, 200);
    EXPECT_NE(reply.body.find("# TYPE woeid_queries_total counter\n"), std::string::npos);
}

TEST(MetricsEndpoint, AScrapeGetsTheTextAndAClose) {
    MetricsPort metrics;
    ASSERT_TRUE(metrics.ready()) << metrics.started;
    const HttpReply reply = httpGet(metrics.port, "/metrics");
    ASSERT_TRUE(reply.received);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.head.substr(0, reply.head.find("\r\n")), "HTTP/1.1 200 OK");
    EXPECT_EQ(reply.header("Content-Type"), "text/plain; version=0.0.4");
    EXPECT_EQ(reply.header("Content-Length"), std::to_string(reply.body.size()));
    EXPECT_EQ(reply.header("Connection"), "close");
    EXPECT_TRUE(reply.closed);

    MetricsSnapshot snapshot;
    metrics.registry.read(snapshot);
    Growable<char> text;
    ASSERT_TRUE(writeMetricsText(snapshot, text));
    EXPECT_EQ(reply.body, std::string(text.data(), text.size()));
    if (const char* reason = promtoolMissing()) {
        GTEST_SKIP() << reason;
    }
    const ProgramRun check = checkMetricsText(reply.body);
    EXPECT_EQ(check.status, 0) << check.out << check.err;
}

TEST(MetricsEndpoint, HeadGetsTheHeadAlone) {
    MetricsPort metrics;
    ASSERT_TRUE(metrics.ready());
    const HttpReply reply =
        httpExchange(metrics.port, "HEAD /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(reply.received);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Type"), "text/plain; version=0.0.4");
    EXPECT_GT(std::stoul(reply.header("Content-Length")), 0u);
    EXPECT_EQ(reply.body, "");
    EXPECT_TRUE(reply.closed);
}

// The sample of a scrape's text, by its name and labels.
std::string sampleValue(const std::string& text, const std::string& sample) {
    const std::string start = "\n" + sample + " ";
    const std::size_t at = text.find(start);
    if (at == std::string::npos) {
        return "";
    }
    const std::size_t from = at + start.size();
    return text.substr(from, text.find('\n', from) - from);
}

TEST(MetricsEndpoint, TheCountersMoveByExactlyWhatWasCounted) {
    MetricsPort metrics;
    ASSERT_TRUE(metrics.ready());
    RequestCounter counter(metrics.registry);
    const MetricsClock::time_point start = MetricsClock::now();
    for (int i = 0; i < 7; ++i) {
        counter.answered(true, start, start + std::chrono::microseconds(3));
    }
    counter.answered(false, start, start + std::chrono::milliseconds(2));
    counter.accepted();
    metrics.registry.setPlaces(300);
    const HttpReply first = httpGet(metrics.port, "/metrics");
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(sampleValue(first.body, "woeid_queries_total{result=\"found\"}"), "7");
    EXPECT_EQ(sampleValue(first.body, "woeid_queries_total{result=\"not_found\"}"), "1");
    EXPECT_EQ(sampleValue(first.body, "woeid_request_duration_seconds_count"), "8");
    EXPECT_EQ(sampleValue(first.body, "woeid_request_duration_seconds_bucket{le=\"0.000005\"}"),
              "7");
    EXPECT_EQ(sampleValue(first.body, "woeid_connections_open"), "1");
    EXPECT_EQ(sampleValue(first.body, "woeid_places"), "300");

    counter.answered(true, start, start + std::chrono::microseconds(3));
    counter.closed();
    const HttpReply second = httpGet(metrics.port, "/metrics");
    ASSERT_EQ(second.status, 200);
    EXPECT_EQ(sampleValue(second.body, "woeid_queries_total{result=\"found\"}"), "8");
    EXPECT_EQ(sampleValue(second.body, "woeid_connections_open"), "0");
    EXPECT_EQ(sampleValue(second.body, "woeid_connections_accepted_total"), "1");
}

// --- Bad input, one request each ---

struct BadCase {
    const char* name;
    std::string request;
    int status;
};

void PrintTo(const BadCase& c, std::ostream* out) { *out << c.name; }

const std::string kHost = "Host: 127.0.0.1\r\n";

const BadCase kBadCases[] = {
    {"Garbage", "\x16\x03\x01\x02\xfc\x03\x03 garbage\r\n\r\n", 400},
    {"Words", "hello\r\n\r\n", 400},
    {"NoHost", "GET /metrics HTTP/1.1\r\n\r\n", 400},
    {"OtherPath", "GET / HTTP/1.1\r\n" + kHost + "\r\n", 404},
    {"FaviconAsABrowserAsks", "GET /favicon.ico HTTP/1.1\r\n" + kHost + "\r\n", 404},
    {"Post", "POST /metrics HTTP/1.1\r\n" + kHost + "Content-Length: 5\r\n\r\nhello", 405},
    {"Put", "PUT /metrics HTTP/1.1\r\n" + kHost + "\r\n", 405},
    {"Http2", "GET /metrics HTTP/2.0\r\n" + kHost + "\r\n", 505},
    {"RequestLineOfAMegabyte", "GET /" + std::string(1024 * 1024, 'a') + " HTTP/1.1\r\n\r\n", 414},
    {"LineOfAMegabyteWithoutEnd", std::string(1024 * 1024, 'x'), 414},
    {"HeadersPastTheBound",
     "GET /metrics HTTP/1.1\r\n" + kHost + "Cookie: " + std::string(64 * 1024, 'c') + "\r\n\r\n",
     431},
};

class BadInput : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadInput, GetsItsStatusAndACloseAndHarmsNoScrape) {
    const BadCase& c = GetParam();
    MetricsPort metrics;
    ASSERT_TRUE(metrics.ready());
    const HttpReply reply = httpExchange(metrics.port, c.request);
    ASSERT_TRUE(reply.received) << "no reply";
    EXPECT_EQ(reply.status, c.status) << reply.head;
    EXPECT_EQ(reply.header("Connection"), "close");
    EXPECT_EQ(reply.header("Content-Length"), std::to_string(reply.body.size()));
    EXPECT_TRUE(reply.closed);
    if (c.status == 405) {
        EXPECT_EQ(reply.header("Allow"), "GET, HEAD");
    }
    EXPECT_EQ(reply.body.find("woeid_"), std::string::npos) << "no metrics with a refusal";
    expectScrapeWorks(metrics.port);
}

INSTANTIATE_TEST_SUITE_P(Metrics, BadInput, ::testing::ValuesIn(kBadCases),
                         [](const auto& test) { return std::string(test.param.name); });

// --- Clients that take their time ---

MetricsLimits quickTimeOut() {
    MetricsLimits limits;
    // Short, so that the test waits little; the cases hold for any.
    limits.requestTimeout = std::chrono::milliseconds(500);
    return limits;
}

// A client that sends its head a byte at a time, slower than the time-out
// allows, is answered 408 and closed before its head is whole; a scrape
// meanwhile is answered at once.
TEST(MetricsEndpoint, AClientSendingAByteAtATimeIsTimedOut) {
    MetricsPort metrics(quickTimeOut());
    ASSERT_TRUE(metrics.ready());
    Descriptor slow = connectTo(metrics.port);
    ASSERT_TRUE(slow);
    const std::string head =
        "GET /metrics HTTP/1.1\r\n" + kHost + "X-Slow: " + std::string(100, 's') + "\r\n\r\n";
    std::size_t sent = 0;
    bool answered = false;
    const auto deadline = std::chrono::steady_clock::now() + kGenerousWait;
    while (sent < head.size() && std::chrono::steady_clock::now() < deadline) {
        if (!sendAll(slow.get(), head.data() + sent, 1)) {
            break;  // closed under it
        }
        ++sent;
        if (sent == 1) {
            expectScrapeWorks(metrics.port);
        }
        // The pause between two bytes, and the look for an answer.
        if (waitReadable(slow.get(), std::chrono::milliseconds(50))) {
            answered = true;
            break;
        }
    }
    EXPECT_TRUE(answered || sent < head.size());
    EXPECT_LT(sent, head.size()) << "the head was never to be whole in time";
    const std::vector<char> bytes = receiveToTheEnd(slow.get());
    const HttpReply reply = parseHttpReply(std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(reply.status, 408);
    EXPECT_TRUE(waitForClose(slow.get()));
    expectScrapeWorks(metrics.port);
}

TEST(MetricsEndpoint, AClientThatSendsNothingIsTimedOut) {
    MetricsPort metrics(quickTimeOut());
    ASSERT_TRUE(metrics.ready());
    Descriptor silent = connectTo(metrics.port);
    ASSERT_TRUE(silent);
    const std::vector<char> bytes = receiveToTheEnd(silent.get());
    EXPECT_EQ(parseHttpReply(std::string(bytes.begin(), bytes.end())).status, 408);
    expectScrapeWorks(metrics.port);
}

// A client that takes its reply and never closes is closed once the time
// runs out, its slot free for others.
TEST(MetricsEndpoint, AClientThatNeverClosesIsClosed) {
    MetricsLimits limits = quickTimeOut();
    limits.mostConnections = 1;
    MetricsPort metrics(limits);
    ASSERT_TRUE(metrics.ready());
    Descriptor lingering = connectTo(metrics.port);
    ASSERT_TRUE(lingering);
    const std::string request = "GET /metrics HTTP/1.1\r\n" + kHost + "\r\n";
    ASSERT_TRUE(sendAll(lingering.get(), request.data(), request.size()));
    // The reply, then the end of the stream; the client keeps its side open.
    const std::vector<char> bytes = receiveToTheEnd(lingering.get());
    EXPECT_EQ(parseHttpReply(std::string(bytes.begin(), bytes.end())).status, 200);
    // It holds the one slot: a scrape now is turned away.
    const HttpReply refused = httpGet(metrics.port, "/metrics");
    EXPECT_EQ(refused.status, 503);
    EXPECT_TRUE(refused.closed);
    // Its slot comes free at the time-out: a scrape gets it then.
    const auto deadline = std::chrono::steady_clock::now() + kGenerousWait;
    int status = refused.status;
    while (status == 503 && std::chrono::steady_clock::now() < deadline) {
        // A scraper's retry, not too often.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        status = httpGet(metrics.port, "/metrics").status;
    }
    EXPECT_EQ(status, 200);
}

// Clients that hold every slot without ever sending a whole request head,
// trickling one or silent, cannot keep a scraper out for their time-out: at
// the bound the one open longest without a whole head gives way to the new
// connection, and is answered 503 and closed.
TEST(MetricsEndpoint, IdleClientsGiveWayToANewScrape) {
    MetricsLimits limits;  // the time-out of a running server: 5 s
    limits.mostConnections = 64;
    MetricsPort metrics(limits);
    ASSERT_TRUE(metrics.ready());
    const std::string head = "GET /metrics HTTP/1.1\r\n" + kHost;
    std::vector<Descriptor> idle;
    for (int i = 0; i < limits.mostConnections; ++i) {
        idle.push_back(connectTo(metrics.port));
        ASSERT_TRUE(idle.back());
        // Every other one trickles: the start of a head, never its end.
        if (i % 2 == 0) {
            ASSERT_TRUE(sendAll(idle.back().get(), head.data(), 1 + i % head.size()));
        }
        // Taken in the order they connected: each before the next comes.
        const auto deadline = std::chrono::steady_clock::now() + kGenerousWait;
        while (metrics.endpoint.mostOpen() < i + 1 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(metrics.endpoint.mostOpen(), i + 1);
    }
    expectScrapeWorks(metrics.port);
    const std::vector<char> oldest = receiveToTheEnd(idle[0].get());
    EXPECT_EQ(parseHttpReply(std::string(oldest.begin(), oldest.end())).status, 503);
    EXPECT_EQ(metrics.endpoint.turnedAway(), 1U);
    // The others are still held.
    for (std::size_t i = 1; i < idle.size(); ++i) {
        EXPECT_FALSE(waitReadable(idle[i].get(), std::chrono::milliseconds(0))) << i;
    }
}

// --- A thousand connections at once ---

TEST(MetricsEndpoint, AThousandConnectionsAtOnceAreBounded) {
    constexpr int kConnections = 1000;
    MetricsLimits limits = quickTimeOut();
    limits.mostConnections = 64;
    MetricsPort metrics(limits);
    ASSERT_TRUE(metrics.ready());
    std::vector<Descriptor> flood;
    for (int i = 0; i < kConnections; ++i) {
        flood.push_back(connectTo(metrics.port));
        ASSERT_TRUE(flood.back()) << i;
    }
    // Every one is answered and closed: 503 past the bound, 408 for those
    // it held until their time ran out.
    int turnedAway = 0;
    int timedOut = 0;
    for (Descriptor& connection : flood) {
        const std::vector<char> bytes = receiveToTheEnd(connection.get());
        const int status = parseHttpReply(std::string(bytes.begin(), bytes.end())).status;
        turnedAway += status == 503 ? 1 : 0;
        timedOut += status == 408 ? 1 : 0;
    }
    EXPECT_EQ(turnedAway + timedOut, kConnections);
    EXPECT_GE(timedOut, limits.mostConnections);
    EXPECT_GT(turnedAway, 0);
    EXPECT_EQ(static_cast<int>(metrics.endpoint.turnedAway()), turnedAway);
    EXPECT_EQ(metrics.endpoint.mostOpen(), limits.mostConnections);
    flood.clear();
    expectScrapeWorks(metrics.port);
}

// A thousand scrapers at once, each asking as soon as it is connected: each
// reads a whole reply, the text or a 503, and the end of the stream; none
// is reset before it has read what it was told, the ones turned away
// included, whose request had come before their close.
TEST(MetricsEndpoint, AThousandScrapersAtOnceEachReadAWholeReply) {
    constexpr int kConnections = 1000;
    MetricsLimits limits;
    limits.mostConnections = 64;
    MetricsPort metrics(limits);
    ASSERT_TRUE(metrics.ready());
    const std::string request = "GET /metrics HTTP/1.1\r\n" + kHost + "\r\n";
    std::vector<Descriptor> flood;
    for (int i = 0; i < kConnections; ++i) {
        flood.push_back(connectTo(metrics.port));
        ASSERT_TRUE(flood.back()) << i;
        ASSERT_TRUE(sendAll(flood.back().get(), request.data(), request.size())) << i;
    }
    int answered = 0;
    int turnedAway = 0;
    for (Descriptor& connection : flood) {
        std::string bytes;
        bool reset = false;
        char chunk[4096];
        while (waitReadable(connection.get())) {
            const long got = receiveSome(connection.get(), chunk, sizeof chunk, &reset);
            if (got <= 0) {
                break;
            }
            bytes.append(chunk, static_cast<std::size_t>(got));
        }
        EXPECT_FALSE(reset) << bytes;
        const HttpReply reply = parseHttpReply(bytes);
        EXPECT_THAT(reply.status, AnyOf(200, 503)) << bytes;
        EXPECT_EQ(reply.header("Content-Length"), std::to_string(reply.body.size()));
        answered += reply.status == 200 ? 1 : 0;
        turnedAway += reply.status == 503 ? 1 : 0;
    }
    EXPECT_EQ(answered + turnedAway, kConnections);
    EXPECT_GT(answered, 0);
    EXPECT_EQ(static_cast<int>(metrics.endpoint.turnedAway()), turnedAway);
    EXPECT_LE(metrics.endpoint.mostOpen(), limits.mostConnections);
    flood.clear();
    expectScrapeWorks(metrics.port);
}

// --- Where it listens ---

struct WhereCase {
    const char* name;
    const char* value;      // as --metrics takes it
    bool loopbackConnects;  // 127.0.0.1
    bool otherConnects;     // 127.0.0.2, another address of this machine
};

void PrintTo(const WhereCase& c, std::ostream* out) { *out << c.name; }

const WhereCase kWhereCases[] = {
    {"APortAloneIsLoopbackAlone", "0", true, false},
    {"EveryAddressWhenAsked", "0.0.0.0:0", true, true},
    {"TheOneAddressGiven", "127.0.0.2:0", false, true},
};

class ListensOn : public ::testing::TestWithParam<WhereCase> {};

TEST_P(ListensOn, TheAddressOfTheOptionAlone) {
    const WhereCase& c = GetParam();
    ensureRuntime();
    MetricsAddress where;
    ASSERT_TRUE(parseMetricsAddress(c.value, where));
    MetricsRegistry registry;
    MetricsEndpoint endpoint(registry);
    ASSERT_EQ(endpoint.start(where), 0);
    EXPECT_EQ(libraryConnects("127.0.0.1", endpoint.port()), c.loopbackConnects);
    EXPECT_EQ(libraryConnects("127.0.0.2", endpoint.port()), c.otherConnects);
}

INSTANTIATE_TEST_SUITE_P(Metrics, ListensOn, ::testing::ValuesIn(kWhereCases),
                         [](const auto& test) { return std::string(test.param.name); });

// --- Start and stop ---

TEST(MetricsEndpoint, StopClosesEveryConnectionAndThePort) {
    MetricsPort metrics;
    ASSERT_TRUE(metrics.ready());
    Descriptor waiting = connectTo(metrics.port);
    ASSERT_TRUE(waiting);
    expectScrapeWorks(metrics.port);
    metrics.endpoint.stop();
    EXPECT_TRUE(waitForClose(waiting.get()));
    EXPECT_FALSE(connectTo(metrics.port)) << "nothing listens any more";
    metrics.endpoint.stop();  // a second stop does nothing
}

TEST(MetricsEndpoint, StopsAtOnceWhenIdle) {
    MetricsPort metrics;
    ASSERT_TRUE(metrics.ready());
    metrics.endpoint.stop();
    EXPECT_FALSE(connectTo(metrics.port));
}

TEST(MetricsEndpoint, ASecondStartIsRefused) {
    MetricsPort metrics;
    ASSERT_TRUE(metrics.ready());
    EXPECT_EQ(metrics.endpoint.start(loopback()), tarnik::kInvalidArgument);
    expectScrapeWorks(metrics.port);
}

struct StartCase {
    const char* name;
    const char* address;
    bool portTaken;
    int error;
    // What it may be instead under Wine, which answers a bind to a port in
    // use with 10013 (docs/platform.md).
    int errorOnWindows;
};

void PrintTo(const StartCase& c, std::ostream* out) { *out << c.name; }

const StartCase kStartCases[] = {
    {"PortInUse", "127.0.0.1", true, tarnik::kAddressInUse, tarnik::kPermissionDenied},
    {"NotAnAddress", "localhost", false, tarnik::kInvalidArgument, tarnik::kInvalidArgument},
    {"NotThisMachinesAddress", "192.0.2.1", false, tarnik::kAddressNotAvailable,
     tarnik::kAddressNotAvailable},
};

class StartFails : public ::testing::TestWithParam<StartCase> {};

TEST_P(StartFails, WithTheSocketErrorAndNothingRunning) {
    const StartCase& c = GetParam();
    ensureRuntime();
    MetricsRegistry registry;
    MetricsPort holder;
    ASSERT_TRUE(holder.ready());
    MetricsEndpoint endpoint(registry);
    MetricsAddress where = loopback(c.portTaken ? holder.port : 0);
    std::strcpy(where.address, c.address);
    EXPECT_THAT(endpoint.start(where), AnyOf(c.error, c.errorOnWindows));
    EXPECT_EQ(endpoint.port(), 0);
    endpoint.stop();
}

INSTANTIATE_TEST_SUITE_P(Metrics, StartFails, ::testing::ValuesIn(kStartCases),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
