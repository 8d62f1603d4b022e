// The real server at the limits of its machine: out of descriptors, out of
// room for threads, and started with its standard input closed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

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
    "no thread could be started for a new connection; connections wait while it is retried.\n";
constexpr const char* kOutOfMemory = "out of memory for a connection; it was closed.\n";
constexpr const char* kNoThreadStarted = "no thread could be started";
constexpr const char* kConsoleLate = "console lines: the console did not take them in time\n";
constexpr const char* kNoMemoryForLines = "console lines: no memory to hold them\n";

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

// A server held to an open-file limit and a burst of clients at once, far
// past it.
struct DescriptorCase {
    const char* name;
    long serverLimit;
    int burst;
};

void PrintTo(const DescriptorCase& c, std::ostream* out) { *out << c.name; }

const DescriptorCase kDescriptorCases[] = {
    {"TwiceTheLimit", 64, 150},
    {"FourTimesTheLimit", 256, 1000},
};

class DescriptorExhaustion : public ::testing::TestWithParam<DescriptorCase> {};

TEST_P(DescriptorExhaustion, WaitsWithoutSpinningThenServesEveryQueuedClient) {
    const long kServerLimit = GetParam().serverLimit;
    const int kBurst = GetParam().burst;
    ASSERT_GE(setOwnOpenFileLimit(kBurst + 256), kBurst + 256)
        << "the hard open-file limit is too low for this test";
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
    EXPECT_EQ(countOf(process.output(), kOutOfDescriptors), 1u)
        << "the burst is one exhaustion, reported once however its accepts interleave";
    EXPECT_TRUE(process.running());
    EXPECT_TRUE(settlesTo(pid, idle));
    EXPECT_TRUE(servesAFreshClient(server.port, book));
    EXPECT_EQ(sanitizerReport(server.process->output()), "");
}

INSTANTIATE_TEST_SUITE_P(Limits, DescriptorExhaustion, ::testing::ValuesIn(kDescriptorCases),
                         [](const auto& test) { return std::string(test.param.name); });

// Opens a wave of clients against a server that can serve only some of them;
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
    EXPECT_GT(closed, 0) << "the server was meant to run out of memory";
    return served;
}

// A server held to an address-space limit a little above what it holds at
// rest, and waves of clients at once that ask for more than the room left.
struct AddressSpaceCase {
    const char* name;
    int wave;
    long roomKiB;
    // Connections opened and closed before the limit, so that their threads'
    // stacks wait in the C library's cache: threads can still start, and it
    // is the memory of the connections that runs out.
    int warmUp;
    // The whole server takes its memory from one heap, which the limit then
    // bounds for every thread: otherwise each thread's own heap was set
    // aside, at its full size, before the limit.
    bool oneHeap;
    const char* line;  // what shows the shortage
    // How many fewer the second wave may serve: threads' stacks come back
    // whole, while the heap comes back in pieces of other sizes.
    int slack;
};

void PrintTo(const AddressSpaceCase& c, std::ostream* out) { *out << c.name; }

const AddressSpaceCase kAddressSpaceCases[] = {
    // The limit far past the room: no memory for most connections at all.
    {"FarPastTheRoom", 2000, 0, 300, true, kOutOfMemory, 40},
};

class AddressSpaceExhaustion : public ::testing::TestWithParam<AddressSpaceCase> {};

