// Vectored transfers over real connections on 127.0.0.1: one readiness wait,
// one platform call, the status codes, errno, the count of what moved, and a
// list that comes back as it went in whatever the outcome. Written against the
// library and the test helpers alone, so that it runs under Wine as well.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <future>
#include <ostream>
#include <string>
#include <vector>

// The socket error numbers by name.
#include "platform/winsock.h"
#include "support/console.h"
#include "support/sockets.h"
#include "support/surface_sockets.h"
#include "support/test_run.h"
#include "tarnik/net/iovec.h"
#include "tarnik/net/tcp_client.h"

namespace {

using testsupport::Descriptor;
using Status = TARNIKnet_socketbase_c::TransferStatus;
constexpr int Blocking = TARNIKnet_socketbase_c::Blocking;
constexpr int Immediate = TARNIKnet_socketbase_c::Immediate;
constexpr int WaitForever = TARNIKnet_socketbase_c::WaitForever;

// What a transfer must leave alone: the entries and the array they live in.
struct ListSnapshot {
    explicit ListSnapshot(const TARNIKnet_iovec_c& list)
        : array(list.getBuffers()), count(list.getNoOfBuffers()) {
        for (int i = 0; i < count; ++i) {
            entries.emplace_back(list.getBuffers()[i].buf, list.getBuffers()[i].len);
        }
    }
    bool operator==(const ListSnapshot& other) const {
        return array == other.array && count == other.count && entries == other.entries;
    }
    tarnik::BufferEntry* array;
    int count;
    std::vector<std::pair<char*, std::uint32_t>> entries;
};

void PrintTo(const ListSnapshot& s, std::ostream* os) {
    *os << s.count << " entries at " << static_cast<const void*>(s.array);
}

void setBufferSize(int fd, int option, int bytes) {
    platform::setsockopt(fd, platform::WS_SOL_SOCKET, option, reinterpret_cast<const char*>(&bytes),
                         sizeof bytes);
}

// Fills the send side of fd until it is not writable and stays so (the peer
// reads nothing), through a small send buffer.
bool fillSendBuffer(int fd) {
    setBufferSize(fd, platform::WS_SO_SNDBUF, 4096);
    return testsupport::fillUntilNotWritable(fd);
}

// A transfer on another thread that must end; should it hang, the peer is
// shut down so that the test ends and reports it.
template <typename Result>
Result resultOf(std::future<Result>& transfer, int peerFd) {
    if (transfer.wait_for(testsupport::kGenerousWait) != std::future_status::ready) {
        ADD_FAILURE() << "the transfer did not end";
        testsupport::shutdownBoth(peerFd);
    }
    return transfer.get();
}

// The runtime starts before the fixture makes its endpoint.
struct RuntimeStarted {
    RuntimeStarted() { testsupport::ensureRuntime(); }
};

class VectoredTransferTest : public ::testing::Test, private RuntimeStarted {
protected:
    // Connects `endpoint` to a raw peer; with a small receive buffer on the
    // peer when the test means to fill the connection.
    void connect(bool smallPeerReceiveBuffer = false) {
        testsupport::RawListener listener;
        if (smallPeerReceiveBuffer) {
            setBufferSize(listener.fd(), platform::WS_SO_RCVBUF, 4096);
        }
        Descriptor ours = testsupport::connectTo(listener.port());
        ASSERT_TRUE(ours);
        peer = listener.accept();
        ASSERT_TRUE(peer);
        adopt(endpoint, std::move(ours));
    }

    static void adopt(TARNIKnet_tcpClient_c& client, Descriptor&& fd) {
        client.Close();  // the endpoint's own socket
        client.setSocketHandle(fd.release());
    }

    int ours() { return endpoint.socketHandle(); }

