// Client connect and the host-text resolution under it: what each kind of
// host text resolves to and prints, and how Connect reports refused,
// unfinished and successful connections. No case asks a name server: a name
// is looked up only where this machine's files answer the lookup.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/winsock.h"
#include "support/console.h"
#include "support/host_names.h"
#include "support/sockets.h"
#include "support/test_run.h"
#include "tarnik/net/socket_errors.h"
#include "tarnik/net/tcp_client.h"
#include "tarnik/net/tcp_server.h"

namespace {

using Base = TARNIKnet_socketbase_c;
using Client = TARNIKnet_tcpClient_c;

constexpr int kTextBuffer = 16;
constexpr const char* kUnresolved = "?.?.?.?";
constexpr const char* kCannotConnect = "TARNIKnet_tcpClient_c::Connect: Can't connect to server.\n";
constexpr const char* kOptionMessages =
    "TARNIKnet_tcpClient_c::Open: Cannot set no delay, you may experience sluggish "
    "performance.\n"
    "TARNIKnet_tcpClient_c::Open: Cannot reuse port address.\n"
    "TARNIKnet_tcpClient_c::Open: setsockopt: SO_LINGER failed.\n";

std::string notResolved(const std::string& host) {
    return "Unable to resolve hostname: " + host + "\n";
}
std::string noNumber(const std::string& host) {
    return notResolved(host) + "Unable to resolve hostname:" + host + "\n";
}
std::string badQuad(const std::string& host) {
    return notResolved(host) + "Unable to resolve host name: " + host + " \n";
}
std::string invalidHost(const std::string& host) {
    return "TARNIKnet_tcpClient_c::Connect: Host IP address " + host + " is invalid.\n";
}

// A resolver's number of the socket library, which errno holds after a text
// did not resolve: host not found, try again, no recovery, no data.
bool isResolverError(int error) {
    return error >= platform::WSAHOST_NOT_FOUND && error <= platform::WSANO_DATA;
}

struct ResolveCase {
    const char* label;
    const char* host;
    int result;
    const char* ipText;
    std::string console;
    // Winsock's resolver takes the text that the Linux layer refuses.
    bool linuxResolverOnly = false;
    // A name that only this machine's files can answer for.
    bool localName = false;
};

// A name with an empty label ("..") cannot be put into a query: its lookup
// fails on this machine, before any name server is asked. Every text below
// that the resolver would take for a name has one, after what the parse
// reads, so that it reaches the parse without a name server.
std::vector<ResolveCase> resolveCases() {
    return {
        {"KnownName", "localhost", 1, "127.0.0.1", "", false, true},
        {"DottedQuad", "10.20.30.40", 1, "10.20.30.40", ""},
        {"ZeroAddressGivesEmptyText", "0.0.0.0", 1, "", ""},
        {"NameWithoutNumber", "no..such.host", 0, kUnresolved, noNumber("no..such.host")},
        {"EmptyText", "", 0, kUnresolved, noNumber(""), true},
        {"ThreeNumbers", "1.2.3", 0, kUnresolved, badQuad("1.2.3"), true},
        {"NumberAbove255", "300.1.1.1", 0, kUnresolved, badQuad("300.1.1.1")},
        {"LastNumberAbove255", "1.2.3.256", 0, kUnresolved, badQuad("1.2.3.256")},
        {"TrailingTextIgnored", "10.0.0.1..xyz", 1, "10.0.0.1", notResolved("10.0.0.1..xyz")},
        {"FifthNumberIgnored", "1.2.3.4.5", 1, "1.2.3.4", notResolved("1.2.3.4.5")},
        {"SignsAccepted", "+1.+2.+3.+4..", 1, "1.2.3.4", notResolved("+1.+2.+3.+4..")},
        {"MinusZeroIsZero", "-0.0.0.7..", 1, "0.0.0.7", notResolved("-0.0.0.7..")},
        {"NegativeNumberRefused", "-1.0.0.1..", 0, kUnresolved, badQuad("-1.0.0.1..")},
        // A number too large for 32 bits must not wrap around into range.
        {"NumberBeyond32BitsRefused", "4294967297.0.0.1", 0, kUnresolved,
         badQuad("4294967297.0.0.1")},
        {"NegativeBeyond32BitsRefused", "-4294967295.0.0.1..", 0, kUnresolved,
         badQuad("-4294967295.0.0.1..")},
        {"HugeNumberRefused", "99999999999999999999999.1.1.1", 0, kUnresolved,
         badQuad("99999999999999999999999.1.1.1")},
    };
}

void PrintTo(const ResolveCase& c, std::ostream* os) { *os << c.label; }

// The cases of the table, each skipped where it depends on what only the
// Linux resolver refuses, on a started runtime.
class ResolveTest : public ::testing::TestWithParam<ResolveCase> {
protected:
    void SetUp() override {
        if (GetParam().linuxResolverOnly) {
            TARNIK_SKIP_UNLESS_LIKE_LINUX(
                testsupport::Unlike::ResolverRefusesShortQuadsAndEmptyNames);
        }
        if (GetParam().localName) {
            if (const std::string why = testsupport::whyLookupNotLocalLoopback(GetParam().host);
                !why.empty()) {
                GTEST_SKIP() << why;
            }
        }
        testsupport::ensureRuntime();
    }
};

class HostToIPText : public ResolveTest {};

TEST_P(HostToIPText, WritesTheAddressOrTheUnresolvedMarkAndItsMessages) {
    const ResolveCase& c = GetParam();
    char ipText[kTextBuffer];
    std::memset(ipText, 'x', sizeof ipText);
    testsupport::StdoutCapture console;
    errno = 0;
    const int result = Base::hostToIPText(c.host, ipText);
    const int error = errno;
    EXPECT_EQ(console.finish(), c.console);
    EXPECT_EQ(result, c.result);
    if (result == 0) {
        EXPECT_TRUE(isResolverError(error)) << "errno " << error;
    }
    ASSERT_NE(std::memchr(ipText, '\0', sizeof ipText), nullptr);
    EXPECT_STREQ(ipText, c.ipText);
}

INSTANTIATE_TEST_SUITE_P(Connect, HostToIPText, ::testing::ValuesIn(resolveCases()),
                         [](const auto& test) { return std::string(test.param.label); });

// Connect on every host text that does not resolve: no option is set, no
// connection is tried, and the peer address keeps what it held.
class ConnectToInvalidHost : public ResolveTest {};

TEST_P(ConnectToInvalidHost, ReturnsMinusOneAndLeavesThePeerAddressAlone) {
    const ResolveCase& c = GetParam();
    Client client;
    tarnik::SocketAddress marker{};
    std::memset(&marker, 0x5a, sizeof marker);
    client.setPeerAddress(marker);
    testsupport::StdoutCapture console;
    errno = 0;
    const int result = client.Connect(c.host, testsupport::freePort());
    const int error = errno;
    EXPECT_EQ(console.finish(), c.console + invalidHost(c.host));
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(isResolverError(error)) << "errno " << error;
    EXPECT_EQ(std::memcmp(&client.getPeerAddress(), &marker, sizeof marker), 0);
    const testsupport::RawOptions options = testsupport::readOptions(client.socketHandle());
    ASSERT_TRUE(options.read);
    EXPECT_FALSE(options.noDelay) << "an option was set for a host that did not resolve";
}

std::vector<ResolveCase> invalidCases() {
    std::vector<ResolveCase> cases = resolveCases();
    cases.erase(std::remove_if(cases.begin(), cases.end(),
                               [](const ResolveCase& c) { return c.result != 0; }),
                cases.end());
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Connect, ConnectToInvalidHost, ::testing::ValuesIn(invalidCases()),
                         [](const auto& test) { return std::string(test.param.label); });

TEST(Connect, NoHostTextIsAnInvalidHost) {
    TARNIK_SKIP_UNLESS_LIKE_LINUX(testsupport::Unlike::ResolverRefusesShortQuadsAndEmptyNames);
    testsupport::ensureRuntime();
    Client client;
    testsupport::StdoutCapture console;
    EXPECT_EQ(client.Connect(nullptr, testsupport::freePort()), -1);
    EXPECT_EQ(console.finish(), noNumber("") + invalidHost(""));
}

void expectPeer(const Client& client, int port) {
    const tarnik::SocketAddress& peer = client.getPeerAddress();
    EXPECT_EQ(peer.family, tarnik::kAddressFamilyIPv4);
    // Network byte order, read byte by byte.
    unsigned char portBytes[2];
    std::memcpy(portBytes, &peer.port, sizeof portBytes);
    EXPECT_EQ(portBytes[0] * 256 + portBytes[1], port);
    const unsigned char loopback[4] = {127, 0, 0, 1};
    EXPECT_EQ(std::memcmp(&peer.address, loopback, sizeof loopback), 0);
    const char zeros[sizeof peer.zero] = {};
    EXPECT_EQ(std::memcmp(peer.zero, zeros, sizeof zeros), 0);
}

// The three options that Connect sets before it connects.
void expectConnectOptions(int handle) {
    const testsupport::RawOptions options = testsupport::readOptions(handle);
    ASSERT_TRUE(options.read);
    EXPECT_TRUE(options.noDelay) << "TCP_NODELAY";
    EXPECT_TRUE(options.reuseAddress) << "SO_REUSEADDR";
    EXPECT_TRUE(options.lingerOn);
    EXPECT_EQ(options.lingerSeconds, 1000);
}

TEST(Connect, RefusedConnectionReturnsMinusOneWithTheTargetInThePeerAddress) {
    testsupport::ensureRuntime();
    const int port = testsupport::freePort();
    ASSERT_GT(port, 0);
    Client client;
    testsupport::StdoutCapture console;
    const int result = client.Connect("127.0.0.1", port);
    const int error = platform::WSAGetLastError();
    const int errnoLeft = errno;
    EXPECT_EQ(console.finish(), kCannotConnect);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, platform::WSAECONNREFUSED);
    // The library's number, as after a failed transfer, not the system's.
    EXPECT_EQ(errnoLeft, platform::WSAECONNREFUSED);
    expectPeer(client, port);
    EXPECT_EQ(client.getPeerPort(), port);
    expectConnectOptions(client.socketHandle());
}