TEST_P(AddressSpaceExhaustion, ClosesWhatItCannotServeAndGoesOn) {
    const AddressSpaceCase& c = GetParam();
    if (kSanitized) {
        GTEST_SKIP() << "sanitizers need far more address space than the limit allows";
    }
    ASSERT_GE(setOwnOpenFileLimit(c.wave + 256), c.wave + 256)
        << "the hard open-file limit is too low for this test";
    const PlaceBook book = PlaceBook::generated(300, 256);
    ServerProcess::Options options;
    if (c.oneHeap) {
        options.environment = {"GLIBC_TUNABLES=glibc.malloc.arena_max=1"};
    }
    ServerAtRest rest(book, options);
    ASSERT_TRUE(rest.ready());
    auto& [server, pid, idle] = rest;
    ServerProcess& process = *server.process;
    std::vector<Descriptor> warm;
    for (int i = 0; i < c.warmUp; ++i) {
        warm.push_back(connectTo(server.port));
        ASSERT_TRUE(warm.back());
    }
    // A lambda cannot take the bindings themselves.
    const long warmThreads = idle.threads + threadsPerConnection() * c.warmUp;
    const pid_t serverPid = pid;
    ASSERT_TRUE(
        pollUntil([&] { return threadCount(serverPid) == warmThreads; }, std::chrono::seconds(60)));
    warm.clear();
    ASSERT_TRUE(settlesTo(pid, idle));
    const long atRest = addressSpaceKiB(pid);
    ASSERT_GT(atRest, 0);
    ASSERT_TRUE(limitAddressSpace(pid, (atRest + c.roomKiB) * 1024));

    std::mt19937 random(8);
    const int first = serveWave(server.port, book, c.wave, random);
    ASSERT_GT(first, 0);
    EXPECT_TRUE(process.waitForOutput(
        [&](const std::string& text) { return text.find(c.line) != std::string::npos; }));
    EXPECT_TRUE(process.running());
    EXPECT_EQ(countOf(process.output(), c.line), 1u) << "the shortage is said once a burst";
    EXPECT_TRUE(settlesTo(pid, idle));

    // Nothing of the first wave stays behind: the second is served as far,
    // and once it has gone a client is answered.
    const int second = serveWave(server.port, book, c.wave, random);
    ASSERT_GT(second, 0);
    std::printf(
        "%s: %d then %d of %d connections served; %zu notices of lines dropped for want "
        "of memory\n",
        c.name, first, second, c.wave, countOf(process.output(), kNoMemoryForLines));
    // The console is read all along: lines dropped while memory is short are
    // not blamed on it.
    EXPECT_EQ(countOf(process.output(), kConsoleLate), 0u);
    EXPECT_GE(second, first - c.slack);
    EXPECT_TRUE(process.running());
    EXPECT_TRUE(settlesTo(pid, idle));
    EXPECT_TRUE(servesAFreshClient(server.port, book));
    EXPECT_EQ(sanitizerReport(server.process->output()), "");
}

INSTANTIATE_TEST_SUITE_P(Limits, AddressSpaceExhaustion, ::testing::ValuesIn(kAddressSpaceCases),
                         [](const auto& test) { return std::string(test.param.name); });

// A metrics port that cannot be had for want of memory or a thread is told
// with its reason in words, as a port in use is. The server is started
// under an address-space limit that rises step by step until it is ready;
// on the way the limit stops the metrics port, after the query port, at
// some steps. What happens at the other steps is no concern here.
TEST(MetricsShortage, IsToldInWords) {
    if (kSanitized) {
        GTEST_SKIP() << "sanitizers need far more address space than the limit allows";
    }
    constexpr long kFrom = 2L << 20;
    constexpr long kStep = 32L << 10;
    constexpr long kMost = 1L << 30;
    // The library's words for the shortages, and a thread that could not
    // start.
    const std::vector<std::string> reasons = {"too many open sockets", "no buffer space",
                                              "not enough memory", "no thread could be started"};
    const std::string told = "woeid-server: cannot serve metrics on 127.0.0.1:0: ";
    TempDir dir;
    dir.writeList(PlaceBook::generated(300, 0).listText());
    int stopped = 0;
    bool ready = false;
    for (long limit = kFrom; limit <= kMost && !ready; limit += kStep) {
        ServerProcess::Options options;
        options.arguments = {"0", "--metrics=0"};
        options.separateErrors = true;
        options.addressSpaceLimit = limit;
        ServerProcess server(dir.path(), options);
        ready = server.waitForOutput([](const std::string& text) {
            return text.find("waiting for a connection") != std::string::npos;
        });
        if (ready) {
            server.stop();
        }
        server.waitForExit();
        const std::string errors = server.errors();
        for (std::size_t at = errors.find(told); at != std::string::npos;
             at = errors.find(told, at + 1)) {
            const std::size_t begin = at + told.size();
            const std::string reason = errors.substr(begin, errors.find('\n', begin) - begin);
            EXPECT_NE(std::find(reasons.begin(), reasons.end(), reason), reasons.end())
                << "limit " << limit << ": " << reason;
            ++stopped;
        }
    }
    EXPECT_TRUE(ready) << "the server was not ready under any limit up to " << kMost;
    EXPECT_GT(stopped, 0) << "no limit stopped the metrics port";
}

