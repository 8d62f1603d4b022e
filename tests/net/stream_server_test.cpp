// The listening endpoint: set-up, the accept operations, and which endpoints
// answer socketHandle() with their handle.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string>

#include "support/console.h"
#include "support/sockets.h"
#include "support/test_run.h"
#include "tarnik/net/socket_errors.h"
#include "tarnik/net/tcp_client.h"
#include "tarnik/net/tcp_server.h"

namespace {

using namespace testsupport;
using Client = TARNIKnet_tcpClient_c;
using Server = TARNIKnet_blockingTcpServer_c;

// The descriptors this process has open (the listing's own left out).
std::set<int> openDescriptors() {
    std::set<int> open;
    DIR* listing = ::opendir("/proc/self/fd");
    if (listing == nullptr) {
        return open;
    }
    // Reading the directory takes a descriptor of its own, which shows up in the listing. It is
    // closed before the set is returned, so leaving it in would report a number that is no longer
    // open.
    const int own = ::dirfd(listing);
    while (const dirent* entry = ::readdir(listing)) {
        // This passes over "." and "..", which atoi would turn into 0 and so report standard input
        // as open whether it is or not.
        if (entry->d_name[0] == '.') {
            continue;
        }
        const int fd = std::atoi(entry->d_name);
        if (fd != own) {
            open.insert(fd);
        }
    }
    ::closedir(listing);
    return open;
}

// The difference goes one way: {0, 1, 2} before and {0, 1, 2, 7} after gives {7}, while a
// descriptor that was closed in between is not reported. The tests compare whole sets when they
// need to see that too.
std::set<int> added(const std::set<int>& before, const std::set<int>& after) {
    std::set<int> extra;
    for (int fd : after) {
        if (before.count(fd) == 0) {
            extra.insert(fd);
        }
    }
    return extra;
}

sockaddr_in localAddress(int fd) {
    // Zeroed first, so a failed call reads as port 0 and family 0. The fields stay in network byte
    // order: callers convert with ntohs, or compare them with another field in the same order.
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    return address;
}

sockaddr_in peerAddress(int fd) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size);
    return address;
}

// Asks the system rather than the server, so the tests can hold the server's own address record
// against an independent answer.
int boundPort(const TARNIKnet_tcpServer_c& server) {
    return ntohs(localAddress(server.getSocketHandle()).sin_port);
}

// Fits options whose value is a plain int; SO_LINGER fills a structure and has its own reader
// below.
int intOption(int fd, int level, int option) {
    int value = -1;
    socklen_t size = sizeof value;
    ::getsockopt(fd, level, option, &value, &size);
    return value;
}

::linger lingerOption(int fd) {
    ::linger value{-1, -1};
    // Both fields start at -1, so a failed call cannot pass for the 1 and 1000 that the tests
    // expect.
    socklen_t size = sizeof value;
    ::getsockopt(fd, SOL_SOCKET, SO_LINGER, &value, &size);
    return value;
}

// A server set up on a port the system picks, with its messages kept off the
// console.
struct Listening {
    Server server;
    int result = 0;
    std::string printed;

    // A constructor cannot use the ASSERT macros, which return from the function, so the outcome
    // is kept in result and each test checks it before going on.
    Listening() {
        ensureRuntime();
        StdoutCapture console;
        result = server.init(0);
        printed = console.finish();
    }
    int port() const { return boundPort(server); }
};

// --- Set-up ---

