// Start and stop of the socket library, and whether it is started. Kept apart
// from WSAStartup and WSACleanup, which a test may replace with stand-ins.
#include <sys/resource.h>

#include <atomic>
#include <cstring>

#include "platform/posix/internal.h"
#include "platform/startup.h"
#include "platform/winsock.h"

namespace platform {

namespace {

std::atomic<int> starts{0};

constexpr std::uint16_t kHighestVersion = 0x0202;

std::uint8_t majorOf(std::uint16_t version) { return static_cast<std::uint8_t>(version & 0xff); }

// The socket library has no per-process socket limit of its own; the system's
// soft open-file limit (often 1024) would be one. Raise it to the hard limit.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

bool posix::socketsStarted() { return starts.load() > 0; }

int startSocketLibrary(std::uint16_t versionRequested, WSADATA* data) {
    if (data == nullptr) {
        return WSAEFAULT;
    }
    if (majorOf(versionRequested) < 1) {
        return WSAVERNOTSUPPORTED;
    }
    std::memset(data, 0, sizeof *data);
    data->wVersion = majorOf(versionRequested) >= 2 ? kHighestVersion : versionRequested;
    data->wHighVersion = kHighestVersion;
    std::strcpy(data->szDescription, "tarnik sockets");
    std::strcpy(data->szSystemStatus, "Running");
    if (starts.fetch_add(1) == 0) {
        raiseDescriptorLimit();
    }
    return 0;
}

int stopSocketLibrary() {
    int current = starts.load();
    while (current > 0 && !starts.compare_exchange_weak(current, current - 1)) {
    }
    if (current <= 0) {
        WSASetLastError(WSANOTINITIALISED);
        return SOCKET_ERROR;
    }
    return 0;
}

}  // namespace platform
