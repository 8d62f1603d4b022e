// The library's clock: the time of day with microsecond resolution, counted
// from the system time at start-up (initRuntime, or tarnik::startSockets)
// with the high-resolution counter.
#pragma once

#include "tarnik/export.h"

#include <cstdint>

// One reading: seconds + microseconds / 1,000,000. Not normalised: the
// microseconds range up to 1,998,999.
struct TimeStamp {
    std::int32_t seconds;
    std::int32_t microseconds;
};

// Fills the reading; the second argument is ignored. Always 0.
TARNIK_API int getTimeOfDay(TimeStamp* reading, void* ignored);
// The current time in seconds since 1970-01-01 00:00 UTC.
TARNIK_API double getTimeInSeconds();
