// The connection session both serving modes drive: what a failed accept
// means and the line it is said with, the connection limit, the stop's
// deadlines, and a serving thread's part (the connection line, the answers,
// the receive without waiting and the end of a stream) on the endpoints of
// both modes: one accepted by the blocking accept of the
// thread-per-connection mode, one taken by acceptNow as an event loop takes
// it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "app/common/protocol.h"
#include "app/metrics/registry.h"
#include "app/places/place_list.h"
#include "app/places/served_list.h"
#include "app/serving/console.h"
#include "app/serving/request_blocks.h"
#include "app/serving/server_options.h"
#include "app/serving/session.h"
#include "support/console.h"
#include "support/endpoints.h"
#include "support/files.h"
#include "support/loaded_list.h"
#include "support/queries.h"
#include "support/sockets.h"
#include "support/test_run.h"
#include "tarnik/net/socket_errors.h"
#include "tarnik/runtime/process.h"

namespace {

using namespace testsupport;

constexpr const char* kList =
    "1,London,GB,51.5074,-0.1278\n"
    "2,Paris,FR,48.8566,2.3522\n";

ServedList& places() {
    static const std::unique_ptr<ServedList> list = testsupport::servedList(kList);
    return *list;
}

// Every line shows at once, as on a terminal, and nothing of this thread's
// waits for a later test.
class Session : public ::testing::Test {
protected:
    void SetUp() override { setConsoleMode(ConsoleMode::Direct); }
    void TearDown() override { endConsoleThread(); }

    ServerOptions options;
};

// What a refusal is counted as for the metrics; None: no refusal.
constexpr int kNoRefusal = -1;

struct AcceptCase {
    const char* name;
    int error;
    AcceptOutcome outcome;
    const char* line;  // what the console says, or empty
    bool stops;
    int refusal;  // a Refusal, or kNoRefusal
};

void PrintTo(const AcceptCase& c, std::ostream* out) { *out << c.name; }

const AcceptCase kAcceptCases[] = {
    {"NoneWaiting", tarnik::kWouldBlock, AcceptOutcome::Empty, "", false, kNoRefusal},
    {"ResetBeforeTheAccept", tarnik::kConnectionReset, AcceptOutcome::Again, "", false, kNoRefusal},
    {"AbortedBeforeTheAccept", tarnik::kConnectionAborted, AcceptOutcome::Again, "", false,
     kNoRefusal},
    {"GoneAsNotConnected", tarnik::kNotConnected, AcceptOutcome::Again, "", false, kNoRefusal},
    {"NoMemoryForTheEndpoint", tarnik::kNotEnoughMemory, AcceptOutcome::Again,
     "out of memory for a connection; it was closed.\n", false, static_cast<int>(Refusal::Memory)},
    {"OutOfDescriptors", tarnik::kTooManyOpenSockets, AcceptOutcome::Later,
     "out of descriptors while accepting a connection; retrying.\n", false,
     static_cast<int>(Refusal::Descriptors)},
    {"OutOfBuffers", tarnik::kNoBufferSpace, AcceptOutcome::Later,
     "out of descriptors while accepting a connection; retrying.\n", false,
     static_cast<int>(Refusal::Descriptors)},
    {"AnyOtherFailure", tarnik::kInvalidArgument, AcceptOutcome::End,
     "error occurred while waiting for a connection.\n", true, kNoRefusal},
    {"ANotASocket", tarnik::kNotASocket, AcceptOutcome::End,
     "error occurred while waiting for a connection.\n", true, kNoRefusal},
};

class AcceptPolicy : public Session, public ::testing::WithParamInterface<AcceptCase> {};

// Each failure, met twice in a row: one outcome, said once, the place
// claimed for the accept given back each time, and each counted for the
// metrics as the refusal it is, or as none.
TEST_P(AcceptPolicy, SaysEachFailureOnceAndGivesThePlaceBack) {
    const AcceptCase& c = GetParam();
    options.maxConnections = 1;
    ServingPolicy session(places(), options);
    MetricsRegistry registry;
    session.countInto(&registry);
    StdoutCapture console;
    {
        ServingThread accepting(session);
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(session.claimPlace());
            EXPECT_EQ(session.acceptFailed(c.error, accepting.counter()), c.outcome);
            EXPECT_TRUE(session.hasRoom());
        }
    }
    EXPECT_EQ(console.finish(), c.line);
    EXPECT_EQ(tarnik::stopRequested(), c.stops);
    MetricsSnapshot counted;
    registry.read(counted);
    for (int reason = 0; reason < static_cast<int>(kRefusalCount); ++reason) {
        EXPECT_EQ(counted.refused[reason], reason == c.refusal ? 2u : 0u) << "reason " << reason;
    }
}

