#include "tarnik/net/tcp_client.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/transfer_now.h"
#include "platform/winsock.h"

namespace {

// Size of the array in Connect that receives the resolved address as text. A dotted IPv4 address
// needs at most 16 bytes, terminator included.
constexpr int kAddressTextBuffer = 128;

}  // namespace

TARNIKnet_tcpClient_c::TARNIKnet_tcpClient_c()
    : peerAddress{},
      handle(0),
      timeOutSeconds(WaitForever),
      connectTimeOutSeconds(WaitForever),
      nonBlocking(false) {
    handle = platform::socket(platform::WS_AF_INET, platform::WS_SOCK_STREAM, 0);
    if (handle == platform::INVALID_SOCKET) {
        // The failures that follow from it do not say why: made before the
        // start (a global, say).
        if (platform::WSAGetLastError() == platform::WSANOTINITIALISED) {
            std::printf(
                "TARNIKnet_tcpClient_c: the runtime is not started: call initRuntime "
                "first\n");
        }
        std::printf("TARNIKnet_tcpClient_c: Can't open stream socket.\n");
    }
}

TARNIKnet_tcpClient_c::TARNIKnet_tcpClient_c(tarnik::SocketHandle accepted,
                                             const tarnik::SocketAddress& peer, int timeOut,
                                             bool nonBlockingMode)
    : peerAddress(peer),
      handle(accepted),
      timeOutSeconds(timeOut),
      connectTimeOutSeconds(WaitForever),
      nonBlocking(nonBlockingMode) {}

TARNIKnet_tcpClient_c::~TARNIKnet_tcpClient_c() {
    if (handle != 0) {
        Close();
    }
}

int TARNIKnet_tcpClient_c::socketHandle() { return handle; }

// Only a positive handle reaches closesocket. A negative one, left by a failed open, is just reset
// to 0, and a second Close finds 0 and returns 0 without a system call.
int TARNIKnet_tcpClient_c::Close() {
    int result = 0;
    if (handle > 0) {
        result = platform::closesocket(handle);
    }
    handle = 0;
    return result;
}

// Returns 1 when the socket is ready, 0 when the wait ran out and SOCKET_ERROR when select failed.
// With timeOutSeconds 5 it waits up to 5 seconds; with immediate it polls with a limit of zero.
int TARNIKnet_tcpClient_c::waitUntilReady(bool forWrite, bool immediate) {
    platform::fd_set set;
    platform::fdZero(&set);
    platform::fdAdd(handle, &set);
    platform::timeval limit{0, 0};
    // Any negative time-out, WaitForever among them, waits without limit.
    const bool unlimited = !immediate && timeOutSeconds < 0;
    if (!immediate) {
        // A negative time-out may be stored here, but select never sees it, because unlimited then
        // passes a null pointer in place of the limit.
        limit.tv_sec = timeOutSeconds;
    }
    errno = 0;
    const int result =
        platform::select(handle + 1, forWrite ? nullptr : &set, forWrite ? &set : nullptr, nullptr,
                         unlimited ? nullptr : &limit);
    if (result == platform::SOCKET_ERROR) {
        return platform::SOCKET_ERROR;
    }
    // select leaves only ready handles in the set, so membership after the call separates
    // readiness from a wait that ran out.
    return platform::fdIsSet(handle, &set) ? 1 : 0;
}

// Turns the outcome of waitUntilReady into a status. A poll that finds nothing gives NoData or
// NotReadyToWrite, whereas a time-out of 0 seconds without immediate polls just the same but
// reports TimedOut.
int TARNIKnet_tcpClient_c::waitBeforeTransfer(bool forWrite, bool immediate) {
    const int ready = waitUntilReady(forWrite, immediate);
    if (ready == platform::SOCKET_ERROR) {
        errno = platform::WSAGetLastError();
        return errno;
    }
    if (ready == 0) {
        if (immediate) {
            return forWrite ? NotReadyToWrite : NoData;
        }
        return TimedOut;
    }
    return Ok;
}

