// The real server at the limits of its machine: out of descriptors, out of
// room for threads, and started with its standard input closed.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <thread>

#include "support/console.h"
#include "support/fault_support.h"
#include "support/queries.h"
#include "support/server_process.h"
#include "support/sockets.h"
#include "support/test_run.h"

using namespace faultsupport;
using namespace testsupport;

namespace {

constexpr const char* kOutOfDescriptors =
    "out of descriptors while accepting a connection; retrying.\n";
constexpr const char* kNoThread =
    "no thread could be started for a new connection; it was closed.\n";

::testing::AssertionResult servesAFreshClient(int port, const PlaceBook& book) {
    Descriptor client = connectTo(port);
    if (!client) {
        return ::testing::AssertionFailure() << "no connection";
    }
    for (const std::string& name : {book.places()[3].city, std::string("Nowhere at all")}) {
        std::string reply;
        if (!ask(client.get(), name, &reply)) {
            return ::testing::AssertionFailure() << "no reply to '" << name << "'";
        }
        if (reply != book.replyFor(name)) {
            return ::testing::AssertionFailure() << "'" << name << "' answered '" << reply << "'";
        }
    }
    return ::testing::AssertionSuccess();
}

TEST(DescriptorExhaustion, WaitsWithoutSpinningThenServesEveryQueuedClient) {
    constexpr long kServerLimit = 64;
    constexpr int kBurst = 150;
    const PlaceBook book = PlaceBook::generated(300, 64);
    ServerProcess::Options options;
    options.openFileLimit = kServerLimit;
    ServerAtRest rest(book, options);
    ASSERT_TRUE(rest.ready());
    auto& [server, pid, idle] = rest;
    ServerProcess& process = *server.process;

    std::mt19937 random(5);
    Burst burst;
    ASSERT_TRUE(openBurst(server.port, book, kBurst, 4, random, &burst));
    ASSERT_TRUE(process.waitForOutput([](const std::string& text) {
        return text.find(kOutOfDescriptors) != std::string::npos;
    })) << "the server never ran out of descriptors";

    // An observation window, not a wait: the server is to stay and be idle.
    const double cpuBefore = cpuSeconds(pid);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double cpuAfter = cpuSeconds(pid);
    const std::chrono::duration<double> window = std::chrono::steady_clock::now() - start;
    const double share = (cpuAfter - cpuBefore) / window.count();
    std::printf("exhausted: server descriptors %ld of %ld, processor share %.3f\n",
                descriptorCount(pid), kServerLimit, share);
    EXPECT_TRUE(process.running());
    EXPECT_LT(share, 0.5) << "the server spins while it cannot accept";
    EXPECT_EQ(countOf(process.output(), kOutOfDescriptors), 1u)
        << "the exhaustion is to be reported once while it lasts";

    // Each client leaves as soon as it is answered; that gives the server a
    // descriptor for the next one waiting, so every one is answered in turn.
    const std::vector<Answer> answers = gatherAnswers(
        burst.fds, std::chrono::seconds(120), [&](std::size_t i) { burst.clients[i].reset(); });
    EXPECT_EQ(rightAnswers(answers, burst.expected), kBurst);
    EXPECT_TRUE(process.running());
    EXPECT_TRUE(settlesTo(pid, idle));
    EXPECT_TRUE(servesAFreshClient(server.port, book));
    EXPECT_EQ(sanitizerReport(server.process->output()), "");
}

// Opens a wave of clients against a server that can start only some threads;
// returns how many were served, all correctly, the rest closed unanswered;
// -1 when a client was left hanging.
int serveWave(int port, const PlaceBook& book, int count, std::mt19937& random) {
    Burst wave;
    if (!openBurst(port, book, count, 4, random, &wave)) {
        ADD_FAILURE() << "the wave could not be sent";
        return -1;
    }
    const std::vector<Answer> answers = gatherAnswers(wave.fds, std::chrono::seconds(60));
    int served = 0;
    int closed = 0;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        if (answers[i].kind == Answer::Reply) {
            EXPECT_EQ(answers[i].text, wave.expected[i]) << "client " << i;
            ++served;
        } else if (answers[i].kind == Answer::Closed) {
            ++closed;
        } else {
            ADD_FAILURE() << "client " << i << " was neither served nor closed";
            served = -1;
            break;
        }
    }
    EXPECT_GT(closed, 0) << "the server was meant to run out of threads";
    return served;
}

TEST(ThreadExhaustion, ClosesWhatItCannotServeAndGoesOn) {
    if (kSanitized) {
        GTEST_SKIP() << "sanitizers need far more address space than the limit allows";
    }
    if (threadsPerConnection() == 0) {
        GTEST_SKIP() << "event loops start no thread for a connection";
    }
    // Room for about a third of a wave's threads beyond what the server
    // holds at rest, whatever a thread's stack reserves.
    constexpr int kWave = 80;
    const PlaceBook book = PlaceBook::generated(300, 256);
    ServerAtRest rest(book);
    ASSERT_TRUE(rest.ready());
    auto& [server, pid, idle] = rest;
    ServerProcess& process = *server.process;
    const long atRest = addressSpaceKiB(pid);
    ASSERT_GT(atRest, 0);
    constexpr long kRoomKiB = (kWave / 3) * 72;  // a 64 KiB stack, its guard, a little heap
    ASSERT_TRUE(limitAddressSpace(pid, (atRest + kRoomKiB) * 1024));

    std::mt19937 random(8);
    const int first = serveWave(server.port, book, kWave, random);
    ASSERT_GT(first, 0);
    EXPECT_TRUE(process.waitForOutput(
        [](const std::string& text) { return text.find(kNoThread) != std::string::npos; }));
    EXPECT_TRUE(process.running());
    EXPECT_TRUE(settlesTo(pid, idle));

    // Nothing of the first wave stays behind: the second is served as far.
    const int second = serveWave(server.port, book, kWave, random);
    ASSERT_GT(second, 0);
    std::printf("threads at the limit: %d then %d of %d connections served\n", first, second,
                kWave);
    EXPECT_GE(second, first - 2);
    EXPECT_TRUE(process.running());
    EXPECT_TRUE(settlesTo(pid, idle));
    EXPECT_TRUE(servesAFreshClient(server.port, book));
    EXPECT_EQ(sanitizerReport(server.process->output()), "");
}

TEST(StandardInputClosed, ServesAndKeepsSocketsOffTheStandardDescriptors) {
    const PlaceBook book = PlaceBook::generated(300, 0);
    ServerProcess::Options options;
    options.closeStdin = true;
    RunningServer server(book.listText().c_str(), {}, options);
    ASSERT_NE(server.process, nullptr);
    const pid_t pid = server.process->pid();

    std::mt19937 random(0);
    std::vector<Descriptor> clients;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(connectTo(server.port));
        ASSERT_TRUE(clients.back());
        const std::string name = book.knownName(random);
        std::string reply;
        ASSERT_TRUE(ask(clients.back().get(), name, &reply));
        EXPECT_EQ(reply, book.replyFor(name));
    }
    // The listening socket and the eight accepted ones are all open now.
    const std::vector<int> sockets = socketDescriptors(pid);
    EXPECT_GE(sockets.size(), 9u);
    for (int fd = 0; fd <= 2; ++fd) {
        EXPECT_EQ(descriptorTarget(pid, fd).rfind("socket:", 0), std::string::npos)
            << "descriptor " << fd << " is " << descriptorTarget(pid, fd);
    }
    clients.clear();
    EXPECT_TRUE(servesAFreshClient(server.port, book));
    EXPECT_EQ(sanitizerReport(server.process->output()), "");
}

}  // namespace
