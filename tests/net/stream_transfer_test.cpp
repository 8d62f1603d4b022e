// Outcomes of the whole-buffer transfers Read and Write on a library
// endpoint, accepted by the library's server or connected by the library's
// client, against a raw peer on 127.0.0.1; with the socket in blocking mode
// or not, as the endpoint leaves it to the caller.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

// The socket error numbers by name.
#include "platform/winsock.h"
#include "support/console.h"
#include "support/endpoints.h"
#include "support/queries.h"
#include "support/sockets.h"
#include "support/test_run.h"
#include "tarnik/net/tcp_client.h"
#include "tarnik/net/tcp_server.h"

namespace {

using namespace testsupport;
using Client = TARNIKnet_tcpClient_c;

constexpr int kBlock = 512;

// How the endpoint came to be: accepted by the library's server from a raw
// peer, or connected by the library's client to a raw listener.
enum class Side { Accepted, Connected };

std::string nameOf(Side side) { return side == Side::Accepted ? "Accepted" : "Connected"; }

void PrintTo(Side side, std::ostream* out) { *out << nameOf(side); }

// A library endpoint with the raw peer at the other end.
struct Connection : EndpointWithPeer {
    explicit Connection(Side side = Side::Accepted)
        : EndpointWithPeer(side == Side::Accepted ? EndpointKind::Accepted
                                                  : EndpointKind::Connected) {}
};

// More than the buffers of a connection hold, whatever the system makes of them.
constexpr int kStallLength = 16 << 20;

// A small receive buffer on the peer, so that a peer that does not read
// stops the sender soon.
void keepReceiveBufferSmall(int fd) {
    const int small = 16 * 1024;
    platform::setsockopt(fd, platform::WS_SOL_SOCKET, platform::WS_SO_RCVBUF,
                         reinterpret_cast<const char*>(&small), sizeof small);
}

std::vector<char> pattern(std::size_t length, unsigned seed = 1) {
    std::vector<char> data(length);
    for (std::size_t i = 0; i < length; ++i) {
        data[i] = static_cast<char>((i * 31 + seed * 7) % 251);
    }
    return data;
}

// A transfer running on another thread; when it does not end in time the
// peer is shut down so that the thread can be joined.
template <typename Result>
Result resultOf(std::future<Result>& transfer, int peerFd) {
    if (transfer.wait_for(kGenerousWait) != std::future_status::ready) {
        ADD_FAILURE() << "the transfer did not end";
        shutdownBoth(peerFd);
    }
    return transfer.get();
}

enum class Direction { Read, Write };

int transfer(Client& endpoint, Direction direction, char* buffer, int* count, int mode) {
    return direction == Direction::Read ? endpoint.Read(buffer, count, mode)
                                        : endpoint.Write(buffer, count, mode);
}

std::string nameOf(Direction direction) { return direction == Direction::Read ? "Read" : "Write"; }

// Test name pieces: parameters show as words, not bytes.
std::string modeName(int mode) { return mode == Client::Immediate ? "Immediate" : "Blocking"; }

std::string numberName(int value) {
    return value < 0 ? "Minus" + std::to_string(-value) : std::to_string(value);
}

std::string secondsName(int seconds) {
    return seconds == Client::WaitForever ? "WaitForever" : numberName(seconds) + "s";
}

// How parameters show in test listings.
void PrintTo(Direction direction, std::ostream* out) { *out << nameOf(direction); }

// --- Counts of 0 or less ---

struct CountCase {
    Direction direction;
    int mode;
    int count;
};

void PrintTo(const CountCase& c, std::ostream* out) {
    *out << nameOf(c.direction) << " " << modeName(c.mode) << " count " << c.count;
}

class StreamNonPositiveCount : public ::testing::TestWithParam<CountCase> {};

// On a closed endpoint (handle 0) any wait or socket call would fail with
// 10038, so Ok proves that none was made.
TEST_P(StreamNonPositiveCount, IsOkAtOnceWithTheCountSetToZeroAndNoSocketCall) {
    const CountCase c = GetParam();
    ensureRuntime();
    Client endpoint;
    endpoint.Close();
    char buffer[kBlock] = {};
    int count = c.count;
    errno = 0;
    EXPECT_EQ(transfer(endpoint, c.direction, buffer, &count, c.mode), Client::Ok);
    EXPECT_EQ(count, 0);
}

INSTANTIATE_TEST_SUITE_P(Endpoint, StreamNonPositiveCount,
                         ::testing::Values(CountCase{Direction::Read, Client::Blocking, 0},
                                           CountCase{Direction::Read, Client::Immediate, 0},
                                           CountCase{Direction::Read, Client::Blocking, -1},
                                           CountCase{Direction::Read, Client::Immediate, -512},
                                           CountCase{Direction::Write, Client::Blocking, 0},
                                           CountCase{Direction::Write, Client::Immediate, 0},
                                           CountCase{Direction::Write, Client::Blocking, -1},
                                           CountCase{Direction::Write, Client::Immediate, -512}),
                         [](const auto& test) {
                             return nameOf(test.param.direction) + modeName(test.param.mode) +
                                    numberName(test.param.count);
                         });

TEST(StreamRead, ACountOfZeroLeavesWaitingDataForTheNextRead) {
    Connection c;
    ASSERT_TRUE(c.ready());
    const auto data = pattern(kBlock);
    ASSERT_TRUE(sendAll(c.peer().get(), data.data(), data.size()));
    ASSERT_TRUE(waitForQueued(c.fd(), kBlock));
    std::vector<char> buffer(kBlock, 'x');
    int count = 0;
    EXPECT_EQ(c.endpoint->Read(buffer.data(), &count, Client::Blocking), Client::Ok);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(buffer, std::vector<char>(kBlock, 'x'));
    count = kBlock;
    EXPECT_EQ(c.endpoint->Read(buffer.data(), &count, Client::Immediate), Client::Ok);
    EXPECT_EQ(count, kBlock);
    EXPECT_EQ(buffer, data);
}

// --- Whole blocks however the data is cut ---

struct SplitCase {
    int mode;
    std::vector<int> pieces;
    Side side = Side::Accepted;
    // The socket switched to non-blocking mode first: without its wait, a
    // receive there would fail with 10035 (would block) instead of waiting
    // for the rest of the block.
    bool nonBlocking = false;
};

std::string nameOf(const SplitCase& c) {
    std::string name = c.side == Side::Connected ? nameOf(c.side) : "";
    name += (c.nonBlocking ? "NonBlocking" : "") + modeName(c.mode);
    for (int piece : c.pieces) {
        name += "_" + std::to_string(piece);
    }
    return name;
}

void PrintTo(const SplitCase& c, std::ostream* out) { *out << nameOf(c); }

std::vector<SplitCase> splitCases() {
    std::vector<SplitCase> cases;
    for (int mode : {Client::Blocking, Client::Immediate}) {
        for (const std::vector<int>& pieces :
             {std::vector<int>{100, 412}, std::vector<int>{1, 510, 1},
              std::vector<int>{7, 100, 205, 200}}) {
            cases.push_back(SplitCase{mode, pieces});
        }
    }
    cases.push_back(SplitCase{Client::Blocking, {100, 412}, Side::Connected, true});
    return cases;
}

class StreamSplitBlock : public ::testing::TestWithParam<SplitCase> {};

// Each piece is taken by the Read in progress before the next is sent, so the
// Read must put the block together from several receives; it leaves no error
// behind.
TEST_P(StreamSplitBlock, ReadGathersTheWholeBlockFromSeveralPieces) {
    const SplitCase& split = GetParam();
    const std::vector<int>& pieces = split.pieces;
    Connection c(split.side);
    ASSERT_TRUE(c.ready());
    if (split.nonBlocking) {
        ASSERT_EQ(c.endpoint->setNonBlocking(), 0);
    }
    const auto data = pattern(kBlock, 3);
    std::vector<char> buffer(kBlock);
    int count = kBlock;
    // An Immediate Read must find its first piece waiting.
    ASSERT_TRUE(sendAll(c.peer().get(), data.data(), static_cast<std::size_t>(pieces[0])));
    ASSERT_TRUE(waitForQueued(c.fd(), pieces[0]));
    auto read = std::async(std::launch::async, [&] {
        const int result = c.endpoint->Read(buffer.data(), &count, split.mode);
        return std::pair<int, int>{result, errno};
    });
    int offset = pieces[0];
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        ASSERT_TRUE(waitForQueued(c.fd(), 0)) << "piece " << i - 1 << " was not taken";
        ASSERT_TRUE(
            sendAll(c.peer().get(), data.data() + offset, static_cast<std::size_t>(pieces[i])));
        offset += pieces[i];
    }
    ASSERT_EQ(offset, kBlock);
    const auto [result, error] = resultOf(read, c.peer().get());
    EXPECT_EQ(result, Client::Ok);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(count, kBlock);
    EXPECT_EQ(buffer, data);
}

