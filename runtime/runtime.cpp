/*
 * Brings the library up and down and guards the log lock in between. initRuntime creates the lock,
 * then starts the sockets, which registers shutdownRuntime to run at exit, and then takes the
 * clock's baseline. tarnik::startSockets and tarnik::stopSockets start and stop the sockets alone,
 * leaving the lock and winsockStarted untouched.
 */
#include "tarnik/runtime/runtime.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/winsock.h"
#include "runtime/build_stamp.h"
#include "runtime/internal.h"

platform::CRITICAL_SECTION logLock;
bool winsockStarted = false;
int debugLevel = 0;

namespace {

std::atomic<bool> logLockCreated{false};
// Log calls between their check for the lock and their leaving it.
std::atomic<int> logLockUsers{0};

constexpr std::uint16_t kSocketVersion = 0x0101;
constexpr const char* kVersion = "1.0";
constexpr const char* kReleaseDate = "JUNE 06 2006";
constexpr const char* kEdition = "MICROSOFT WINDOWS THREAD VERSION";

}  // namespace

bool logLockExists() { return logLockCreated.load(); }

// Counts itself in before it looks at the flag. The other way round, shutdownRuntime could clear
// the flag, find no users and delete the lock between the check and the count, and this call would
// enter a deleted lock.
bool enterLogLock() {
    ++logLockUsers;
    if (!logLockCreated.load()) {
        --logLockUsers;
        return false;
    }
    platform::EnterCriticalSection(&logLock);
    return true;
}

void leaveLogLock(bool entered) {
    if (entered) {
        platform::LeaveCriticalSection(&logLock);
        // Counted out last, since at zero shutdownRuntime may delete the lock.
        --logLockUsers;
    }
}

void initRuntime() {
    platform::InitializeCriticalSection(&logLock);
    logLockCreated.store(true);
    startWinsock();
    platform::setDefaultFileMode(platform::kBinaryFileMode);
    takeClockBaseline();
    printBanner();
    const char* level = std::getenv("TARNIK_DEBUG");
    // An unset variable or text without a leading number gives 0; "2x" gives 2.
    setDebugLevel(level != nullptr ? std::atoi(level) : 0);
}

void startWinsock() {
    platform::WSADATA data{};
    if (platform::WSAStartup(kSocketVersion, &data) != 0) {
        std::printf("Cannot load the valid winsock 2 dll. Program will be terminated.\n");
        std::exit(1);
    }
    winsockStarted = true;
    std::atexit(shutdownRuntime);
}

int tarnik::startSockets() {
    platform::WSADATA data{};
    const int error = platform::WSAStartup(kSocketVersion, &data);
    if (error == 0) {
        startClock();
    }
    return error;
}

void tarnik::stopSockets() { platform::WSACleanup(); }

void shutdownRuntime() {
    if (winsockStarted) {
        platform::WSACleanup();
        winsockStarted = false;
    }
    // The exchange lets one caller alone delete the lock, so a second call, such as the one at
    // exit, skips this.
    if (logLockCreated.exchange(false)) {
        // A log call that saw the lock finishes before the lock goes; any
        // later one sees it gone and prints without it.
        while (logLockUsers.load() != 0) {
            std::this_thread::yield();
        }
        platform::DeleteCriticalSection(&logLock);
    }
}

void printBanner() {
    std::printf("TARNIK %s (%s) [%s] - [COMPILED %s %s]\n\n", kVersion, kReleaseDate, kEdition,
                kCompileDate, kCompileTime);
}

void setDebugLevel(int level) { debugLevel = level; }
