// Stop requests and standard output over Win32. The stop handle is a UDP
// socket on the loopback address that the console control handler sends one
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

std::atomic<bool> stopFlag{false};
std::atomic<int> stopSource{kNoStopRequest};
std::atomic<::SOCKET> stopSocket{INVALID_SOCKET};
::sockaddr_in stopAddress{};

// The first request's source is kept.
void noteStop(int source) {
    int none = kNoStopRequest;
    stopSource.compare_exchange_strong(none, source);
    if (!stopFlag.exchange(true)) {
        const ::SOCKET target = stopSocket.load();
        if (target != INVALID_SOCKET) {
            const char byte = 1;
            ::sendto(target, &byte, 1, 0, reinterpret_cast<const ::sockaddr*>(&stopAddress),
                     sizeof stopAddress);
        }
    }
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

}  // namespace

int watchStopRequests() {
    if (stopSocket.load() != INVALID_SOCKET) {
        return 0;
    }
    WSADATA data{};
    const int started = ::WSAStartup(MAKEWORD(2, 2), &data);
    if (started != 0) {
        return started;
    }
    const ::SOCKET receiver = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (receiver == INVALID_SOCKET) {
        return ::WSAGetLastError();
    }
    stopAddress.sin_family = AF_INET;
    stopAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    stopAddress.sin_port = 0;
    int size = sizeof stopAddress;
    if (::bind(receiver, reinterpret_cast<const ::sockaddr*>(&stopAddress), sizeof stopAddress) !=
            0 ||
        ::getsockname(receiver, reinterpret_cast<::sockaddr*>(&stopAddress), &size) != 0) {
        const int error = ::WSAGetLastError();
        ::closesocket(receiver);
        return error;
    }
    stopSocket.store(receiver);
    if (stopFlag.load()) {
        const char byte = 1;
        ::sendto(receiver, &byte, 1, 0, reinterpret_cast<const ::sockaddr*>(&stopAddress),
                 sizeof stopAddress);
    }
    if (!::SetConsoleCtrlHandler(onControlEvent, TRUE)) {
        return static_cast<int>(::GetLastError());
    }
    return 0;
}

void holdStopRequests() {}

void takeStopRequests() {}

bool stopRequested() { return stopFlag.load(); }

int stopRequestSource() { return stopSource.load(); }

// Socket handles are small numbers in practice; the socket layer keeps them
// in 32 bits as well.
int stopRequestHandle() {
    const ::SOCKET handle = stopSocket.load();
    return handle == INVALID_SOCKET ? -1 : static_cast<int>(handle);
}

void requestStop() { noteStop(kStopFromProgram); }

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
