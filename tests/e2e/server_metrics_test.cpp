// The real server's metrics (--metrics), in the mode of the test run: the
// counts move by exactly what the clients did (queries found and not
// found, connections accepted and open, a reload taken or refused), the
// text passes promtool, bad input at the metrics port harms neither serving
// nor the metrics, and a real Prometheus server scrapes it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_processes.h"
#include "support/console.h"
#include "support/http.h"
#include "support/prometheus.h"
#include "support/queries.h"
#include "support/reload_requests.h"
#include "support/server_process.h"
#include "support/sockets.h"
#include "support/test_run.h"
#include "tarnik/version.h"

namespace {

using namespace testsupport;

constexpr const char* kList =
    "1,London,GB,51.5074,-0.1278\n"
    "2,Paris,FR,48.8566,2.3522\n";
constexpr const char* kLondon = "1,London,GB,51.507401,-0.127800";
constexpr const char* kFound = "woeid_queries_total{result=\"found\"}";
constexpr const char* kNotFound = "woeid_queries_total{result=\"not_found\"}";
constexpr const char* kRequests = "woeid_request_duration_seconds_count";
constexpr const char* kAccepted = "woeid_connections_accepted_total";
constexpr const char* kOpen = "woeid_connections_open";
constexpr std::chrono::milliseconds kScrapeAgain{10};

// One scrape, its samples by series as the text writes them.
struct Scrape {
    bool ok = false;
    std::string text;
    std::map<std::string, double> samples;