struct HostCase {
    const char* label;
    const char* host;
    std::string console;
    // A name that only this machine's files can answer for.
    bool localName = false;
};

void PrintTo(const HostCase& c, std::ostream* os) { *os << c.label; }

class ConnectToListener : public ::testing::TestWithParam<HostCase> {};

TEST_P(ConnectToListener, ReturnsTheHandleAndTheServerIsThePeer) {
    const HostCase& c = GetParam();
    if (c.localName) {
        if (const std::string why = testsupport::whyLookupNotLocalLoopback(c.host); !why.empty()) {
            GTEST_SKIP() << why;
        }
    }
    testsupport::ensureRuntime();
    testsupport::RawListener listener;
    Client client;
    testsupport::StdoutCapture console;
    const int result = client.Connect(c.host, listener.port());
    EXPECT_EQ(console.finish(), c.console);
    ASSERT_GT(result, 0);
    EXPECT_EQ(result, client.socketHandle());
    EXPECT_EQ(client.getPeerPort(), listener.port());
    expectPeer(client, listener.port());
    expectConnectOptions(client.socketHandle());

    // The connection is real: a block goes through to the listener.
    testsupport::Descriptor accepted = listener.accept();
    ASSERT_TRUE(accepted);
    const char block[] = "ping";
    int count = sizeof block;
    ASSERT_EQ(client.Write(block, &count, Base::Blocking), Base::Ok);
    char received[sizeof block] = {};
    ASSERT_TRUE(testsupport::receiveExactly(accepted.get(), received, sizeof received));
    EXPECT_STREQ(received, block);
}

