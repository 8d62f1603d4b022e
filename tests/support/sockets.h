// Raw peers on 127.0.0.1: the system's own sockets, for tests that stand on
// the far side of the library or of the server. What needs the system is in
// sockets_posix.cpp and sockets_windows.cpp; sockets.cpp holds what is built
// on those.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "support/test_run.h"

namespace testsupport {

// A port on 127.0.0.1 that nobody listened on a moment ago.
int freePort();

// Closes a raw socket.
void closeSocket(int fd);

// A raw descriptor, closed on destruction.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    int release();
    void reset(int fd = -1);
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// A listening socket on 127.0.0.1 at a port the system picks.
class RawListener {
public:
    RawListener();
    // With an accept queue of that length (0: the system's least), so that
    // a few connections the listener never takes fill it.
    explicit RawListener(int backlog);
    int port() const { return port_; }
    // Accepts one connection, waiting at most kGenerousWait.
    Descriptor accept();
    int fd() const { return socket_.get(); }

private:
    Descriptor socket_;
    int port_ = 0;
};

// Connects a raw socket to 127.0.0.1:port; an invalid Descriptor on failure.
Descriptor connectTo(int port);
// The same with a receive buffer of about that many bytes, set before the
// connection, so that a peer's sends fill it soon when it reads late.
Descriptor connectTo(int port, int receiveBuffer);
// Begins a connect to 127.0.0.1:port on a non-blocking socket and returns
// without waiting for it (a listener whose accept queue is full never
// answers it); an invalid Descriptor when it could not be begun.
Descriptor beginConnect(int port);
// One send: the bytes sent, or -1 on error (never a signal for a broken
// connection).
long sendSome(int fd, const void* data, std::size_t length);
// Sends everything, or returns false.
bool sendAll(int fd, const void* data, std::size_t length);
// Sends the bytes in single-byte sends.
bool sendBytewise(int fd, const std::vector<char>& bytes);
// Receives exactly length bytes within the wait; false on close, error or time-out.
bool receiveExactly(int fd, void* data, std::size_t length,
                    std::chrono::milliseconds wait = kGenerousWait);
// Exactly length bytes received within the wait; empty on close, error or
// time-out.
std::vector<char> receiveBytes(int fd, std::size_t length,
                               std::chrono::milliseconds wait = kGenerousWait);
// Everything received until the peer ends its stream (or resets, or the wait
// runs out), in order.
std::vector<char> receiveToTheEnd(int fd, std::chrono::milliseconds wait = kGenerousWait);
// True when the peer has closed (a receive gives 0) within the wait.
bool waitForClose(int fd, std::chrono::milliseconds wait = kGenerousWait);
// True when the peer ends the connection with no further byte first.
bool endsWithNothingMore(int fd, std::chrono::milliseconds wait = kGenerousWait);
// Resets the connection on close (linger on, time 0) and closes it.
void resetAndClose(Descriptor& fd);
// True when the socket has something to read (data, the peer's close or a
// connection to accept) within the wait; 0 asks about now.
bool waitReadable(int fd, std::chrono::milliseconds wait = kGenerousWait);
// Which of the sockets have something to read within the wait (all false
// when none has).
std::vector<bool> readableAmong(const std::vector<int>& fds, std::chrono::milliseconds wait);
// One receive: the bytes received, 0 when the peer closed, -1 on error
// (*reset, when given, tells whether the peer reset the connection).
long receiveSome(int fd, void* data, std::size_t length, bool* reset = nullptr);
// The first waiting byte, left in place: 1 when there is one, 0 when the
// peer closed, -1 on error.
long peekByte(int fd, char* byte);
// The bytes waiting in the socket's receive queue, or -1.
int queuedBytes(int fd);
// Waits until the socket's receive queue holds exactly `bytes`; used both to
// see data arrive and to see a receive in progress take it.
bool waitForQueued(int fd, int bytes);
// True when the peer's close or reset has arrived within kGenerousWait,
// whatever data is still waiting to be taken (where the system shows it so:
// Unlike::HangUpSeenAheadOfWaitingData).
bool waitForHangUp(int fd);
// The mode a socket is in, where a helper must leave it so: Windows cannot
// read it back.
enum class SocketMode { Blocking, NonBlocking };
// Fills the socket's way out (its send buffer and the peer's receive buffer)
// until it is no longer writable, as when the peer never reads; false when
// it is still writable after kGenerousWait. The socket stays in its mode.
bool fillUntilNotWritable(int fd, SocketMode mode = SocketMode::Blocking);
// Ends this side's sending (the peer receives the end of the stream).
bool shutdownSending(int fd);
// Ends both directions, so that a thread blocked on the other end returns.
void shutdownBoth(int fd);
// TCP_NODELAY on, so that small sends leave one by one.
void sendAtOnce(int fd);
// The port the socket is bound to, and the peer's port; -1 when unknown.
int localPort(int fd);
int peerPort(int fd);
// The socket options the library sets, read back from the system.
struct RawOptions {
    bool read = false;  // all of them could be read
    bool noDelay = false;
    bool reuseAddress = false;
    // Windows' SO_EXCLUSIVEADDRUSE (no other socket may bind the address);
    // false where the system has no such option.
    bool exclusiveAddress = false;
    bool lingerOn = false;
    int lingerSeconds = 0;
};
RawOptions readOptions(int fd);
// Whether the system has an option by which a socket keeps its address from
// every other (Windows' SO_EXCLUSIVEADDRUSE; Linux refuses a second
// listener on a port in use without one).
bool hasExclusiveAddressUse();
// Whether another program's socket that asks to reuse addresses
// (SO_REUSEADDR) binds address (dotted IPv4) at port; it is closed at once.
bool anotherSocketBinds(const char* address, int port);

// What a case depends on that holds on Linux and not on the system under the
// tests; the case is skipped there by name, with the reason printed.
enum class Unlike {
    ResolverRefusesShortQuadsAndEmptyNames,
    // waitForHangUp sees the peer's close while its data still waits.
    HangUpSeenAheadOfWaitingData,
    // A receive after the peer's reset fails with the reset.
    ReceiveAfterResetFails,
    // A vectored call takes more descriptors than Linux does in one call.
    VectoredCallsTakeAnyNumberOfBuffers,
    // A test can make a program's stop request as the system does (a
    // signal, ServerProcess::signal).
    StopRequestsComeAsSignals,
    // Large-page advice on a block already allocated is taken.
    LargePagesAreAdvised,
    // The C library gives threads heaps of their own, and /proc tells the
    // address space they reserve.
    ThreadsHaveHeapsOfTheirOwn,
};
// Why a case that depends on it is skipped here, or null where it holds.
const char* skipReason(Unlike what);
#define TARNIK_SKIP_UNLESS_LIKE_LINUX(what)                             \
    if (const char* tarnikSkipReason = ::testsupport::skipReason(what)) \
    GTEST_SKIP() << tarnikSkipReason

}  // namespace testsupport
