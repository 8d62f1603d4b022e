// The host utilities of the socket base: addresses as text and this machine's
// names. No case asks a name server: a name is looked up only where this
// machine's files answer the lookup, and the case is skipped with the reason
// otherwise; the checks on names are about shape and agreement, not about
// particular names.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>

#include "support/console.h"
#include "support/host_names.h"
#include "support/test_run.h"
#include "tarnik/net/socket_base.h"

namespace {

using Base = TARNIKnet_socketbase_c;

constexpr int kNameBuffer = 256;

struct TextCase {
    const char* dotted;  // null: address 0
    const char* expected;
};

void PrintTo(const TextCase& c, std::ostream* out) {
    *out << (c.dotted == nullptr ? "0" : c.dotted);
}

class StreamIpToText : public ::testing::TestWithParam<TextCase> {};

TEST_P(StreamIpToText, WritesDottedTextAndNothingForZero) {
    const TextCase& c = GetParam();
    const std::uint32_t address = c.dotted == nullptr ? 0 : ::inet_addr(c.dotted);
    char buffer[16];
    std::memset(buffer, 'x', sizeof buffer);
    Base::ipToText(address, buffer);
    ASSERT_NE(std::memchr(buffer, '\0', sizeof buffer), nullptr);
    EXPECT_STREQ(buffer, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Endpoint, StreamIpToText,
    ::testing::Values(TextCase{nullptr, ""}, TextCase{"127.0.0.1", "127.0.0.1"},
                      TextCase{"10.20.30.40", "10.20.30.40"}, TextCase{"1.0.0.0", "1.0.0.0"},
                      TextCase{"0.0.0.1", "0.0.0.1"},
                      TextCase{"255.255.255.255", "255.255.255.255"}),
    [](const auto& test) {
        std::string name = test.param.dotted == nullptr ? "Zero" : test.param.dotted;
        std::replace(name.begin(), name.end(), '.', '_');
        return name;
    });

TEST(StreamHost, IpToTextWithoutABufferDoesNothing) {
    Base::ipToText(::inet_addr("127.0.0.1"), nullptr);
    Base::ipToText(0, nullptr);
}

bool resolvesToLoopback(const char* name) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &found) != 0) {
        return false;
    }
    bool loopback = false;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
        loopback = loopback || (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    ::freeaddrinfo(found);
    return loopback;
}

TEST(StreamHost, CanonicalNameOfLocalhostIsALoopbackName) {
    if (const std::string why = testsupport::whyLookupNotLocalLoopback("localhost"); !why.empty()) {
        GTEST_SKIP() << why;
    }
    testsupport::ensureRuntime();
    char buffer[kNameBuffer] = {};
    Base::canonicalHostName("localhost", buffer, sizeof buffer);
    EXPECT_GT(std::strlen(buffer), 0U);
    EXPECT_TRUE(resolvesToLoopback(buffer)) << buffer;
}

// A name with an empty label cannot be put into a query, so it never
// resolves, and no name server is asked: the name comes back as it was given.
TEST(StreamHost, CanonicalNameOfAnUnknownHostIsTheNameItself) {
    testsupport::ensureRuntime();
    char buffer[kNameBuffer];
    std::memset(buffer, 'x', sizeof buffer);
    Base::canonicalHostName("no..such.host", buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "no..such.host");
}

// Where this machine's files answer a lookup of its name: its address then
// comes from the same file, and so does the reverse lookup.
TEST(StreamHost, LocalHostNameIsTheCanonicalNameOfThisMachine) {
    if (const std::string why = testsupport::whyOwnNameLookupNotLocal(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    testsupport::ensureRuntime();
    char own[kNameBuffer] = {};
    ASSERT_EQ(::gethostname(own, sizeof own), 0);
    char expected[kNameBuffer] = {};
    Base::canonicalHostName(own, expected, sizeof expected);
    char buffer[kNameBuffer];
    std::memset(buffer, 'x', sizeof buffer);
    Base::localHostName(buffer, sizeof buffer);
    EXPECT_GT(std::strlen(buffer), 0U);
    EXPECT_STREQ(buffer, expected);
}

TEST(StreamHost, LocalIPTextIsTheDottedFormOfLocalIP) {
    if (const std::string why = testsupport::whyOwnNameLookupNotLocal(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    testsupport::ensureRuntime();
    testsupport::StdoutCapture console;
    const std::uint32_t address = Base::localIP();
    char buffer[16];
    std::memset(buffer, 'x', sizeof buffer);
    Base::localIPText(buffer);
    EXPECT_EQ(console.finish(), "");
    ASSERT_NE(address, 0U);
    in_addr parsed{};
    ASSERT_EQ(::inet_pton(AF_INET, buffer, &parsed), 1) << buffer;
    EXPECT_EQ(parsed.s_addr, address);
}

}  // namespace