    TARNIKnet_tcpClient_c endpoint;
    Descriptor peer;
};

TEST_F(VectoredTransferTest, ReadvFillsTheBuffersInListOrder) {
    ASSERT_NO_FATAL_FAILURE(connect());
    char first[10];
    char second[20];
    std::memset(first, '#', sizeof first);
    std::memset(second, '#', sizeof second);
    TARNIKnet_iovec_c list(1);
    ASSERT_TRUE(list.add(first, sizeof first));
    ASSERT_TRUE(list.add(second, sizeof second));
    const ListSnapshot before(list);
    ASSERT_TRUE(testsupport::sendAll(peer.get(), "ABCDEFGHIJKLMNO", 15));

    errno = 12345;
    EXPECT_EQ(endpoint.Readv(list, Blocking), Status::Ok);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(std::string(first, 10), "ABCDEFGHIJ");
    EXPECT_EQ(std::string(second, 20), "KLMNO" + std::string(15, '#'));
    EXPECT_EQ(ListSnapshot(list), before);
    // The transfers leave the statistics to the caller.
    EXPECT_EQ(endpoint.getNoOfReceives(), 0u);
    EXPECT_EQ(endpoint.getBytesReceived(), 0u);
}

TEST_F(VectoredTransferTest, WritevSendsTheBuffersInListOrderForAPlainRead) {
    ASSERT_NO_FATAL_FAILURE(connect());
    TARNIKnet_tcpClient_c reader;
    adopt(reader, std::move(peer));

    char parts[][8] = {"Hello, ", "", "scatter", "/gather"};
    TARNIKnet_iovec_c list(2);
    for (char* part : parts) {
        ASSERT_TRUE(list.add(part, static_cast<int>(std::strlen(part))));
    }
    const ListSnapshot before(list);

    EXPECT_EQ(endpoint.Writev(list, Blocking), Status::Ok);
    EXPECT_EQ(ListSnapshot(list), before);
    EXPECT_EQ(endpoint.getNoOfSends(), 0u);

    const std::string expected = "Hello, scatter/gather";
    std::vector<char> received(expected.size());
    int count = static_cast<int>(received.size());
    ASSERT_EQ(reader.Read(received.data(), &count, Blocking), Status::Ok);
    EXPECT_EQ(count, static_cast<int>(expected.size()));
    EXPECT_EQ(std::string(received.begin(), received.end()), expected);
    EXPECT_EQ(std::string(parts[2]), "scatter");  // the caller's bytes are only read
}

struct NotReadyCase {
    const char* name;
    bool write;
    int mode;
    int timeOutSeconds;
    int expected;
};

void PrintTo(const NotReadyCase& c, std::ostream* os) { *os << c.name; }

class VectoredNotReadyTest : public VectoredTransferTest,
                             public ::testing::WithParamInterface<NotReadyCase> {};

TEST_P(VectoredNotReadyTest, ReportsTheWaitWithoutTransferring) {
    const NotReadyCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(connect(c.write));
    if (c.write) {
        ASSERT_TRUE(fillSendBuffer(ours()));
    }
    endpoint.setTimeOutSeconds(c.timeOutSeconds);
    char buffer[16];
    std::memset(buffer, '#', sizeof buffer);
    TARNIKnet_iovec_c list(4);
    ASSERT_TRUE(list.add(buffer, 8));
    ASSERT_TRUE(list.add(buffer + 8, 8));
    const ListSnapshot before(list);

    const int result = c.write ? endpoint.Writev(list, c.mode) : endpoint.Readv(list, c.mode);
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(ListSnapshot(list), before);
    EXPECT_EQ(std::string(buffer, 16), std::string(16, '#'));
    // Nothing was received from the peer by a failed wait either.
    if (!c.write) {
        ASSERT_TRUE(testsupport::sendAll(peer.get(), "z", 1));
        char z = 0;
        int one = 1;
        EXPECT_EQ(endpoint.Read(&z, &one, Blocking), Status::Ok);
        EXPECT_EQ(z, 'z');
    }
}

const NotReadyCase kNotReadyCases[] = {
    {"ImmediateReadvWithNoData", false, Immediate, WaitForever, Status::NoData},
    {"BlockingReadvTimesOut", false, Blocking, 1, Status::TimedOut},
    {"ImmediateWritevOnAFullConnection", true, Immediate, WaitForever, Status::NotReadyToWrite},
    {"BlockingWritevTimesOut", true, Blocking, 1, Status::TimedOut},
};

std::string notReadyName(const ::testing::TestParamInfo<NotReadyCase>& param) {
    return param.param.name;
}

INSTANTIATE_TEST_SUITE_P(Waits, VectoredNotReadyTest, ::testing::ValuesIn(kNotReadyCases),
                         notReadyName);

TEST_F(VectoredTransferTest, ReadvAfterThePeerClosedReportsPeerClosed) {
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_TRUE(testsupport::sendAll(peer.get(), "last", 4));
    peer.reset();
    char buffer[8] = {};
    TARNIKnet_iovec_c list(1);
    ASSERT_TRUE(list.add(buffer, sizeof buffer));
    const ListSnapshot before(list);

    // The pending bytes first, then the close.
    ASSERT_TRUE(testsupport::waitForQueued(ours(), 4));
    EXPECT_EQ(endpoint.Readv(list, Blocking), Status::Ok);
    EXPECT_EQ(std::string(buffer, 4), "last");
    EXPECT_EQ(endpoint.Readv(list, Immediate), Status::PeerClosed);
    EXPECT_EQ(endpoint.Readv(list, Blocking), Status::PeerClosed);
    EXPECT_EQ(ListSnapshot(list), before);
    EXPECT_GT(endpoint.socketHandle(), 0);  // closing is the caller's decision
}

TEST_F(VectoredTransferTest, ResetIsPeerClosedForReadvAndItsErrorNumberForWritev) {
    struct Case {
        bool write;
        int expected;
    };
    for (const Case& c : {Case{false, Status::PeerClosed}, Case{true, platform::WSAECONNRESET}}) {
        SCOPED_TRACE(c.write ? "Writev" : "Readv");
        const char* unlike = testsupport::skipReason(testsupport::Unlike::ReceiveAfterResetFails);
        if (!c.write && unlike != nullptr) {
            std::printf("Readv case skipped: %s\n", unlike);
            continue;
        }
        ASSERT_NO_FATAL_FAILURE(connect());
        testsupport::resetAndClose(peer);
        ASSERT_TRUE(testsupport::waitReadable(ours()));
        char buffer[8] = "payload";
        TARNIKnet_iovec_c list(1);
        ASSERT_TRUE(list.add(buffer, sizeof buffer));
        const ListSnapshot before(list);

        const int result =
            c.write ? endpoint.Writev(list, Blocking) : endpoint.Readv(list, Blocking);
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(errno, platform::WSAECONNRESET);
        EXPECT_EQ(ListSnapshot(list), before);
        EXPECT_GT(endpoint.socketHandle(), 0);
        endpoint.Close();
    }
}

TEST_F(VectoredTransferTest, EndpointWithoutSocketIsNotOpen) {
    struct Case {
        bool write;
        const char* message;
    };
    endpoint.Close();
    endpoint.setSocketHandle(-1);
    for (const Case& c :
         {Case{false, "TARNIKnet_tcpClient_c::Read: This connection is not open.\n"},
          Case{true, "TARNIKnet_tcpClient_c::Writev: This connection is not open.\n"}}) {
        SCOPED_TRACE(c.write ? "Writev" : "Readv");
        char buffer[4] = {};
        TARNIKnet_iovec_c list(1);
        ASSERT_TRUE(list.add(buffer, sizeof buffer));
        const ListSnapshot before(list);
        errno = 0;

        testsupport::StdoutCapture capture;
        const int result =
            c.write ? endpoint.Writev(list, Immediate) : endpoint.Readv(list, Immediate);
        EXPECT_EQ(capture.finish(), c.message);
        EXPECT_EQ(result, Status::NotOpen);
        EXPECT_EQ(ListSnapshot(list), before);
    }
}

TEST_F(VectoredTransferTest, FailedWaitGivesTheErrorNumberAlsoInErrno) {
    // A socket number that names nothing open any more.
    int closed = 0;
    {
        testsupport::SurfaceSocket gone;
        closed = gone.get();
    }
    endpoint.Close();
    endpoint.setSocketHandle(closed);
    for (const bool write : {false, true}) {
        SCOPED_TRACE(write ? "Writev" : "Readv");
        char buffer[4] = {};
        TARNIKnet_iovec_c list(1);
        ASSERT_TRUE(list.add(buffer, sizeof buffer));
        const ListSnapshot before(list);

        const int result = write ? endpoint.Writev(list, Blocking) : endpoint.Readv(list, Blocking);
        EXPECT_EQ(result, platform::WSAENOTSOCK);
        EXPECT_EQ(errno, platform::WSAENOTSOCK);
        EXPECT_EQ(ListSnapshot(list), before);
    }
    endpoint.setSocketHandle(0);  // nothing of ours to close
}

// More buffers than Linux takes in one vectored call (IOV_MAX, 1024): still
// one call for the caller, filled or drained in list order.
constexpr int kSystemVectorLimit = 1024;
constexpr int kManyBuffers = 3000;

char patternByte(int i) { return static_cast<char>('A' + i % 26 + (i / 26) % 3); }

TEST_F(VectoredTransferTest, WritevOfMoreBuffersThanTheSystemTakesSendsThemAll) {
    TARNIK_SKIP_UNLESS_LIKE_LINUX(testsupport::Unlike::VectoredCallsTakeAnyNumberOfBuffers);
    ASSERT_NO_FATAL_FAILURE(connect());
    std::vector<char> bytes(kManyBuffers);
    TARNIKnet_iovec_c list(1);
    for (int i = 0; i < kManyBuffers; ++i) {
        bytes[static_cast<std::size_t>(i)] = patternByte(i);
        ASSERT_TRUE(list.add(&bytes[static_cast<std::size_t>(i)], 1));
    }
    const ListSnapshot before(list);

    EXPECT_EQ(endpoint.Writev(list, Blocking), Status::Ok);
    EXPECT_EQ(ListSnapshot(list), before);
    std::vector<char> received(kManyBuffers);
    ASSERT_TRUE(testsupport::receiveExactly(peer.get(), received.data(), received.size()));
    EXPECT_EQ(received, bytes);
}

class VectoredManyBuffersReadTest : public VectoredTransferTest,
                                    public ::testing::WithParamInterface<int> {};

TEST_P(VectoredManyBuffersReadTest, ReadvFillsAsManyBuffersAsBytesArePending) {
    const int pending = GetParam();
    TARNIK_SKIP_UNLESS_LIKE_LINUX(testsupport::Unlike::VectoredCallsTakeAnyNumberOfBuffers);
    ASSERT_NO_FATAL_FAILURE(connect());
    std::vector<char> bytes(kManyBuffers, '#');
    TARNIKnet_iovec_c list(16);
    for (int i = 0; i < kManyBuffers; ++i) {
        ASSERT_TRUE(list.add(&bytes[static_cast<std::size_t>(i)], 1));
    }
    const ListSnapshot before(list);
    std::vector<char> sent(static_cast<std::size_t>(pending));
    for (int i = 0; i < pending; ++i) {
        sent[static_cast<std::size_t>(i)] = patternByte(i);
    }
    ASSERT_TRUE(testsupport::sendAll(peer.get(), sent.data(), sent.size()));
    ASSERT_TRUE(testsupport::waitForQueued(ours(), pending));

    EXPECT_EQ(endpoint.Readv(list, Immediate), Status::Ok);
    // A later piece that finds nothing more does not leave its error behind.
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(ListSnapshot(list), before);
    std::vector<char> expected = sent;
    expected.resize(kManyBuffers, '#');
    EXPECT_EQ(bytes, expected);
    // Everything pending was taken.
    EXPECT_EQ(endpoint.Readv(list, Immediate), Status::NoData);
}

INSTANTIATE_TEST_SUITE_P(PendingBytes, VectoredManyBuffersReadTest,
                         ::testing::Values(500, kSystemVectorLimit, kSystemVectorLimit + 476,
                                           kManyBuffers));

// --- What a vectored transfer moved ---

struct CountCase {
    const char* name;
    bool write;
    int mode;
    // What the peer does first: sends 15 bytes, closes, resets, or nothing.
    enum Peer { SendsFifteen, Closes, Resets, Idle } peer;
    int expected;
    std::int64_t count;
};

void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }

class VectoredCountTest : public VectoredTransferTest,
                          public ::testing::WithParamInterface<CountCase> {};

// Two buffers of 10 and 20 bytes; the count says how many of their bytes
// moved, whatever the outcome, and the list comes back as it went.
TEST_P(VectoredCountTest, TellsTheBytesMoved) {
    const CountCase& c = GetParam();
    if (!c.write && c.peer == CountCase::Resets) {
        TARNIK_SKIP_UNLESS_LIKE_LINUX(testsupport::Unlike::ReceiveAfterResetFails);
    }
    ASSERT_NO_FATAL_FAILURE(connect());
    switch (c.peer) {
        case CountCase::SendsFifteen:
            ASSERT_TRUE(testsupport::sendAll(peer.get(), "ABCDEFGHIJKLMNO", 15));
            ASSERT_TRUE(testsupport::waitForQueued(ours(), 15));
            break;
        case CountCase::Closes:
            peer.reset();
            ASSERT_TRUE(testsupport::waitReadable(ours()));
            break;
        case CountCase::Resets:
            testsupport::resetAndClose(peer);
            ASSERT_TRUE(testsupport::waitReadable(ours()));
            break;
        case CountCase::Idle: break;
    }
    char first[10] = "123456789";
    char second[20] = "abcdefghijklmnopqrs";
    TARNIKnet_iovec_c list(2);
    ASSERT_TRUE(list.add(first, sizeof first));
    ASSERT_TRUE(list.add(second, sizeof second));
    const ListSnapshot before(list);

    std::int64_t count = -1;
    const int result =
        c.write ? endpoint.Writev(list, c.mode, &count) : endpoint.Readv(list, c.mode, &count);
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(ListSnapshot(list), before);
    if (c.write && c.count > 0) {
        char received[30];
        ASSERT_TRUE(testsupport::receiveExactly(peer.get(), received, sizeof received));
        EXPECT_EQ(std::memcmp(received, "123456789", 10), 0);
        EXPECT_EQ(std::memcmp(received + 10, "abcdefghijklmnopqrs", 20), 0);
    }
}