INSTANTIATE_TEST_SUITE_P(Connect, ConnectToListener,
                         ::testing::Values(HostCase{"ByName", "localhost", "", true},
                                           HostCase{"ByDottedQuad", "127.0.0.1", ""},
                                           HostCase{"ByParsedQuad", "127.0.0.1..no.such.host",
                                                    notResolved("127.0.0.1..no.such.host")}),
                         [](const auto& test) { return std::string(test.param.label); });

// A library server asked for port 0 names the port the system chose in its
// listen address, where a client finds it.
TEST(Connect, ReachesALibraryServerAtThePortItsListenAddressNames) {
    testsupport::ensureRuntime();
    TARNIKnet_tcpServer_c server;
    ASSERT_EQ(server.init(0), 1);
    const int port = platform::ntohs(server.getListenAddress().port);
    ASSERT_NE(port, 0);
    Client client;
    EXPECT_GT(client.Connect("127.0.0.1", port), 0);
    int seconds = 10;
    const std::unique_ptr<Client> accepted(server.checkForNewConnections(seconds));
    ASSERT_NE(accepted, nullptr);
    EXPECT_EQ(accepted->getPeerPort(), client.getLocalPort());
}

TEST(Connect, UsesTheLow16BitsOfThePort) {
    testsupport::ensureRuntime();
    testsupport::RawListener listener;
    Client client;
    EXPECT_GT(client.Connect("127.0.0.1", listener.port() + 65536), 0);
    EXPECT_EQ(client.getPeerPort(), listener.port());
}

