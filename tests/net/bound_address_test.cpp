// A listener bound to one local address: init(port, address) takes a dotted
// IPv4 address and nothing else, binds that address alone (a connection to
// another of this machine's addresses is refused, where init(port) takes
// it), and says why when the text is no address or the address is not this
// machine's. parseIPv4Address, the reader it takes the text with, on its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "support/console.h"
#include "support/endpoints.h"
#include "support/sockets.h"
#include "support/test_run.h"
#include "tarnik/net/socket_errors.h"
#include "tarnik/net/socket_types.h"
#include "tarnik/net/tcp_client.h"
#include "tarnik/net/tcp_server.h"

namespace {

using namespace testsupport;
using ::testing::AnyOf;
using Server = TARNIKnet_tcpServer_c;
using Client = TARNIKnet_tcpClient_c;

constexpr const char* kNotAnAddress = "TARNIKnet_tcpServer_c::init: Not an IPv4 address.\n";
constexpr const char* kCannotBind = "TARNIKnet_tcpServer_c::init: Can't bind local address.\n";

// The four bytes of an address record's address, in the order they stand.
std::string bytesOf(std::uint32_t address) {
    unsigned char bytes[4];
    std::memcpy(bytes, &address, sizeof bytes);
    return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." +
           std::to_string(bytes[2]) + "." + std::to_string(bytes[3]);
}

// --- The reader ---

struct TextCase {
    const char* name;
    const char* text;
    const char* bytes;  // null: not an address
};

void PrintTo(const TextCase& c, std::ostream* out) { *out << c.name; }

const TextCase kTextCases[] = {
    {"Loopback", "127.0.0.1", "127.0.0.1"},
    {"Any", "0.0.0.0", "0.0.0.0"},
    {"Broadcast", "255.255.255.255", "255.255.255.255"},
    {"ThreeDigitsEach", "192.168.100.254", "192.168.100.254"},
    {"ByteOrderKept", "1.2.3.4", "1.2.3.4"},
    {"Null", nullptr, nullptr},
    {"Empty", "", nullptr},
    {"Name", "localhost", nullptr},
    {"ShortForm", "127.1", nullptr},
    {"ThreeParts", "10.0.1", nullptr},
    {"FiveParts", "1.2.3.4.5", nullptr},
    {"TrailingDot", "1.2.3.4.", nullptr},
    {"LeadingDot", ".1.2.3.4", nullptr},
    {"EmptyPart", "1..2.3", nullptr},
    {"PartAbove255", "256.0.0.1", nullptr},
    {"LastPartAbove255", "1.2.3.300", nullptr},
    {"FourDigits", "1000.0.0.1", nullptr},
    {"LeadingZeroOctalElsewhere", "010.0.0.1", nullptr},
    {"PaddedZero", "1.2.3.04", nullptr},
    {"Hexadecimal", "0x7f.0.0.1", nullptr},
    {"Signed", "1.2.3.-4", nullptr},
    {"Plus", "+1.2.3.4", nullptr},
    {"LeadingBlank", " 1.2.3.4", nullptr},
    {"TrailingBlank", "1.2.3.4 ", nullptr},
    {"WithPort", "127.0.0.1:9100", nullptr},
    {"IPv6", "::1", nullptr},
};

class ParseIPv4Address : public ::testing::TestWithParam<TextCase> {};

TEST_P(ParseIPv4Address, TakesDottedDecimalAloneInNetworkByteOrder) {
    const TextCase& c = GetParam();
    std::uint32_t address = 0xdeadbeefu;
    const bool read = tarnik::parseIPv4Address(c.text, &address);
    if (c.bytes == nullptr) {
        EXPECT_FALSE(read);
        EXPECT_EQ(address, 0xdeadbeefu) << "a text that is no address leaves the record alone";
    } else {
        ASSERT_TRUE(read);
        EXPECT_EQ(bytesOf(address), c.bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, ParseIPv4Address, ::testing::ValuesIn(kTextCases),
                         [](const auto& test) { return std::string(test.param.name); });

// --- init(port, address) ---

struct BindCase {
    const char* name;
    const char* bound;      // null: init(port), every address
    bool loopbackConnects;  // 127.0.0.1
    bool otherConnects;     // 127.0.0.2, another of this machine's addresses
};

void PrintTo(const BindCase& c, std::ostream* out) { *out << c.name; }

const BindCase kBindCases[] = {
    {"EveryAddress", nullptr, true, true},
    {"LoopbackOne", "127.0.0.1", true, false},
    {"LoopbackTwo", "127.0.0.2", false, true},
    {"AnyWritten", "0.0.0.0", true, true},
};

class BoundAddress : public ::testing::TestWithParam<BindCase> {};

TEST_P(BoundAddress, TakesConnectionsOnTheAddressBoundAlone) {
    const BindCase& c = GetParam();
    ensureRuntime();
    Server server;
    StdoutCapture console;
    const int result = c.bound == nullptr ? server.init(0) : server.init(0, c.bound);
    EXPECT_EQ(console.finish(), "");
    ASSERT_EQ(result, 1);
    const int port = server.getLocalPort();
    ASSERT_GT(port, 0);
    const tarnik::SocketAddress& record = server.getListenAddress();
    EXPECT_EQ(record.family, tarnik::kAddressFamilyIPv4);
    EXPECT_EQ(bytesOf(record.address), c.bound == nullptr ? "0.0.0.0" : c.bound);
    unsigned char portBytes[2];
    std::memcpy(portBytes, &record.port, sizeof portBytes);
    EXPECT_EQ(portBytes[0] << 8 | portBytes[1], port) << "the port bound, high byte first";

    EXPECT_EQ(libraryConnects("127.0.0.1", port), c.loopbackConnects);
    EXPECT_EQ(libraryConnects("127.0.0.2", port), c.otherConnects);
    // What connected is there to accept: the listener listens.
    if (c.loopbackConnects || c.otherConnects) {
        int seconds = 0;
        Client* taken = server.checkForNewConnections(seconds);
        EXPECT_NE(taken, nullptr);
        delete taken;
    }
}

INSTANTIATE_TEST_SUITE_P(Addresses, BoundAddress, ::testing::ValuesIn(kBindCases),
                         [](const auto& test) { return std::string(test.param.name); });

class NotAnAddress : public ::testing::TestWithParam<TextCase> {};

TEST_P(NotAnAddress, IsRefusedWithoutABind) {
    const TextCase& c = GetParam();
    ensureRuntime();
    Server server;
    StdoutCapture console;
    errno = 0;
    EXPECT_EQ(server.init(0, c.text), 0);
    EXPECT_EQ(errno, tarnik::kInvalidArgument);
    EXPECT_EQ(console.finish(), kNotAnAddress);
    // Nothing was bound or listened on: the endpoint is still to be set up.
    StdoutCapture again;
    EXPECT_EQ(server.init(0, "127.0.0.1"), 1);
    again.finish();
    EXPECT_TRUE(libraryConnects("127.0.0.1", server.getLocalPort()));
}

std::vector<TextCase> notAddresses() {
    std::vector<TextCase> cases;
    for (const TextCase& c : kTextCases) {
        if (c.bytes == nullptr) {
            cases.push_back(c);
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Texts, NotAnAddress, ::testing::ValuesIn(notAddresses()),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(BoundAddress, AnAddressNotOfThisMachineIsNotAvailable) {
    ensureRuntime();
    Server server;
    StdoutCapture console;
    errno = 0;
    // 192.0.2.0/24 is kept for documentation: no machine has it.
    EXPECT_EQ(server.init(0, "192.0.2.1"), 0);
    EXPECT_EQ(errno, tarnik::kAddressNotAvailable);
    EXPECT_EQ(console.finish(), kCannotBind);
}

TEST(BoundAddress, APortTakenOnTheAddressIsInUse) {
    ensureRuntime();
    Server first;
    Server second;
    StdoutCapture console;
    ASSERT_EQ(first.init(0, "127.0.0.1"), 1);
    errno = 0;
    const int result = second.init(first.getLocalPort(), "127.0.0.1");
    const int error = errno;
    EXPECT_EQ(console.finish(), kCannotBind);
    EXPECT_EQ(result, 0);
    // Wine answers a bind to a port in use with 10013 (docs/platform.md).
    EXPECT_THAT(error, AnyOf(tarnik::kAddressInUse, tarnik::kPermissionDenied));
}

// A listener keeps its port from other programs: a socket that asks to
// reuse addresses, as one that would take the listener's connections does,
// binds the port neither on the listener's address nor on another. The
// listener asks for it with the system's option for a server: Windows'
// exclusive use (where SO_REUSEADDR would let that socket in), or on Linux
// SO_REUSEADDR, which refuses a port another socket listens on and lets a
// restarted server bind at once.
struct HeldAddressCase {
    const char* name;
    const char* listenOn;  // null: every address (init(port))
    const char* otherOn;
};

void PrintTo(const HeldAddressCase& c, std::ostream* out) { *out << c.name; }

const HeldAddressCase kHeldAddressCases[] = {
    {"EveryAddressAgainstEveryAddress", nullptr, "0.0.0.0"},
    {"EveryAddressAgainstLoopback", nullptr, "127.0.0.1"},
    {"LoopbackAgainstLoopback", "127.0.0.1", "127.0.0.1"},
    {"LoopbackAgainstEveryAddress", "127.0.0.1", "0.0.0.0"},
};

class HeldAddress : public ::testing::TestWithParam<HeldAddressCase> {};

TEST_P(HeldAddress, NoOtherSocketBindsTheListenersPort) {
    const HeldAddressCase& c = GetParam();
    ensureRuntime();
    Server listener;
    StdoutCapture console;
    ASSERT_EQ(c.listenOn == nullptr ? listener.init(0) : listener.init(0, c.listenOn), 1);
    EXPECT_EQ(console.finish(), "");
    const RawOptions options = readOptions(listener.getSocketHandle());
    ASSERT_TRUE(options.read);
    if (hasExclusiveAddressUse()) {
        EXPECT_TRUE(options.exclusiveAddress) << "SO_EXCLUSIVEADDRUSE";
        EXPECT_FALSE(options.reuseAddress) << "SO_REUSEADDR, which lets another socket bind";
    } else {
        EXPECT_TRUE(options.reuseAddress) << "SO_REUSEADDR";
    }
    EXPECT_FALSE(anotherSocketBinds(c.otherOn, listener.getLocalPort()));
}

INSTANTIATE_TEST_SUITE_P(Listeners, HeldAddress, ::testing::ValuesIn(kHeldAddressCases),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