INSTANTIATE_TEST_SUITE_P(Session, AcceptPolicy, ::testing::ValuesIn(kAcceptCases),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(Session, ConnectionsThatCannotBeServedAreSaidEachWithItsLineAndCountedAsRefused) {
    ServingPolicy session(places(), options);
    MetricsRegistry registry;
    session.countInto(&registry);
    StdoutCapture console;
    {
        ServingThread accepting(session);
        session.noThread(accepting.counter());
        session.notWatched(accepting.counter());
        session.outOfMemory(accepting.counter());
        session.outOfMemory();  // the same episode; a connection closed while served
        session.noThread(accepting.counter());  // the same episode: its start tried again
    }
    MetricsSnapshot counted;
    registry.read(counted);
    EXPECT_EQ(counted.refused[static_cast<int>(Refusal::Threads)], 2u);
    EXPECT_EQ(counted.refused[static_cast<int>(Refusal::Limit)], 1u);
    EXPECT_EQ(counted.refused[static_cast<int>(Refusal::Memory)], 1u);
    EXPECT_EQ(counted.refused[static_cast<int>(Refusal::Descriptors)], 0u);
    EXPECT_EQ(console.finish(),
              "no thread could be started for a new connection; connections wait while it is "
              "retried.\n"
              "a new connection could not be watched; it was closed.\n"
              "out of memory for a connection; it was closed.\n");
}

TEST_F(Session, TheLimitHoldsAcrossClaimsAndAWaiterGetsThePlaceGivenBack) {
    options.maxConnections = 2;
    ServingPolicy session(places(), options);
    ASSERT_TRUE(session.claimPlace());
    ASSERT_TRUE(session.claimPlace());
    EXPECT_FALSE(session.claimPlace());
    EXPECT_FALSE(session.hasRoom());
    EXPECT_FALSE(session.waitForPlaceUntil(ServingPolicy::Clock::now()));

    bool claimed = false;
    std::thread waiter([&] { claimed = session.waitForPlace(); });
    session.releasePlace();
    waiter.join();
    EXPECT_TRUE(claimed);
    EXPECT_FALSE(session.hasRoom());

    session.releasePlace();
    session.releasePlace();
    EXPECT_TRUE(session.waitUntilNoneOpen(ServingPolicy::Clock::now() + kGenerousWait));
}

TEST_F(Session, WithoutALimitEveryClaimSucceeds) {
    ServingPolicy session(places(), options);
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(session.claimPlace());
    }
    EXPECT_TRUE(session.hasRoom());
    EXPECT_FALSE(session.waitUntilNoneOpen(ServingPolicy::Clock::now()));
}

TEST_F(Session, AWaitForAPlaceEndsAtAStopRequest) {
    options.maxConnections = 1;
    ServingPolicy session(places(), options);
    ASSERT_TRUE(session.claimPlace());
    bool claimed = true;
    std::thread waiter([&] { claimed = session.waitForPlace(); });
    tarnik::requestStop();
    session.wake();
    waiter.join();
    EXPECT_FALSE(claimed);
}

TEST_F(Session, TheStopsDeadlinesAreSetOnceFromItsBeginning) {
    options.stopSeconds = 4;
    ServingPolicy session(places(), options);
    EXPECT_FALSE(session.stopping());
    const auto before = ServingPolicy::Clock::now();
    session.beginStop();
    const auto after = ServingPolicy::Clock::now();
    EXPECT_TRUE(session.stopping());
    EXPECT_GE(session.connectionsDeadline(), before + std::chrono::seconds(3));
    EXPECT_LE(session.connectionsDeadline(), after + std::chrono::seconds(3));
    EXPECT_GE(session.stopDeadline(), before + std::chrono::seconds(4));
    EXPECT_LE(session.stopDeadline(), after + std::chrono::seconds(4));
    const auto connections = session.connectionsDeadline();
    session.beginStop();
    EXPECT_EQ(session.connectionsDeadline(), connections) << "a later call changes nothing";
}