const CountCase kCountCases[] = {
    {"ReadvOfFewerBytesThanTheListHolds", false, Blocking, CountCase::SendsFifteen, Status::Ok, 15},
    {"ReadvAfterThePeerClosed", false, Blocking, CountCase::Closes, Status::PeerClosed, 0},
    {"ReadvAfterThePeerReset", false, Blocking, CountCase::Resets, Status::PeerClosed, 0},
    {"ImmediateReadvWithNothingWaiting", false, Immediate, CountCase::Idle, Status::NoData, 0},
    {"WritevOfTheWholeList", true, Blocking, CountCase::Idle, Status::Ok, 30},
    {"WritevAfterThePeerReset", true, Blocking, CountCase::Resets, platform::WSAECONNRESET, 0},
};

std::string countName(const ::testing::TestParamInfo<CountCase>& param) { return param.param.name; }

INSTANTIATE_TEST_SUITE_P(Counts, VectoredCountTest, ::testing::ValuesIn(kCountCases), countName);

// 16 MiB in pieces of mixed sizes, empty ones among them, laid over one block
// so that what arrives can be held against its start.
constexpr std::size_t kStallLength = 16 << 20;

struct PiecedData {
    PiecedData() : bytes(kStallLength) {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<char>((i * 7 + i / 4093) % 251);
        }
        constexpr std::size_t kSizes[] = {1, 0, 1000, 65536, 3, 1 << 20, 0, 12345};
        std::size_t at = 0;
        for (std::size_t i = 0; at < bytes.size(); ++i) {
            const std::size_t size = std::min(kSizes[i % 8], bytes.size() - at);
            list.add(bytes.data() + at, static_cast<int>(size));
            at += size;
        }
    }
    bool isStartOf(const std::vector<char>& received) const {
        return received.size() <= bytes.size() &&
               std::equal(received.begin(), received.end(), bytes.begin());
    }
    std::vector<char> bytes;
    TARNIKnet_iovec_c list{16};
};