// An endpoint whose socket could not be created: every option call fails and
// says so, and the connect is still tried (and fails).
TEST(Connect, OptionFailuresArePrintedAndTheConnectIsStillTried) {
    testsupport::ensureRuntime();
    testsupport::RawListener listener;
    Client client;
    client.Close();
    client.setSocketHandle(tarnik::kInvalidSocket);
    testsupport::StdoutCapture console;
    const int result = client.Connect("127.0.0.1", listener.port());
    EXPECT_EQ(console.finish(), std::string(kOptionMessages) + kCannotConnect);
    EXPECT_EQ(result, -1);
    expectPeer(client, listener.port());
}

// A connect that the system has only begun on a non-blocking socket is not a
// connection yet.
TEST(Connect, ConnectStillUnderWayOnANonBlockingSocketIsAFailure) {
    testsupport::ensureRuntime();
    testsupport::RawListener listener;
    Client client;
    ASSERT_EQ(client.setNonBlocking(), 0);
    testsupport::StdoutCapture console;
    const int result = client.Connect("127.0.0.1", listener.port());
    const int error = platform::WSAGetLastError();
    const int errnoLeft = errno;
    EXPECT_EQ(console.finish(), kCannotConnect);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, platform::WSAEWOULDBLOCK);
    EXPECT_EQ(errnoLeft, platform::WSAEWOULDBLOCK);
    expectPeer(client, listener.port());
}

