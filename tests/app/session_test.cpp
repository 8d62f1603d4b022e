// The connection session both serving modes drive: what a failed accept
// means and the line it is said with, the connection limit, the stop's
// deadlines, and a serving thread's part (the connection line, the answers,
// the receive without waiting and the end of a stream) on the endpoints of
// both modes: one accepted by the blocking accept of the
// thread-per-connection mode, one taken by acceptNow as an event loop takes
// it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "app/common/protocol.h"
#include "app/places/place_list.h"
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

const WoEIDList& places() {
    static const std::unique_ptr<WoEIDList> list = testsupport::loadedList(kList);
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

struct AcceptCase {
    const char* name;
    int error;
    AcceptOutcome outcome;
    const char* line;  // what the console says, or empty
    bool stops;
};

void PrintTo(const AcceptCase& c, std::ostream* out) { *out << c.name; }

const AcceptCase kAcceptCases[] = {
    {"NoneWaiting", tarnik::kWouldBlock, AcceptOutcome::Empty, "", false},
    {"ResetBeforeTheAccept", tarnik::kConnectionReset, AcceptOutcome::Again, "", false},
    {"AbortedBeforeTheAccept", tarnik::kConnectionAborted, AcceptOutcome::Again, "", false},
    {"GoneAsNotConnected", tarnik::kNotConnected, AcceptOutcome::Again, "", false},
    {"NoMemoryForTheEndpoint", tarnik::kNotEnoughMemory, AcceptOutcome::Again,
     "out of memory for a connection; it was closed.\n", false},
    {"OutOfDescriptors", tarnik::kTooManyOpenSockets, AcceptOutcome::Later,
     "out of descriptors while accepting a connection; retrying.\n", false},
    {"OutOfBuffers", tarnik::kNoBufferSpace, AcceptOutcome::Later,
     "out of descriptors while accepting a connection; retrying.\n", false},
    {"AnyOtherFailure", tarnik::kInvalidArgument, AcceptOutcome::End,
     "error occurred while waiting for a connection.\n", true},
    {"ANotASocket", tarnik::kNotASocket, AcceptOutcome::End,
     "error occurred while waiting for a connection.\n", true},
};

class AcceptPolicy : public Session, public ::testing::WithParamInterface<AcceptCase> {};

// Each failure, met twice in a row: one outcome, said once, and the place
// claimed for the accept given back each time.
TEST_P(AcceptPolicy, SaysEachFailureOnceAndGivesThePlaceBack) {
    const AcceptCase& c = GetParam();
    options.maxConnections = 1;
    ServingSession session(places(), options);
    StdoutCapture console;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(session.claimPlace());
        EXPECT_EQ(session.acceptFailed(c.error), c.outcome);
        EXPECT_TRUE(session.hasRoom());
    }
    EXPECT_EQ(console.finish(), c.line);
    EXPECT_EQ(tarnik::stopRequested(), c.stops);
}

INSTANTIATE_TEST_SUITE_P(Session, AcceptPolicy, ::testing::ValuesIn(kAcceptCases),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(Session, ConnectionsThatCannotBeServedAreSaidEachWithItsLine) {
    ServingSession session(places(), options);
    StdoutCapture console;
    session.noThread();
    session.notWatched();
    session.outOfMemory();
    session.outOfMemory();  // the same episode
    EXPECT_EQ(console.finish(),
              "no thread could be started for a new connection; it was closed.\n"
              "a new connection could not be watched; it was closed.\n"
              "out of memory for a connection; it was closed.\n");
}

TEST_F(Session, TheLimitHoldsAcrossClaimsAndAWaiterGetsThePlaceGivenBack) {
    options.maxConnections = 2;
    ServingSession session(places(), options);
    ASSERT_TRUE(session.claimPlace());
    ASSERT_TRUE(session.claimPlace());
    EXPECT_FALSE(session.claimPlace());
    EXPECT_FALSE(session.hasRoom());
    EXPECT_FALSE(session.waitForPlaceUntil(ServingSession::Clock::now()));

    bool claimed = false;
    std::thread waiter([&] { claimed = session.waitForPlace(); });
    session.releasePlace();
    waiter.join();
    EXPECT_TRUE(claimed);
    EXPECT_FALSE(session.hasRoom());

    session.releasePlace();
    session.releasePlace();
    EXPECT_TRUE(session.waitUntilNoneOpen(ServingSession::Clock::now() + kGenerousWait));
}

TEST_F(Session, WithoutALimitEveryClaimSucceeds) {
    ServingSession session(places(), options);
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(session.claimPlace());
    }
    EXPECT_TRUE(session.hasRoom());
    EXPECT_FALSE(session.waitUntilNoneOpen(ServingSession::Clock::now()));
}