INSTANTIATE_TEST_SUITE_P(Endpoint, StreamSplitBlock, ::testing::ValuesIn(splitCases()),
                         [](const auto& test) { return nameOf(test.param); });

TEST(StreamRead, TwoBlocksSentInOnePieceAreReadAsTwoBlocksInOrder) {
    Connection c;
    ASSERT_TRUE(c.ready());
    const auto data = pattern(2 * kBlock, 5);
    ASSERT_TRUE(sendAll(c.peer().get(), data.data(), data.size()));
    for (int block = 0; block < 2; ++block) {
        std::vector<char> buffer(kBlock);
        int count = kBlock;
        ASSERT_EQ(c.endpoint->Read(buffer.data(), &count, Client::Blocking), Client::Ok);
        EXPECT_EQ(count, kBlock);
        EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), data.begin() + block * kBlock))
            << "block " << block;
    }
    EXPECT_EQ(queuedBytes(c.fd()), 0);
}

struct WriteCase {
    Side side;
    int length;
    // The socket switched to non-blocking mode, with a small send buffer:
    // the Write must wait until it can send again.
    bool nonBlocking = false;
    // With a time-out each send takes only what there is room for: the Write
    // must go on from where the last one stopped.
    int seconds = Client::WaitForever;
};

std::string nameOf(const WriteCase& w) {
    return nameOf(w.side) + (w.nonBlocking ? "NonBlocking" : "") + "_" +
           std::to_string(w.length >> 20) + "MiB" +
           (w.seconds == Client::WaitForever ? "" : "_" + secondsName(w.seconds));
}

