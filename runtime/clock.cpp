#include "tarnik/runtime/clock.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "platform/win32.h"
#include "runtime/internal.h"

namespace {

bool usesSystemTime = false;
std::int64_t clockFrequency = 0;
std::int64_t clockBaseCount = 0;
std::int32_t clockBaseSeconds = 0;
std::int32_t clockBaseMicroseconds = 0;

constexpr std::int32_t kMicrosecondsPerMillisecond = 1000;

// Milliseconds are scaled up: 250 ms becomes 250000, so the resolution stays one millisecond.
void readSystemTime(std::int32_t* seconds, std::int32_t* microseconds) {
    platform::__timeb64 now{};
    platform::_ftime64(&now);
    *seconds = static_cast<std::int32_t>(static_cast<std::uint32_t>(now.time));
    *microseconds = static_cast<std::int32_t>(now.millitm) * kMicrosecondsPerMillisecond;
}

// Set once a baseline has been taken, by either start.
std::atomic<bool> baselineTaken{false};

// Reads the counter's frequency and value and then the system time; without
// a counter, says so when told to and reads the system time from then on.
void takeBaseline(bool sayWithoutCounter) {
    if (!platform::QueryPerformanceFrequency(&clockFrequency) || clockFrequency <= 0) {
        if (sayWithoutCounter) {
            std::printf(
                "High performance counter is not available. ftime function will be used "
                "instead to calculate performance.\n");
        }
        usesSystemTime = true;
    } else {
        platform::QueryPerformanceCounter(&clockBaseCount);
        readSystemTime(&clockBaseSeconds, &clockBaseMicroseconds);
    }
    baselineTaken.store(true, std::memory_order_release);
}

}  // namespace

void takeClockBaseline() { takeBaseline(true); }

void startClock() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (!baselineTaken.load(std::memory_order_acquire)) {
            takeBaseline(false);
        }
    });
}

bool clockUsesSystemTime() { return usesSystemTime; }

int getTimeOfDay(TimeStamp* reading, void* /*ignored*/) {
    // Before the baseline is taken there is no frequency to divide by: the
    // system time is the only meaningful answer.
    if (usesSystemTime || clockFrequency <= 0) {
        readSystemTime(&reading->seconds, &reading->microseconds);
        return 0;
    }
    std::int64_t count = 0;
    platform::QueryPerformanceCounter(&count);
    const double elapsed =
        static_cast<double>(count - clockBaseCount) / static_cast<double>(clockFrequency);
    // An elapsed 2.25 s splits into 2 whole seconds and 250000 microseconds.
    const double whole = std::floor(elapsed);
    reading->seconds = static_cast<std::int32_t>(whole) + clockBaseSeconds;
    reading->microseconds = static_cast<std::int32_t>(std::floor((elapsed - whole) * 1000000.0)) +
                            clockBaseMicroseconds;
    return 0;
}

// Adds both fields, so the microseconds may pass a million: 5 s and 1200000 microseconds give 6.2.
double secondsOf(const TimeStamp& reading) {
    return static_cast<double>(reading.seconds) + static_cast<double>(reading.microseconds) * 1e-6;
}

double getTimeInSeconds() {
    TimeStamp reading{};
    getTimeOfDay(&reading, nullptr);
    return secondsOf(reading);
}
