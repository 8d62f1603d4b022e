// Socket buffer options of both endpoint classes, the non-blocking switch,
// the zero-time-out readiness probes and the address accessors, against raw
// peers on 127.0.0.1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/console.h"
#include "support/endpoints.h"
#include "support/sockets.h"
#include "support/test_run.h"
#include "tarnik/net/tcp_client.h"
#include "tarnik/net/tcp_server.h"

namespace {

using namespace testsupport;
using Client = TARNIKnet_tcpClient_c;
using Server = TARNIKnet_tcpServer_c;

// A size no socket starts with here, even once the system doubles it.
constexpr int kBufferSize = 6000;

// Compared with the whole output, so the wording and the final newline count. The listener's rows
// use the same two texts.
const std::string kReadRefused =
    "TARNIKnet_tcpClient_c::setSockOptions: Cannot create a large enough socket buffer for "
    "Read.\n";
const std::string kWriteRefused =
    "TARNIKnet_tcpClient_c::setSockOptions: Cannot create a large enough socket buffer for "
    "Write.\n";

// Asks the system directly, not the class under test. A failed query gives -1, which is no
// possible size.
int bufferSize(int fd, int option) {
    int value = -1;
    socklen_t size = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, option, &value, &size) != 0) {
        return -1;
    }
    return value;
}

// Puts a pipe at descriptor 0, so that a closed endpoint's handle 0 is
// certainly no socket; the write end is returned.
Descriptor standardInputAsPipe() {
    // dup2 closes whatever was descriptor 0 and puts the pipe's read end there; the first number
    // for that end is then no longer needed. A pipe refuses socket calls but has file status
    // flags, and the tests use both properties.
    int ends[2];
    if (::pipe(ends) != 0) {
        // An empty Descriptor means that no pipe could be made; the callers assert on it before
        // going on.
        return Descriptor();
    }
    ::dup2(ends[0], STDIN_FILENO);
    ::close(ends[0]);
    return Descriptor(ends[1]);
}

// --- setSockOptions on either class ---

enum class Kind { Connection, Listener };
// The buffer a code is expected to change; the other one must keep its size, and with Nothing both
// must.
enum class Effect { ReceiveBuffer, SendBuffer, Nothing };

// One endpoint of either class, seen through what the option tests need.
struct AnyEndpoint {
    // Exactly one of the two pointers is set, by the constructor, and every method tells the class
    // by whether client is set.
    std::unique_ptr<Client> client;
    std::unique_ptr<Server> server;

    explicit AnyEndpoint(Kind kind) {
        if (kind == Kind::Connection) {
            client = std::make_unique<Client>();
        } else {
            server = std::make_unique<Server>();
        }
    }
    int handle() { return client ? client->socketHandle() : server->getSocketHandle(); }
    // Hands the number on as it is, so a code of the other class really reaches the endpoint.
    void setSockOptions(int option, int value) {
        if (client) {
            client->setSockOptions(option, value);
        } else {
            server->setSockOptions(option, value);
        }
    }
};

struct OptionCase {
    const char* name;
    Kind kind;
    int option;
    Effect effect;
};

void PrintTo(const OptionCase& c, std::ostream* out) { *out << c.name; }

class SetSockOptions : public ::testing::TestWithParam<OptionCase> {};

TEST_P(SetSockOptions, ChangesOnlyTheBufferOfItsOwnCodeAndPrintsNothing) {
    const OptionCase& c = GetParam();
    ensureRuntime();
    AnyEndpoint endpoint(c.kind);
    const int fd = endpoint.handle();
    // A usable handle is above 0 here: -1 stands for a socket that could not be created and 0 for
    // a closed endpoint.
    ASSERT_GT(fd, 0);
    // Both sizes are read before the change, because the system's defaults are not known in
    // advance.
    const int receiveBefore = bufferSize(fd, SO_RCVBUF);
    const int sendBefore = bufferSize(fd, SO_SNDBUF);

    StdoutCapture capture;
    endpoint.setSockOptions(c.option, kBufferSize);
    // Silence is expected for ignored codes too, so a caller gets no hint that a code belonged to
    // the other class.
    EXPECT_EQ(capture.finish(), "");

    const int receiveAfter = bufferSize(fd, SO_RCVBUF);
    const int sendAfter = bufferSize(fd, SO_SNDBUF);
    // The system keeps twice the size it is given.
    if (c.effect == Effect::ReceiveBuffer) {
        // Where the system doubles, 6000 reads back as 12000. The test asks for a changed size of
        // at least 6000, which does not tie it to the doubling.
        EXPECT_NE(receiveAfter, receiveBefore);
        EXPECT_GE(receiveAfter, kBufferSize);
    } else {
        EXPECT_EQ(receiveAfter, receiveBefore);
    }
    if (c.effect == Effect::SendBuffer) {
        EXPECT_NE(sendAfter, sendBefore);
        EXPECT_GE(sendAfter, kBufferSize);
    } else {
        EXPECT_EQ(sendAfter, sendBefore);
    }
}