struct LargeWritevCase {
    const char* name;
    // The peer reads all the while, or reads nothing.
    bool peerReads;
    int mode;
    int seconds;
    int expected;
    bool nonBlocking = false;
    // The form without a count: the peer alone tells what went.
    bool counted = true;
};

void PrintTo(const LargeWritevCase& c, std::ostream* os) { *os << c.name; }

class VectoredLargeWritevTest : public VectoredTransferTest,
                                public ::testing::WithParamInterface<LargeWritevCase> {};

// Far more than the buffers hold. To a peer that does not read, a Writev with
// a time-out gives up after one time-out instead of waiting in a send. To a
// peer that reads, a socket in blocking mode takes the whole list (with a
// time-out piece by piece, each send going on from the first byte the last
// one did not take); a non-blocking socket without a time-out makes one send
// that takes what it can. Whatever the outcome, the count is exactly what
// the peer receives, and that is the start of the list.
TEST_P(VectoredLargeWritevTest, CountsExactlyWhatArrives) {
    const LargeWritevCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(connect(true));
    if (c.nonBlocking) {
        ASSERT_EQ(endpoint.setNonBlocking(), 0);
    }
    endpoint.setTimeOutSeconds(c.seconds);
    PiecedData data;
    const ListSnapshot before(data.list);
    std::future<std::vector<char>> reader;
    if (c.peerReads) {
        reader = std::async(std::launch::async,
                            [&] { return testsupport::receiveToTheEnd(peer.get()); });
    }
    std::int64_t count = -1;
    auto writev = std::async(std::launch::async, [&] {
        return c.counted ? endpoint.Writev(data.list, c.mode, &count)
                         : endpoint.Writev(data.list, c.mode);
    });
    EXPECT_EQ(resultOf(writev, peer.get()), c.expected);
    EXPECT_EQ(ListSnapshot(data.list), before);
    ASSERT_EQ(platform::shutdown(ours(), platform::WS_SD_SEND), 0);
    const std::vector<char> received =
        c.peerReads ? resultOf(reader, peer.get()) : testsupport::receiveToTheEnd(peer.get());
    EXPECT_TRUE(data.isStartOf(received));
    if (c.counted) {
        EXPECT_EQ(count, static_cast<std::int64_t>(received.size()));
    }
    if (c.expected == Status::TimedOut) {
        EXPECT_GT(received.size(), 0u);
        EXPECT_LT(received.size(), kStallLength);
    } else if (!c.nonBlocking || c.seconds != WaitForever) {
        EXPECT_EQ(received.size(), kStallLength);
    }
}

