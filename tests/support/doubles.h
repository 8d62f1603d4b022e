// Stand-ins for three units of the platform layer: the counter, the socket
// library start and the heap. A test program that includes this header is
// linked with them in place of the real units (and only such a program):
// each behaves as the real one until the test tells it otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

namespace doubles {

// The counter: missing, or driven by hand (nanoseconds, frequency 1e9).
void setCounterMissing(bool missing);
void setManualCounter(std::int64_t nanoseconds);
void advanceCounter(double seconds);
void useRealCounter();

// The socket library start: refuse with this error number (0: start normally).
void failSocketStartup(int winsockError);

// The heap: the next allocations succeed `successes` times, then fail until
// reset (-1: never fail).
void failHeapAfter(int successes);
std::size_t heapAllocations();

}  // namespace doubles
