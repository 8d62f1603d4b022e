// The helpers of sockets.h built on the system's part.
#include "support/sockets.h"

#include <thread>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
    if (this != &other) {
        // The other object gives up its number before this one closes its own, so one descriptor
        // never has two owners.
        reset(other.release());
    }
    return *this;
}

int Descriptor::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

// The old descriptor is closed before the new number is stored, so a caller must not pass the
// number already held here. Without an argument the object ends up empty, and a second call then
// does nothing.
void Descriptor::reset(int fd) {
    if (fd_ >= 0) {
        closeSocket(fd_);
    }
    fd_ = fd;
}

bool sendAll(int fd, const void* data, std::size_t length) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        // A send may take only part of the data. With 100 bytes of which 60 are taken, p moves on
        // by 60 and the next round offers the remaining 40. A length of 0 succeeds without
        // touching the socket.
        const long n = sendSome(fd, p, length);
        if (n <= 0) {
            return false;
        }
        p += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

bool sendBytewise(int fd, const std::vector<char>& bytes) {
    for (char c : bytes) {
        if (!sendAll(fd, &c, 1)) {
            return false;
        }
    }
    return true;
}

bool receiveExactly(int fd, void* data, std::size_t length, std::chrono::milliseconds wait) {
    // The deadline is fixed once for the whole length, so a peer that trickles bytes cannot
    // stretch the wait with each piece.
    const auto deadline = Clock::now() + wait;
    char* p = static_cast<char*>(data);
    while (length > 0) {
        if (!waitReadable(fd, timeLeft(deadline))) {
            return false;
        }
        const long n = receiveSome(fd, p, length);
        // On failure the bytes already taken stay in the caller's buffer and are gone from the
        // socket.
        if (n <= 0) {
            return false;
        }
        p += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

std::vector<char> receiveToTheEnd(int fd, std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    std::vector<char> received;
    std::vector<char> chunk(64 * 1024);
    while (waitReadable(fd, timeLeft(deadline))) {
        const long n = receiveSome(fd, chunk.data(), chunk.size());
        // Close, reset, error and time-out all end the loop alike: the caller gets what came
        // before and cannot tell which it was.
        if (n <= 0) {
            break;
        }
        received.insert(received.end(), chunk.begin(), chunk.begin() + n);
    }
    return received;
}

bool waitForClose(int fd, std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    for (;;) {
        if (!waitReadable(fd, timeLeft(deadline))) {
            return false;
        }
        // Data that comes ahead of the close is read and thrown away.
        char chunk[512];
        bool reset = false;
        const long n = receiveSome(fd, chunk, sizeof chunk, &reset);
        if (n == 0 || reset) {
            return true;
        }
        if (n < 0) {
            return false;
        }
    }
}

bool endsWithNothingMore(int fd, std::chrono::milliseconds wait) {
    char byte = 0;
    // A further byte gives 1 and a reset gives -1, so just an orderly end passes. The byte is
    // taken from the stream.
    return waitReadable(fd, wait) && receiveSome(fd, &byte, 1) == 0;
}

std::vector<char> receiveBytes(int fd, std::size_t length, std::chrono::milliseconds wait) {
    std::vector<char> data(length);
    if (!receiveExactly(fd, data.data(), data.size(), wait)) {
        return {};
    }
    return data;
}

bool waitForQueued(int fd, int bytes) {
    // The queue gives no event to wait on: it is looked at every millisecond.
    const auto deadline = Clock::now() + kGenerousWait;
    // The count must match exactly: with 5 wanted and 8 queued the loop goes on until something
    // takes 3 or the time runs out.
    while (queuedBytes(fd) != bytes) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace testsupport
