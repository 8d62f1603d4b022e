// The real server with its allocations failing from the moment it is ready:
// a test build of it (woeid-server-alloc-faults, failing_allocations.cpp)
// whose malloc and operator new fail one time in N on request. Every thread
// of the server meets the failures at its first work: the connection threads
// or the event loops with a burst of clients, the console writer with the
// lines of that burst, the reload thread with a reload, the metrics port with
// a scrape, and the stop watcher with the stop. None may end the server:
// what cannot be had is refused and said, and once allocations succeed again
// the server answers, reloads and is scraped as before, and its stop, made
// while they fail again, ends it with status 0.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "support/console.h"
#include "support/fault_support.h"
#include "support/http.h"
#include "support/queries.h"
#include "support/reload_requests.h"
#include "support/server_process.h"
#include "support/sockets.h"
#include "support/test_run.h"

using namespace faultsupport;
using namespace testsupport;

namespace {

constexpr const char* kFailingBuild = "tests/fault/woeid-server-alloc-faults";
// What the test build says as each change takes effect.
constexpr const char* kFailing = "allocations fail\n";
constexpr const char* kSucceeding = "allocations succeed\n";
constexpr const char* kMetricsNamed = "metrics on http://127.0.0.1:";
constexpr const char* kLoaded = "woeid-server: WOEIDLIST.csv: 300 places";
constexpr const char* kNotReloaded = "woeid-server: cannot reload WOEIDLIST.csv";
constexpr const char* kTerminated = "terminate called";
constexpr int kBurst = 40;

struct FaultCase {
    const char* name;
    int failEvery;  // one allocation in this many fails; 1: all of them
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

const FaultCase kFaultCases[] = {
    // Nothing can be had: every line of the console is written by the writer
    // after a round of collecting the threads' lines, and nothing gets as
    // far as a connection thread.
    {"EveryAllocation", 1},
    // Some succeed: threads start, connections are taken, buffers made and
    // refused part of the way.
    {"OneInTwo", 2},
    {"OneInFive", 5},
};

class AllocationFaults : public ::testing::TestWithParam<FaultCase> {};

// The text of the console after the first mark; empty when there is none.
std::string after(const std::string& text, const std::string& mark) {
    const std::size_t at = text.find(mark);
    return at == std::string::npos ? std::string() : text.substr(at + mark.size());
}

bool reloadSaid(const std::string& console, std::size_t loadsBefore) {
    return countOf(console, kLoaded) > loadsBefore || countOf(console, kNotReloaded) > 0;
}

TEST_P(AllocationFaults, EveryThreadMeetsThemAndTheServerGoesOn) {
    if (kSanitized) {
        GTEST_SKIP() << "the sanitizers replace the allocator themselves: there is no test build";
    }
    const FaultCase& c = GetParam();
    const PlaceBook book = PlaceBook::generated(300, 64);
    ServerProcess::Options options;
    options.program = kFailingBuild;
    options.environment = {"WOEID_FAIL_ALLOCATIONS=" + std::to_string(c.failEvery)};
    std::vector<std::string> arguments = serverModeArguments();
    arguments.push_back("--metrics=0");
    RunningServer server(book.listText().c_str(), arguments, options);
    ASSERT_NE(server.process, nullptr);
    ServerProcess& process = *server.process;
    ASSERT_TRUE(process.waitForOutput(
        [](const std::string& text) { return countOf(text, kFailing) == 1; }));
    const std::string startUp = process.output();
    ASSERT_NE(startUp.find(kMetricsNamed), std::string::npos);
    const int metricsPort = std::atoi(startUp.c_str() + startUp.find(kMetricsNamed) +
                                      std::string(kMetricsNamed).size());
    ASSERT_GT(metricsPort, 0);

    // A burst of clients: each is answered rightly or closed, none left
    // waiting.
    std::mt19937 random(31);
    Burst burst;
    ASSERT_TRUE(openBurst(server.port, book, kBurst, 4, random, &burst));
    const std::vector<Answer> answers = gatherAnswers(burst.fds, kGenerousWait);
    for (std::size_t i = 0; i < answers.size(); ++i) {
        EXPECT_NE(answers[i].kind, Answer::Silent) << "client " << i << " was left waiting";
        if (answers[i].kind == Answer::Reply) {
            EXPECT_EQ(answers[i].text, burst.expected[i]) << "client " << i;
        }
    }
    // The writer has written what the burst made it say. With every
    // allocation failing no thread has a buffer of its own, so each line is
    // written in the writer's next round of collecting the threads' buffers.
    EXPECT_TRUE(process.waitForOutput([](const std::string& text) {
        const std::string since = after(text, kFailing);
        return since.find("new connection from") != std::string::npos ||
               since.find("out of memory for a connection") != std::string::npos ||
               since.find("no thread could be started") != std::string::npos;
    })) << process.output();

    // A reload, which says what came of it, whatever that is.
    const std::size_t loadsBefore = countOf(process.output(), kLoaded);
    ASSERT_TRUE(sendReloadRequest(process.pid()));
    EXPECT_TRUE(process.waitForOutput(
        [&](const std::string& text) { return reloadSaid(text, loadsBefore); }));

    // A scrape, answered now or once memory can be had again.
    Descriptor scrape = connectTo(metricsPort);
    ASSERT_TRUE(scrape);
    const std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_TRUE(sendAll(scrape.get(), request.data(), request.size()));

    // Allocations succeed again: everything the server does works as before.
    process.signal(SIGUSR2);
    ASSERT_TRUE(process.waitForOutput(
        [](const std::string& text) { return countOf(text, kSucceeding) == 1; }));
    EXPECT_TRUE(waitForClose(scrape.get())) << "the scrape made meanwhile was never ended";
    EXPECT_EQ(httpGet(metricsPort, "/metrics").status, 200);
    Descriptor held = connectTo(server.port);
    ASSERT_TRUE(held);
    for (const std::string& name : {book.places()[3].city, std::string("Nowhere at all")}) {
        EXPECT_EQ(ask(held.get(), name), book.replyFor(name));
    }
    const std::size_t loadsNow = countOf(process.output(), kLoaded);
    ASSERT_TRUE(sendReloadRequest(process.pid()));
    EXPECT_TRUE(process.waitForOutput([&](const std::string& text) {
        return countOf(text, kLoaded) > loadsNow;
    })) << "the reload thread no longer reloads";

    // The stop, with allocations failing again, and a connection open.
    process.signal(SIGUSR1);
    ASSERT_TRUE(process.waitForOutput(
        [](const std::string& text) { return countOf(text, kFailing) == 2; }));
    process.signal(SIGTERM);
    EXPECT_TRUE(endsWithNothingMore(held.get()));
    EXPECT_EQ(process.waitForExit(), 0);
    EXPECT_EQ(process.output().find(kTerminated), std::string::npos) << process.output();
}

INSTANTIATE_TEST_SUITE_P(FromReadyOn, AllocationFaults, ::testing::ValuesIn(kFaultCases),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
