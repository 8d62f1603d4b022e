// The stand-ins of doubles.h, the same on both systems: the socket library
// start refuses when told to and otherwise is the real start, whose system
// part the library keeps apart from it.
#include "support/doubles.h"

#include <atomic>
#include <chrono>
#include <cstdlib>

#include "platform/heap.h"
#include "platform/startup.h"
#include "platform/win32.h"
#include "platform/winsock.h"

namespace {

std::atomic<bool> counterMissing{false};
std::atomic<bool> counterManual{false};
std::atomic<std::int64_t> manualCount{0};
std::atomic<int> startupError{0};
std::atomic<int> heapSuccessesLeft{-1};
std::atomic<std::size_t> allocations{0};

bool heapMayAllocate() {
    int left = heapSuccessesLeft.load();
    while (left > 0 && !heapSuccessesLeft.compare_exchange_weak(left, left - 1)) {
    }
    return left != 0;
}

}  // namespace

namespace doubles {

void setCounterMissing(bool missing) { counterMissing = missing; }
void setManualCounter(std::int64_t nanoseconds) {
    manualCount = nanoseconds;
    counterManual = true;
}
void advanceCounter(double seconds) { manualCount += static_cast<std::int64_t>(seconds * 1e9); }
void useRealCounter() { counterManual = false; }
void failSocketStartup(int winsockError) { startupError = winsockError; }
void failHeapAfter(int successes) { heapSuccessesLeft = successes; }
std::size_t heapAllocations() { return allocations; }

}  // namespace doubles

namespace platform {

bool QueryPerformanceFrequency(std::int64_t* frequency) {
    if (counterMissing) {
        *frequency = 0;
        return false;
    }
    *frequency = 1000000000;
    return true;
}

bool QueryPerformanceCounter(std::int64_t* count) {
    if (counterMissing) {
        return false;
    }
    if (counterManual) {
        *count = manualCount;
        return true;
    }
    *count = std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::steady_clock::now().time_since_epoch())
                 .count();
    return true;
}

// Refuses to start when asked to; otherwise starts as the real start does, so
// that the socket calls find the library started.
int WSAStartup(std::uint16_t versionRequested, WSADATA* data) {
    if (startupError != 0) {
        return startupError;
    }
    return startSocketLibrary(versionRequested, data);
}

int WSACleanup() { return stopSocketLibrary(); }

void* heapAllocate(std::size_t size) {
    if (!heapMayAllocate()) {
        return nullptr;
    }
    ++allocations;
    return std::malloc(size);
}

void* heapReallocate(void* block, std::size_t size) {
    if (!heapMayAllocate()) {
        return nullptr;
    }
    ++allocations;
    return std::realloc(block, size);
}

void heapFree(void* block) { std::free(block); }

}  // namespace platform
