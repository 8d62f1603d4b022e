// Many connections held open at once against the real server: every one is
// answered, its descriptors go past the range a select set can hold, and all
// of its threads and descriptors are given back when the clients leave; a
// stop that comes while they wait answers every request they sent.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "support/console.h"
#include "support/fault_support.h"
#include "support/queries.h"
#include "support/server_process.h"
#include "support/sockets.h"

using namespace faultsupport;
using namespace testsupport;

namespace {

constexpr int kConnections = 2000;
constexpr long kOwnDescriptors = kConnections + 256;
// The usual soft open-file limit: the server is to raise it to the hard one.
constexpr long kCommonSoftLimit = 1024;

TEST(ManyConnections, TwoThousandHeldAtOnceAreAllAnswered) {
    // The server inherits the low soft limit; the test itself needs more.
    ASSERT_EQ(setOwnOpenFileLimit(kCommonSoftLimit), kCommonSoftLimit);
    const PlaceBook book = PlaceBook::generated(300, 2000);
    ServerAtRest rest(book);
    ASSERT_GE(setOwnOpenFileLimit(kOwnDescriptors), kOwnDescriptors)
        << "the hard open-file limit is too low for this test";
    ASSERT_TRUE(rest.ready());
    auto& [server, pid, idle] = rest;

    std::mt19937 random(99);
    Burst burst;
    ASSERT_TRUE(openBurst(server.port, book, kConnections, 3, random, &burst));
    std::vector<int>& fds = burst.fds;
    std::vector<std::string>& expected = burst.expected;

    // Every connection answers while all of them stay open, twice over.
    for (int round = 0; round < 2; ++round) {
        const std::vector<Answer> answers = gatherAnswers(fds, std::chrono::seconds(60));
        ASSERT_EQ(rightAnswers(answers, expected), kConnections) << "round " << round;
        // Every connection holds one descriptor of the server, and one
        // thread unless the server runs event loops.
        EXPECT_EQ(descriptorCount(pid), idle.descriptors + kConnections);
        EXPECT_EQ(threadCount(pid), idle.threads + threadsPerConnection() * kConnections);
        EXPECT_GT(highestDescriptor(pid), 1023);
        if (round == 0) {
            std::printf("held %d connections: server descriptors %ld (highest %d), threads %ld\n",
                        kConnections, descriptorCount(pid), highestDescriptor(pid),
                        threadCount(pid));
            for (std::size_t i = 0; i < fds.size(); ++i) {
                const std::string name = book.knownName(random);
                const std::vector<char> request = requestBlock(name);
                ASSERT_TRUE(sendAll(fds[i], request.data(), request.size()));
                expected[i] = book.replyFor(name);
            }
        }
    }

    burst.clients.clear();
    EXPECT_TRUE(settlesTo(pid, idle))
        << "threads " << threadCount(pid) << " (idle " << idle.threads << "), descriptors "
        << descriptorCount(pid) << " (idle " << idle.descriptors << ")";
    EXPECT_TRUE(server.process->running());
    EXPECT_EQ(sanitizerReport(server.process->output()), "");
}

// A stop that comes while clients wait: those being served, and those still
// in the accept queue (all of them past the limit on connections).
struct StopCase {
    const char* name;
    std::vector<std::string> arguments;
};

void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

const StopCase kStopCases[] = {
    {"AllAtOnce", {}},
    {"MostQueuedBehindTheLimit", {"--max-connections=100"}},
};

class ManyConnectionsStopped : public ::testing::TestWithParam<StopCase> {};

// Every connection the system had accepted when the stop came, and every
// request it had sent, is answered before its stream ends.
TEST_P(ManyConnectionsStopped, EveryRequestSentBeforeTheStopIsAnswered) {
    ASSERT_GE(setOwnOpenFileLimit(kOwnDescriptors), kOwnDescriptors)
        << "the hard open-file limit is too low for this test";
    const PlaceBook book = PlaceBook::generated(300, 2000);
    // A bound far longer than the stop takes, even sanitized.
    std::vector<std::string> arguments = {"--stop-timeout=60"};
    arguments.insert(arguments.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    ServerProcess::Options options;
    options.separateErrors = true;
    RunningServer server(book.listText().c_str(), arguments, options);
    ASSERT_NE(server.process, nullptr);

    std::mt19937 random(17);
    Burst burst;
    ASSERT_TRUE(openBurst(server.port, book, kConnections, 3, random, &burst));
    server.process->signal(SIGTERM);
    const std::vector<Answer> answers = gatherAnswers(burst.fds, std::chrono::seconds(120));
    EXPECT_EQ(rightAnswers(answers, burst.expected), kConnections);
    EXPECT_EQ(server.process->waitForExit(std::chrono::seconds(120)), 0)
        << server.process->errors();
    EXPECT_EQ(sanitizerReport(server.process->errors()), "");
}

INSTANTIATE_TEST_SUITE_P(Stop, ManyConnectionsStopped, ::testing::ValuesIn(kStopCases),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