TEST(StreamServerInit, SetsItsOptionsBindsEveryAddressAndListensQuietly) {
    Listening l;
    EXPECT_EQ(l.result, 1);
    EXPECT_EQ(l.printed, "");
    const int fd = l.server.getSocketHandle();
    EXPECT_NE(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 0);
    EXPECT_NE(intOption(fd, SOL_SOCKET, SO_REUSEADDR), 0);
    EXPECT_EQ(lingerOption(fd).l_onoff, 1);
    EXPECT_EQ(lingerOption(fd).l_linger, 1000);
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_ACCEPTCONN), 1);
    EXPECT_EQ(localAddress(fd).sin_addr.s_addr, htonl(INADDR_ANY));
    // Port 0 in the request means "choose one", so a bound socket must report some other number.
    EXPECT_NE(l.port(), 0);
    // Asked for port 0: the record names the port the system chose.
    EXPECT_EQ(ntohs(l.server.getListenAddress().port), l.port());
    EXPECT_EQ(l.server.getListenAddress().family, tarnik::kAddressFamilyIPv4);
    EXPECT_EQ(l.server.getListenAddress().address, htonl(INADDR_ANY));
    EXPECT_EQ(l.server.getTimeOutSeconds(), TARNIKnet_tcpServer_c::WaitForever);
    // The system completes the connection from the listen queue, so this succeeds without an
    // accept and shows that the port really takes connections.
    Descriptor client = connectTo(l.port());
    EXPECT_TRUE(client);
}

// The parameter is the number of times 65536 is added to the port, which changes only the bits
// above the low 16.
class StreamServerPort : public ::testing::TestWithParam<int> {};

// Only the low 16 bits of the port count.
TEST_P(StreamServerPort, UsesTheLowSixteenBits) {
    ensureRuntime();
    const int port = freePort();
    ASSERT_GT(port, 0);
    Server server;
    // With port 40000 and parameter 2, init gets 40000 + 131072 = 171072, whose low 16 bits are
    // 40000 again. Both the bound socket and the address record must show the reduced number.
    ASSERT_EQ(server.init(port + GetParam() * 65536), 1);
    EXPECT_EQ(boundPort(server), port);
    EXPECT_EQ(ntohs(server.getListenAddress().port), port);
}

// The values apply to every TEST_P of the fixture, including the bind failure test below, which is
// therefore run with the same four. 0 is the plain case without excess bits.
INSTANTIATE_TEST_SUITE_P(Endpoint, StreamServerPort, ::testing::Values(0, 1, 2, 100),
                         [](const auto& test) {
                             return "Plus" + std::to_string(test.param) + "x65536";
                         });

// Linux refuses a second bind to a port that somebody listens on, whatever
// SO_REUSEADDR says.
TEST_P(StreamServerPort, ReportsABindFailureAndGivesZero) {
    ensureRuntime();
    RawListener holder;
    Server server;
    StdoutCapture console;
    const int result = server.init(holder.port() + GetParam() * 65536);
    // Read straight after init, before finishing the capture, whose own calls may change errno.
    // The value is the library's number for the error, not the system's.
    const int error = errno;
    EXPECT_EQ(console.finish(), "TARNIKnet_tcpServer_c::init: Can't bind local address.\n");
    EXPECT_EQ(result, 0);
    // The cause, for the caller's own message.
    EXPECT_EQ(error, tarnik::kAddressInUse);
}

TEST(StreamServerInit, SecondServerOnTheSamePortFails) {
    Listening first;
    ASSERT_EQ(first.result, 1);
    Server second;
    StdoutCapture console;
    EXPECT_EQ(second.init(first.port()), 0);
    EXPECT_EQ(console.finish(), "TARNIKnet_tcpServer_c::init: Can't bind local address.\n");
}

// --- Accepting ---

struct AcceptCase {
    const char* name;
    // The caller owns the endpoint that comes back. The common Client* return type lets one test
    // body serve all the accept operations, whichever class they create.
    std::function<Client*(Server&)> accept;
    bool blockingEndpoint;
};

void PrintTo(const AcceptCase& c, std::ostream* out) { *out << c.name; }

const AcceptCase kAcceptCases[] = {
    {"CheckForNewConnections",
     [](Server& s) {
         // The wait is handed over in a named variable; the zero-second test further down reads it
         // back after the call.
         int seconds = static_cast<int>(kGenerousWait.count());
         return s.checkForNewConnections(seconds);
     },
     false},
    {"WaitForNewConnection", [](Server& s) { return s.waitForNewConnection(); }, false},
    {"AcceptConnection", [](Server& s) -> Client* { return s.acceptConnection(); }, true},
    // An event loop's accept: it waits for nothing, so the connection is
    // awaited first. Its endpoint adopts the accepted socket without
    // opening one of its own; linger comes from the listener.
    {"AcceptNow",
     [](Server& s) -> Client* {
         // A failed switch to non-blocking mode, or no connection within the wait, gives null,
         // which the tests report as a missing endpoint.
         if (s.setNonBlocking() != 0 || !waitReadable(s.getSocketHandle())) {
             return nullptr;
         }
         return s.acceptNow();
     },
     false},
};