TEST_F(Session, AWaitForAPlaceEndsAtAStopRequest) {
    options.maxConnections = 1;
    ServingSession session(places(), options);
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
    ServingSession session(places(), options);
    EXPECT_FALSE(session.stopping());
    const auto before = ServingSession::Clock::now();
    session.beginStop();
    const auto after = ServingSession::Clock::now();
    EXPECT_TRUE(session.stopping());
    EXPECT_GE(session.connectionsDeadline(), before + std::chrono::seconds(3));
    EXPECT_LE(session.connectionsDeadline(), after + std::chrono::seconds(3));
    EXPECT_GE(session.stopDeadline(), before + std::chrono::seconds(4));
    EXPECT_LE(session.stopDeadline(), after + std::chrono::seconds(4));
    const auto connections = session.connectionsDeadline();
    session.beginStop();
    EXPECT_EQ(session.connectionsDeadline(), connections) << "a later call changes nothing";
}

TEST_F(Session, TheIdleTimeOutClosesOnlyWhenGiven) {
    const auto now = ServingSession::Clock::now();
    ServingSession never(places(), options);
    EXPECT_FALSE(never.idleSince(now - std::chrono::hours(1), now));
    options.idleTimeoutSeconds = 5;
    ServingSession session(places(), options);
    EXPECT_FALSE(session.idleSince(now - std::chrono::seconds(4), now));
    EXPECT_TRUE(session.idleSince(now - std::chrono::seconds(5), now));
}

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

class SessionThreadOn : public Session, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(SessionThreadOn, OpensWithTheConnectionLineAndTheIdleTimeOut) {
    EndpointWithPeer connection(GetParam().kind);
    ASSERT_TRUE(connection.ready());
    options.idleTimeoutSeconds = 7;
    ServingSession session(places(), options);
    StdoutCapture console;
    {
        SessionThread thread(session);
        thread.opened(*connection.endpoint);
    }
    EXPECT_EQ(console.finish(), "\n\nnew connection from 127.0.0.1 " +
                                    std::to_string(localPort(connection.peer().get())) + "\n");
    EXPECT_EQ(connection.endpoint->getTimeOutSeconds(), 7);
}

// Receives until the request pieces sent so far are all taken.
Received receiveAll(SessionThread& thread, TARNIKnet_tcpClient_c& endpoint, RequestBlocks& requests,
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

TEST_P(SessionThreadOn, ReceivesWithoutWaitingAndAnswersEveryWholeRequestInOrder) {
    EndpointWithPeer connection(GetParam().kind);
    ASSERT_TRUE(connection.ready());
    ServingSession session(places(), options);
    // Gathered until the end and caught only then, so that the capture holds
    // the session's lines and none of the test's own reports.
    setConsoleMode(ConsoleMode::Gathered);
    SessionThread thread(session);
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

TEST_P(SessionThreadOn, EndsTheStreamAfterTheLastReplyAndLeavesWhatCameMeanwhile) {
    EndpointWithPeer connection(GetParam().kind);
    ASSERT_TRUE(connection.ready());
    options.stopSeconds = 60;
    ServingSession session(places(), options);
    session.beginStop();
    SessionThread thread(session);
    const std::vector<char> late = requestBlock("london");
    ASSERT_TRUE(sendAll(connection.peer().get(), late.data(), late.size()));
    ASSERT_TRUE(waitForQueued(connection.fd(), static_cast<int>(late.size())));
    char scratch[kBlockSize];
    thread.endStream(*connection.endpoint, scratch, kBlockSize);
    EXPECT_EQ(queuedBytes(connection.fd()), 0) << "what came is read, and left unanswered";
    EXPECT_TRUE(endsWithNothingMore(connection.peer().get()));
}

INSTANTIATE_TEST_SUITE_P(Session, SessionThreadOn, ::testing::ValuesIn(kModeCases),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
