// The vectored transfers over the system's message calls: any number of
// buffer descriptors, however few the system takes in one call.
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "platform/posix/internal.h"
#include "platform/transfer_now.h"
#include "platform/winsock.h"

namespace platform {

using posix::failWith;
using posix::failWithErrno;
using posix::refusesHandle;

namespace {

// The system takes at most IOV_MAX descriptors a call; longer lists go in
// pieces of that size.
constexpr std::size_t kVectorLimit = IOV_MAX;

std::size_t toSystemVector(const WSABUF* buffers, std::size_t count, iovec* out) {
    const std::size_t n = std::min(count, kVectorLimit);
    for (std::size_t i = 0; i < n; ++i) {
        out[i].iov_base = buffers[i].buf;
        out[i].iov_len = buffers[i].len;
    }
    return n;
}

std::size_t totalLength(const iovec* vector, std::size_t count) {
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) {
        total += vector[i].iov_len;
    }
    return total;
}

// One vectored call on one piece of the list, restarted when interrupted.
ssize_t transferPiece(SOCKET handle, iovec* vector, std::size_t count, bool receiving,
                      int systemFlags) {
    msghdr message{};
    message.msg_iov = vector;
    message.msg_iovlen = count;
    for (;;) {
        const ssize_t n = receiving ? ::recvmsg(handle, &message, systemFlags)
                                    : ::sendmsg(handle, &message, systemFlags);
        if (n >= 0 || errno != EINTR) {
            return n;
        }
    }
}

// Moves data over the whole list as one call does from the caller's view: the
// first piece may wait; later pieces go on only while the previous one was
// filled or drained completely, and without waiting when receiving. A peek
// stops after the first piece, since a later one would see the same bytes.
int transferVector(SOCKET handle, WSABUF* buffers, u_long bufferCount, u_long* bytesMoved,
                   bool receiving, int firstFlags, int laterFlags) {
    if (bufferCount > 0 && buffers == nullptr) {
        return failWith(WSAEFAULT);
    }
    const bool peeking = (firstFlags & MSG_PEEK) != 0;
    const int callerErrno = errno;
    std::array<iovec, kVectorLimit> vector{};
    std::size_t done = 0;
    std::uint64_t moved = 0;
    bool first = true;
    while (first || done < bufferCount) {
        const std::size_t count = toSystemVector(buffers + done, bufferCount - done, vector.data());
        const ssize_t n =
            transferPiece(handle, vector.data(), count, receiving, first ? firstFlags : laterFlags);
        if (n < 0) {
            if (first) {
                return !receiving && errno == EPIPE ? failWith(posix::brokenPipeError(handle))
                                                    : failWithErrno();
            }
            // The bytes already moved are the call's outcome: a later piece
            // that finds nothing more (or fails, which the next call reports)
            // must not leave its error behind in a successful call.
            errno = callerErrno;
            break;
        }
        moved += static_cast<std::uint64_t>(n);
        done += count;
        first = false;
        if (n == 0 || static_cast<std::size_t>(n) < totalLength(vector.data(), count) || peeking) {
            break;
        }
    }
    // An end of stream after the socket's own shutdown of receiving.
    if (receiving && moved == 0 &&
        (posix::socketState(handle) & posix::SocketFlag::kShutReceive) != 0) {
        return failWith(WSAESHUTDOWN);
    }
    if (bytesMoved != nullptr) {
        *bytesMoved = static_cast<u_long>(std::min<std::uint64_t>(moved, UINT32_MAX));
    }
    return 0;
}

}  // namespace

int WSARecv(SOCKET handle, WSABUF* buffers, u_long bufferCount, u_long* bytesReceived,
            u_long* flags, void* overlapped, void* completionRoutine) {
    if (refusesHandle(handle)) {
        return SOCKET_ERROR;
    }
    if (overlapped != nullptr || completionRoutine != nullptr) {
        return failWith(WSAEINVAL);
    }
    const int systemFlags = flags != nullptr ? static_cast<int>(*flags & (MSG_OOB | MSG_PEEK)) : 0;
    return transferVector(handle, buffers, bufferCount, bytesReceived, true, systemFlags,
                          systemFlags | MSG_DONTWAIT);
}

int WSASend(SOCKET handle, WSABUF* buffers, u_long bufferCount, u_long* bytesSent, u_long flags,
            void* overlapped, void* completionRoutine) {
    if (refusesHandle(handle)) {
        return SOCKET_ERROR;
    }
    if (overlapped != nullptr || completionRoutine != nullptr) {
        return failWith(WSAEINVAL);
    }
    const int systemFlags = static_cast<int>(flags & MSG_OOB) | MSG_NOSIGNAL;
    return transferVector(handle, buffers, bufferCount, bytesSent, false, systemFlags, systemFlags);
}

int sendVectorNow(SOCKET handle, WSABUF* buffers, u_long bufferCount, u_long* bytesSent) {
    if (refusesHandle(handle)) {
        return SOCKET_ERROR;
    }
    constexpr int kFlags = MSG_NOSIGNAL | MSG_DONTWAIT;
    return transferVector(handle, buffers, bufferCount, bytesSent, false, kFlags, kFlags);
}

}  // namespace platform