class StreamAccept : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(StreamAccept, GivesAnEndpointThatHoldsOnlyTheAcceptedSocket) {
    const AcceptCase& c = GetParam();
    Listening l;
    ASSERT_EQ(l.result, 1);
    Descriptor peer = connectTo(l.port());
    ASSERT_TRUE(peer);
    // The client's local address is what the server sees as the remote one, so this port
    // identifies the connection in the checks below.
    const sockaddr_in peerSide = localAddress(peer.get());

    // Taken after the client has connected, so its socket is already in the set and only what the
    // accept adds can differ.
    const std::set<int> before = openDescriptors();
    StdoutCapture console;
    std::unique_ptr<Client> endpoint(c.accept(l.server));
    EXPECT_EQ(console.finish(), "");
    ASSERT_NE(endpoint, nullptr);
    const std::set<int> after = openDescriptors();

    EXPECT_EQ(dynamic_cast<TARNIKnet_blockingTcpClient_c*>(endpoint.get()) != nullptr,
              c.blockingEndpoint);
    EXPECT_EQ(endpoint->getTimeOutSeconds(), Client::WaitForever);

    const tarnik::SocketAddress& peerRecord = endpoint->getPeerAddress();
    EXPECT_EQ(peerRecord.family, tarnik::kAddressFamilyIPv4);
    EXPECT_EQ(peerRecord.address, htonl(INADDR_LOOPBACK));
    // Both ports are in network order, so they are compared without conversion.
    EXPECT_EQ(peerRecord.port, peerSide.sin_port);

    // The one new descriptor is the accepted connection to this peer: the
    // socket the endpoint's construction opened is gone again.
    const int handle = endpoint->socketHandle();
    // Comparing the whole set, not just looking for the handle, makes a second socket left open
    // fail the test.
    EXPECT_EQ(added(before, after), std::set<int>{handle});
    EXPECT_EQ(peerAddress(handle).sin_port, peerSide.sin_port);
    EXPECT_EQ(ntohs(localAddress(handle).sin_port), l.port());
    EXPECT_EQ(lingerOption(handle).l_onoff, 1);
    EXPECT_EQ(lingerOption(handle).l_linger, 1000);

    // Deleting the endpoint must close the accepted socket: its number leaves the process's set,
    // and the client sees the connection end.
    endpoint.reset();
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_TRUE(waitForClose(peer.get()));
}

TEST_P(StreamAccept, TakesConnectionsInTheOrderTheyArrived) {
    const AcceptCase& c = GetParam();
    Listening l;
    ASSERT_EQ(l.result, 1);
    // The second connect starts only after the first has returned, which fixes the order. The two
    // clients are told apart by their local ports.
    Descriptor first = connectTo(l.port());
    Descriptor second = connectTo(l.port());
    ASSERT_TRUE(first && second);
    for (const Descriptor* peer : {&first, &second}) {
        std::unique_ptr<Client> endpoint(c.accept(l.server));
        ASSERT_NE(endpoint, nullptr);
        EXPECT_EQ(endpoint->getPeerAddress().port, localAddress(peer->get()).sin_port);
    }
}

INSTANTIATE_TEST_SUITE_P(Endpoint, StreamAccept, ::testing::ValuesIn(kAcceptCases),
                         [](const auto& test) { return std::string(test.param.name); });

struct NothingCase {
    const char* name;
    bool closeFirst;
    std::function<Client*(Server&)> accept;
};

void PrintTo(const NothingCase& c, std::ostream* out) { *out << c.name; }