    // The series' value; -1 when it is missing.
    double operator[](const std::string& series) const {
        const auto found = samples.find(series);
        return found == samples.end() ? -1 : found->second;
    }
};

Scrape scrape(int port) {
    Scrape result;
    const HttpReply reply = httpGet(port, "/metrics");
    if (!reply.received || reply.status != 200) {
        return result;
    }
    result.ok = true;
    result.text = reply.body;
    std::size_t at = 0;
    while (at < reply.body.size()) {
        std::size_t end = reply.body.find('\n', at);
        if (end == std::string::npos) {
            end = reply.body.size();
        }
        const std::string line = reply.body.substr(at, end - at);
        at = end + 1;
        const std::size_t space = line.rfind(' ');
        if (line.empty() || line[0] == '#' || space == std::string::npos) {
            continue;
        }
        result.samples[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
    }
    return result;
}

// The server with its metrics on a port the system picks, which its console
// names.
struct MetricsServer {
    MetricsServer() : server(kList, {"--metrics=0"}, withSeparateErrors()) {
        if (server.process == nullptr) {
            return;
        }
        const std::string named = "metrics on http://127.0.0.1:";
        std::string console;
        server.process->waitForOutput([&](const std::string& text) {
            console = text;
            return text.find(named) != std::string::npos;
        });
        const std::size_t at = console.find(named);
        if (at != std::string::npos) {
            metricsPort = std::atoi(console.c_str() + at + named.size());
        }
    }
    static ServerProcess::Options withSeparateErrors() {
        ServerProcess::Options options;
        options.separateErrors = true;
        return options;
    }
    bool ready() const { return server.process != nullptr && metricsPort > 0; }
    // Scrapes until the predicate holds: a request is counted once its
    // reply is handed to the system, a moment after the client may have
    // read it, and a connection's close once its thread has seen it.
    // Nothing tells when that is: scraped again every little while, within
    // the generous bound.
    Scrape scrapeUntil(const std::function<bool(const Scrape&)>& done) {
        const auto deadline = std::chrono::steady_clock::now() + kGenerousWait;
        Scrape last = scrape(metricsPort);
        while (!(last.ok && done(last)) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(kScrapeAgain);
            last = scrape(metricsPort);
        }
        return last;
    }

    RunningServer server;
    int metricsPort = 0;
};

std::string modeName() { return serverWorkers() > 0 ? "events" : "threads"; }

TEST(ServerMetrics, TheCountsMoveByExactlyTheQueriesAndConnectionsMade) {
    MetricsServer metrics;
    ASSERT_TRUE(metrics.ready());
    const Scrape before = scrape(metrics.metricsPort);
    ASSERT_TRUE(before.ok);
    EXPECT_EQ(before[kFound], 0);
    EXPECT_EQ(before[kAccepted], 0);
    EXPECT_EQ(before["woeid_places"], 2);
    EXPECT_EQ(before["woeid_build_info{version=\"" + std::string(tarnik::kVersionString) +
                     "\",mode=\"" + modeName() + "\"}"],
              1)
        << before.text;
    EXPECT_GT(before["woeid_list_loaded_timestamp_seconds"], 1.0e9);

    // One at a time on some connections, many in one piece on another.
    constexpr int kConnections = 6;
    constexpr int kFoundEach = 5;
    constexpr int kNotFoundEach = 3;
    std::vector<Descriptor> clients;
    for (int c = 0; c < kConnections; ++c) {
        clients.push_back(connectTo(metrics.server.port));
        ASSERT_TRUE(clients.back());
        for (int i = 0; i < kFoundEach; ++i) {
            ASSERT_EQ(ask(clients.back().get(), i % 2 == 0 ? "london" : "PARIS"),
                      i % 2 == 0 ? kLondon : "2,Paris,FR,48.856602,2.352200");
        }
        for (int i = 0; i < kNotFoundEach; ++i) {
            ASSERT_EQ(ask(clients.back().get(), "nowhere"), "nowhere NOT FOUND");
        }
    }
    std::vector<std::string> names;
    for (int i = 0; i < 300; ++i) {
        names.push_back(i % 3 == 0 ? "atlantis" : "london");
    }
    std::vector<std::string> replies;
    ASSERT_TRUE(askInOnePiece(clients.back().get(), names, &replies));
    const double found = kConnections * kFoundEach + 200;
    const double notFound = kConnections * kNotFoundEach + 100;

    const double requests = found + notFound;
    const Scrape during =
        metrics.scrapeUntil([&](const Scrape& s) { return s[kRequests] >= requests; });
    ASSERT_TRUE(during.ok);
    EXPECT_EQ(during[kFound], found) << during.text;
    EXPECT_EQ(during[kNotFound], notFound);
    EXPECT_EQ(during[kRequests], found + notFound);
    EXPECT_EQ(during["woeid_request_duration_seconds_bucket{le=\"+Inf\"}"], found + notFound);
    EXPECT_GT(during["woeid_request_duration_seconds_sum"], 0);
    EXPECT_EQ(during[kAccepted], kConnections);
    EXPECT_EQ(during[kOpen], kConnections);
    for (const char* reason : {"descriptors", "threads", "memory", "limit"}) {
        EXPECT_EQ(during["woeid_connections_refused_total{reason=\"" + std::string(reason) + "\"}"],
                  0);
    }

    clients.clear();
    const Scrape after = metrics.scrapeUntil([](const Scrape& s) { return s[kOpen] == 0; });
    EXPECT_EQ(after[kOpen], 0) << after.text;
    EXPECT_EQ(after[kAccepted], kConnections);
    EXPECT_EQ(after[kFound], found) << "a scrape is no query";
    EXPECT_EQ(sanitizerReport(metrics.server.process->errors()), "");
}

// Replies a client reads late wait in the server (in the event mode, in the
// loop's buffer, sent in pieces as the client takes them): each is counted
// once, when it is handed whole. The client sends far more than the
// system's buffers hold and reads nothing until the server has stopped
// handing replies over.
TEST(ServerMetrics, RepliesForAClientThatReadsLateAreEachCountedOnce) {
    MetricsServer metrics;
    ASSERT_TRUE(metrics.ready());
    constexpr int kRequestsSent = 20000;
    Descriptor client = connectTo(metrics.server.port, 4096);
    ASSERT_TRUE(client);
    std::vector<std::string> names;
    for (int i = 0; i < kRequestsSent; ++i) {
        names.push_back(i % 4 == 0 ? "nowhere" : "london");
    }
    const std::vector<char> blocks = requestBlocks(names);
    bool sent = false;
    std::thread sender([&] { sent = sendAll(client.get(), blocks.data(), blocks.size()); });
    double handed = -1;
    metrics.scrapeUntil([&](const Scrape& s) {
        const double now = s[kRequests];
        const bool still = now > 0 && now == handed;
        handed = now;
        return still;
    });
    int received = 0;
    for (std::string reply; received < kRequestsSent && receiveReply(client.get(), &reply);
         ++received) {
        ASSERT_EQ(reply, names[static_cast<std::size_t>(received)] == "london"
                             ? std::string(kLondon)
                             : "nowhere NOT FOUND");
    }
    sender.join();
    ASSERT_TRUE(sent);
    ASSERT_EQ(received, kRequestsSent);
    const Scrape counted =
        metrics.scrapeUntil([](const Scrape& s) { return s[kRequests] >= kRequestsSent; });
    EXPECT_EQ(counted[kFound], kRequestsSent * 3 / 4) << counted.text;
    EXPECT_EQ(counted[kNotFound], kRequestsSent / 4);
    EXPECT_EQ(counted[kRequests], kRequestsSent);
}

TEST(ServerMetrics, AReloadMovesTheReloadsThePlacesAndTheLoadTime) {
    MetricsServer metrics;
    ASSERT_TRUE(metrics.ready());
    ServerProcess& process = *metrics.server.process;
    const Scrape before = scrape(metrics.metricsPort);
    ASSERT_TRUE(
        reloadWithList(metrics.server, "7,London,GB,1,2\n8,Berlin,DE,3,4\n9,Oslo,NO,5,6\n"));
    ASSERT_TRUE(process.waitForErrors([](const std::string& text) {
        return text.find("WOEIDLIST.csv: 3 places, ") != std::string::npos;
    })) << process.errors();
    const Scrape taken = scrape(metrics.metricsPort);
    EXPECT_EQ(taken["woeid_list_reloads_total{result=\"ok\"}"], 1) << taken.text;
    EXPECT_EQ(taken["woeid_list_reloads_total{result=\"failed\"}"], 0);
    EXPECT_EQ(taken["woeid_places"], 3);
    EXPECT_GE(taken["woeid_list_loaded_timestamp_seconds"],
              before["woeid_list_loaded_timestamp_seconds"]);

    ASSERT_TRUE(reloadWithList(metrics.server, "no record here\n"));
    ASSERT_TRUE(process.waitForErrors([](const std::string& text) {
        return text.find("still serving the previous list") != std::string::npos;
    })) << process.errors();
    const Scrape refused = scrape(metrics.metricsPort);
    EXPECT_EQ(refused["woeid_list_reloads_total{result=\"ok\"}"], 1) << refused.text;
    EXPECT_EQ(refused["woeid_list_reloads_total{result=\"failed\"}"], 1);
    EXPECT_EQ(refused["woeid_places"], 3) << "the served list stays";
    EXPECT_EQ(refused["woeid_list_loaded_timestamp_seconds"],
              taken["woeid_list_loaded_timestamp_seconds"]);
}

TEST(ServerMetrics, TheTextPassesPromtool) {
    if (const char* reason = promtoolMissing()) {
        GTEST_SKIP() << reason;
    }
    MetricsServer metrics;
    ASSERT_TRUE(metrics.ready());
    Descriptor client = connectTo(metrics.server.port);
    ASSERT_TRUE(client);
    ASSERT_EQ(ask(client.get(), "london"), kLondon);
    ASSERT_EQ(ask(client.get(), "nowhere"), "nowhere NOT FOUND");
    const Scrape counted = metrics.scrapeUntil([](const Scrape& s) { return s[kRequests] >= 2; });
    ASSERT_TRUE(counted.ok);
    const ProgramRun checked = checkMetricsText(counted.text);
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err << counted.text;
}

// What a client may send the metrics port, and the status it gets.
struct BadInputCase {
    const char* name;
    std::string request;
    int status;
};

void PrintTo(const BadInputCase& c, std::ostream* out) { *out << c.name; }

const std::string kHost = "Host: 127.0.0.1\r\n";

const BadInputCase kBadInputCases[] = {
    {"Garbage", "\x16\x03\x01\x02\xfc\x03\x03 garbage\r\n\r\n", 400},
    {"RequestLineOfAMegabyte", "GET /" + std::string(1024 * 1024, 'a') + " HTTP/1.1\r\n\r\n", 414},
    {"OtherPath", "GET /other HTTP/1.1\r\n" + kHost + "\r\n", 404},
    {"OtherMethod", "POST /metrics HTTP/1.1\r\n" + kHost + "Content-Length: 2\r\n\r\nhi", 405},
    // Half a head and then nothing, as a client sending a byte a second
    // would leave it when its time runs out.
    {"HeadNeverWhole", "GET /metr", 408},
};

class ServerMetricsBadInput : public ::testing::TestWithParam<BadInputCase> {};

TEST_P(ServerMetricsBadInput, GetsAClearStatusWhileServingGoesOnAndIsCountedNowhere) {
    const BadInputCase& c = GetParam();
    MetricsServer metrics;
    ASSERT_TRUE(metrics.ready());
    Descriptor client = connectTo(metrics.server.port);
    ASSERT_TRUE(client);
    HttpReply reply;
    std::thread bad([&] { reply = httpExchange(metrics.metricsPort, c.request); });
    // Serving goes on meanwhile.
    int queries = 0;
    for (; queries < 50; ++queries) {
        ASSERT_EQ(ask(client.get(), "london"), kLondon);
    }
    bad.join();
    ASSERT_TRUE(reply.received);
    EXPECT_EQ(reply.status, c.status) << reply.head;
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(ask(client.get(), "london"), kLondon);
    const Scrape after =
        metrics.scrapeUntil([&](const Scrape& s) { return s[kRequests] >= queries + 1; });
    ASSERT_TRUE(after.ok);
    EXPECT_EQ(after[kFound], queries + 1);
}

INSTANTIATE_TEST_SUITE_P(E2E, ServerMetricsBadInput, ::testing::ValuesIn(kBadInputCases),
                         [](const auto& test) { return std::string(test.param.name); });

// A thousand scrapers at once: each gets the text or a 503, serving goes on,
// and a scrape after them gets the text.
TEST(ServerMetrics, AThousandScrapersAtOnceAreBoundedAndServingGoesOn) {
    constexpr int kScrapers = 1000;
    MetricsServer metrics;
    ASSERT_TRUE(metrics.ready());
    Descriptor client = connectTo(metrics.server.port);
    ASSERT_TRUE(client);
    const std::string request = "GET /metrics HTTP/1.1\r\n" + kHost + "\r\n";
    std::vector<Descriptor> flood;
    for (int i = 0; i < kScrapers; ++i) {
        flood.push_back(connectTo(metrics.metricsPort));
        ASSERT_TRUE(flood.back()) << i;
        ASSERT_TRUE(sendAll(flood.back().get(), request.data(), request.size())) << i;
    }
    EXPECT_EQ(ask(client.get(), "london"), kLondon);
    int answered = 0;
    for (Descriptor& scraper : flood) {
        const std::vector<char> bytes = receiveToTheEnd(scraper.get());
        const int status = parseHttpReply(std::string(bytes.begin(), bytes.end())).status;
        EXPECT_TRUE(status == 200 || status == 503) << status;
        answered += status == 200 ? 1 : 0;
    }
    EXPECT_GT(answered, 0);
    flood.clear();
    EXPECT_EQ(ask(client.get(), "london"), kLondon);
    const Scrape after = metrics.scrapeUntil([](const Scrape& s) { return s[kRequests] >= 2; });
    ASSERT_TRUE(after.ok);
    EXPECT_EQ(after[kFound], 2);
}

// A real Prometheus server scrapes the real server: it finds it up and
// reads the queries made.
TEST(ServerMetrics, ARealPrometheusScrapesIt) {
    if (const char* reason = prometheusMissing()) {
        GTEST_SKIP() << reason;
    }
    MetricsServer metrics;
    ASSERT_TRUE(metrics.ready());
    Descriptor client = connectTo(metrics.server.port);
    ASSERT_TRUE(client);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(ask(client.get(), "london"), kLondon);
    }
    ASSERT_EQ(ask(client.get(), "nowhere"), "nowhere NOT FOUND");

    PrometheusServer prometheus(metrics.metricsPort);
    ASSERT_TRUE(prometheus.ready()) << prometheus.log();
    EXPECT_TRUE(prometheus.waitForValue("up", "1")) << prometheus.query("up") << prometheus.log();
    EXPECT_TRUE(prometheus.waitForValue(kFound, "3")) << prometheus.query("woeid_queries_total");
    EXPECT_TRUE(prometheus.waitForValue(kNotFound, "1"));
    EXPECT_TRUE(prometheus.waitForValue(kOpen, "1"));
    EXPECT_TRUE(prometheus.waitForValue("woeid_places", "2"));
    EXPECT_TRUE(prometheus.waitForValue("woeid_build_info{mode=\"" + modeName() + "\"}", "1"));
    // Counted since: a later scrape shows it.
    ASSERT_EQ(ask(client.get(), "paris"), "2,Paris,FR,48.856602,2.352200");
    EXPECT_TRUE(prometheus.waitForValue(kFound, "4"));
}

}  // namespace
