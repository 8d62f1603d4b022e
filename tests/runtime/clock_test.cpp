// The library's clock: readings that never go back, the value of a reading,
// and readings counted from the start-up system time with the counter.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "platform/win32.h"
#include "runtime/internal.h"
#include "support/doubles.h"
#include "tarnik/runtime/clock.h"

namespace {

std::int64_t microsecondsOf(const TimeStamp& reading) {
    return static_cast<std::int64_t>(reading.seconds) * 1000000 + reading.microseconds;
}

std::int64_t systemMilliseconds() {
    platform::__timeb64 now{};
    platform::_ftime64(&now);
    return now.time * 1000 + now.millitm;
}

class Clock : public ::testing::Test {
protected:
    void SetUp() override {
        doubles::setCounterMissing(false);
        doubles::useRealCounter();
    }
    void TearDown() override { doubles::useRealCounter(); }
};

TEST_F(Clock, ReadingsNeverDecrease) {
    takeClockBaseline();
    auto watch = [] {
        TimeStamp previous{};
        getTimeOfDay(&previous, nullptr);
        int decreases = 0;
        for (int i = 0; i < 200000; ++i) {
            TimeStamp reading{};
            getTimeOfDay(&reading, nullptr);
            decreases += microsecondsOf(reading) < microsecondsOf(previous) ? 1 : 0;
            previous = reading;
        }
        return decreases;
    };
    int otherDecreases = -1;
    std::thread other([&] { otherDecreases = watch(); });
    EXPECT_EQ(watch(), 0);
    other.join();
    EXPECT_EQ(otherDecreases, 0);
}

TEST_F(Clock, TheValueOfAReadingIsSecondsPlusMicroseconds) {
    struct Case {
        TimeStamp reading;
        double seconds;
    };
    // Readings are not normalised: microseconds go up to 1,998,999.
    const Case cases[] = {
        {{100, 1500000}, 101.5},   {{0, 0}, 0.0},
        {{0, 1998999}, 1.998999},  {{1700000000, 250000}, 1700000000.25},
        {{42, 999999}, 42.999999},
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(secondsOf(c.reading), c.seconds)
            << c.reading.seconds << " s + " << c.reading.microseconds << " us";
    }
    EXPECT_EQ(secondsOf(TimeStamp{100, 1500000}), 101.5);
}

TEST_F(Clock, TimeInSecondsIsTheValueOfTheCurrentReading) {
    doubles::setManualCounter(5000000000);
    takeClockBaseline();
    for (const double step : {0.0, 0.5, 1.25, 3600.0}) {
        doubles::advanceCounter(step);
        TimeStamp reading{};
        EXPECT_EQ(getTimeOfDay(&reading, this), 0);  // the second argument is ignored
        EXPECT_EQ(getTimeInSeconds(), secondsOf(reading)) << step;
    }
}

TEST_F(Clock, ReadingsAreTheStartUpSystemTimePlusTheElapsedCounterTime) {
    constexpr std::int64_t kBaseCount = 1000000000000;  // any counter value
    doubles::setManualCounter(kBaseCount);
    const std::int64_t before = systemMilliseconds();
    takeClockBaseline();
    const std::int64_t after = systemMilliseconds();
    ASSERT_FALSE(clockUsesSystemTime());

    // The first reading, with no counter time elapsed, is the system time of start-up.
    TimeStamp start{};
    getTimeOfDay(&start, nullptr);
    EXPECT_EQ(start.microseconds % 1000, 0);
    EXPECT_GE(microsecondsOf(start), before * 1000);
    EXPECT_LE(microsecondsOf(start), after * 1000);

    struct Case {
        std::int64_t elapsedNanoseconds;
        std::int32_t seconds;
        std::int32_t microseconds;
    };
    const Case cases[] = {
        {250000000, 0, 250000},
        {1000000000, 1, 0},
        {2750000000, 2, 750000},
        {999999000, 0, 999999},
        {100500000000, 100, 500000},
        {86400500000000, 86400, 500000},
        {0, 0, 0},
    };
    for (const Case& c : cases) {
        doubles::setManualCounter(kBaseCount + c.elapsedNanoseconds);
        TimeStamp reading{};
        getTimeOfDay(&reading, nullptr);
        // No carry: the start-up microseconds are added to the elapsed fraction.
        EXPECT_EQ(reading.seconds, start.seconds + c.seconds) << c.elapsedNanoseconds;
        EXPECT_EQ(reading.microseconds, start.microseconds + c.microseconds)
            << c.elapsedNanoseconds;
    }
}

TEST_F(Clock, AfterStartUpTheSystemTimeIsNotReadAgain) {
    doubles::setManualCounter(777);
    takeClockBaseline();
    TimeStamp start{};
    getTimeOfDay(&start, nullptr);
    // Let the system time move on by a millisecond at least; the still counter
    // keeps every reading where it was.
    const std::int64_t startedAt = systemMilliseconds();
    while (systemMilliseconds() < startedAt + 2) {
        TimeStamp reading{};
        getTimeOfDay(&reading, nullptr);
        ASSERT_EQ(microsecondsOf(reading), microsecondsOf(start));
    }
    TimeStamp reading{};
    getTimeOfDay(&reading, nullptr);
    EXPECT_EQ(microsecondsOf(reading), microsecondsOf(start));
}

}  // namespace
