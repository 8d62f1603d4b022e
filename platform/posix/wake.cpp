// The wake over an eventfd: one descriptor, a counter the kernel keeps.
#include "platform/wake.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace platform {

namespace {

// As every socket of the layer: never a standard stream's number.
constexpr int kFirstDescriptor = 3;

}  // namespace

Wake::~Wake() {
    if (handle_ > 0) {
        ::close(handle_);
    }
}

int Wake::open() {
    if (handle_ > 0) {
        return 0;
    }
    int descriptor = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (descriptor >= 0 && descriptor < kFirstDescriptor) {
        const int moved = ::fcntl(descriptor, F_DUPFD_CLOEXEC, kFirstDescriptor);
        const int saved = errno;
        ::close(descriptor);
        errno = saved;
        descriptor = moved;
    }
    if (descriptor < 0) {
        return winsockErrorFromErrno(errno);
    }
    handle_ = descriptor;
    return 0;
}

void Wake::signal() {
    if (handle_ <= 0 || signalled_.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    const std::uint64_t one = 1;
    // A full counter would already be readable: nothing is lost.
    while (::write(handle_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void Wake::take() {
    if (handle_ <= 0) {
        return;
    }
    // Cleared first: a signal after it sends again, and is seen next turn.
    signalled_.store(false, std::memory_order_release);
    std::uint64_t count = 0;
    while (::read(handle_, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

}  // namespace platform