const NothingCase kNothingCases[] = {
    {"CheckZeroSecondsNothingPending", false,
     [](Server& s) {
         int seconds = 0;
         return s.checkForNewConnections(seconds);
     }},
    {"CheckOneSecondNothingPending", false,
     [](Server& s) {
         // With nothing pending this row waits out its time, so it covers the expiry of a real
         // wait, while the zero-second row covers a single look.
         int seconds = 1;
         return s.checkForNewConnections(seconds);
     }},
    {"CheckOnAClosedServer", true,
     [](Server& s) {
         int seconds = static_cast<int>(kGenerousWait.count());
         return s.checkForNewConnections(seconds);
     }},
    {"WaitOnAClosedServer", true, [](Server& s) { return s.waitForNewConnection(); }},
};

class StreamAcceptNothing : public ::testing::TestWithParam<NothingCase> {};

TEST_P(StreamAcceptNothing, GivesNullWithoutAMessage) {
    const NothingCase& c = GetParam();
    Listening l;
    ASSERT_EQ(l.result, 1);
    if (c.closeFirst) {
        EXPECT_EQ(l.server.close(), 0);
        // A closed server has handle 0, unlike one that never got a socket, which has -1.
        EXPECT_EQ(l.server.getSocketHandle(), 0);
    }
    StdoutCapture console;
    // Held in a unique_ptr although null is expected, so an endpoint returned by mistake is still
    // deleted.
    std::unique_ptr<Client> endpoint(c.accept(l.server));
    EXPECT_EQ(console.finish(), "");
    EXPECT_EQ(endpoint, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Endpoint, StreamAcceptNothing, ::testing::ValuesIn(kNothingCases),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(StreamAcceptPending, CheckWithZeroSecondsTakesAConnectionThatIsAlreadyPending) {
    Listening l;
    ASSERT_EQ(l.result, 1);
    Descriptor peer = connectTo(l.port());
    ASSERT_TRUE(peer);
    // The connection is complete once the listening socket reads as ready.
    pollfd entry{l.server.getSocketHandle(), POLLIN, 0};
    // The client's connect can return before the listening side has the connection ready. A
    // zero-second check does not wait for it, so without this poll the result would depend on
    // timing.
    ASSERT_EQ(::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(kGenerousWait).count())),
              1);
    int seconds = 0;
    std::unique_ptr<Client> endpoint(l.server.checkForNewConnections(seconds));
    ASSERT_NE(endpoint, nullptr);
    EXPECT_EQ(seconds, 0);
    EXPECT_EQ(endpoint->getPeerAddress().port, localAddress(peer.get()).sin_port);
}

// --- socketHandle() ---

struct HandleCase {
    const char* name;
    // A factory rather than a ready object, so that construction happens inside the test, between
    // the two descriptor snapshots.
    std::function<TARNIKnet_socketbase_c*()> make;
    bool isServer;
};

void PrintTo(const HandleCase& c, std::ostream* out) { *out << c.name; }

const HandleCase kHandleCases[] = {
    {"TcpServer", [] { return new TARNIKnet_tcpServer_c(); }, true},
    {"BlockingTcpServer", [] { return new TARNIKnet_blockingTcpServer_c(); }, true},
    {"TcpClient", [] { return new TARNIKnet_tcpClient_c(); }, false},
    {"BlockingTcpClient", [] { return new TARNIKnet_blockingTcpClient_c(); }, false},
};

class StreamSocketHandle : public ::testing::TestWithParam<HandleCase> {};

// Listening endpoints keep the base's answer; clients give their socket.
TEST_P(StreamSocketHandle, ServersPrintAndAnswerZeroClientsGiveTheirSocket) {
    const HandleCase& c = GetParam();
    ensureRuntime();
    const std::set<int> before = openDescriptors();
    std::unique_ptr<TARNIKnet_socketbase_c> endpoint(c.make());
    const std::set<int> opened = added(before, openDescriptors());
    // Each constructor opens exactly one socket, for servers too. This must stop the test on
    // failure, because the client branch reads the first element of the set.
    ASSERT_EQ(opened.size(), 1U);
    StdoutCapture console;
    // Called through the base pointer, so the answer depends on which class overrides it. A server
    // answers 0 although it has a socket; its handle comes from getSocketHandle.
    const int handle = endpoint->socketHandle();
    const std::string printed = console.finish();
    if (c.isServer) {
        EXPECT_EQ(printed, "In Socketbase\n");
        EXPECT_EQ(handle, 0);
    } else {
        EXPECT_EQ(printed, "");
        EXPECT_EQ(handle, *opened.begin());
        EXPECT_EQ(intOption(handle, SOL_SOCKET, SO_TYPE), SOCK_STREAM);
    }
    endpoint.reset();
    EXPECT_EQ(openDescriptors(), before);
}