// A server whose connection threads cannot start, with room for about a
// third of a wave's threads beyond what it holds at rest (a 64 KiB stack,
// its guard, a little heap): the connection that gets none waits, the
// clients after it wait in the accept queue, and once threads can start
// again (the limit lifted) every one is answered.
TEST(ThreadShortage, ConnectionsWaitForThreadsAndAreAnsweredOnceTheyStart) {
    if (kSanitized) {
        GTEST_SKIP() << "sanitizers need far more address space than the limit allows";
    }
    if (threadsPerConnection() == 0) {
        GTEST_SKIP() << "event loops start no thread for a connection";
    }
    constexpr int kWave = 80;
    ASSERT_GE(setOwnOpenFileLimit(kWave + 256), kWave + 256)
        << "the hard open-file limit is too low for this test";
    const PlaceBook book = PlaceBook::generated(300, 256);
    ServerAtRest rest(book);
    ASSERT_TRUE(rest.ready());
    auto& [server, pid, idle] = rest;
    ServerProcess& process = *server.process;
    const long atRest = addressSpaceKiB(pid);
    ASSERT_GT(atRest, 0);
    ASSERT_TRUE(limitAddressSpaceSoftly(pid, (atRest + (kWave / 3) * 72) * 1024));

    std::mt19937 random(8);
    Burst wave;
    ASSERT_TRUE(openBurst(server.port, book, kWave, 4, random, &wave));
    ASSERT_TRUE(process.waitForOutput([](const std::string& text) {
        return text.find(kNoThread) != std::string::npos;
    })) << "the server never ran out of threads";
    // Threads can start again; the clients that waited are served, every one
    // while all of them stay connected.
    ASSERT_TRUE(limitAddressSpaceSoftly(pid, -1));
    const std::vector<Answer> answers = gatherAnswers(wave.fds, std::chrono::seconds(60));
    EXPECT_EQ(rightAnswers(answers, wave.expected), kWave);
    EXPECT_EQ(countOf(process.output(), kNoThread), 1u) << "the shortage is said once a burst";
    wave.clients.clear();
    EXPECT_TRUE(process.running());
    EXPECT_TRUE(settlesTo(pid, idle));
    EXPECT_TRUE(servesAFreshClient(server.port, book));
    EXPECT_EQ(sanitizerReport(server.process->output()), "");
}

// A thousand clients at once, each with a request, all held open, under an
// address-space limit that holds their threads' stacks many times over but
// not a heap of 64 MiB for each thread: the 4 GB (which the C
// library's own heaps for threads fill on a machine of eight processors or
// more), and 1 GiB above what the server holds at rest (on any machine of
// two or more).
struct ManyThreadsCase {
    const char* name;
    long limitBytes;  // from the start; 0: set once at rest
    long roomKiB;     // above what it holds at rest, when limitBytes is 0
};

void PrintTo(const ManyThreadsCase& c, std::ostream* out) { *out << c.name; }

const ManyThreadsCase kManyThreadsCases[] = {
    {"FourGigabytes", 4000000000L, 0},
    {"AGibibyteAboveRest", 0, 1024 * 1024},
};

class ManyThreadsUnderALimit : public ::testing::TestWithParam<ManyThreadsCase> {};

TEST_P(ManyThreadsUnderALimit, EveryClientIsAnswered) {
    const ManyThreadsCase& c = GetParam();
    if (kSanitized) {
        GTEST_SKIP() << "sanitizers need far more address space than the limit allows";
    }
    constexpr int kClients = 1000;
    ASSERT_GE(setOwnOpenFileLimit(kClients + 256), kClients + 256)
        << "the hard open-file limit is too low for this test";
    const PlaceBook book = PlaceBook::generated(300, 256);
    ServerProcess::Options options;
    options.addressSpaceLimit = c.limitBytes;
    ServerAtRest rest(book, options);
    ASSERT_TRUE(rest.ready());
    auto& [server, pid, idle] = rest;
    ServerProcess& process = *server.process;
    if (c.limitBytes == 0) {
        const long atRest = addressSpaceKiB(pid);
        ASSERT_GT(atRest, 0);
        ASSERT_TRUE(limitAddressSpace(pid, (atRest + c.roomKiB) * 1024));
    }

    std::mt19937 random(9);
    Burst burst;
    ASSERT_TRUE(openBurst(server.port, book, kClients, 4, random, &burst));
    const std::vector<Answer> answers = gatherAnswers(burst.fds, std::chrono::seconds(60));
    EXPECT_EQ(rightAnswers(answers, burst.expected), kClients);
    std::printf("%s: address space with %d connections open: %ld MiB\n", c.name, kClients,
                addressSpaceKiB(pid) / 1024);
    EXPECT_EQ(countOf(process.output(), kNoThread), 0u);
    burst.clients.clear();
    EXPECT_TRUE(process.running());
    EXPECT_TRUE(settlesTo(pid, idle));
    EXPECT_TRUE(servesAFreshClient(server.port, book));
    EXPECT_EQ(sanitizerReport(server.process->output()), "");
}