void PrintTo(const WriteCase& w, std::ostream* out) { *out << nameOf(w); }

class StreamWriteWhileThePeerReads : public ::testing::TestWithParam<WriteCase> {};

// Far more than the socket buffers hold: the Write must go on until all of
// it has left.
TEST_P(StreamWriteWhileThePeerReads, SendsTheWholeBlock) {
    const WriteCase w = GetParam();
    Connection c(w.side);
    ASSERT_TRUE(c.ready());
    if (w.nonBlocking) {
        ASSERT_EQ(c.endpoint->setNonBlocking(), 0);
        c.endpoint->setSockOptions(Client::WriteBufferSize, 4096);
    }
    c.endpoint->setTimeOutSeconds(w.seconds);
    const auto data = pattern(static_cast<std::size_t>(w.length), 9);
    std::vector<char> received(data.size());
    auto reader = std::async(std::launch::async, [&] {
        return receiveExactly(c.peer().get(), received.data(), received.size());
    });
    int count = w.length;
    EXPECT_EQ(c.endpoint->Write(data.data(), &count, Client::Blocking), Client::Ok);
    EXPECT_EQ(count, w.length);
    ASSERT_TRUE(resultOf(reader, c.peer().get()));
    EXPECT_TRUE(received == data);
}

INSTANTIATE_TEST_SUITE_P(Endpoint, StreamWriteWhileThePeerReads,
                         ::testing::Values(WriteCase{Side::Accepted, 8 << 20},
                                           WriteCase{Side::Connected, 4 << 20, true},
                                           WriteCase{Side::Accepted, 8 << 20, false, 5},
                                           WriteCase{Side::Connected, 4 << 20, true, 5}),
                         [](const auto& test) { return nameOf(test.param); });

