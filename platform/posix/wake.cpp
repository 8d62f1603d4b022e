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
    std::uint64_t count = 0;
    while (::read(handle_, &count, sizeof count) < 0 && errno == EINTR) {
    }
    // Cleared once the counter is read: a signal before that was read with
    // it (or found the mark set and sent nothing, its cause seen by the
    // caller after this), one after it writes again and is seen next turn.
    // Cleared first, a signal between the two would be read here and leave
    // the mark set with nothing to read, and every later signal unsent.
    signalled_.exchange(false, std::memory_order_acq_rel);
}

}  // namespace platform
