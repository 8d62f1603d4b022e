// The forms of the platform surface that follow the system, for Linux: the
// lock's storage, the time-of-day record and the width of a handle set's
// entry. The build installs this file as <tarnik/platform/native.h>, beside
// the surface headers that include it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace platform {

// The critical section holds a recursive mutex.
constexpr std::size_t kCriticalSectionBytes = sizeof(std::recursive_mutex);
constexpr std::size_t kCriticalSectionAlignment = alignof(std::recursive_mutex);

// The time-of-day record, in the run-time's shape: seconds since 1970-01-01
// 00:00 UTC, milliseconds, and the zone fields.
struct __timeb64 {
    std::int64_t time;
    std::uint16_t millitm;
    std::int16_t timezone;
    std::int16_t dstflag;
};

// A handle set's entry is the handle itself.
using SetEntry = std::int32_t;

}  // namespace platform