// --- Nothing there, or not all of it ---

class StreamReadNothingWaiting : public ::testing::TestWithParam<Side> {};

TEST_P(StreamReadNothingWaiting, ImmediateIsNoDataWithTheCountKept) {
    Connection c(GetParam());
    ASSERT_TRUE(c.ready());
    std::vector<char> buffer(kBlock, 'x');
    int count = kBlock;
    EXPECT_EQ(c.endpoint->Read(buffer.data(), &count, Client::Immediate), Client::NoData);
    EXPECT_EQ(count, kBlock);
    EXPECT_EQ(buffer, std::vector<char>(kBlock, 'x'));
}

INSTANTIATE_TEST_SUITE_P(Endpoint, StreamReadNothingWaiting,
                         ::testing::Values(Side::Accepted, Side::Connected),
                         [](const auto& test) { return nameOf(test.param); });

TEST(StreamRead, ImmediateWithPartOfTheBlockWaitingWaitsForTheRest) {
    Connection c;
    ASSERT_TRUE(c.ready());
    const auto data = pattern(kBlock, 11);
    ASSERT_TRUE(sendAll(c.peer().get(), data.data(), 100));
    ASSERT_TRUE(waitForQueued(c.fd(), 100));
    std::vector<char> buffer(kBlock);
    int count = kBlock;
    auto read = std::async(std::launch::async, [&] {
        return c.endpoint->Read(buffer.data(), &count, Client::Immediate);
    });
    // The 100 are taken; with WaitForever the Read now waits as long as it takes.
    ASSERT_TRUE(waitForQueued(c.fd(), 0));
    EXPECT_EQ(read.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    ASSERT_TRUE(sendAll(c.peer().get(), data.data() + 100, kBlock - 100));
    EXPECT_EQ(resultOf(read, c.peer().get()), Client::Ok);
    EXPECT_EQ(count, kBlock);
    EXPECT_EQ(buffer, data);
}

struct TimeOutCase {
    int mode;
    int seconds;
    int bytesWaiting;
    Side side = Side::Accepted;
};

void PrintTo(const TimeOutCase& t, std::ostream* out) {
    *out << modeName(t.mode) << " " << secondsName(t.seconds) << " " << t.bytesWaiting
         << " waiting";
}

class StreamReadTimeOut : public ::testing::TestWithParam<TimeOutCase> {};

// A wait that runs out gives TimedOut with the count as it was; bytes taken
// before it stay in the buffer, uncounted. Durations are not measured.
TEST_P(StreamReadTimeOut, IsTimedOutWithTheCountUnchanged) {
    const TimeOutCase t = GetParam();
    Connection c(t.side);
    ASSERT_TRUE(c.ready());
    c.endpoint->setTimeOutSeconds(t.seconds);
    const auto data = pattern(kBlock, 13);
    if (t.bytesWaiting > 0) {
        ASSERT_TRUE(sendAll(c.peer().get(), data.data(), static_cast<std::size_t>(t.bytesWaiting)));
        ASSERT_TRUE(waitForQueued(c.fd(), t.bytesWaiting));
    }
    std::vector<char> buffer(kBlock, 'x');
    int count = kBlock;
    EXPECT_EQ(c.endpoint->Read(buffer.data(), &count, t.mode), Client::TimedOut);
    EXPECT_EQ(count, kBlock);
    const auto taken = static_cast<std::size_t>(t.bytesWaiting);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + taken, data.begin()));
    EXPECT_EQ(std::string(buffer.begin() + taken, buffer.end()), std::string(kBlock - taken, 'x'));
}

