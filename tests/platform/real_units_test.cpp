// The real counter, time of day and socket library start, as every program
// but the tests that drive stand-ins links them: written against the surface
// alone, so it runs on Linux and under Wine.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "platform/win32.h"
#include "platform/winsock.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

TEST(RealCounter, RunsForwardAtItsFrequencyAsTheSteadyClockDoes) {
    std::int64_t frequency = 0;
    ASSERT_TRUE(platform::QueryPerformanceFrequency(&frequency));
    ASSERT_GT(frequency, 0);

    std::int64_t first = 0;
    ASSERT_TRUE(platform::QueryPerformanceCounter(&first));
    const auto start = SteadyClock::now();
    // Read until the steady clock has moved 20 ms, checking that the counter
    // never goes back.
    std::int64_t previous = first;
    while (SteadyClock::now() - start < std::chrono::milliseconds(20)) {
        std::int64_t now = 0;
        ASSERT_TRUE(platform::QueryPerformanceCounter(&now));
        ASSERT_GE(now, previous);
        previous = now;
    }
    std::int64_t last = 0;
    ASSERT_TRUE(platform::QueryPerformanceCounter(&last));
    const double counted = static_cast<double>(last - first) / static_cast<double>(frequency);
    // Generous bounds: the same interval, on a machine that may be loaded.
    EXPECT_GE(counted, 0.015);
    EXPECT_LT(counted, 10.0);
}

TEST(RealTimeOfDay, IsTheSystemClockInSecondsAndMilliseconds) {
    platform::__timeb64 reading{};
    platform::_ftime64(&reading);
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const double system = std::chrono::duration<double>(now).count();
    const double read = static_cast<double>(reading.time) + reading.millitm / 1000.0;
    EXPECT_LT(reading.millitm, 1000);
    // Generous: the two readings are a moment apart.
    EXPECT_NEAR(read, system, 2.0);
}

TEST(RealStartup, StartsReportsItsVersionAndCountsStartsAndCleanups) {
    platform::WSADATA data{};
    ASSERT_EQ(platform::WSAStartup(0x0202, &data), 0);
    EXPECT_EQ(data.wVersion, 0x0202);
    EXPECT_GE(data.wHighVersion, 0x0202);
    // Started twice now (the test program starts it once): one cleanup
    // leaves it started, so a socket can still be made.
    ASSERT_EQ(platform::WSACleanup(), 0);
    const platform::SOCKET stillStarted =
        platform::socket(platform::WS_AF_INET, platform::WS_SOCK_STREAM, platform::WS_IPPROTO_TCP);
    EXPECT_NE(stillStarted, platform::INVALID_SOCKET);
    platform::closesocket(stillStarted);
}

TEST(RealStartup, RefusesAVersionBelowOne) {
    platform::WSADATA data{};
    EXPECT_EQ(platform::WSAStartup(0x0000, &data), platform::WSAVERNOTSUPPORTED);
}

}  // namespace
