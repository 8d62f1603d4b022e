// The system's part of sockets.h on Windows: Winsock 2, started here apart
// from the library's start (which a test may make refuse).
#include "support/sockets.h"
#include "support/system_windows.h"

#include <algorithm>
#include <cstddef>
#include <thread>

namespace testsupport {

namespace {

// Runs the same socket helpers over Winsock. New sockets come from newTcpSocket, which calls this
// start first and then bars inheritance; accepted ones get the same bar. Callers see int
// descriptors, which are turned into SOCKET handles at each system call. Helpers that only borrow
// a descriptor do not start Winsock themselves and rely on the socket's creation having done so.
// The static makes the start happen once per process, and no cleanup here pairs with it, so it
// holds apart from the library's own start and stop.
void ensureWinsock() {
    static const bool started = [] {
        ::WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}

::SOCKET socketOf(int fd) {
    // Negative descriptors become INVALID_SOCKET, so that a call on one fails instead of reaching
    // some other handle; fdOf maps it back to -1.
    return fd < 0 ? INVALID_SOCKET : static_cast<::SOCKET>(static_cast<unsigned>(fd));
}

int fdOf(::SOCKET socket) { return socket == INVALID_SOCKET ? -1 : static_cast<int>(socket); }

// Started programs must not inherit a raw socket: a child holding a copy
// would keep a connection open after the test has closed it.
int notInherited(::SOCKET s) {
    // A failed socket or accept passes through and becomes -1 in fdOf.
    if (s != INVALID_SOCKET) {
        ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    }
    return fdOf(s);
}

int newTcpSocket() {
    // Must come first: before WSAStartup, socket fails with WSANOTINITIALISED.
    ensureWinsock();
    return notInherited(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
}

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// One transfer's length: Winsock counts in int.
int chunkOf(std::size_t length) { return static_cast<int>(std::min<std::size_t>(length, 1 << 20)); }

timeval timeOf(std::chrono::milliseconds wait) {
    const long ms = static_cast<long>(wait.count());
    // Splits into whole seconds and the rest in microseconds: 1500 ms gives {1, 500000} and 200 ms
    // gives {0, 200000}.
    return timeval{ms / 1000, (ms % 1000) * 1000};
}

}  // namespace

// As on Linux, the port is found but not held for the caller.
int freePort() {
    Descriptor s(newTcpSocket());
    sockaddr_in address = loopback(0);
    if (::bind(socketOf(s.get()), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return -1;
    }
    return localPort(s.get());
}

void closeSocket(int fd) { ::closesocket(socketOf(fd)); }

RawListener::RawListener() : RawListener(SOMAXCONN) {}

RawListener::RawListener(int backlog) : socket_(newTcpSocket()) {
    sockaddr_in address = loopback(0);
    ::bind(socketOf(socket_.get()), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(socketOf(socket_.get()), backlog);
    // Port 0 was bound above, so the real number is known only now.
    port_ = localPort(socket_.get());
}

Descriptor RawListener::accept() {
    if (!waitReadable(socket_.get(), kGenerousWait)) {
        return Descriptor();
    }
    // The accepted handle is a new one and needs its own bar on inheritance.
    return Descriptor(notInherited(::accept(socketOf(socket_.get()), nullptr, nullptr)));
}

Descriptor beginConnect(int port) {
    Descriptor s(newTcpSocket());
    u_long nonBlocking = 1;
    ::ioctlsocket(socketOf(s.get()), FIONBIO, &nonBlocking);
    sockaddr_in address = loopback(port);
    // Winsock reports a connect under way as WSAEWOULDBLOCK, not as the EINPROGRESS of Linux. The
    // socket returned stays non-blocking and may still be connecting.
    if (::connect(socketOf(s.get()), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
        ::WSAGetLastError() != WSAEWOULDBLOCK) {
        return Descriptor();
    }
    return s;
}

Descriptor connectTo(int port) { return connectTo(port, 0); }

Descriptor connectTo(int port, int receiveBuffer) {
    Descriptor s(newTcpSocket());
    // Before connect, so that the window offered in the handshake reflects the size.
    if (receiveBuffer > 0) {
        ::setsockopt(socketOf(s.get()), SOL_SOCKET, SO_RCVBUF,
                     reinterpret_cast<const char*>(&receiveBuffer), sizeof receiveBuffer);
    }
    sockaddr_in address = loopback(port);
    if (::connect(socketOf(s.get()), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return Descriptor();
    }
    return s;
}

long sendSome(int fd, const void* data, std::size_t length) {
    // One call takes at most 1048576 bytes because of chunkOf: a 3 MiB request needs at least
    // three calls. Callers must go by the count returned.
    return ::send(socketOf(fd), static_cast<const char*>(data), chunkOf(length), 0);
}

void resetAndClose(Descriptor& fd) {
    // Zero linger time makes closesocket reset the connection and drop unsent data.
    const ::linger abortive{1, 0};
    ::setsockopt(socketOf(fd.get()), SOL_SOCKET, SO_LINGER,
                 reinterpret_cast<const char*>(&abortive), sizeof abortive);
    fd.reset();
}

// The list has one entry, so the result has exactly one element to index.
bool waitReadable(int fd, std::chrono::milliseconds wait) { return readableAmong({fd}, wait)[0]; }

std::vector<bool> readableAmong(const std::vector<int>& fds, std::chrono::milliseconds wait) {
    // Winsock's select takes any number of sockets, not only those below a limit.
    std::vector<bool> readable(fds.size(), false);
    // Room for an fd_set with as many slots as there are sockets, and never fewer than the
    // declared type has. With the default FD_SETSIZE of 64, 100 sockets get 100 slots.
    std::vector<char> storage(offsetof(fd_set, fd_array) +
                              std::max<std::size_t>(fds.size(), FD_SETSIZE) * sizeof(::SOCKET));
    auto* set = reinterpret_cast<fd_set*>(storage.data());
    set->fd_count = 0;
    for (int fd : fds) {
        // Filled by hand because the FD_SET macro adds nothing beyond FD_SETSIZE entries.
        set->fd_array[set->fd_count++] = socketOf(fd);
    }
    timeval time = timeOf(wait);
    // Winsock ignores the first argument. A timeout or an error, such as the one for an empty
    // list, leaves every answer false.
    if (::select(0, set, nullptr, nullptr, &time) > 0) {
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // On return select has cut the set down to the ready sockets, so membership is tested
            // against the original list to keep its order.
            readable[i] = FD_ISSET(socketOf(fds[i]), set) != 0;
        }
    }
    return readable;
}

long receiveSome(int fd, void* data, std::size_t length, bool* reset) {
    const int n = ::recv(socketOf(fd), static_cast<char*>(data), chunkOf(length), 0);
    // The last error has meaning only after a failed call, hence the test of n first.
    if (reset != nullptr) {
        *reset = n < 0 && ::WSAGetLastError() == WSAECONNRESET;
    }
    return n;
}

// The byte stays queued for the next receive.
long peekByte(int fd, char* byte) { return ::recv(socketOf(fd), byte, 1, MSG_PEEK); }

int queuedBytes(int fd) {
    u_long queued = 0;
    // The separate -1 lets waitForHangUp tell a failed query from an empty queue.
    return ::ioctlsocket(socketOf(fd), FIONREAD, &queued) == 0 ? static_cast<int>(queued) : -1;
}

bool waitForHangUp(int fd) {
    // Winsock tells of the peer's close or reset among the poll results.
    WSAPOLLFD entry{socketOf(fd), POLLRDNORM, 0};
    const auto until = std::chrono::steady_clock::now() + kGenerousWait;
    while (std::chrono::steady_clock::now() < until) {
        // Polls in slices of a second so that the deadline is looked at between them.
        if (::WSAPoll(&entry, 1, 1000) < 0) {
            return false;
        }
        if ((entry.revents & (POLLHUP | POLLERR)) != 0) {
            return true;
        }
        if ((entry.revents & POLLRDNORM) != 0) {
            // Readable with nothing queued means end of stream, the peer's orderly close. A failed
            // query gives -1 and does not count as one.
            if (queuedBytes(fd) == 0) {
                return true;
            }
            // Data waits ahead of the close: look again shortly.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return false;
}

bool fillUntilNotWritable(int fd, SocketMode mode) {
    // Winsock's send has no flag for a single non-blocking call, so the socket's whole mode is
    // switched for the fill.
    u_long on = 1;
    ::ioctlsocket(socketOf(fd), FIONBIO, &on);
    const std::vector<char> chunk(64 * 1024, 'f');
    const auto deadline = std::chrono::steady_clock::now() + kGenerousWait;
    bool full = false;
    while (!full && std::chrono::steady_clock::now() < deadline) {
        // Ends when send fails, normally because the buffers have no room left.
        while (::send(socketOf(fd), chunk.data(), static_cast<int>(chunk.size()), 0) > 0) {
        }
        fd_set writable;
        // Built anew each round, since select overwrites the set it is given.
        FD_ZERO(&writable);
        FD_SET(socketOf(fd), &writable);
        // Data still moving to the peer may free room again: settle first.
        timeval time = timeOf(std::chrono::milliseconds(200));
        // Only a timeout, 0, counts as full; 1 means that room came back, and an error is not
        // taken for fullness.
        full = ::select(0, nullptr, &writable, nullptr, &time) == 0;
    }
    // Winsock offers no way to ask a socket for its mode, so the caller says which one to leave
    // behind. Without this step a blocking socket would come back non-blocking.
    if (mode == SocketMode::Blocking) {
        u_long off = 0;
        ::ioctlsocket(socketOf(fd), FIONBIO, &off);
    }
    return full;
}

// Ends sending only; the peer sees end of stream after the queued data, and receiving here goes
// on.
bool shutdownSending(int fd) { return ::shutdown(socketOf(fd), SD_SEND) == 0; }

void shutdownBoth(int fd) { ::shutdown(socketOf(fd), SD_BOTH); }

// Turns off Nagle's algorithm, so small writes are not held back while earlier data awaits
// acknowledgement.
void sendAtOnce(int fd) {
    const BOOL on = TRUE;
    ::setsockopt(socketOf(fd), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
                 sizeof on);
}

namespace {

// The port of the socket's own address, or of its peer's; -1 when unknown.
int portOf(int fd, bool peer) {
    sockaddr_in address{};
    int size = sizeof address;
    auto* name = reinterpret_cast<sockaddr*>(&address);
    const int result =
        peer ? ::getpeername(socketOf(fd), name, &size) : ::getsockname(socketOf(fd), name, &size);
    // Winsock fails getsockname on a socket that was never bound, so that gives -1 here, where
    // Linux reports port 0.
    return result != 0 ? -1 : ntohs(address.sin_port);
}

}  // namespace

int localPort(int fd) { return portOf(fd, false); }

int peerPort(int fd) { return portOf(fd, true); }

RawOptions readOptions(int fd) {
    RawOptions options;
    BOOL noDelay = FALSE;
    BOOL reuse = FALSE;
    ::linger lingerData{};
    int size = sizeof noDelay;
    bool read = ::getsockopt(socketOf(fd), IPPROTO_TCP, TCP_NODELAY,
                             reinterpret_cast<char*>(&noDelay), &size) == 0;
    // The size is set again before each query because getsockopt writes the returned length into
    // it.
    size = sizeof reuse;
    // The query is the left operand, so it runs whatever came before; one failure anywhere leaves
    // read false.
    read = ::getsockopt(socketOf(fd), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<char*>(&reuse),
                        &size) == 0 &&
           read;
    size = sizeof lingerData;
    read = ::getsockopt(socketOf(fd), SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&lingerData),
                        &size) == 0 &&
           read;
    // Queried on Windows alone, which makes four options that must all succeed for read to be
    // true.
    BOOL exclusive = FALSE;
    size = sizeof exclusive;
    read = ::getsockopt(socketOf(fd), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                        reinterpret_cast<char*>(&exclusive), &size) == 0 &&
           read;
    options.read = read;
    options.noDelay = noDelay != FALSE;
    options.reuseAddress = reuse != FALSE;
    options.exclusiveAddress = exclusive != FALSE;
    options.lingerOn = lingerData.l_onoff != 0;
    options.lingerSeconds = lingerData.l_linger;
    return options;
}

bool hasExclusiveAddressUse() { return true; }

// On Windows SO_REUSEADDR lets a socket bind a port that another one is using, unless the holder
// took it with SO_EXCLUSIVEADDRUSE. The result therefore shows whether the holder keeps others
// out, a stricter question than the same call asks on Linux.
bool anotherSocketBinds(const char* address, int port) {
    Descriptor s(newTcpSocket());
    const BOOL on = TRUE;
    ::setsockopt(socketOf(s.get()), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on),
                 sizeof on);
    sockaddr_in where = loopback(port);
    where.sin_addr.s_addr = ::inet_addr(address);
    return ::bind(socketOf(s.get()), reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
}

// Gives the text for the named difference without checking whether Wine is running. The texts are
// literals, so the pointer stays valid and must not be freed.
const char* skipReason(Unlike what) {
    switch (what) {
        case Unlike::ResolverRefusesShortQuadsAndEmptyNames:
            // In a three-part address the last number fills the low 16 bits, so the 3 becomes 0.3.
            return "skipped under Wine: Winsock's gethostbyname resolves \"1.2.3\" (as 1.2.0.3) "
                   "and \"\" (as this host), which the Linux layer refuses";
        case Unlike::HangUpSeenAheadOfWaitingData:
            return "skipped under Wine: a socket shows no sign of the peer's close while data "
                   "it sent before waits to be taken";
        case Unlike::ReceiveAfterResetFails:
            return "skipped under Wine: a receive after the peer's reset ends as for an orderly "
                   "close (no WSAECONNRESET)";
        case Unlike::VectoredCallsTakeAnyNumberOfBuffers:
            return "skipped under Wine: WSASend and WSARecv refuse more than 1024 buffers "
                   "(WSAEMSGSIZE), which Winsock takes";
        case Unlike::LargePagesAreAdvised:
            return "skipped under Wine: Windows gives large pages only to blocks allocated for "
                   "them, so the advice does nothing";
        case Unlike::ThreadsHaveHeapsOfTheirOwn:
            return "skipped under Wine: the run-time library's heap is the process's one heap, "
                   "which every thread shares";
        case Unlike::StopRequestsComeAsSignals:
            return "skipped under Wine: stop requests come as console control events, which a "
                   "test cannot send to one program of its console";
    }
    // Reached only for a value without a case; it gives the same null answer as Linux. A new
    // Unlike value needs its own case above to have a reason.
    return nullptr;
}

}  // namespace testsupport