// Each class gets its own two codes, the two of the other class and two further numbers. The other
// class's codes must change nothing, so the codes of the two classes have to stay distinct.
INSTANTIATE_TEST_SUITE_P(
    Codes, SetSockOptions,
    ::testing::Values(OptionCase{"ConnectionReadBufferSize", Kind::Connection,
                                 Client::ReadBufferSize, Effect::ReceiveBuffer},
                      OptionCase{"ConnectionWriteBufferSize", Kind::Connection,
                                 Client::WriteBufferSize, Effect::SendBuffer},
                      OptionCase{"ConnectionGivenListenersReadCode", Kind::Connection,
                                 Server::ReadBufferSize, Effect::Nothing},
                      OptionCase{"ConnectionGivenListenersWriteCode", Kind::Connection,
                                 Server::WriteBufferSize, Effect::Nothing},
                      OptionCase{"ConnectionGivenZero", Kind::Connection, 0, Effect::Nothing},
                      OptionCase{"ConnectionGivenMinusThirteen", Kind::Connection, -13,
                                 Effect::Nothing},
                      OptionCase{"ListenerReadBufferSize", Kind::Listener, Server::ReadBufferSize,
                                 Effect::ReceiveBuffer},
                      OptionCase{"ListenerWriteBufferSize", Kind::Listener, Server::WriteBufferSize,
                                 Effect::SendBuffer},
                      OptionCase{"ListenerGivenConnectionsReadCode", Kind::Listener,
                                 Client::ReadBufferSize, Effect::Nothing},
                      OptionCase{"ListenerGivenConnectionsWriteCode", Kind::Listener,
                                 Client::WriteBufferSize, Effect::Nothing},
                      OptionCase{"ListenerGivenOne", Kind::Listener, 1, Effect::Nothing},
                      OptionCase{"ListenerGivenFour", Kind::Listener, 4, Effect::Nothing}),
    [](const auto& test) { return std::string(test.param.name); });

// How an endpoint is without a usable socket: its creation failed (handle
// -1, set by hand here), or it was closed (handle 0).
enum class Broken { NoSocket, Closed };