const LargeWritevCase kLargeWritevCases[] = {
    {"StalledBlocking1s", false, Blocking, 1, Status::TimedOut},
    {"StalledImmediate1s", false, Immediate, 1, Status::TimedOut},
    {"StalledBlocking0s", false, Blocking, 0, Status::TimedOut},
    {"StalledNonBlockingSocket1s", false, Blocking, 1, Status::TimedOut, true},
    {"StalledWithoutCount1s", false, Blocking, 1, Status::TimedOut, false, false},
    {"ReadWaitForever", true, Blocking, WaitForever, Status::Ok},
    {"ReadTimeOut", true, Blocking, 5, Status::Ok},
    {"ReadNonBlockingSocketTimeOut", true, Blocking, 5, Status::Ok, true},
    {"ReadNonBlockingSocketWaitForever", true, Blocking, WaitForever, Status::Ok, true},
};

std::string largeWritevName(const ::testing::TestParamInfo<LargeWritevCase>& param) {
    return param.param.name;
}

INSTANTIATE_TEST_SUITE_P(Large, VectoredLargeWritevTest, ::testing::ValuesIn(kLargeWritevCases),
                         largeWritevName);

// The peer resets while a Writev with a time-out is under way: the reset's
// number, and the count of what had gone before it.
TEST_F(VectoredTransferTest, WritevCutShortByAResetCountsWhatWentBefore) {
    ASSERT_NO_FATAL_FAILURE(connect(true));
    endpoint.setTimeOutSeconds(20);
    PiecedData data;
    std::int64_t count = -1;
    auto writev = std::async(std::launch::async, [&] {
        const int result = endpoint.Writev(data.list, Blocking, &count);
        return std::pair<int, int>{result, errno};
    });
    // Data has arrived, so some went before the reset.
    ASSERT_TRUE(testsupport::waitReadable(peer.get()));
    const int peerFd = peer.get();
    testsupport::resetAndClose(peer);
    const auto [result, error] = resultOf(writev, peerFd);
    EXPECT_EQ(result, platform::WSAECONNRESET);
    EXPECT_EQ(error, platform::WSAECONNRESET);
    EXPECT_GT(count, 0);
    EXPECT_LT(count, static_cast<std::int64_t>(kStallLength));
}