// The idle time-out of 5 s, for a connection opened at 0 whose peer does
// one thing after another: at each check, whether it is to be closed then.
struct PaceStep {
    enum Kind {
        Whole,         // a receive that completes a request block
        Part,          // a receive of part of a block
        WholeAndPart,  // one that completes a block and begins the next
        Taken,         // the peer took replies
        Open,          // check: still open
        Closed,        // check: to be closed
    } kind;
    int atMs;
};

struct PaceCase {
    const char* name;
    std::vector<PaceStep> steps;
};

void PrintTo(const PaceCase& c, std::ostream* out) { *out << c.name; }

const PaceCase kPaceCases[] = {
    {"SilentFromTheStart", {{PaceStep::Open, 4999}, {PaceStep::Closed, 5000}}},
    {"AWholeRequestRenewsIt",
     {{PaceStep::Whole, 3000}, {PaceStep::Open, 7999}, {PaceStep::Closed, 8000}}},
    {"TheLaterBytesOfABlockDoNot",
     {{PaceStep::Part, 1000},
      {PaceStep::Part, 4000},
      {PaceStep::Part, 5500},
      {PaceStep::Open, 5999},
      {PaceStep::Closed, 6000}}},
    {"ABlockThatComesWholeInTimeIsServed",
     {{PaceStep::Part, 1000},
      {PaceStep::Part, 4000},
      {PaceStep::Whole, 5900},
      {PaceStep::Open, 10899},
      {PaceStep::Closed, 10900}}},
    {"TheNextBlockHasItsOwnTimeFromItsFirstByte",
     {{PaceStep::Part, 1000},
      {PaceStep::WholeAndPart, 4000},
      {PaceStep::Part, 8000},
      {PaceStep::Open, 8999},
      {PaceStep::Closed, 9000}}},
    {"RepliesTakenRenewItWhileABlockWaits",
     {{PaceStep::Part, 1000},
      {PaceStep::Taken, 3000},
      {PaceStep::Open, 7999},
      {PaceStep::Closed, 8000}}},
};

class IdleRule : public Session, public ::testing::WithParamInterface<PaceCase> {};

