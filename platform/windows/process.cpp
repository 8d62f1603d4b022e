// Stop and reload requests and standard output over Win32. Each request's
// handle is a UDP socket on the loopback address that a request sends one
// datagram to: select waits on sockets only.
#include "platform/process.h"

#include <io.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

// After the surface: the system's headers make macros of its names.
#include "platform/windows/system.h"

namespace platform {

namespace {

// The system ends the process this long after a close, log-off or shut-down
// event unless the handler returns first: the program's bounded stop fits.
constexpr DWORD kCloseGraceMs = 4000;
// The thread that waits for the reload event does nothing else.
constexpr SIZE_T kReloadWatcherStack = 64 * 1024;

// A loopback socket that turns readable when a datagram is sent to it.
class TellingSocket {
public:
    // 0, or the socket library's error number.
    int open() {
        WSADATA data{};
        if (const int started = ::WSAStartup(MAKEWORD(2, 2), &data); started != 0) {
            return started;
        }
        const ::SOCKET receiver = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        if (receiver == INVALID_SOCKET) {
            return ::WSAGetLastError();
        }
        address_.sin_family = AF_INET;
        address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address_.sin_port = 0;
        int size = sizeof address_;
        // Non-blocking, so that emptying it never waits.
        u_long nonBlocking = 1;
        if (::bind(receiver, reinterpret_cast<const ::sockaddr*>(&address_), sizeof address_) !=
                0 ||
            ::getsockname(receiver, reinterpret_cast<::sockaddr*>(&address_), &size) != 0 ||
            ::ioctlsocket(receiver, FIONBIO, &nonBlocking) != 0) {
            const int error = ::WSAGetLastError();
            ::closesocket(receiver);
            return error;
        }
        socket_.store(receiver);
        return 0;
    }
    bool opened() const { return socket_.load() != INVALID_SOCKET; }
    // Socket handles are small numbers in practice; the socket layer keeps
    // them in 32 bits as well.
    int handle() const { return windows::handleOf(socket_.load()); }
    void tell() const {
        const ::SOCKET target = socket_.load();
        if (target != INVALID_SOCKET) {
            const char byte = 1;
            ::sendto(target, &byte, 1, 0, reinterpret_cast<const ::sockaddr*>(&address_),
                     sizeof address_);
        }
    }
    // Takes every datagram waiting.
    void empty() const {
        const ::SOCKET target = socket_.load();
        char bytes[64];
        while (target != INVALID_SOCKET && ::recv(target, bytes, sizeof bytes, 0) > 0) {
        }
    }

private:
    std::atomic<::SOCKET> socket_{INVALID_SOCKET};
    // Written before the socket is published, never after.
    ::sockaddr_in address_{};
};

std::atomic<bool> stopFlag{false};
std::atomic<int> stopSource{kNoStopRequest};
TellingSocket stopSocket;

std::atomic<bool> reloadsWatched{false};
std::atomic<std::uint64_t> reloadCount{0};
TellingSocket reloadSocket;

// The first request's source is kept.
void noteStop(int source) {
    int none = kNoStopRequest;
    stopSource.compare_exchange_strong(none, source);
    if (!stopFlag.exchange(true)) {
        stopSocket.tell();
    }
}

// Counted before it is told: whoever wakes for the datagram finds the count.
void noteReload() {
    reloadCount.fetch_add(1);
    reloadSocket.tell();
}

BOOL WINAPI onControlEvent(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT: noteStop(kStopFromInterrupt); return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            // The closed window is the console's hang-up.
            noteStop(event == CTRL_CLOSE_EVENT ? kStopFromHangUp : kStopFromTerminate);
            // Returning lets the system end the process at once.
            ::Sleep(kCloseGraceMs);
            return TRUE;
        default: return FALSE;
    }
}

// The reload event is auto-reset: each set wakes this thread once, and sets
// while it notes one are one more request at most.
DWORD WINAPI watchReloadEvent(LPVOID event) {
    while (::WaitForSingleObject(static_cast<HANDLE>(event), INFINITE) == WAIT_OBJECT_0) {
        noteReload();
    }
    return 0;
}

}  // namespace

int watchStopRequests() {
    if (stopSocket.opened()) {
        return 0;
    }
    if (const int error = stopSocket.open(); error != 0) {
        return error;
    }
    if (stopFlag.load()) {
        stopSocket.tell();
    }
    if (!::SetConsoleCtrlHandler(onControlEvent, TRUE)) {
        return static_cast<int>(::GetLastError());
    }
    return 0;
}

int watchReloadRequests() {
    if (reloadsWatched.load()) {
        return 0;
    }
    if (!reloadSocket.opened()) {
        if (const int error = reloadSocket.open(); error != 0) {
            return error;
        }
        if (reloadCount.load() > 0) {
            reloadSocket.tell();  // asked before there was a socket to say it on
        }
    }
    char name[64];
    std::snprintf(name, sizeof name, "%s%lu", kReloadEventPrefix,
                  static_cast<unsigned long>(::GetCurrentProcessId()));
    // In the session's namespace, where the operator's commands look.
    const HANDLE event = ::CreateEventA(nullptr, FALSE, FALSE, name);
    if (event == nullptr) {
        return static_cast<int>(::GetLastError());
    }
    // The event and its thread last as long as the process.
    const HANDLE watcher = ::CreateThread(nullptr, kReloadWatcherStack, watchReloadEvent, event,
                                          STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (watcher == nullptr) {
        const int error = static_cast<int>(::GetLastError());
        ::CloseHandle(event);
        return error;
    }
    ::CloseHandle(watcher);
    reloadsWatched.store(true);
    return 0;
}

void holdStopRequests() {}

void takeStopRequests() {}

bool stopRequested() { return stopFlag.load(); }

int stopRequestSource() { return stopSource.load(); }

int stopRequestHandle() { return stopSocket.handle(); }

void requestStop() { noteStop(kStopFromProgram); }

std::uint64_t reloadRequestCount() { return reloadCount.load(); }

void requestReload() { noteReload(); }

int reloadRequestHandle() { return reloadSocket.handle(); }

std::uint64_t takeReloadRequests() {
    reloadSocket.empty();
    return reloadCount.load();
}

// A write to a closed pipe fails with an error here; there is no signal.
int ignoreBrokenPipe() { return 0; }

// Through the run-time's descriptor, so that the console's line ends are
// those of everything else printed on it (CR LF in text mode).
int writeStandardOutput(const char* data, std::size_t length) {
    const int output = ::_fileno(stdout);
    while (length > 0) {
        const unsigned piece = length > 0x40000000u ? 0x40000000u : static_cast<unsigned>(length);
        const int written = ::_write(output, data, piece);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno != 0 ? errno : EIO;
        }
        data += written;
        length -= static_cast<std::size_t>(written);
    }
    return 0;
}

}  // namespace platform