// --- Read-only buffers ---

// Literals and const blocks can be listed for sending.
TEST_F(VectoredTransferTest, WritevSendsConstData) {
    ASSERT_NO_FATAL_FAILURE(connect());
    static const char kTail[] = "/gather";
    TARNIKnet_iovec_c list(2);
    ASSERT_TRUE(list.add("scatter", 7));
    ASSERT_TRUE(list.add(kTail, 7));
    std::int64_t count = -1;
    EXPECT_EQ(endpoint.Writev(list, Blocking, &count), Status::Ok);
    EXPECT_EQ(count, 14);
    char received[14];
    ASSERT_TRUE(testsupport::receiveExactly(peer.get(), received, sizeof received));
    EXPECT_EQ(std::string(received, sizeof received), "scatter/gather");
}

// A receive must not write into bytes given as const: the list is refused
// before anything is waited for or received, and works again once emptied.
TEST_F(VectoredTransferTest, ReadvRefusesAListWithReadOnlyBuffers) {
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_TRUE(testsupport::sendAll(peer.get(), "data", 4));
    ASSERT_TRUE(testsupport::waitForQueued(ours(), 4));
    static const char kConstant[4] = {'c', 'o', 'n', 's'};
    char writable[4] = {'#', '#', '#', '#'};
    TARNIKnet_iovec_c list(2);
    ASSERT_TRUE(list.add(writable, sizeof writable));
    ASSERT_TRUE(list.add(kConstant, sizeof kConstant));
    const ListSnapshot before(list);

    for (const bool counted : {false, true}) {
        SCOPED_TRACE(counted ? "with a count" : "without a count");
        std::int64_t count = -1;
        errno = 0;
        testsupport::StdoutCapture capture;
        const int result =
            counted ? endpoint.Readv(list, Blocking, &count) : endpoint.Readv(list, Blocking);
        const int error = errno;
        EXPECT_EQ(capture.finish(),
                  "TARNIKnet_tcpClient_c::Readv: The list holds read-only buffers.\n");
        EXPECT_EQ(result, platform::WSAEFAULT);
        EXPECT_EQ(error, platform::WSAEFAULT);
        if (counted) {
            EXPECT_EQ(count, 0);
        }
    }
    EXPECT_EQ(ListSnapshot(list), before);
    EXPECT_EQ(std::string(writable, 4), "####");
    EXPECT_EQ(testsupport::queuedBytes(ours()), 4);

    list.removeAll();
    ASSERT_TRUE(list.add(writable, sizeof writable));
    EXPECT_EQ(endpoint.Readv(list, Blocking), Status::Ok);
    EXPECT_EQ(std::string(writable, 4), "data");
}

}  // namespace