INSTANTIATE_TEST_SUITE_P(Endpoint, StreamSocketHandle, ::testing::ValuesIn(kHandleCases),
                         [](const auto& test) { return std::string(test.param.name); });

// --- No socket to be had ---

// With every descriptor below the limit in use, no endpoint can open its
// socket: each says so, keeps handle -1, and closes nothing when deleted.
TEST(StreamNoSocket, EndpointsReportItAndStayUnusable) {
    ensureRuntime();
    {
        // A sanitizer checks each kind of object once, and needs descriptors
        // to do it: let it see these kinds before descriptors run out.
        Client warmClient;
        Server warmServer;
    }
    // Started while descriptors can still be had, since the limit set below leaves none for the
    // capture.
    StdoutCapture console;
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // F_DUPFD with 0 copies descriptor 0 to the lowest free number. Only the number matters, so
    // the copy is closed again at once.
    const int lowestFree = ::fcntl(0, F_DUPFD, 0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit tight = saved;
    // The limit is one more than the highest number allowed. If 5 is the lowest free number, a
    // limit of 5 permits 0 to 4, which are all in use, so the next socket call fails. Only the
    // soft limit changes, so it can be raised again without privileges.
    tight.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    // Only the two constructions run under the tight limit. It is lifted before the snapshot,
    // which itself needs a descriptor to list the directory.
    auto client = std::make_unique<Client>();
    auto server = std::make_unique<Server>();
    ::setrlimit(RLIMIT_NOFILE, &saved);
    const std::set<int> before = openDescriptors();

    EXPECT_EQ(client->socketHandle(), -1);
    EXPECT_EQ(server->getSocketHandle(), -1);
    // A failed option does not end init: it prints a message for each one and gives up only at the
    // bind, hence the four init lines in the expected text.
    const int initResult = server->init(0);
    char buffer[512] = {};
    // Read and Write take the count by pointer; on an endpoint that is not open both leave it at
    // 512.
    int count = 512;
    const int readResult = client->Read(buffer, &count, Client::Blocking);
    const int writeResult = client->Write(buffer, &count, Client::Blocking);
    client.reset();
    server.reset();
    const std::set<int> afterDeletion = openDescriptors();
    const std::string printed = console.finish();

    // The results are checked only after the capture has finished, so that a failure report
    // reaches the console instead of the captured text.
    EXPECT_EQ(initResult, 0);
    EXPECT_EQ(readResult, Client::NotOpen);
    EXPECT_EQ(writeResult, Client::NotOpen);
    EXPECT_EQ(count, 512);
    // The messages follow the order of the calls: the two constructors, init, Read, then Write.
    // Deleting the endpoints adds none.
    EXPECT_EQ(printed,
              "TARNIKnet_tcpClient_c: Can't open stream socket.\n"
              "TARNIKnet_tcpServer_c::FAILED. Cannot create socket\n"
              "TARNIKnet_tcpServer_c::init: Cannot set no delay, you may experience sluggish "
              "performance.\n"
              "TARNIKnet_tcpServer_c::init: Cannot reuse port address.\n"
              "TARNIKnet_tcpServer_c::init: setsockopt: SO_LINGER failed.\n"
              "TARNIKnet_tcpServer_c::init: Can't bind local address.\n"
              "TARNIKnet_tcpClient_c::Read: This connection is not open.\n"
              "TARNIKnet_tcpClient_c::Write: This connection is not open.\n");
    EXPECT_EQ(afterDeletion, before);
}

}  // namespace