INSTANTIATE_TEST_SUITE_P(Endpoint, StreamReadTimeOut,
                         ::testing::Values(TimeOutCase{Client::Blocking, 1, 0},
                                           TimeOutCase{Client::Blocking, 0, 0},
                                           TimeOutCase{Client::Blocking, 1, 100},
                                           TimeOutCase{Client::Blocking, 0, 100},
                                           TimeOutCase{Client::Immediate, 1, 100},
                                           TimeOutCase{Client::Immediate, 0, 100},
                                           TimeOutCase{Client::Blocking, 1, 0, Side::Connected}),
                         [](const auto& test) {
                             return (test.param.side == Side::Connected ? "Connected" : "") +
                                    modeName(test.param.mode) + secondsName(test.param.seconds) +
                                    "_" + std::to_string(test.param.bytesWaiting) + "Waiting";
                         });

struct FullCase {
    int mode;
    int seconds;
    int expected;
};

void PrintTo(const FullCase& f, std::ostream* out) {
    *out << modeName(f.mode) << " " << secondsName(f.seconds);
}

class StreamWriteWhenFull : public ::testing::TestWithParam<FullCase> {};

TEST_P(StreamWriteWhenFull, DoesNotWaitLongerThanAllowed) {
    const FullCase f = GetParam();
    Connection c;
    ASSERT_TRUE(c.ready());
    c.endpoint->setTimeOutSeconds(f.seconds);
    ASSERT_TRUE(fillUntilNotWritable(c.fd()));
    const auto data = pattern(kBlock);
    int count = kBlock;
    EXPECT_EQ(c.endpoint->Write(data.data(), &count, f.mode), f.expected);
    EXPECT_EQ(count, kBlock);
    // With linger on, closing over unsent data would wait for the peer to take
    // it: let the peer reset instead.
    resetAndClose(c.peer());
    EXPECT_TRUE(waitForHangUp(c.fd()));
}

INSTANTIATE_TEST_SUITE_P(
    Endpoint, StreamWriteWhenFull,
    ::testing::Values(FullCase{Client::Immediate, Client::WaitForever, Client::NotReadyToWrite},
                      FullCase{Client::Immediate, 1, Client::NotReadyToWrite},
                      FullCase{Client::Blocking, 1, Client::TimedOut},
                      FullCase{Client::Blocking, 0, Client::TimedOut}),
    [](const auto& test) { return modeName(test.param.mode) + secondsName(test.param.seconds); });

// --- A peer that stops reading ---

struct StallCase {
    int mode;
    int seconds;
    Side side = Side::Accepted;
    bool nonBlocking = false;
};

std::string nameOf(const StallCase& s) {
    return (s.side == Side::Connected ? "Connected" : "") +
           std::string(s.nonBlocking ? "NonBlocking" : "") + modeName(s.mode) +
           secondsName(s.seconds);
}

void PrintTo(const StallCase& s, std::ostream* out) { *out << nameOf(s); }

class StreamWriteToAPeerThatDoesNotRead : public ::testing::TestWithParam<StallCase> {};

// Far more than the socket buffers hold, with a time-out: once they are full
// the Write must give up after one time-out instead of waiting in a send for
// room that never comes. The count stays as it was, as after any time-out;
// what did go is the start of the data and less than all of it.
TEST_P(StreamWriteToAPeerThatDoesNotRead, IsTimedOutAfterSendingPartOfIt) {
    const StallCase s = GetParam();
    Connection c(s.side);
    ASSERT_TRUE(c.ready());
    keepReceiveBufferSmall(c.peer().get());
    if (s.nonBlocking) {
        ASSERT_EQ(c.endpoint->setNonBlocking(), 0);
    }
    c.endpoint->setTimeOutSeconds(s.seconds);
    const auto data = pattern(kStallLength, 21);
    int count = kStallLength;
    auto write = std::async(std::launch::async,
                            [&] { return c.endpoint->Write(data.data(), &count, s.mode); });
    EXPECT_EQ(resultOf(write, c.peer().get()), Client::TimedOut);
    EXPECT_EQ(count, kStallLength);
    ASSERT_EQ(platform::shutdown(c.fd(), platform::WS_SD_SEND), 0);
    const std::vector<char> received = receiveToTheEnd(c.peer().get());
    EXPECT_GT(received.size(), 0u);
    EXPECT_LT(received.size(), data.size());
    EXPECT_TRUE(std::equal(received.begin(), received.end(), data.begin()));
}

