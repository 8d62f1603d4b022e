// The connection's operations for event loops, against a raw peer on
// 127.0.0.1: ReadNow and WriteNow move what can move at once and never wait,
// on an endpoint in non-blocking mode (as acceptNow hands out) and on one in
// blocking mode (as Connect leaves it) alike; Shutdown ends one direction or
// both, also from another thread; setNoDelay reaches the socket.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <vector>

// The raw peer's buffer size, through the surface.
#include "platform/winsock.h"
#include "support/console.h"
#include "support/endpoints.h"
#include "support/sockets.h"
#include "support/test_run.h"
#include "tarnik/net/socket_errors.h"
#include "tarnik/net/tcp_client.h"

namespace {

using namespace testsupport;
using Client = TARNIKnet_tcpClient_c;

// The socket's mode: non-blocking as an event loop's accept hands it out,
// or blocking as a connect leaves it.
enum class Mode { NonBlocking, Blocking };

// Becomes the last part of the parameterised test names, where gtest takes only letters, digits
// and underscores.
std::string nameOf(Mode mode) { return mode == Mode::NonBlocking ? "NonBlocking" : "Blocking"; }

void PrintTo(Mode mode, std::ostream* out) { *out << nameOf(mode); }

// A library endpoint in the mode asked for, with its raw peer.
struct Connection : EndpointWithPeer {
    // The endpoint kind fixes the mode of the real socket, while socketMode only records it for
    // helpers that must be told, such as fillUntilNotWritable. Both conditions must choose alike,
    // or the record would contradict the socket.
    explicit Connection(Mode mode)
        : EndpointWithPeer(mode == Mode::NonBlocking ? EndpointKind::AcceptedNow
                                                     : EndpointKind::Connected),
          socketMode(mode == Mode::NonBlocking ? SocketMode::NonBlocking : SocketMode::Blocking) {}
    SocketMode mode() const { return socketMode; }