// *count holds the wanted size on entry and is settled only at certain exits: the bytes moved on
// Ok or on an orderly close, and -1 on a failed call. A return from the wait leaves it as the
// caller passed it.
int TARNIKnet_tcpClient_c::transfer(char* buffer, int* count, int mode, bool isWrite) {
    if (handle < 0) {
        std::printf(isWrite ? "TARNIKnet_tcpClient_c::Write: This connection is not open.\n"
                            : "TARNIKnet_tcpClient_c::Read: This connection is not open.\n");
        return NotOpen;
    }
    int remaining = *count;
    char* position = buffer;
    // Immediate declines to wait for the first chunk only.
    bool immediate = mode == Immediate;
    // With a time-out a send must not wait on its own: a blocking send of
    // more than the socket has room for would wait until the peer took the
    // rest, however long that is. A receive needs no such care: once the
    // socket is readable it returns what has come.
    const bool sendNow = isWrite && timeOutSeconds >= 0 && !nonBlocking;
    const auto moveChunk = [&] {
        if (!isWrite) {
            return platform::recv(handle, position, remaining, 0);
        }
        return sendNow ? platform::sendNow(handle, position, remaining)
                       : platform::send(handle, position, remaining, 0);
    };
    // A count of zero or less skips the loop and comes out as 0 with Ok, since *count and
    // remaining are then equal.
    while (remaining > 0) {
        int n = platform::SOCKET_ERROR;
        bool moved = false;
        // A wait without limit before a call that blocks by itself changes
        // nothing: make the call first, and wait only when the socket is in
        // non-blocking mode and says it would block.
        if (!immediate && timeOutSeconds < 0 && handle > 0) {
            errno = 0;
            n = moveChunk();
            const int code = n == platform::SOCKET_ERROR ? platform::WSAGetLastError() : 0;
            if (code == platform::WSAENOTSOCK) {
                // What the wait would have reported; the count stays.
                errno = code;
                return code;
            }
            // Success and real errors both count as moved and go on to the checks below with n as
            // it is. Only a would-block answer leads to the wait and a second call.
            moved = code != platform::WSAEWOULDBLOCK;
        }
        if (!moved) {
            const int ready = waitBeforeTransfer(isWrite, immediate);
            if (ready != Ok) {
                return ready;
            }
            // From here on the time-out applies, so a transfer that has begun with Immediate may
            // still wait for its later chunks.
            immediate = false;
            n = moveChunk();
        }
        if (n == platform::SOCKET_ERROR) {
            *count = -1;
            errno = platform::WSAGetLastError();
            // A reset during a read is reported as PeerClosed, like an orderly close, but *count
            // is -1 here. During a write the same error comes back as its number.
            if (!isWrite && errno == platform::WSAECONNRESET) {
                return PeerClosed;
            }
            return errno;
        }
        // Zero from the call means the stream has ended. If 100 bytes were wanted and 60 came
        // first, remaining is 40 and *count becomes 60.
        if (n == 0) {
            *count -= remaining;
            return PeerClosed;
        }
        remaining -= n;
        position += n;
    }
    *count -= remaining;
    return Ok;
}

// Keeps receiving until the full count has arrived, the peer closes or a wait or call fails.
// ReadNow is the one that settles for whatever is there.
int TARNIKnet_tcpClient_c::Read(char* buffer, int* count, int mode) {
    return transfer(buffer, count, mode, false);
}

int TARNIKnet_tcpClient_c::Write(const char* data, int* count, int mode) {
    // The buffer is only read when writing.
    return transfer(const_cast<char*>(data), count, mode, true);
}