INSTANTIATE_TEST_SUITE_P(Endpoint, StreamWriteToAPeerThatDoesNotRead,
                         ::testing::Values(StallCase{Client::Blocking, 1},
                                           StallCase{Client::Immediate, 1},
                                           StallCase{Client::Blocking, 0},
                                           StallCase{Client::Blocking, 1, Side::Connected},
                                           StallCase{Client::Blocking, 1, Side::Accepted, true}),
                         [](const auto& test) { return nameOf(test.param); });

// --- The peer goes away ---

class StreamPeerClosesEarly : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(StreamPeerClosesEarly, ReadIsPeerClosedWithTheBytesReceived) {
    const int mode = std::get<0>(GetParam());
    const int sent = std::get<1>(GetParam());
    if (sent > 0) {
        TARNIK_SKIP_UNLESS_LIKE_LINUX(Unlike::HangUpSeenAheadOfWaitingData);
    }
    Connection c;
    ASSERT_TRUE(c.ready());
    const auto data = pattern(kBlock, 17);
    ASSERT_TRUE(sendAll(c.peer().get(), data.data(), static_cast<std::size_t>(sent)));
    c.peer().reset();
    ASSERT_TRUE(waitForHangUp(c.fd()));
    std::vector<char> buffer(kBlock);
    int count = kBlock;
    EXPECT_EQ(c.endpoint->Read(buffer.data(), &count, mode), Client::PeerClosed);
    EXPECT_EQ(count, sent);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + sent, data.begin()));
}

INSTANTIATE_TEST_SUITE_P(Endpoint, StreamPeerClosesEarly,
                         ::testing::Combine(::testing::Values(Client::Blocking, Client::Immediate),
                                            ::testing::Values(0, 1, 100, 511)),
                         [](const auto& test) {
                             return modeName(std::get<0>(test.param)) + "_" +
                                    std::to_string(std::get<1>(test.param)) + "Sent";
                         });

TEST(StreamRead, PeerClosingWhileTheReadWaitsIsPeerClosed) {
    Connection c;
    ASSERT_TRUE(c.ready());
    const auto data = pattern(kBlock, 19);
    std::vector<char> buffer(kBlock);
    int count = kBlock;
    auto read = std::async(std::launch::async, [&] {
        return c.endpoint->Read(buffer.data(), &count, Client::Blocking);
    });
    ASSERT_TRUE(sendAll(c.peer().get(), data.data(), 100));
    ASSERT_TRUE(waitForQueued(c.fd(), 0));
    const int peerFd = c.peer().get();
    c.peer().reset();
    EXPECT_EQ(resultOf(read, peerFd), Client::PeerClosed);
    EXPECT_EQ(count, 100);
}

class StreamPeerResets : public ::testing::TestWithParam<int> {};

TEST_P(StreamPeerResets, ReadIsPeerClosedWithCountMinusOne) {
    const int sentBefore = GetParam();
    TARNIK_SKIP_UNLESS_LIKE_LINUX(Unlike::ReceiveAfterResetFails);
    Connection c;
    ASSERT_TRUE(c.ready());
    const auto data = pattern(kBlock);
    ASSERT_TRUE(sendAll(c.peer().get(), data.data(), static_cast<std::size_t>(sentBefore)));
    resetAndClose(c.peer());
    ASSERT_TRUE(waitForHangUp(c.fd()));
    std::vector<char> buffer(kBlock);
    int count = kBlock;
    errno = 0;
    EXPECT_EQ(c.endpoint->Read(buffer.data(), &count, Client::Blocking), Client::PeerClosed);
    EXPECT_EQ(count, -1);
    EXPECT_EQ(errno, platform::WSAECONNRESET);
}

INSTANTIATE_TEST_SUITE_P(Endpoint, StreamPeerResets, ::testing::Values(0, 100),
                         [](const auto& test) {
                             return std::to_string(test.param) + "SentBefore";
                         });