    SocketMode socketMode;
};

// What one transfer answered.
struct Moved {
    // Either one of the Client codes or, above Client::Ok, a socket error number.
    int status = 0;
    // Bytes offered on the way in, bytes moved on the way out.
    int count = 0;
    int error = 0;  // errno afterwards
};

// A transfer that must come back at once; should it wait after all, the
// connection is shut down so that the test ends and reports it.
Moved atOnce(Connection& c, const std::function<int(int*)>& transfer, int offered) {
    // The transfer gets its own thread so that this one can time it. errno belongs to a thread, so
    // it has to be cleared and read inside the lambda; read out here it would say nothing about
    // the transfer.
    auto call = std::async(std::launch::async, [&] {
        Moved moved;
        moved.count = offered;
        errno = 0;
        moved.status = transfer(&moved.count);
        moved.error = errno;
        return moved;
    });
    // Shutting the socket down makes a transfer that is stuck return. Without that, the get()
    // below would wait for ever and the test would hang instead of failing.
    if (call.wait_for(kGenerousWait) != std::future_status::ready) {
        ADD_FAILURE() << "the transfer waited";
        shutdownBoth(c.fd());
    }
    // Also joins the thread's work: the lambda refers to this function's parameters, so it must
    // have ended before they go away.
    return call.get();
}

// `into` must hold at least `room` bytes, since only the room is passed on and nothing here
// compares the two.
Moved readNow(Connection& c, std::vector<char>& into, int room) {
    return atOnce(
        c, [&](int* count) { return c.endpoint->ReadNow(into.data(), count); }, room);
}

// Offers the whole block in one call; the count in the result tells how much of it was taken.
Moved writeNow(Connection& c, const std::vector<char>& data) {
    return atOnce(
        c, [&](int* count) { return c.endpoint->WriteNow(data.data(), count); },
        static_cast<int>(data.size()));
}

std::vector<char> pattern(std::size_t length) {
    std::vector<char> data(length);
    for (std::size_t i = 0; i < length; ++i) {
        // Repeats only after 251 bytes (3, 10, 17, ... with i = 36 giving 255 % 251 = 4), a period
        // that fits no power-of-two buffer size, so a lost or shifted block shows up. The bytes
        // depend on the index alone: a shorter pattern is the beginning of a longer one, and tests
        // build it again to compare.
        data[i] = static_cast<char>((i * 7 + 3) % 251);
    }
    return data;
}

// Small buffers on both ends, so that a large send cannot be taken whole.
void keepBuffersSmall(Connection& c) {
    // Unread data rests in the sender's buffer and in the receiver's, so both are limited: the
    // endpoint's for sending here and the peer's for receiving below. With just one of them small,
    // the other could still take a large block.
    constexpr int kSmall = 16 * 1024;
    c.endpoint->setSockOptions(Client::WriteBufferSize, kSmall);
    platform::setsockopt(c.peer().get(), platform::WS_SOL_SOCKET, platform::WS_SO_RCVBUF,
                         reinterpret_cast<const char*>(&kSmall), sizeof kSmall);
}

// --- ReadNow ---

struct ReadCase {
    // Used in the test's name, so it has to be unique in the table.
    const char* name;
    // What happens before the receive, on either end.
    std::function<bool(Connection&)> before;
    // The count handed to ReadNow; the test's buffer has 4096 bytes, so no row may ask for more.
    int room;
    int status;
    int count;
};

void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

// A send that returned does not mean that the bytes have arrived. Waiting until all 300 are queued
// at the endpoint keeps ReadNow from meeting a part of them, or nothing.
bool peerSends300(Connection& c) {
    const std::vector<char> data = pattern(300);
    return sendAll(c.peer().get(), data.data(), data.size()) && waitForQueued(c.fd(), 300);
}

// With 300 bytes queued, a room of 4096 gives a count of 300, a room of 100 gives 100 and leaves
// 200 in the socket, and a room of 0 is Ok with a count of 0 although data is there. Every row
// that moves nothing expects the count to be set to 0, not left at the room offered.
const ReadCase kReadCases[] = {
    {"TakesWhatHasArrivedWithRoomLeft", peerSends300, 4096, Client::Ok, 300},
    {"TakesNoMoreThanItsRoom", peerSends300, 100, Client::Ok, 100},
    {"NoDataWhenNothingHasArrived", [](Connection&) { return true; }, 512, Client::NoData, 0},
    {"PeerClosedAtTheEndOfThePeersStream",
     [](Connection& c) { return shutdownSending(c.peer().get()) && waitReadable(c.fd()); }, 512,
     Client::PeerClosed, 0},
    {"AResetIsItsErrorNumber",
     [](Connection& c) {
         // The reset travels like data does, and the socket turns readable when it arrives.
         // Reading before that could still answer NoData.
         resetAndClose(c.peer());
         return waitReadable(c.fd());
     },
     512, tarnik::kConnectionReset, 0},
    {"ItsOwnShutdownOfReceivingIsShutDown",
     [](Connection& c) { return c.endpoint->Shutdown(Client::Receiving) == 0; }, 512,
     tarnik::kShutDown, 0},
    {"ACountOfZeroIsOkAtOnce", peerSends300, 0, Client::Ok, 0},
    {"AClosedEndpointNamesNoSocket", [](Connection& c) { return c.endpoint->Close() == 0; }, 512,
     tarnik::kNotASocket, 0},
};

// Each of the eight rows runs in both modes, with the same answers expected: the socket's mode
// must not show in the result.
class ReadNow : public ::testing::TestWithParam<std::tuple<ReadCase, Mode>> {};

TEST_P(ReadNow, AnswersAtOnceWithTheCountMoved) {
    const auto& [c, mode] = GetParam();
    // Only this row depends on how the system reports a reset to a later receive, so the other
    // rows run without this condition.
    if (c.status == tarnik::kConnectionReset) {
        TARNIK_SKIP_UNLESS_LIKE_LINUX(Unlike::ReceiveAfterResetFails);
    }
    Connection connection(mode);
    ASSERT_TRUE(connection.ready());
    // A preparation that fails ends the test here, so a wrong starting state is not mistaken for a
    // wrong answer of ReadNow.
    ASSERT_TRUE(c.before(connection));
    std::vector<char> into(4096);
    const Moved moved = readNow(connection, into, c.room);
    EXPECT_EQ(moved.status, c.status);
    EXPECT_EQ(moved.count, c.count);
    // Error numbers lie above Client::Ok and must be in errno as well. For the other answers errno
    // is not looked at.
    if (c.status > Client::Ok) {
        EXPECT_EQ(moved.error, c.status) << "the error is in errno too";
    }
    // The peer sent pattern(300), so what was read must be its beginning: the first 100 bytes when
    // the room was 100.
    if (c.status == Client::Ok && c.count > 0) {
        const std::vector<char> sent = pattern(300);
        EXPECT_TRUE(std::equal(sent.begin(), sent.begin() + c.count, into.begin()));
    }
}

INSTANTIATE_TEST_SUITE_P(Endpoint, ReadNow,
                         ::testing::Combine(::testing::ValuesIn(kReadCases),
                                            ::testing::Values(Mode::NonBlocking, Mode::Blocking)),
                         [](const auto& test) {
                             // Gives names such as TakesNoMoreThanItsRoomBlocking; the mode keeps
                             // the two runs of one row apart.
                             return std::string(std::get<0>(test.param).name) +
                                    nameOf(std::get<1>(test.param));
                         });

// What came before the end of the stream comes first, then the end.
TEST(ReadNowStream, GivesTheDataBeforeTheEndAndThenTheEnd) {
    Connection c(Mode::NonBlocking);
    ASSERT_TRUE(c.ready());
    ASSERT_TRUE(sendAll(c.peer().get(), "last", 4));
    ASSERT_TRUE(shutdownSending(c.peer().get()));
    // The peer has already ended its stream, but the first read may come only when the four bytes
    // are queued; earlier it could find no data.
    ASSERT_TRUE(waitForQueued(c.fd(), 4));
    std::vector<char> into(64);
    const Moved data = readNow(c, into, 64);
    EXPECT_EQ(data.status, Client::Ok);
    EXPECT_EQ(std::string(into.data(), static_cast<std::size_t>(data.count)), "last");
    // The end was known before the first read, yet it is told only now that no data is left in
    // front of it.
    EXPECT_EQ(readNow(c, into, 64).status, Client::PeerClosed);
}

// --- WriteNow ---

struct WriteCase {
    const char* name;
    std::function<bool(Connection&)> before;
    // Bytes offered; the test makes a pattern of this length.
    int length;
    int status;
    int count;
};

void PrintTo(const WriteCase& c, std::ostream* out) { *out << c.name; }

const WriteCase kWriteCases[] = {
    {"TakesASmallBlockWhole", [](Connection&) { return true; }, 1000, Client::Ok, 1000},
    {"NotReadyToWriteWhenThereIsNoRoom",
     [](Connection& c) {
         // The buffers are made small first, so that little data fills them. Then no room is left
         // for even one of the 512 bytes, and WriteNow has to say so instead of waiting, in
         // blocking mode too.
         keepBuffersSmall(c);
         return fillUntilNotWritable(c.fd(), c.mode());
     },
     512, Client::NotReadyToWrite, 0},
    {"AResetPeerIsItsErrorNumber",
     [](Connection& c) {
         // As for reading, the reset must have reached the endpoint first; a write before that
         // could still be taken whole.
         resetAndClose(c.peer());
         return waitReadable(c.fd());
     },
     512, tarnik::kConnectionReset, 0},
    {"ItsOwnShutdownOfSendingIsShutDown",
     [](Connection& c) { return c.endpoint->Shutdown(Client::Sending) == 0; }, 512,
     tarnik::kShutDown, 0},
    {"ACountOfZeroIsOkAtOnce", [](Connection&) { return true; }, 0, Client::Ok, 0},
    {"AClosedEndpointNamesNoSocket", [](Connection& c) { return c.endpoint->Close() == 0; }, 512,
     tarnik::kNotASocket, 0},
};

class WriteNow : public ::testing::TestWithParam<std::tuple<WriteCase, Mode>> {};

TEST_P(WriteNow, AnswersAtOnceWithTheCountTaken) {
    const auto& [c, mode] = GetParam();
    Connection connection(mode);
    ASSERT_TRUE(connection.ready());
    ASSERT_TRUE(c.before(connection));
    const std::vector<char> data = pattern(static_cast<std::size_t>(c.length));
    const Moved moved = writeNow(connection, data);
    EXPECT_EQ(moved.status, c.status);
    EXPECT_EQ(moved.count, c.count);
    // As for ReadNow, only statuses above Client::Ok are error numbers that errno must repeat.
    if (c.status > Client::Ok) {
        EXPECT_EQ(moved.error, c.status) << "the error is in errno too";
    }
    // Compares with the whole block, which is right because the only row that moves data has 1000
    // of 1000 bytes taken. A row with a part taken would have to compare with the beginning of the
    // data.
    if (c.status == Client::Ok && c.count > 0) {
        std::vector<char> received(static_cast<std::size_t>(c.count));
        ASSERT_TRUE(receiveExactly(connection.peer().get(), received.data(), received.size()));
        EXPECT_EQ(received, data);
    }
}

INSTANTIATE_TEST_SUITE_P(Endpoint, WriteNow,
                         ::testing::Combine(::testing::ValuesIn(kWriteCases),
                                            ::testing::Values(Mode::NonBlocking, Mode::Blocking)),
                         [](const auto& test) {
                             return std::string(std::get<0>(test.param).name) +
                                    nameOf(std::get<1>(test.param));
                         });

class WriteNowPart : public ::testing::TestWithParam<Mode> {};

// More than the buffers hold: part is taken, and what it says it took is
// what arrives, and nothing more, before the end of the stream.
TEST_P(WriteNowPart, TakesPartOfMoreThanTheBuffersHoldAndReturns) {
    Connection c(GetParam());
    ASSERT_TRUE(c.ready());
    keepBuffersSmall(c);
    // 16 << 20 is 16777216 bytes, far more than two buffers of about 16 KiB hold, and the peer
    // reads nothing until the call is back. An ordinary send on a blocking socket would wait here
    // for the peer.
    const std::vector<char> data = pattern(16 << 20);
    const Moved moved = writeNow(c, data);
    ASSERT_EQ(moved.status, Client::Ok);
    EXPECT_GT(moved.count, 0);
    EXPECT_LT(moved.count, static_cast<int>(data.size()));
    // Ends the stream behind the bytes taken, so that receiveToTheEnd can finish and its size
    // shows any byte sent beyond the count.
    ASSERT_EQ(c.endpoint->Shutdown(Client::Sending), 0);
    const std::vector<char> received = receiveToTheEnd(c.peer().get());
    // Must hold before the comparison below, which runs over the received length and takes that
    // many bytes from data.
    ASSERT_EQ(received.size(), static_cast<std::size_t>(moved.count));
    EXPECT_TRUE(std::equal(received.begin(), received.end(), data.begin()));
}

INSTANTIATE_TEST_SUITE_P(Endpoint, WriteNowPart,
                         ::testing::Values(Mode::NonBlocking, Mode::Blocking),
                         [](const auto& test) { return nameOf(test.param); });

TEST(TransfersNow, AnEndpointWithoutASocketSaysSoAndMovesNothing) {
    ensureRuntime();
    Client endpoint;
    // Close first gives up the real socket, then the handle is overwritten. Close alone would not
    // do: a closed endpoint answers kNotASocket, as the tables above expect, while one with the
    // invalid handle answers NotOpen.
    endpoint.Close();
    endpoint.setSocketHandle(tarnik::kInvalidSocket);
    char buffer[8] = {};
    int count = sizeof buffer;
    StdoutCapture console;
    EXPECT_EQ(endpoint.ReadNow(buffer, &count), Client::NotOpen);
    EXPECT_EQ(count, 0);
    // ReadNow set the count to 0, and a WriteNow offered nothing would not show that it clears the
    // count itself.
    count = sizeof buffer;
    EXPECT_EQ(endpoint.WriteNow(buffer, &count), Client::NotOpen);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(console.finish(),
              "TARNIKnet_tcpClient_c::ReadNow: This connection is not open.\n"
              "TARNIKnet_tcpClient_c::WriteNow: This connection is not open.\n");
}

// --- Shutdown ---

class ShutdownOf : public ::testing::TestWithParam<Mode> {};

// The server's end at a stop: the peer gets what was sent, then the end of
// the stream, and what the peer sends still arrives.
TEST_P(ShutdownOf, SendingEndsThePeersStreamAfterWhatWasSentAndReceivingGoesOn) {
    Connection c(GetParam());
    ASSERT_TRUE(c.ready());
    const std::vector<char> data = pattern(100);
    ASSERT_EQ(writeNow(c, data).count, 100);
    ASSERT_EQ(c.endpoint->Shutdown(Client::Sending), 0);
    // Returns only at the end of the stream, so equality shows that the 100 bytes came whole and
    // that the end followed them.
    EXPECT_EQ(receiveToTheEnd(c.peer().get()), data);
    ASSERT_TRUE(sendAll(c.peer().get(), "more", 4));
    ASSERT_TRUE(waitForQueued(c.fd(), 4));
    std::vector<char> into(16);
    const Moved moved = readNow(c, into, 16);
    EXPECT_EQ(moved.status, Client::Ok);
    EXPECT_EQ(std::string(into.data(), static_cast<std::size_t>(moved.count)), "more");
}

// How a stop wakes a thread that waits for its next request.
TEST_P(ShutdownOf, ReceivingFromAnotherThreadEndsAReadThatWaits) {
    Connection c(GetParam());
    ASSERT_TRUE(c.ready());
    // Waits in the ordinary Read, not in ReadNow, because the peer never sends anything.
    auto reader = std::async(std::launch::async, [&] {
        char buffer[512];
        int count = sizeof buffer;
        return c.endpoint->Read(buffer, &count, Client::Blocking);
    });
    // Nothing makes sure that the reader waits already. Either order must end the read: a shutdown
    // that comes first stays in force for a Read that starts later.
    ASSERT_EQ(c.endpoint->Shutdown(Client::Receiving), 0);
    if (reader.wait_for(kGenerousWait) != std::future_status::ready) {
        // FAIL leaves the test, and the future's destructor then waits for the reader. The peer's
        // shutdown ends the read, so that this wait ends too.
        shutdownBoth(c.peer().get());
        FAIL() << "the read went on waiting";
    }
    // Which status ends the read is left open; it just must not pass for a completed one.
    EXPECT_NE(reader.get(), Client::Ok);
}

TEST_P(ShutdownOf, BothEndsEitherWay) {
    Connection c(GetParam());
    ASSERT_TRUE(c.ready());
    ASSERT_EQ(c.endpoint->Shutdown(Client::Both), 0);
    // The peer sees the close although the endpoint still has its socket, which is why the
    // transfers below answer kShutDown and not kNotASocket.
    EXPECT_TRUE(waitForClose(c.peer().get()));
    std::vector<char> into(16);
    EXPECT_EQ(readNow(c, into, 16).status, tarnik::kShutDown);
    EXPECT_EQ(writeNow(c, pattern(16)).status, tarnik::kShutDown);
}

INSTANTIATE_TEST_SUITE_P(Endpoint, ShutdownOf, ::testing::Values(Mode::NonBlocking, Mode::Blocking),
                         [](const auto& test) { return nameOf(test.param); });

TEST(ShutdownRefused, AClosedEndpointOrAnUnknownDirectionIsAnError) {
    Connection c(Mode::Blocking);
    ASSERT_TRUE(c.ready());
    errno = 0;
    // The socket is still open here, so the direction alone is at fault. After the Close below, a
    // valid direction fails as well, with a different number.
    EXPECT_EQ(c.endpoint->Shutdown(7), tarnik::kSocketError);
    EXPECT_EQ(errno, tarnik::kInvalidArgument);
    c.endpoint->Close();
    errno = 0;
    EXPECT_EQ(c.endpoint->Shutdown(Client::Sending), tarnik::kSocketError);
    EXPECT_EQ(errno, tarnik::kNotASocket);
}

// --- No delay ---

TEST(NoDelay, ReachesTheSocketBothWays) {
    Connection c(Mode::NonBlocking);
    ASSERT_TRUE(c.ready());
    EXPECT_TRUE(readOptions(c.fd()).noDelay) << "the listener's, from init";
    // Off comes first because the option is already on: each call then makes a change that can be
    // read back.
    ASSERT_EQ(c.endpoint->setNoDelay(false), 0);
    EXPECT_FALSE(readOptions(c.fd()).noDelay);
    ASSERT_EQ(c.endpoint->setNoDelay(true), 0);
    EXPECT_TRUE(readOptions(c.fd()).noDelay);
    c.endpoint->Close();
    errno = 0;
    EXPECT_EQ(c.endpoint->setNoDelay(true), tarnik::kSocketError);
    EXPECT_EQ(errno, tarnik::kNotASocket);
}

}  // namespace
