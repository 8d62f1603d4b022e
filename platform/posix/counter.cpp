// The high-resolution counter: the system's monotonic clock in nanoseconds.
#include <ctime>

#include "platform/win32.h"

namespace platform {

constexpr std::int64_t kNanosecondsPerSecond = 1000000000;

bool QueryPerformanceFrequency(std::int64_t* frequency) {
    *frequency = kNanosecondsPerSecond;
    return true;
}

bool QueryPerformanceCounter(std::int64_t* count) {
    std::timespec now{};
    if (::clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        return false;
    }
    *count = static_cast<std::int64_t>(now.tv_sec) * kNanosecondsPerSecond + now.tv_nsec;
    return true;
}

}  // namespace platform