TEST_P(IdleRule, ARequestMustComeWholeWithinTheTimeOutFromItsFirstByte) {
    using std::chrono::milliseconds;
    const auto start = ServingPolicy::Clock::now();
    options.idleTimeoutSeconds = 5;
    ServingPolicy session(places(), options);
    const ServerOptions noTimeOut;
    ServingPolicy never(places(), noTimeOut);
    ConnectionPace pace(start);
    for (const PaceStep& step : GetParam().steps) {
        const auto at = start + milliseconds(step.atMs);
        switch (step.kind) {
            case PaceStep::Whole: pace.received(at, true, 0); break;
            case PaceStep::Part: pace.received(at, false, 100); break;
            case PaceStep::WholeAndPart: pace.received(at, true, 12); break;
            case PaceStep::Taken: pace.progressed(at); break;
            case PaceStep::Open:
            case PaceStep::Closed: {
                const bool closed = step.kind == PaceStep::Closed;
                EXPECT_EQ(session.idleSince(pace, at), closed) << "at " << step.atMs << " ms";
                EXPECT_EQ(session.timeLeft(pace, at) == ServingPolicy::Clock::duration::zero(),
                          closed)
                    << "at " << step.atMs << " ms";
                // Without a time-out nothing is ever closed.
                EXPECT_FALSE(never.idleSince(pace, at + std::chrono::hours(1)));
                EXPECT_EQ(never.timeLeft(pace, at), ServingPolicy::Clock::duration::max());
                break;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Session, IdleRule, ::testing::ValuesIn(kPaceCases),
                         [](const auto& test) { return std::string(test.param.name); });

// A serving thread's part, on the endpoint of either mode.
struct ModeCase {
    const char* name;
    EndpointKind kind;
};

void PrintTo(const ModeCase& c, std::ostream* out) { *out << c.name; }

const ModeCase kModeCases[] = {
    {"ThreadPerConnection", EndpointKind::Accepted},
    {"EventLoop", EndpointKind::AcceptedNow},
};

class ServingThreadOn : public Session, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ServingThreadOn, OpensWithTheConnectionLineAndTheIdleTimeOut) {
    EndpointWithPeer connection(GetParam().kind);
    ASSERT_TRUE(connection.ready());
    options.idleTimeoutSeconds = 7;
    ServingPolicy session(places(), options);
    StdoutCapture console;
    {
        ServingThread thread(session);
        thread.opened(*connection.endpoint);
    }
    EXPECT_EQ(console.finish(), "\n\nnew connection from 127.0.0.1 " +
                                    std::to_string(localPort(connection.peer().get())) + "\n");
    EXPECT_EQ(connection.endpoint->getTimeOutSeconds(), 7);
}

// Receives until the request pieces sent so far are all taken.
Received receiveAll(ServingThread& thread, TARNIKnet_tcpClient_c& endpoint, RequestBlocks& requests,
                    std::vector<std::string>* replies) {
    char in[4 * kBlockSize];
    char out[4 * kBlockSize];
    std::memset(out, 'x', sizeof out);
    std::size_t written = 0;
    const Received received = thread.receive(endpoint, requests, 4, in, out, &written);
    for (std::size_t at = 0; at < written; at += kBlockBytes) {
        replies->push_back(out + at);
        // The rest of each reply block is zeros: nothing of another shows.
        const std::size_t length = std::strlen(out + at);
        for (std::size_t i = length; i < kBlockBytes; ++i) {
            if (out[at + i] != 0) {
                ADD_FAILURE() << "byte " << i << " of a reply block is not zero";
                break;
            }
        }
    }
    return received;
}

TEST_P(ServingThreadOn, ReceivesWithoutWaitingAndAnswersEveryWholeRequestInOrder) {
    EndpointWithPeer connection(GetParam().kind);
    ASSERT_TRUE(connection.ready());
    ServingPolicy session(places(), options);
    // Gathered until the end and caught only then, so that the capture holds
    // the session's lines and none of the test's own reports.
    setConsoleMode(ConsoleMode::Gathered);
    ServingThread thread(session);
    RequestBlocks requests;
    std::vector<std::string> replies;

    EXPECT_EQ(receiveAll(thread, *connection.endpoint, requests, &replies), Received::Nothing);
    const std::vector<char> blocks = requestBlocks({"london", "Nowhere", "PARIS"});
    // One request and half of the next, then the rest.
    const std::size_t first = kBlockBytes + kBlockBytes / 2;
    ASSERT_TRUE(sendAll(connection.peer().get(), blocks.data(), first));
    ASSERT_TRUE(waitForQueued(connection.fd(), static_cast<int>(first)));
    EXPECT_EQ(receiveAll(thread, *connection.endpoint, requests, &replies), Received::Answered);
    EXPECT_EQ(requests.held(), kBlockBytes / 2);
    ASSERT_TRUE(sendAll(connection.peer().get(), blocks.data() + first, blocks.size() - first));
    ASSERT_TRUE(waitForQueued(connection.fd(), static_cast<int>(blocks.size() - first)));
    EXPECT_EQ(receiveAll(thread, *connection.endpoint, requests, &replies), Received::Answered);
    EXPECT_EQ(requests.held(), 0u);
    EXPECT_EQ(replies,
              (std::vector<std::string>{"1,London,GB,51.507401,-0.127800", "Nowhere NOT FOUND",
                                        "2,Paris,FR,48.856602,2.352200"}));
    EXPECT_EQ(receiveAll(thread, *connection.endpoint, requests, &replies), Received::Nothing);

    // Half a request, then the end of the stream: it is not answered.
    ASSERT_TRUE(sendAll(connection.peer().get(), blocks.data(), kBlockBytes / 2));
    ASSERT_TRUE(shutdownSending(connection.peer().get()));
    // The half block, then the end of the stream, each awaited as a loop
    // awaits it: Windows shows the end only once the data before it is taken.
    Received last = Received::Answered;
    for (int i = 0; i < 3 && (last == Received::Answered || last == Received::Nothing); ++i) {
        ASSERT_TRUE(waitReadable(connection.fd()));
        last = receiveAll(thread, *connection.endpoint, requests, &replies);
    }
    EXPECT_EQ(last, Received::PeerEnded);
    EXPECT_EQ(replies.size(), 3u);
    StdoutCapture console;
    flushConsole();
    EXPECT_EQ(countOf(console.finish(), "queried "), 3u);
}

TEST_P(ServingThreadOn, EndsTheStreamAfterTheLastReplyAndLeavesWhatCameMeanwhile) {
    EndpointWithPeer connection(GetParam().kind);
    ASSERT_TRUE(connection.ready());
    options.stopSeconds = 60;
    ServingPolicy session(places(), options);
    session.beginStop();
    ServingThread thread(session);
    const std::vector<char> late = requestBlock("london");
    ASSERT_TRUE(sendAll(connection.peer().get(), late.data(), late.size()));
    ASSERT_TRUE(waitForQueued(connection.fd(), static_cast<int>(late.size())));
    char scratch[kBlockSize];
    thread.endStream(*connection.endpoint, scratch, kBlockSize);
    EXPECT_EQ(queuedBytes(connection.fd()), 0) << "what came is read, and left unanswered";
    EXPECT_TRUE(endsWithNothingMore(connection.peer().get()));
}

// With the metrics on, a serving thread counts its connection open until it
// ends, and each request once its reply is handed, found or not; with them
// off it has no counter and reads no clock.
TEST_P(ServingThreadOn, CountsItsConnectionAndEachRequestHandedWhenTheMetricsAreOn) {
    EndpointWithPeer connection(GetParam().kind);
    ASSERT_TRUE(connection.ready());
    ServingPolicy off(places(), options);
    {
        ServingThread thread(off);
        EXPECT_EQ(thread.counter(), nullptr);
        EXPECT_EQ(thread.requestWhole(), MetricsClock::time_point());
    }
    ServingPolicy session(places(), options);
    MetricsRegistry registry;
    session.countInto(&registry);
    StdoutCapture console;
    MetricsSnapshot open;
    {
        ServingThread thread(session);
        ASSERT_NE(thread.counter(), nullptr);
        thread.opened(*connection.endpoint);
        char reply[kBlockSize];
        for (const char* name : {"london", "nowhere", "paris"}) {
            const std::vector<char> request = requestBlock(name);
            const MetricsClock::time_point whole = thread.requestWhole();
            bool found = false;
            thread.replyTo(request.data(), reply, &found);
            thread.handed(found, whole);
        }
        registry.read(open);
        thread.closed();
    }
    EXPECT_EQ(open.accepted, 1u);
    EXPECT_EQ(open.open, 1u);
    MetricsSnapshot ended;
    registry.read(ended);
    EXPECT_EQ(ended.found, 2u);
    EXPECT_EQ(ended.notFound, 1u);
    EXPECT_EQ(ended.accepted, 1u);
    EXPECT_EQ(ended.open, 0u);
    console.finish();
}

INSTANTIATE_TEST_SUITE_P(Session, ServingThreadOn, ::testing::ValuesIn(kModeCases),
                         [](const auto& test) { return std::string(test.param.name); });

// The list a request is answered from: the one served when it began. A
// connection thread holds it for the lookup alone, so a reload between two
// requests never waits for the thread and the next request reads the new
// list; an event loop's turn holds the list of its first request until it
// ends, and a reload waits for that.
struct ListCase {
    const char* name;
    bool inTurn;
};

void PrintTo(const ListCase& c, std::ostream* out) { *out << c.name; }

const ListCase kListCases[] = {
    {"ConnectionThread", false},
    {"EventLoopTurn", true},
};

class SessionList : public Session, public ::testing::WithParamInterface<ListCase> {};

TEST_P(SessionList, ARequestReadsTheListServedWhenItBeganAndTheNextOneTheNewList) {
    const bool inTurn = GetParam().inTurn;
    const std::unique_ptr<ServedList> served = servedList(kList);
    std::unique_ptr<WoEIDList> next = loadedList("9,London,GB,1,2\n");
    ServingPolicy session(*served, options);
    StdoutCapture console;
    ServingThread thread(session);
    const std::vector<char> london = requestBlock("london");
    char reply[kBlockSize];
    const auto answered = [&] {
        thread.replyTo(london.data(), reply);
        return std::string(reply);
    };
    const std::string before = "1,London,GB,51.507401,-0.127800";
    const std::string after = "9,London,GB,1.000000,2.000000";

    if (inTurn) {
        thread.beginTurn();
    }
    EXPECT_EQ(answered(), before);
    std::atomic<bool> swapped{false};
    std::thread reload([&] {
        served->serve(std::move(next));
        swapped = true;
    });
    if (inTurn) {
        // However far the reload has come, the turn reads the list it began on.
        EXPECT_EQ(answered(), before);
        EXPECT_FALSE(swapped.load()) << "a reload does not free a list a turn reads";
        thread.endTurn();
    }
    reload.join();
    EXPECT_EQ(answered(), after);
    if (inTurn) {
        thread.beginTurn();
        EXPECT_EQ(answered(), after);
        thread.endTurn();
    }
    EXPECT_EQ(countOf(console.finish(), "queried "), inTurn ? 4u : 2u);
}

INSTANTIATE_TEST_SUITE_P(Session, SessionList, ::testing::ValuesIn(kListCases),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