// Makes one call and never loops, so Ok may come with fewer bytes than wanted. *count is cleared
// first, which makes every exit without a transfer report 0.
int TARNIKnet_tcpClient_c::transferNow(char* buffer, int* count, bool isWrite) {
    const int wanted = *count;
    *count = 0;
    if (handle < 0) {
        std::printf(isWrite ? "TARNIKnet_tcpClient_c::WriteNow: This connection is not open.\n"
                            : "TARNIKnet_tcpClient_c::ReadNow: This connection is not open.\n");
        return NotOpen;
    }
    // Without this exit a receive of zero bytes would return 0 and be taken for the end of the
    // stream below.
    if (wanted <= 0) {
        return Ok;
    }
    // In non-blocking mode the plain call does not wait; in blocking mode
    // the call that never waits does what the system's flag allows.
    int n = 0;
    if (isWrite) {
        n = nonBlocking ? platform::send(handle, buffer, wanted, 0)
                        : platform::sendNow(handle, buffer, wanted);
    } else {
        n = nonBlocking ? platform::recv(handle, buffer, wanted, 0)
                        : platform::receiveNow(handle, buffer, wanted);
    }
    if (n > 0) {
        *count = n;
        return Ok;
    }
    // A send of at least one byte takes one or fails; a receive of none is
    // the end of the stream.
    if (n == 0) {
        return isWrite ? NotReadyToWrite : PeerClosed;
    }
    // Unlike transfer, this path does not translate a reset while reading; the caller gets the
    // error number rather than PeerClosed.
    errno = platform::WSAGetLastError();
    if (errno == platform::WSAEWOULDBLOCK) {
        return isWrite ? NotReadyToWrite : NoData;
    }
    return errno;
}

int TARNIKnet_tcpClient_c::ReadNow(char* buffer, int* count) {
    return transferNow(buffer, count, false);
}

int TARNIKnet_tcpClient_c::WriteNow(const char* data, int* count) {
    // The buffer is only read when writing.
    return transferNow(const_cast<char*>(data), count, true);
}

// The result is 0 or kSocketError, with the error number in errno. The handle stays open, so Close
// is still needed afterwards.
int TARNIKnet_tcpClient_c::Shutdown(int direction) {
    if (platform::shutdown(handle, direction) != 0) {
        errno = platform::WSAGetLastError();
        return tarnik::kSocketError;
    }
    return 0;
}

// Reads, and writes with a negative time-out, make one wait and one system call, so a read may
// fill only part of the list. Writes with a time-out of 0 or more go to sendVectorWithin, which
// repeats until everything is sent.
int TARNIKnet_tcpClient_c::transferVector(TARNIKnet_iovec_c& list, int mode, bool isWrite,
                                          std::int64_t* count) {
    *count = 0;
    if (handle < 0) {
        std::printf(isWrite ? "TARNIKnet_tcpClient_c::Writev: This connection is not open.\n"
                            : "TARNIKnet_tcpClient_c::Read: This connection is not open.\n");
        return NotOpen;
    }
    // A receive would write into memory the caller handed over as constant, so it is refused
    // before any wait and before data leaves the stream.
    if (!isWrite && list.holdsReadOnlyBuffers()) {
        std::printf("TARNIKnet_tcpClient_c::Readv: The list holds read-only buffers.\n");
        errno = platform::WSAEFAULT;
        return errno;
    }
    const bool immediate = mode == Immediate;
    if (isWrite && timeOutSeconds >= 0) {
        return sendVectorWithin(list, immediate, count);
    }
    const int ready = waitBeforeTransfer(isWrite, immediate);
    if (ready != Ok) {
        return ready;
    }
    platform::u_long moved = 0;
    const auto entries = static_cast<platform::u_long>(list.getNoOfBuffers());
    int result = 0;
    if (isWrite) {
        result = platform::WSASend(handle, list.getBuffers(), entries, &moved, 0, nullptr, nullptr);
    } else {
        // WSARecv both reads and writes its flags argument, so it needs an initialised variable
        // where WSASend takes a plain value.
        platform::u_long flags = 0;
        result =
            platform::WSARecv(handle, list.getBuffers(), entries, &moved, &flags, nullptr, nullptr);
    }
    if (result == platform::SOCKET_ERROR) {
        errno = platform::WSAGetLastError();
        if (!isWrite && errno == platform::WSAECONNRESET) {
            return PeerClosed;
        }
        return errno;
    }
    *count = moved;
    return moved == 0 ? PeerClosed : Ok;
}

