#include "support/doubles.h"

#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/heap.h"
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
    std::timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    *count = static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    return true;
}

int WSAStartup(std::uint16_t /*versionRequested*/, WSADATA* data) {
    if (startupError != 0) {
        return startupError;
    }
    std::memset(data, 0, sizeof *data);
    data->wVersion = 0x0101;
    data->wHighVersion = 0x0202;
    // As the real start: tests hold many sockets too.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    return 0;
}

int WSACleanup() { return 0; }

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