TEST(StreamWrite, AfterThePeerResetIsErrorTenThousandFiftyFourWithCountMinusOne) {
    Connection c;
    ASSERT_TRUE(c.ready());
    resetAndClose(c.peer());
    ASSERT_TRUE(waitForHangUp(c.fd()));
    const auto data = pattern(kBlock);
    // The first send reports the reset, later ones the broken connection: the
    // same number both times, and no signal ends the process.
    for (int attempt = 0; attempt < 2; ++attempt) {
        int count = kBlock;
        errno = 0;
        EXPECT_EQ(c.endpoint->Write(data.data(), &count, Client::Blocking), platform::WSAECONNRESET)
            << "attempt " << attempt;
        EXPECT_EQ(count, -1);
        EXPECT_EQ(errno, platform::WSAECONNRESET);
    }
}

// --- Endpoints without a socket ---

class StreamNotOpen : public ::testing::TestWithParam<std::tuple<Direction, int>> {};

TEST_P(StreamNotOpen, IsReportedWithItsMessageAndTheCountKept) {
    const Direction direction = std::get<0>(GetParam());
    const int mode = std::get<1>(GetParam());
    ensureRuntime();
    Client endpoint;
    const int own = endpoint.socketHandle();
    endpoint.setSocketHandle(-1);
    char buffer[kBlock] = {};
    int count = kBlock;
    StdoutCapture console;
    const int result = transfer(endpoint, direction, buffer, &count, mode);
    const std::string printed = console.finish();
    endpoint.setSocketHandle(own);
    EXPECT_EQ(result, Client::NotOpen);
    EXPECT_EQ(count, kBlock);
    EXPECT_EQ(printed, std::string("TARNIKnet_tcpClient_c::") + nameOf(direction) +
                           ": This connection is not open.\n");
}

INSTANTIATE_TEST_SUITE_P(Endpoint, StreamNotOpen,
                         ::testing::Combine(::testing::Values(Direction::Read, Direction::Write),
                                            ::testing::Values(Client::Blocking, Client::Immediate)),
                         [](const auto& test) {
                             return nameOf(std::get<0>(test.param)) +
                                    modeName(std::get<1>(test.param));
                         });

class StreamAfterClose : public ::testing::TestWithParam<std::tuple<Direction, int, int, Side>> {};

// Handle 0 is not "not open": the wait fails on it and its error is returned.
TEST_P(StreamAfterClose, IsTheWaitsErrorNotNotOpen) {
    const Direction direction = std::get<0>(GetParam());
    const int mode = std::get<1>(GetParam());
    const int seconds = std::get<2>(GetParam());
    Connection c(std::get<3>(GetParam()));
    ASSERT_TRUE(c.ready());
    c.endpoint->setTimeOutSeconds(seconds);
    EXPECT_EQ(c.endpoint->Close(), 0);
    EXPECT_EQ(c.endpoint->socketHandle(), 0);
    char buffer[kBlock] = {};
    int count = kBlock;
    errno = 0;
    StdoutCapture console;
    const int result = transfer(*c.endpoint, direction, buffer, &count, mode);
    EXPECT_EQ(console.finish(), "");
    EXPECT_EQ(result, platform::WSAENOTSOCK);
    EXPECT_EQ(errno, platform::WSAENOTSOCK);
    EXPECT_EQ(count, kBlock);
    // The peer sees the connection end.
    EXPECT_TRUE(waitForClose(c.peer().get()));
}

INSTANTIATE_TEST_SUITE_P(Endpoint, StreamAfterClose,
                         ::testing::Combine(::testing::Values(Direction::Read, Direction::Write),
                                            ::testing::Values(Client::Blocking, Client::Immediate),
                                            ::testing::Values(Client::WaitForever, 1),
                                            ::testing::Values(Side::Accepted, Side::Connected)),
                         [](const auto& test) {
                             return nameOf(std::get<0>(test.param)) +
                                    modeName(std::get<1>(test.param)) +
                                    secondsName(std::get<2>(test.param)) +
                                    (std::get<3>(test.param) == Side::Connected ? "Connected" : "");
                         });

}  // namespace