// A send of the whole list, as one blocking call would make it, but with every
// wait bounded: each send takes what the socket has room for now, and the
// next one goes on from the first byte not taken. The list itself is only
// read; a part-sent entry goes out from a copy of its descriptor.
int TARNIKnet_tcpClient_c::sendVectorWithin(TARNIKnet_iovec_c& list, bool immediate,
                                            std::int64_t* count) {
    // The rest of a part-sent entry and the entries after it, in one call.
    constexpr int kWindow = 16;
    platform::WSABUF window[kWindow];
    platform::WSABUF* const entries = list.getBuffers();
    const int total = list.getNoOfBuffers();
    // index and offset mark the resume point. While entries remain, offset is 0 or less than the
    // length of entries[index], which keeps the unsigned subtraction of offset from that length
    // from wrapping.
    int index = 0;                // the first entry not wholly sent
    platform::u_long offset = 0;  // the bytes of it already sent
    for (;;) {
        const int ready = waitBeforeTransfer(true, immediate);
        if (ready != Ok) {
            return ready;
        }
        immediate = false;
        platform::WSABUF* from = entries != nullptr ? entries + index : nullptr;
        auto pieces = static_cast<platform::u_long>(total - index);
        // With offset 0 the list's own array is sent from index on. Otherwise up to 16 descriptors
        // are copied so that the first can be shortened; entries beyond the window wait for a
        // later round.
        if (offset > 0) {
            const int taken = total - index < kWindow ? total - index : kWindow;
            for (int i = 0; i < taken; ++i) {
                window[i] = entries[index + i];
            }
            window[0].len -= offset;
            window[0].buf += offset;
            from = window;
            pieces = static_cast<platform::u_long>(taken);
        }
        platform::u_long moved = 0;
        const int result =
            nonBlocking ? platform::WSASend(handle, from, pieces, &moved, 0, nullptr, nullptr)
                        : platform::sendVectorNow(handle, from, pieces, &moved);
        if (result == platform::SOCKET_ERROR) {
            errno = platform::WSAGetLastError();
            return errno;
        }
        // Ends the loop when a call reports success but takes nothing, since index and offset
        // would not advance and the same send would repeat.
        if (moved == 0) {
            return PeerClosed;
        }
        *count += moved;
        // Past every entry now sent in full, empty ones among them.
        while (index < total && moved >= entries[index].len - offset) {
            // For entries of 10, 0 and 20 bytes with 15 moved, the first takes 10, the empty one
            // takes 0, and 5 is left. The next send then starts 5 bytes into the third entry with
            // 15 to go.
            moved -= entries[index].len - offset;
            offset = 0;
            ++index;
        }
        offset += moved;
        if (index == total) {
            return Ok;
        }
    }
}

int TARNIKnet_tcpClient_c::Readv(TARNIKnet_iovec_c& list, int mode) {
    return Readv(list, mode, nullptr);
}

int TARNIKnet_tcpClient_c::Writev(TARNIKnet_iovec_c& list, int mode) {
    return Writev(list, mode, nullptr);
}

// Collects the figure in a local so that count may be null, as the shorter overload passes it.
int TARNIKnet_tcpClient_c::Readv(TARNIKnet_iovec_c& list, int mode, std::int64_t* count) {
    std::int64_t moved = 0;
    const int result = transferVector(list, mode, false, &moved);
    if (count != nullptr) {
        *count = moved;
    }
    return result;
}

// *count is filled in whatever the result, so after a time-out it tells how much of the list had
// already gone out.
int TARNIKnet_tcpClient_c::Writev(TARNIKnet_iovec_c& list, int mode, std::int64_t* count) {
    std::int64_t moved = 0;
    const int result = transferVector(list, mode, true, &moved);
    if (count != nullptr) {
        *count = moved;
    }
    return result;
}