struct RefusalCase {
    const char* name;
    Kind kind;
    // NoSocket appears in the table with connections only, since the test has no step that gives a
    // listener the handle -1.
    Broken broken;
    int option;
    // The complete output; empty for a code of the other class, which is ignored before the
    // missing socket matters.
    std::string expected;
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class SetSockOptionsRefused : public ::testing::TestWithParam<RefusalCase> {};

// Every size is refused, with the message of its option; a code of the other
// class is still ignored without a word. Both classes name the connection
// class in the message.
TEST_P(SetSockOptionsRefused, PrintsTheMessageOfItsOption) {
    const RefusalCase& c = GetParam();
    ensureRuntime();
    // A closed endpoint's handle is 0. Were standard input a socket, the option could be set on it
    // and no message would come; on a pipe the system must refuse. The write end is held until the
    // test ends.
    const Descriptor input = standardInputAsPipe();
    ASSERT_TRUE(input);
    AnyEndpoint endpoint(c.kind);
    if (endpoint.client) {
        endpoint.client->Close();
        if (c.broken == Broken::NoSocket) {
            // Comes after Close, so that the real socket is released before its handle is
            // overwritten.
            endpoint.client->setSocketHandle(tarnik::kInvalidSocket);
        }
    } else {
        endpoint.server->close();
    }
    // Makes sure of the starting state. It would also stop a listener row marked NoSocket, because
    // close leaves 0 and not -1.
    ASSERT_EQ(endpoint.handle(), c.broken == Broken::NoSocket ? -1 : 0);

    StdoutCapture capture;
    endpoint.setSockOptions(c.option, kBufferSize);
    EXPECT_EQ(capture.finish(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    WithoutSocket, SetSockOptionsRefused,
    ::testing::Values(RefusalCase{"ConnectionReadBufferSize", Kind::Connection, Broken::NoSocket,
                                  Client::ReadBufferSize, kReadRefused},
                      RefusalCase{"ConnectionWriteBufferSize", Kind::Connection, Broken::NoSocket,
                                  Client::WriteBufferSize, kWriteRefused},
                      RefusalCase{"ConnectionGivenListenersCode", Kind::Connection,
                                  Broken::NoSocket, Server::ReadBufferSize, ""},
                      RefusalCase{"ClosedConnectionReadBufferSize", Kind::Connection,
                                  Broken::Closed, Client::ReadBufferSize, kReadRefused},
                      RefusalCase{"ClosedListenerReadBufferSize", Kind::Listener, Broken::Closed,
                                  Server::ReadBufferSize, kReadRefused},
                      RefusalCase{"ClosedListenerWriteBufferSize", Kind::Listener, Broken::Closed,
                                  Server::WriteBufferSize, kWriteRefused},
                      RefusalCase{"ClosedListenerGivenConnectionsCode", Kind::Listener,
                                  Broken::Closed, Client::WriteBufferSize, ""}),
    [](const auto& test) { return std::string(test.param.name); });

// --- setNonBlocking ---

TEST(SetNonBlocking, SwitchesTheSocketSoThatARawReceiveFailsAtOnce) {
    ensureRuntime();
    ConnectedEndpoint c;
    ASSERT_TRUE(c.ready());
    // Checked in two ways: by the flag that the system keeps and by how a plain receive behaves.
    // The receive has no flags of its own and the peer has sent nothing, so on a blocking socket
    // it would wait.
    EXPECT_EQ(c.endpoint.setNonBlocking(), 0);
    EXPECT_NE(::fcntl(c.fd(), F_GETFL) & O_NONBLOCK, 0);
    char byte = 0;
    errno = 0;
    EXPECT_EQ(::recv(c.fd(), &byte, 1, 0), -1);
    // POSIX lets the two names be different numbers, so either one is accepted.
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
    // A second switch is no change and still succeeds.
    EXPECT_EQ(c.endpoint.setNonBlocking(), 0);
}

TEST(SetNonBlocking, ImmediateReadStillFindsNoData) {
    ensureRuntime();
    ConnectedEndpoint c;
    ASSERT_TRUE(c.ready());
    ASSERT_EQ(c.endpoint.setNonBlocking(), 0);
    char buffer[64] = {};
    int count = sizeof buffer;
    EXPECT_EQ(c.endpoint.Read(buffer, &count, Client::Immediate), Client::NoData);
    // Read leaves the count as it was offered when it finds no data, unlike ReadNow, which sets it
    // to 0.
    EXPECT_EQ(count, 64);
}

// The parameter is the endpoint's time-out in seconds, or WaitForever; the wait inside Read has to
// work with a limit and without one.
class SetNonBlockingRead : public ::testing::TestWithParam<int> {};

// The second half is sent only once Read has taken the first, so Read must
// meet an empty non-blocking socket and wait through its select.
TEST_P(SetNonBlockingRead, StillWaitsForTheWholeCount) {
    ensureRuntime();
    ConnectedEndpoint c;
    ASSERT_TRUE(c.ready());
    ASSERT_EQ(c.endpoint.setNonBlocking(), 0);
    c.endpoint.setTimeOutSeconds(GetParam());

    constexpr int kHalf = 32;
    std::vector<char> data(2 * kHalf);
    for (std::size_t i = 0; i < data.size(); ++i) {
        // The letters repeat after 26 bytes while a half has 32, so the second half begins with
        // 'g' (32 % 26 = 6) and not with 'a'. Halves swapped or written twice would be noticed.
        data[i] = static_cast<char>('a' + i % 26);
    }
    std::vector<char> received(data.size(), '\0');
    int count = static_cast<int>(data.size());
    ASSERT_TRUE(sendAll(c.peer.get(), data.data(), kHalf));
    // The first half is there before Read starts, so Read meets data first and the empty socket
    // afterwards.
    ASSERT_TRUE(waitReadable(c.fd()));
    // Read fills received and count from the other thread; neither may be touched here until
    // reading.get() has returned.
    auto reading = std::async(std::launch::async, [&] {
        return c.endpoint.Read(received.data(), &count, Client::Blocking);
    });
    // The Read in progress takes the first half.
    waitForQueued(c.fd(), 0);
    ASSERT_TRUE(sendAll(c.peer.get(), data.data() + kHalf, kHalf));
    // The peer's shutdown ends the stream, so a Read that is stuck comes back and the get() below
    // cannot hang.
    if (reading.wait_for(kGenerousWait) != std::future_status::ready) {
        shutdownBoth(c.peer.get());
        ADD_FAILURE() << "Read did not end";
    }
    EXPECT_EQ(reading.get(), Client::Ok);
    // The count is the whole 64: a Read that returned after the first half would leave 32 here.
    EXPECT_EQ(count, 2 * kHalf);
    EXPECT_EQ(received, data);
}

// Thirty seconds is long enough not to run out between the two halves, so both runs expect the
// same result.
INSTANTIATE_TEST_SUITE_P(TimeOuts, SetNonBlockingRead, ::testing::Values(Client::WaitForever, 30),
                         [](const auto& test) {
                             return test.param == Client::WaitForever
                                        ? std::string("WaitForever")
                                        : std::string("ThirtySeconds");
                         });

// A closed endpoint's handle is 0, the number of standard input: switching it
// must not make the program's input non-blocking.
TEST(SetNonBlocking, OnAClosedEndpointFailsAndLeavesStandardInputAlone) {
    ensureRuntime();
    // With a pipe at 0 the flag could really be set by mistake, and reading the flags before and
    // after would show it.
    const Descriptor input = standardInputAsPipe();
    ASSERT_TRUE(input);
    const int flagsBefore = ::fcntl(STDIN_FILENO, F_GETFL);

    Client endpoint;
    endpoint.Close();
    // Must fail although fcntl itself would succeed on descriptor 0: a closed endpoint has to be
    // recognised before the call reaches the system.
    EXPECT_EQ(endpoint.setNonBlocking(), tarnik::kSocketError);
    EXPECT_EQ(::fcntl(STDIN_FILENO, F_GETFL), flagsBefore);
}

// --- Linger ---

struct LingerCase {
    const char* name;
    bool on;
    int seconds;
    // Differs from what was asked for when the time lies outside 0 to 65535.
    bool readOn;      // what the system then reads back
    int readSeconds;  // the record holds 16 bits: the time is kept within them
};

// 100000 has to be held at 65535; merely cut to 16 bits it would become 100000 - 65536 = 34464, a
// much shorter time. In the same way -3 becomes 0 and not a large unsigned number.
constexpr LingerCase kLingerCases[] = {
    {"Off", false, 0, false, 0},
    {"OnForFiveSeconds", true, 5, true, 5},
    {"OnBeyondTheRecordsReach", true, 100000, true, 65535},
    {"OnForANegativeTime", true, -3, true, 0},
};

class SetLinger : public ::testing::TestWithParam<LingerCase> {};

// Connect set linger on for 1000 seconds; the endpoint changes it.
TEST_P(SetLinger, ChangesWhatTheConnectSet) {
    const LingerCase& c = GetParam();
    ensureRuntime();
    ConnectedEndpoint connected;
    ASSERT_TRUE(connected.ready());
    EXPECT_EQ(connected.endpoint.setLinger(c.on, c.seconds), 0);
    const RawOptions options = readOptions(connected.fd());
    ASSERT_TRUE(options.read);
    EXPECT_EQ(options.lingerOn, c.readOn);
    // With linger off the seconds have no effect, so they are not compared.
    if (c.readOn) {
        EXPECT_EQ(options.lingerSeconds, c.readSeconds);
    }
}

INSTANTIATE_TEST_SUITE_P(Linger, SetLinger, ::testing::ValuesIn(kLingerCases),
                         [](const auto& test) { return std::string(test.param.name); });

// A closed endpoint's handle is 0: with a socket there, the switch must not
// reach it.
TEST(SetLingerOnAClosedEndpoint, FailsAndLeavesDescriptorZeroAlone) {
    ensureRuntime();
    // This needs a socket at 0, not a pipe: a pipe would refuse the option by itself, and the test
    // would pass even if the endpoint had tried. After dup2 both descriptors name the same socket.
    const Descriptor socketAtZero(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_TRUE(socketAtZero);
    ASSERT_EQ(::dup2(socketAtZero.get(), STDIN_FILENO), STDIN_FILENO);
    Client endpoint;
    endpoint.Close();
    EXPECT_EQ(endpoint.setLinger(true, 7), tarnik::kSocketError);
    const RawOptions options = readOptions(STDIN_FILENO);
    ASSERT_TRUE(options.read);
    // A new socket has linger off, so finding it on would mean that the call had reached
    // descriptor 0.
    EXPECT_FALSE(options.lingerOn);
}

// --- Readiness probes ---

enum class State {
    // The order has no meaning; bringInto turns each value into real conditions on the connection.
    Idle,
    InputWaiting,
    PeerClosed,
    SendBufferFull,
    SendBufferFullWithInput,
    EndpointClosed
};

struct ProbeCase {
    const char* name;
    State state;
    // The three expected answers, from probeRead, probeWrite and probeReadWrite in that order.
    int read;
    int write;
    int readWrite;
};

void PrintTo(const ProbeCase& c, std::ostream* out) { *out << c.name; }

// Brings a fresh connection into the state and, where the network takes part, waits until the
// endpoint can see it; false means that it was not reached. Without the waits a probe could answer
// for the moment before.
bool bringInto(State state, ConnectedEndpoint& c) {
    const char input[] = "input";
    switch (state) {
        case State::Idle: return true;
        case State::InputWaiting:
            return sendAll(c.peer.get(), input, sizeof input) && waitReadable(c.fd());
        // Closing the raw peer is seen at the endpoint only after a moment, hence the wait for the
        // hang-up.
        case State::PeerClosed: c.peer.reset(); return waitForHangUp(c.fd());
        case State::SendBufferFull: return fillUntilNotWritable(c.fd());
        case State::SendBufferFullWithInput:
            // The two directions have separate buffers, so the peer's input still arrives while
            // the endpoint's sending side is full.
            return fillUntilNotWritable(c.fd()) && sendAll(c.peer.get(), input, sizeof input) &&
                   waitReadable(c.fd());
        case State::EndpointClosed: c.endpoint.Close(); return true;
    }
    // Reached only by a value outside the enumeration; false then stops the test at its assertion.
    return false;
}

class Probes : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(Probes, AnswerTheReadinessOfTheMoment) {
    const ProbeCase& p = GetParam();
    ensureRuntime();
    ConnectedEndpoint c;
    ASSERT_TRUE(c.ready());
    ASSERT_TRUE(bringInto(p.state, c));
    // All three probes look at the same unchanged state, so their answers can be compared: the
    // third must combine the first two.
    EXPECT_EQ(c.endpoint.probeRead(), p.read);
    EXPECT_EQ(c.endpoint.probeWrite(), p.write);
    EXPECT_EQ(c.endpoint.probeReadWrite(), p.readWrite);
    // Probing takes nothing: the answers stay the same.
    EXPECT_EQ(c.endpoint.probeReadWrite(), p.readWrite);
}

// A closed peer counts as ready to read, because a receive would return at once with the end of
// the stream, and as ready to write, because the send buffer has room. With a full buffer and
// input waiting, the combined probe answers ReadyToRead alone.
INSTANTIATE_TEST_SUITE_P(
    States, Probes,
    ::testing::Values(ProbeCase{"Idle", State::Idle, Client::NotReady, Client::ReadyToWrite,
                                Client::ReadyToWrite},
                      ProbeCase{"InputWaiting", State::InputWaiting, Client::ReadyToRead,
                                Client::ReadyToWrite, Client::ReadyToReadAndWrite},
                      ProbeCase{"PeerClosed", State::PeerClosed, Client::ReadyToRead,
                                Client::ReadyToWrite, Client::ReadyToReadAndWrite},
                      ProbeCase{"SendBufferFull", State::SendBufferFull, Client::NotReady,
                                Client::NotReady, Client::NotReady},
                      ProbeCase{"SendBufferFullWithInput", State::SendBufferFullWithInput,
                                Client::ReadyToRead, Client::NotReady, Client::ReadyToRead},
                      // The wait fails on handle 0 and leaves no handle in the sets.
                      ProbeCase{"EndpointClosed", State::EndpointClosed, Client::NotReady,
                                Client::NotReady, Client::NotReady}),
    [](const auto& test) { return std::string(test.param.name); });

// An idle probe answers at once even on an endpoint whose transfers wait
// without limit: it never blocks.
TEST(ProbeRead, OnAnIdleConnectionWithoutTimeLimitAnswersAtOnce) {
    ensureRuntime();
    ConnectedEndpoint c;
    ASSERT_TRUE(c.ready());
    // The point of the test depends on this default: a probe that used the endpoint's time-out
    // would wait without limit.
    ASSERT_EQ(c.endpoint.getTimeOutSeconds(), Client::WaitForever);
    auto probing = std::async(std::launch::async, [&] { return c.endpoint.probeRead(); });
    if (probing.wait_for(kGenerousWait) != std::future_status::ready) {
        // Closing the peer makes the socket readable, which ends a probe that waits after all, so
        // that get() returns.
        c.peer.reset();
        ADD_FAILURE() << "probeRead waited";
    }
    EXPECT_EQ(probing.get(), Client::NotReady);
}

// --- Address accessors ---

TEST(Accessors, AfterConnectNameTheServerAndThePortThePeerSees) {
    ensureRuntime();
    ConnectedEndpoint c;
    ASSERT_TRUE(c.ready());
    EXPECT_EQ(c.endpoint.getPeerPort(), c.listener.port());
    // The address is in network byte order, as the system's address record holds it, so the host's
    // constant has to be converted before the comparison.
    EXPECT_EQ(c.endpoint.getPeerIP(), static_cast<int>(htonl(INADDR_LOOPBACK)));
    // Sixteen bytes hold the longest dotted address, 15 characters, and its terminator. The first
    // text shows whether the call wrote anything.
    char text[16] = "unwritten";
    c.endpoint.getPeerIPText(text);
    EXPECT_STREQ(text, "127.0.0.1");
    const int local = c.endpoint.getLocalPort();
    EXPECT_GT(local, 0);
    // The port the endpoint reports has to agree with both outside views: the one its peer sees
    // and the one the system gives for its own socket.
    EXPECT_EQ(local, peerPort(c.peer.get()));
    EXPECT_EQ(local, localPort(c.fd()));
}

// Port 0 asks the system for a port; the listener tells which it was given.
TEST(Accessors, AListenerNamesThePortItIsBoundTo) {
    ensureRuntime();
    Server server;
    EXPECT_EQ(server.getLocalPort(), 0) << "before init the socket is bound to no port";
    ASSERT_EQ(server.init(0), 1);
    const int port = server.getLocalPort();
    EXPECT_GT(port, 0);
    EXPECT_EQ(port, localPort(server.getSocketHandle()));
    // Connecting shows that the number is a port that really listens. No accept is needed, since
    // the system completes the connection by itself.
    Descriptor peer = connectTo(port);
    EXPECT_TRUE(peer);
    server.close();
    // After close the answer is 0 again, as before init, and not the port last used.
    EXPECT_EQ(server.getLocalPort(), 0);
}

TEST(Accessors, OnAnAcceptedEndpointNameTheConnectingPeer) {
    ensureRuntime();
    TARNIKnet_blockingTcpServer_c server;
    ASSERT_EQ(server.init(0), 1);
    const int serverPort = localPort(server.getSocketHandle());
    // The peer connects first, so that acceptConnection finds a connection pending and does not
    // have to wait for one.
    Descriptor peer = connectTo(serverPort);
    ASSERT_TRUE(peer);
    // The accepted endpoint belongs to the caller, so the pointer deletes it, also when an
    // assertion ends the test.
    std::unique_ptr<Client> endpoint(server.acceptConnection());
    ASSERT_NE(endpoint, nullptr);
    // The views cross over: the endpoint's peer port is the raw socket's own port, and the
    // endpoint's own port is the one the server listens on.
    EXPECT_EQ(endpoint->getPeerPort(), localPort(peer.get()));
    EXPECT_EQ(endpoint->getLocalPort(), serverPort);
    char text[16] = "unwritten";
    endpoint->getPeerIPText(text);
    EXPECT_STREQ(text, "127.0.0.1");
}

}  // namespace
