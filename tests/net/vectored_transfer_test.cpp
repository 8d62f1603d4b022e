// Vectored transfers over real connections on 127.0.0.1: one readiness wait,
// one platform call, the status codes, errno, and a list that comes back as it
// went in whatever the outcome.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

// The socket error numbers by name.
#include "platform/winsock.h"
#include "support/console.h"
#include "support/sockets.h"
#include "support/test_run.h"
#include "tarnik/net/iovec.h"
#include "tarnik/net/tcp_client.h"

namespace {

using testsupport::Descriptor;
using Status = TARNIKnet_socketbase_c::TransferStatus;
constexpr int Blocking = TARNIKnet_socketbase_c::Blocking;
constexpr int Immediate = TARNIKnet_socketbase_c::Immediate;
constexpr int kGenerousMs =
    static_cast<int>(std::chrono::milliseconds(testsupport::kGenerousWait).count());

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

// Waits until the socket has at least `bytes` bytes to read.
bool waitForPending(int fd, int bytes) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes);
    pollfd p{fd, POLLIN, 0};
    const bool ready = ::poll(&p, 1, kGenerousMs) == 1;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
    return ready;
}

// Waits until the peer's reset (or close) has reached the socket.
bool waitForPeerGone(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, kGenerousMs) == 1;
}

// Fills the send side of fd until it is not writable and stays so: nothing in
// flight whose acknowledgement could free room (the peer reads nothing).
bool fillSendBuffer(int fd) {
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    const std::vector<char> chunk(4096, 'x');
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kGenerousWait;
    while (std::chrono::steady_clock::now() < deadline) {
        while (::send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return false;
        }
        tcp_info info{};
        socklen_t size = sizeof info;
        ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size);
        pollfd p{fd, POLLOUT, 0};
        if (info.tcpi_unacked == 0 && ::poll(&p, 1, 0) == 0) {
            return true;
        }
        // Acknowledgements still on their way; they may make room again.
        ::poll(&p, 1, 10);
    }
    return false;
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
            const int small = 4096;
            ::setsockopt(listener.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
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
    {"ImmediateReadvWithNoData", false, Immediate, TARNIKnet_socketbase_c::WaitForever,
     Status::NoData},
    {"BlockingReadvTimesOut", false, Blocking, 1, Status::TimedOut},
    {"ImmediateWritevOnAFullConnection", true, Immediate, TARNIKnet_socketbase_c::WaitForever,
     Status::NotReadyToWrite},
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
    ASSERT_TRUE(waitForPending(ours(), 4));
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
        ASSERT_NO_FATAL_FAILURE(connect());
        testsupport::resetAndClose(peer);
        ASSERT_TRUE(waitForPeerGone(ours()));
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
    // A descriptor number that names nothing open any more.
    int closed = 0;
    {
        Descriptor gone(::socket(AF_INET, SOCK_STREAM, 0));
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

// More buffers than the system takes in one vectored call: still one call for
// the caller, filled or drained in list order.
constexpr int kManyBuffers = 3000;
static_assert(kManyBuffers > IOV_MAX, "the list must exceed the system's vector limit");

char patternByte(int i) { return static_cast<char>('A' + i % 26 + (i / 26) % 3); }

TEST_F(VectoredTransferTest, WritevOfMoreBuffersThanTheSystemTakesSendsThemAll) {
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
    ASSERT_TRUE(waitForPending(ours(), pending));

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
                         ::testing::Values(500, IOV_MAX, IOV_MAX + 476, kManyBuffers));

}  // namespace