int TARNIKnet_tcpClient_c::Connect(const char* host, int port) {
    char serverAddr[kAddressTextBuffer];
    if (hostToIPText(host, serverAddr) == 0) {
        // The printing must not disturb the resolver's number in errno.
        const int error = errno;
        std::printf("TARNIKnet_tcpClient_c::Connect: Host IP address %s is invalid.\n",
                    host != nullptr ? host : "");
        errno = error;
        return -1;
    }
    std::memset(&peerAddress, 0, sizeof peerAddress);
    peerAddress.family = tarnik::kAddressFamilyIPv4;
    peerAddress.address = platform::inet_addr(serverAddr);
    peerAddress.port = platform::htons(static_cast<std::uint16_t>(port));

    setStreamOptions(handle, false,
                     {"TARNIKnet_tcpClient_c::Open: Cannot set no delay, you may experience "
                      "sluggish performance.\n",
                      "TARNIKnet_tcpClient_c::Open: Cannot reuse port address.\n",
                      "TARNIKnet_tcpClient_c::Open: setsockopt: SO_LINGER failed.\n"});
    const int result =
        connectTimeOutSeconds >= 0
            ? connectWithin()
            : platform::connect(handle, reinterpret_cast<const platform::sockaddr*>(&peerAddress),
                                sizeof peerAddress);
    if (result < 0) {
        const int error = platform::WSAGetLastError();
        std::printf("TARNIKnet_tcpClient_c::Connect: Can't connect to server.\n");
        errno = error;
        return result;
    }
    return handle;
}

int TARNIKnet_tcpClient_c::connectWithin() {
    // The connect goes on in the background on a non-blocking socket, and
    // the wait for its outcome is bounded; the socket then takes its mode
    // back.
    platform::u_long mode = 1;
    if (!nonBlocking && platform::ioctlsocket(handle, platform::WS_FIONBIO, &mode) != 0) {
        return platform::SOCKET_ERROR;
    }
    int result = platform::connect(
        handle, reinterpret_cast<const platform::sockaddr*>(&peerAddress), sizeof peerAddress);
    int error = result == 0 ? 0 : platform::WSAGetLastError();
    if (error == platform::WSAEWOULDBLOCK) {
        // Made: writable; failed: in the exception set (both systems).
        platform::fd_set writable;
        platform::fd_set failed;
        platform::fdZero(&writable);
        platform::fdZero(&failed);
        platform::fdAdd(handle, &writable);
        platform::fdAdd(handle, &failed);
        const platform::timeval limit{connectTimeOutSeconds, 0};
        const int ready = platform::select(handle + 1, nullptr, &writable, &failed, &limit);
        if (ready == platform::SOCKET_ERROR) {
            error = platform::WSAGetLastError();
        } else if (ready == 0) {
            error = platform::WSAETIMEDOUT;
        } else {
            int pending = 0;
            int length = sizeof pending;
            error = platform::getsockopt(handle, platform::WS_SOL_SOCKET, platform::WS_SO_ERROR,
                                         reinterpret_cast<char*>(&pending), &length) != 0
                        ? platform::WSAGetLastError()
                        : pending;
            if (error == 0 && platform::fdIsSet(handle, &failed)) {
                error = platform::WSAECONNREFUSED;
            }
        }
    }
    mode = 0;
    if (!nonBlocking) {
        platform::ioctlsocket(handle, platform::WS_FIONBIO, &mode);
    }
    if (error != 0) {
        platform::WSASetLastError(error);
        return platform::SOCKET_ERROR;
    }
    return 0;
}

// bytes matters only for PeerClosed. The default branch prints the current errno and not status,
// so call this before anything else can overwrite errno.
void TARNIKnet_tcpClient_c::showStatus(int status, int bytes) {
    switch (status) {
        case Ok: std::printf("TARNIKnet_tcpClient_c::showStatus: Transaction ok.\n"); break;
        case NotOpen: std::printf("TARNIKnet_tcpClient_c::showStatus: Socket not open.\n"); break;
        case PeerClosed:
            std::printf(
                "TARNIKnet_tcpClient_c::showStatus: Connection terminated with %d bytes "
                "transacted.\n",
                bytes);
            break;
        case NoData:
            std::printf(
                "TARNIKnet_tcpClient_c::showStatus: Non-blocking read found no data on stream.\n");
            break;
        case TimedOut:
            std::printf(
                "TARNIKnet_tcpClient_c::showStatus: Transaction timed out after %d seconds.\n",
                timeOutSeconds);
            break;
        case NotReadyToWrite:
            std::printf(
                "TARNIKnet_tcpClient_c::showStatus: Non-blocking connection is not ready to "
                "write.\n");
            break;
        default:
            std::printf("TARNIKnet_tcpClient_c::showStatus: UNIX Socket error no: %d\n ", errno);
            break;
    }
    std::fflush(stdout);
}

