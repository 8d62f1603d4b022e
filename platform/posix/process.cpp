// Stop and reload requests, SIGPIPE and standard output over POSIX.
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
// SIGHUP, once reload requests are watched.
constexpr int kReloadSignal = SIGHUP;
// Below this a descriptor could be mistaken for a standard stream, and the
// socket layer takes handle 0 for a closed endpoint.
constexpr int kFirstFreeDescriptor = 3;

std::atomic<bool> stopFlag{false};
std::atomic<int> stopSource{kNoStopRequest};
// The ends of the socket pair whose read end turns readable on a stop
// request: a socket, since the socket layer's select waits on sockets only.
std::atomic<int> stopReadEnd{-1};
std::atomic<int> stopWriteEnd{-1};

// Reload requests: counted, and told on a pair of their own whose read end
// is emptied when they are taken.
std::atomic<bool> reloadsWatched{false};
std::atomic<std::uint64_t> reloadCount{0};
std::atomic<int> reloadReadEnd{-1};
std::atomic<int> reloadWriteEnd{-1};

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
                  std::atomic<std::uint64_t>::is_always_lock_free,
              "the signal handler may touch only lock-free atomics");

// One byte on a pair's write end; write is safe in a signal handler. A full
// pair is readable already, so a byte that does not fit is not missed.
void tell(const std::atomic<int>& writeEnd) {
    const int end = writeEnd.load();
    if (end >= 0) {
        const char byte = 1;
        while (::write(end, &byte, 1) < 0 && errno == EINTR) {
        }
    }
}

// One byte for the first request; it is never read, so the read end stays
// readable. The first request's source is kept.
void noteStop(int source) {
    int none = kNoStopRequest;
    stopSource.compare_exchange_strong(none, source);
    if (!stopFlag.exchange(true)) {
        tell(stopWriteEnd);
    }
}

// Counted before it is told: whoever wakes for the byte finds the count.
void noteReload() {
    reloadCount.fetch_add(1);
    tell(reloadWriteEnd);
}

int sourceOf(int stopSignal) {
    switch (stopSignal) {
        case SIGTERM: return kStopFromTerminate;
        case SIGINT: return kStopFromInterrupt;
        default: return kStopFromHangUp;
    }
}

// The one handler of every signal taken: SIGHUP is a reload while reloads
// are watched, whichever watch installed the handler.
void onRequestSignal(int requestSignal) {
    const int saved = errno;
    if (requestSignal == kReloadSignal && reloadsWatched.load()) {
        noteReload();
    } else {
        noteStop(sourceOf(requestSignal));
    }
    errno = saved;
}

int takeSignal(int requestSignal) {
    struct sigaction action {};
    action.sa_handler = onRequestSignal;
    sigemptyset(&action.sa_mask);
    // Calls interrupted by the handler go on as if it had not run.
    action.sa_flags = SA_RESTART;
    return ::sigaction(requestSignal, &action, nullptr) == 0 ? 0 : errno;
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

// Opens a socket pair for telling a waiter, both ends non-blocking and above
// the standard streams, and publishes its ends: 0, or the system's error
// number. asked is read once they are published, so that a request that came
// before there was a socket to say it on is told now and none is missed.
template <typename Asked>
int openTellingPair(std::atomic<int>& readEnd, std::atomic<int>& writeEnd, Asked asked) {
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
    writeEnd.store(ends[1]);
    readEnd.store(ends[0]);
    if (asked()) {
        tell(writeEnd);
    }
    return 0;
}

}  // namespace

int watchStopRequests() {
    if (stopReadEnd.load() >= 0) {
        return 0;
    }
    if (const int error =
            openTellingPair(stopReadEnd, stopWriteEnd, [] { return stopFlag.load(); });
        error != 0) {
        return error;
    }
    for (const int stopSignal : kStopSignals) {
        if (const int error = takeSignal(stopSignal); error != 0) {
            return error;
        }
    }
    return 0;
}

int watchReloadRequests() {
    if (reloadReadEnd.load() >= 0) {
        return 0;
    }
    if (const int error =
            openTellingPair(reloadReadEnd, reloadWriteEnd, [] { return reloadCount.load() > 0; });
        error != 0) {
        return error;
    }
    // Before the handler, so that SIGHUP is never a stop in between.
    reloadsWatched.store(true);
    if (const int error = takeSignal(kReloadSignal); error != 0) {
        reloadsWatched.store(false);
        return error;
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

std::uint64_t reloadRequestCount() { return reloadCount.load(); }

void requestReload() { noteReload(); }

int reloadRequestHandle() { return reloadReadEnd.load(); }

std::uint64_t takeReloadRequests() {
    const int end = reloadReadEnd.load();
    if (end >= 0) {
        char bytes[64];
        for (;;) {
            const ssize_t got = ::read(end, bytes, sizeof bytes);
            if (got <= 0 && !(got < 0 && errno == EINTR)) {
                break;  // empty (the pair does not wait)
            }
        }
    }
    return reloadCount.load();
}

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
