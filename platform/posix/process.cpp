// Stop requests, SIGPIPE and standard output over POSIX.
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace platform {

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};
// Below this a descriptor could be mistaken for a standard stream, and the
// socket layer takes handle 0 for a closed endpoint.
constexpr int kFirstFreeDescriptor = 3;

std::atomic<bool> stopFlag{false};
std::atomic<int> stopSource{kNoStopRequest};
// The ends of the socket pair whose read end turns readable on a stop
// request: a socket, since the socket layer's select waits on sockets only.
std::atomic<int> stopReadEnd{-1};
std::atomic<int> stopWriteEnd{-1};

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the signal handler may touch only lock-free atomics");

// One byte for the first request; it is never read, so the read end stays
// readable. write is safe in a signal handler. The first request's source
// is kept.
void noteStop(int source) {
    int none = kNoStopRequest;
    stopSource.compare_exchange_strong(none, source);
    if (!stopFlag.exchange(true)) {
        const int end = stopWriteEnd.load();
        if (end >= 0) {
            const char byte = 1;
            while (::write(end, &byte, 1) < 0 && errno == EINTR) {
            }
        }
    }
}

int sourceOf(int stopSignal) {
    switch (stopSignal) {
        case SIGTERM: return kStopFromTerminate;
        case SIGINT: return kStopFromInterrupt;
        default: return kStopFromHangUp;
    }
}

void onStopSignal(int stopSignal) {
    const int saved = errno;
    noteStop(sourceOf(stopSignal));
    errno = saved;
}

sigset_t stopSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    for (const int stopSignal : kStopSignals) {
        sigaddset(&set, stopSignal);
    }
    return set;
}

int aboveStandardStreams(int descriptor) {
    if (descriptor >= kFirstFreeDescriptor) {
        return descriptor;
    }
    const int moved = ::fcntl(descriptor, F_DUPFD_CLOEXEC, kFirstFreeDescriptor);
    ::close(descriptor);
    return moved;
}

}  // namespace

int watchStopRequests() {
    if (stopReadEnd.load() >= 0) {
        return 0;
    }
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) {
        return errno;
    }
    ends[0] = aboveStandardStreams(ends[0]);
    ends[1] = aboveStandardStreams(ends[1]);
    if (ends[0] < 0 || ends[1] < 0) {
        const int error = errno;
        ::close(ends[0]);
        ::close(ends[1]);
        return error;
    }
    stopWriteEnd.store(ends[1]);
    stopReadEnd.store(ends[0]);
    if (stopFlag.load()) {
        // Asked before there was a socket to say it on.
        const char byte = 1;
        (void)!::write(ends[1], &byte, 1);
    }
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    // Calls interrupted by the handler go on as if it had not run.
    action.sa_flags = SA_RESTART;
    for (const int stopSignal : kStopSignals) {
        if (::sigaction(stopSignal, &action, nullptr) != 0) {
            return errno;
        }
    }
    return 0;
}

void holdStopRequests() {
    const sigset_t set = stopSignalSet();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void takeStopRequests() {
    const sigset_t set = stopSignalSet();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

bool stopRequested() { return stopFlag.load(); }

int stopRequestSource() { return stopSource.load(); }

int stopRequestHandle() { return stopReadEnd.load(); }

void requestStop() { noteStop(kStopFromProgram); }

int ignoreBrokenPipe() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    return ::sigaction(SIGPIPE, &action, nullptr) == 0 ? 0 : errno;
}

int writeStandardOutput(const char* data, std::size_t length) {
    while (length > 0) {
        const ssize_t written = ::write(STDOUT_FILENO, data, length);
        if (written > 0) {
            data += written;
            length -= static_cast<std::size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // An output left in non-blocking mode by whoever made it.
            pollfd entry{STDOUT_FILENO, POLLOUT, 0};
            ::poll(&entry, 1, -1);
            continue;
        }
        return written < 0 ? errno : EIO;
    }
    return 0;
}

}  // namespace platform