INSTANTIATE_TEST_SUITE_P(Limits, ManyThreadsUnderALimit, ::testing::ValuesIn(kManyThreadsCases),
                         [](const auto& test) { return std::string(test.param.name); });

// A storm of clients at once at a server that has little address space left
// beyond what it holds when ready: more connections than it has room for,
// every one of them made before the first request, so that the room runs
// out while the server has answered nothing yet (and so made little of what
// a connection or its console lines need), as soon as it is ready.
struct StormCase {
    const char* name;
    int clients;
    long roomKiB;
    // The requests go once the connections have taken all the room, not
    // each as soon as its connection is made.
    bool idleUntilFull;
};

void PrintTo(const StormCase& c, std::ostream* out) { *out << c.name; }

const StormCase kStormCases[] = {
    // As a storm comes: each client sends its request as soon as it is in.
    {"RequestsAtOnce", 5000, 4 * 1024, false},
    // Connections that send nothing at first: the event loops take them all
    // and run out of memory before a request comes.
    {"IdleUntilFull", 3000, 8 * 1024, true},
};

class AddressSpaceStorm : public ::testing::TestWithParam<StormCase> {};

TEST_P(AddressSpaceStorm, SurvivesAClientStormAsSoonAsReadyAndAnswersAfterwards) {
    const StormCase& c = GetParam();
    if (kSanitized) {
        GTEST_SKIP() << "sanitizers need far more address space than the limit allows";
    }
    const long descriptors = c.clients + 256;
    ASSERT_GE(setOwnOpenFileLimit(descriptors), descriptors)
        << "the hard open-file limit is too low for this test";
    const PlaceBook book = PlaceBook::generated(300, 64);
    ServerProcess::Options options;
    options.openFileLimit = descriptors;
    RunningServer server(book.listText().c_str(), {}, options);
    ASSERT_NE(server.process, nullptr);
    ServerProcess& process = *server.process;
    const pid_t pid = process.pid();
    const long ready = addressSpaceKiB(pid);
    ASSERT_GT(ready, 0);
    const long limitKiB = ready + c.roomKiB;
    ASSERT_TRUE(limitAddressSpace(pid, limitKiB * 1024));

    std::mt19937 random(13);
    Storm storm;
    ASSERT_TRUE(beginStorm(server.port, book, c.clients, 4, random, &storm));
    if (c.idleUntilFull) {
        // The shortage is said once the room is taken: by a connection
        // thread that cannot start, or by a loop that has no memory for a
        // connection. Either line is written by the console's writer in its
        // next round of collecting the threads' lines, so that round too
        // comes after the room is taken.
        const char* shortage = threadsPerConnection() > 0 ? kNoThreadStarted : kOutOfMemory;
        EXPECT_TRUE(process.waitForOutput([&](const std::string& text) {
            return text.find(shortage) != std::string::npos;
        })) << "the connections never took the room";
    }
    const std::vector<Answer> answers = stormAnswers(storm, std::chrono::seconds(120));
    int served = 0;
    int silent = 0;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        if (answers[i].kind == Answer::Reply) {
            EXPECT_EQ(answers[i].text, storm.expected[i]) << "client " << i;
            ++served;
        } else if (answers[i].kind == Answer::Silent) {
            ++silent;
        }
    }
    std::printf("%s: %d of %d clients served, the rest closed, under %ld KiB\n", c.name, served,
                c.clients, limitKiB);
    EXPECT_EQ(silent, 0) << "clients neither answered nor closed";
    ASSERT_TRUE(process.running()) << process.output().substr(0, 4096);
    EXPECT_TRUE(servesAFreshClient(server.port, book));
    EXPECT_EQ(process.output().find("terminate called"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Limits, AddressSpaceStorm, ::testing::ValuesIn(kStormCases),
                         [](const auto& test) { return std::string(test.param.name); });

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
