// Name lookups and address text: what resolves and what does not, and results
// that belong to the calling thread. A name is looked up only where this
// machine's files answer the lookup; a test never asks a name server.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/winsock.h"
#include "support/host_names.h"

namespace {

// Copies the bytes because the list holds char pointers, which promise no alignment for a 32-bit
// read. The result stays in network byte order, and the entry must hold at least one address.
std::uint32_t firstAddress(const platform::hostent* entry) {
    std::uint32_t address = 0;
    std::memcpy(&address, entry->h_addr_list[0], sizeof address);
    return address;
}

// Returning a std::string copies the text at once, so a later inet_ntoa on this thread cannot
// change a result already taken.
std::string dotted(std::uint32_t hostOrder) {
    platform::in_addr address{::htonl(hostOrder)};
    return platform::inet_ntoa(address);
}

TEST(Resolver, LocalhostResolvesToALoopbackAddress) {
    if (const std::string why = testsupport::whyLookupNotLocalLoopback("localhost"); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const platform::hostent* entry = platform::gethostbyname("localhost");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->h_addrtype, platform::WS_AF_INET);
    EXPECT_EQ(entry->h_length, 4);
    ASSERT_NE(entry->h_addr_list[0], nullptr);
    EXPECT_EQ(::ntohl(firstAddress(entry)) >> 24, 127u);
    ASSERT_NE(entry->h_name, nullptr);
    EXPECT_NE(entry->h_aliases, nullptr);
}

TEST(Resolver, OnlyACompleteDottedQuadStandsForAnAddress) {
    struct Case {
        const char* name;
        bool resolves;
        std::uint32_t hostOrder;
    };
    const Case cases[] = {
        {"127.0.0.1", true, 0x7f000001u}, {"10.1.2.3", true, 0x0a010203u}, {"1.2.3", false, 0},
        {"300.1.1.1", false, 0},          {"1.2.3.4.5", false, 0},         {"1..2.3", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, so that an 11001 left by the case before cannot pass for this
        // one's.
        platform::WSASetLastError(0);
        const platform::hostent* entry = platform::gethostbyname(c.name);
        if (!c.resolves) {
            EXPECT_EQ(entry, nullptr);
            EXPECT_EQ(platform::WSAGetLastError(), 11001);
            continue;
        }
        ASSERT_NE(entry, nullptr);
        EXPECT_STREQ(entry->h_name, c.name);
        EXPECT_EQ(firstAddress(entry), ::htonl(c.hostOrder));
        // The list ends with a null pointer, so a dotted quad gives exactly one address.
        EXPECT_EQ(entry->h_addr_list[1], nullptr);
    }
}

TEST(Resolver, AReverseLookupOfTheLoopbackGivesItsAddressBack) {
    if (const std::string why = testsupport::whyReverseLookupNotLocal("127.0.0.1"); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const std::uint32_t loopback = ::htonl(0x7f000001u);
    const platform::hostent* entry =
        platform::gethostbyaddr(reinterpret_cast<const char*>(&loopback), 4, platform::WS_AF_INET);
    ASSERT_NE(entry, nullptr);
    EXPECT_GT(std::strlen(entry->h_name), 0u);
    EXPECT_EQ(firstAddress(entry), loopback);
    // A length of 16 does not fit WS_AF_INET, whose addresses have 4 bytes, so the same address
    // now gives no entry.
    EXPECT_EQ(
        platform::gethostbyaddr(reinterpret_cast<const char*>(&loopback), 16, platform::WS_AF_INET),
        nullptr);
}

TEST(AddressText, InetNtoaGivesDottedDecimal) {
    struct Case {
        std::uint32_t hostOrder;
        const char* text;
    };
    // The values are in host order and dotted() converts them. 0x0a141e28 has four different
    // bytes, so a missing conversion on a little-endian machine would show as 40.30.20.10.
    for (const Case& c :
         {Case{0x7f000001u, "127.0.0.1"}, Case{0u, "0.0.0.0"}, Case{0xffffffffu, "255.255.255.255"},
          Case{0x0a141e28u, "10.20.30.40"}, Case{0xc0a80001u, "192.168.0.1"}}) {
        EXPECT_EQ(dotted(c.hostOrder), c.text);
    }
}

// Two threads take turns: each makes its call, then waits while the other
// makes its own, then checks that its result is still its own.
class TakingTurns {
public:
    // Returns at once if the turn has already come, so a pass() made before the wait is not lost.
    // The turn must match exactly and only grows: waiting for a number already passed would never
    // end.
    void waitFor(int turn) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return turn_ == turn; });
    }
    void pass() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++turn_;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int turn_ = 0;
};

TEST(PerThreadResults, LookupsOfTwoThreadsKeepTheirOwnRecords) {
    TakingTurns turns;
    std::string firstName;
    std::uint32_t firstAddressSeen = 0;
    const platform::hostent* firstEntry = nullptr;
    const platform::hostent* secondEntry = nullptr;
    std::thread first([&] {
        firstEntry = platform::gethostbyname("127.0.0.1");
        turns.pass();  // 1: the other thread looks up its own name
        // Keeps this thread alive while the other makes its lookup, so both per-thread records
        // exist together and their addresses must differ. The fields are copied here because such
        // a record may be gone once its thread ends.
        turns.waitFor(2);
        // A failed lookup must not be dereferenced here. The turn has been passed on by then, so
        // the other thread is not stuck, and the null is reported after the joins.
        if (firstEntry != nullptr) {
            firstName = firstEntry->h_name;
            firstAddressSeen = firstAddress(firstEntry);
        }
    });
    std::thread second([&] {
        turns.waitFor(1);
        secondEntry = platform::gethostbyname("10.9.8.7");
        turns.pass();
    });
    first.join();
    second.join();
    ASSERT_NE(firstEntry, nullptr);
    ASSERT_NE(secondEntry, nullptr);
    EXPECT_NE(firstEntry, secondEntry);
    EXPECT_EQ(firstName, "127.0.0.1");
    EXPECT_EQ(firstAddressSeen, ::htonl(0x7f000001u));
}

TEST(PerThreadResults, AddressTextsOfTwoThreadsKeepTheirOwnBuffers) {
    TakingTurns turns;
    std::string firstSeen;
    const char* firstText = nullptr;
    const char* secondText = nullptr;
    std::thread first([&] {
        firstText = platform::inet_ntoa(platform::in_addr{::htonl(0x01020304u)});
        turns.pass();
        turns.waitFor(2);
        firstSeen = firstText;
    });
    std::thread second([&] {
        turns.waitFor(1);
        secondText = platform::inet_ntoa(platform::in_addr{::htonl(0xc0a80102u)});
        turns.pass();
    });
    first.join();
    second.join();
    EXPECT_NE(firstText, secondText);
    EXPECT_EQ(firstSeen, "1.2.3.4");
}

}  // namespace