// Options other than the two buffer sizes are ignored without a message, and the outcome of
// setting a size is not returned.
void TARNIKnet_tcpClient_c::setSockOptions(int option, int value) {
    if (option == ReadBufferSize || option == WriteBufferSize) {
        setBufferSize(handle, option == ReadBufferSize, value);
    }
}

int TARNIKnet_tcpClient_c::setNonBlocking() {
    // A closed endpoint's handle 0 is the number of standard input here; the
    // switch must not reach it.
    if (handle <= 0) {
        platform::WSASetLastError(platform::WSAENOTSOCK);
        return platform::SOCKET_ERROR;
    }
    platform::u_long nonBlockingMode = 1;
    const int result = platform::ioctlsocket(handle, platform::WS_FIONBIO, &nonBlockingMode);
    // A failed repeat call must not clear the flag, since the socket is still non-blocking from
    // the earlier success. transfer, transferNow and sendVectorWithin choose their system calls by
    // it.
    nonBlocking = nonBlocking || result == 0;
    return result;
}

int TARNIKnet_tcpClient_c::setLinger(bool on, int seconds) {
    return setLingerOption(handle, on, seconds) ? 0 : tarnik::kSocketError;
}

// Turning this on makes TCP send small pieces at once instead of holding them back to be combined.
int TARNIKnet_tcpClient_c::setNoDelay(bool on) {
    const int value = on ? 1 : 0;
    if (platform::setsockopt(handle, platform::WS_IPPROTO_TCP, platform::WS_TCP_NODELAY,
                             reinterpret_cast<const char*>(&value), sizeof value) != 0) {
        errno = platform::WSAGetLastError();
        return tarnik::kSocketError;
    }
    return 0;
}

// Polls with a zero limit and never waits. A stream that the peer has ended also counts as
// readable, so ReadyToRead can be followed by a Read that returns PeerClosed.
int TARNIKnet_tcpClient_c::probe(bool askRead, bool askWrite) {
    platform::fd_set readfds;
    platform::fd_set writefds;
    platform::fdZero(&readfds);
    platform::fdZero(&writefds);
    if (askRead) {
        platform::fdAdd(handle, &readfds);
    }
    if (askWrite) {
        platform::fdAdd(handle, &writefds);
    }
    platform::timeval timeoutDelay{0, 0};
    // The wait's own result is not examined: the sets tell.
    platform::select(handle + 1, askRead ? &readfds : nullptr, askWrite ? &writefds : nullptr,
                     nullptr, &timeoutDelay);
    const bool readable = askRead && platform::fdIsSet(handle, &readfds);
    const bool writable = askWrite && platform::fdIsSet(handle, &writefds);
    // Both must be tested first, because either single test would hide the other direction.
    if (readable && writable) {
        return ReadyToReadAndWrite;
    }
    if (writable) {
        return ReadyToWrite;
    }
    if (readable) {
        return ReadyToRead;
    }
    return NotReady;
}

int TARNIKnet_tcpClient_c::probeReadWrite() { return probe(true, true); }
int TARNIKnet_tcpClient_c::probeRead() { return probe(true, false); }
int TARNIKnet_tcpClient_c::probeWrite() { return probe(false, true); }

int TARNIKnet_tcpClient_c::getPeerIP() { return static_cast<int>(peerAddress.address); }

void TARNIKnet_tcpClient_c::getPeerIPText(char* text) {
    ipToText(static_cast<std::uint32_t>(getPeerIP()), text);
}

int TARNIKnet_tcpClient_c::getPeerPort() { return platform::ntohs(peerAddress.port); }

int TARNIKnet_tcpClient_c::getLocalPort() { return localPortOf(handle); }