// Every thread resolves texts of its own and connects at the same time as the
// others; each must see its own results (a shared resolver record would mix
// them up, and a race detector would see the sharing). The texts are
// addresses, which need no name server; a name joins them where this
// machine's files answer for it.
TEST(Connect, ManyThreadsResolveAndConnectAtOnce) {
    testsupport::ensureRuntime();
    testsupport::RawListener listener;
    const bool byName = testsupport::whyLookupNotLocalLoopback("localhost").empty();
    constexpr int kThreads = 16;
    constexpr int kRounds = 50;
    std::atomic<int> ready{0};
    std::atomic<int> mismatches{0};
    std::atomic<int> connected{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string own = "127.0.0." + std::to_string(t + 1);
            const std::string other = "127.0.1." + std::to_string(t + 1);
            const std::string second = byName ? "localhost" : other;
            const std::string secondAddress = byName ? "127.0.0.1" : other;
            ready.fetch_add(1);
            while (ready.load() < kThreads) {
                std::this_thread::yield();
            }
            for (int round = 0; round < kRounds; ++round) {
                char ipText[kTextBuffer] = {};
                const char* host = round % 2 == 0 ? own.c_str() : second.c_str();
                const char* expected = round % 2 == 0 ? own.c_str() : secondAddress.c_str();
                if (Base::hostToIPText(host, ipText) != 1 || std::strcmp(ipText, expected) != 0) {
                    mismatches.fetch_add(1);
                }
            }
            Client client;
            if (client.Connect(byName ? "localhost" : "127.0.0.1", listener.port()) ==
                    client.socketHandle() &&
                client.getPeerPort() == listener.port()) {
                connected.fetch_add(1);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(connected.load(), kThreads);
}

// --- Connect's own bound ---

// A listener on 127.0.0.1 whose accept queue is full: the system answers no
// further connect, and one without a bound would wait for as long as the
// system retries.
struct FullQueue {
    FullQueue() : listener(0) {
        // The first fills the shortest queue; the rest are never answered.
        for (auto& client : waiting) {
            client = testsupport::beginConnect(listener.port());
        }
    }
    bool ready() { return testsupport::waitReadable(listener.fd()); }

    testsupport::RawListener listener;
    testsupport::Descriptor waiting[4];
};

struct BoundCase {
    const char* name;
    enum Target { Listening, FullAcceptQueue, NobodyListens } target;
    int result;  // 0: the handle
    int error;   // errno after a failure
    const char* console;
};

void PrintTo(const BoundCase& c, std::ostream* out) { *out << c.name; }

class ConnectWithinBound : public ::testing::TestWithParam<BoundCase> {};

TEST_P(ConnectWithinBound, MakesTheConnectionOrFailsByTheBound) {
    const BoundCase& c = GetParam();
    testsupport::ensureRuntime();
    std::unique_ptr<testsupport::RawListener> listening;
    std::unique_ptr<FullQueue> full;
    int port = 0;
    switch (c.target) {
        case BoundCase::Listening:
            listening = std::make_unique<testsupport::RawListener>();
            port = listening->port();
            break;
        case BoundCase::FullAcceptQueue:
            full = std::make_unique<FullQueue>();
            ASSERT_TRUE(full->ready());
            port = full->listener.port();
            break;
        case BoundCase::NobodyListens: port = testsupport::freePort(); break;
    }
    Client client;
    client.setConnectTimeOutSeconds(1);
    EXPECT_EQ(client.getConnectTimeOutSeconds(), 1);
    testsupport::StdoutCapture console;
    const int result = client.Connect("127.0.0.1", port);
    const int error = errno;
    EXPECT_EQ(console.finish(), c.console);
    if (c.result == 0) {
        ASSERT_EQ(result, client.socketHandle());
        // Back in blocking mode: a blocking transfer moves all of it.
        testsupport::Descriptor peer = listening->accept();
        ASSERT_TRUE(peer);
        char block[64] = "within the bound";
        int count = sizeof block;
        EXPECT_EQ(client.Write(block, &count, Client::Blocking), Client::Ok);
        EXPECT_EQ(count, static_cast<int>(sizeof block));
        EXPECT_TRUE(testsupport::receiveExactly(peer.get(), block, sizeof block));
    } else {
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(error, c.error);
        expectPeer(client, port);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Connect, ConnectWithinBound,
    ::testing::Values(BoundCase{"AListenerIsReached", BoundCase::Listening, 0, 0, ""},
                      BoundCase{"AFullAcceptQueueTimesOut", BoundCase::FullAcceptQueue, -1,
                                tarnik::kConnectionTimedOut, kCannotConnect},
                      BoundCase{"ARefusalIsARefusal", BoundCase::NobodyListens, -1,
                                tarnik::kConnectionRefused, kCannotConnect}),
    [](const auto& test) { return std::string(test.param.name); });

// Unset, the bound is none: Connect is the system's connect, as ever.
TEST(Connect, HasNoBoundOfItsOwnUnlessOneIsSet) {
    Client client;
    EXPECT_LT(client.getConnectTimeOutSeconds(), 0);
}

}  // namespace
