// The system's part of sockets.h on Linux.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "support/sockets.h"

namespace testsupport {

namespace {

// Opens, connects, fills and inspects raw IPv4 TCP sockets for tests through Linux system calls.
// Sockets made here are held in a Descriptor, while the other helpers borrow an int fd. Binding to
// port 0 lets the kernel choose a free port, which is then read back from the socket. Failure
// shows as -1, false or an empty Descriptor, and the waits are bounded so that a silent peer
// cannot hang a test.
sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Narrows to the int that poll takes; kGenerousWait converts on the way in, so 30 s becomes 30000.
// A negative wait would make poll wait without end.
int milliseconds(std::chrono::milliseconds wait) { return static_cast<int>(wait.count()); }

}  // namespace

// The port is only found, not reserved: nothing holds it for the caller after the return, so bind
// it soon.
int freePort() {
    Descriptor s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = loopback(0);
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return -1;
    }
    socklen_t size = sizeof address;
    ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

void closeSocket(int fd) { ::close(fd); }

RawListener::RawListener() : RawListener(SOMAXCONN) {}

RawListener::RawListener(int backlog) : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address = loopback(0);
    ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(socket_.get(), backlog);
    // Read only after bind, since the kernel picks the port there.
    port_ = localPort(socket_.get());
}

Descriptor RawListener::accept() {
    // A client that never comes yields an empty Descriptor after the wait instead of blocking in
    // accept4.
    if (!waitReadable(socket_.get(), kGenerousWait)) {
        return Descriptor();
    }
    // An accepted socket does not take close-on-exec from the listener, so it is asked for again
    // here.
    return Descriptor(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

Descriptor beginConnect(int port) {
    Descriptor s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in address = loopback(port);
    // On a non-blocking socket EINPROGRESS means that the handshake is under way, so it counts as
    // success. The caller gets a socket that may not be connected yet and that stays non-blocking.
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
        errno != EINPROGRESS) {
        return Descriptor();
    }
    return s;
}

Descriptor connectTo(int port) { return connectTo(port, 0); }

Descriptor connectTo(int port, int receiveBuffer) {
    Descriptor s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Set before connect because the handshake fixes the window scale; zero or less keeps the
    // system's default.
    if (receiveBuffer > 0) {
        ::setsockopt(s.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in address = loopback(port);
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return Descriptor();
    }
    return s;
}

long sendSome(int fd, const void* data, std::size_t length) {
    ssize_t n;
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; without it SIGPIPE would end
    // the test program. The count returned may be less than the length.
    while ((n = ::send(fd, data, length, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    return static_cast<long>(n);
}

void resetAndClose(Descriptor& fd) {
    // Linger on with zero seconds makes close drop unsent data and send a reset instead of an
    // orderly end, so it must be set before the close.
    const ::linger abortive{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    fd.reset();
}

bool waitReadable(int fd, std::chrono::milliseconds wait) {
    pollfd entry{fd, POLLIN, 0};
    int ready;
    while ((ready = ::poll(&entry, 1, milliseconds(wait))) < 0 && errno == EINTR) {
    }
    // End of stream and socket errors also count as readable, as a receive would then return at
    // once.
    return ready == 1;
}

std::vector<bool> readableAmong(const std::vector<int>& fds, std::chrono::milliseconds wait) {
    std::vector<pollfd> entries;
    for (int fd : fds) {
        entries.push_back(pollfd{fd, POLLIN, 0});
    }
    std::vector<bool> readable(fds.size(), false);
    int ready;
    while ((ready = ::poll(entries.data(), entries.size(), milliseconds(wait))) < 0 &&
           errno == EINTR) {
    }
    if (ready > 0) {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            // Results keep the order of fds: for {5, 7} with data only on 7 the answer is {false,
            // true}. Any event counts, errors included; poll skips a negative fd, which stays
            // false.
            readable[i] = entries[i].revents != 0;
        }
    }
    return readable;
}

long receiveSome(int fd, void* data, std::size_t length, bool* reset) {
    ssize_t n;
    while ((n = ::recv(fd, data, length, 0)) < 0 && errno == EINTR) {
    }
    // Here errno is looked at only when n is negative, since success leaves an old value in it. An
    // orderly close gives 0 and no reset.
    if (reset != nullptr) {
        *reset = n < 0 && errno == ECONNRESET;
    }
    return static_cast<long>(n);
}

long peekByte(int fd, char* byte) {
    ssize_t n;
    // MSG_PEEK leaves the byte queued, so the next receive gets it again.
    while ((n = ::recv(fd, byte, 1, MSG_PEEK)) < 0 && errno == EINTR) {
    }
    return static_cast<long>(n);
}

int queuedBytes(int fd) {
    // Stays -1 if the ioctl fails, which sets failure apart from an empty queue.
    int queued = -1;
    ::ioctl(fd, FIONREAD, &queued);
    return queued;
}

bool waitForHangUp(int fd) {
    // POLLRDHUP reports the peer's end of sending even while unread data waits; POLLIN could not
    // tell the two apart.
    pollfd entry{fd, POLLRDHUP, 0};
    return ::poll(&entry, 1, milliseconds(kGenerousWait)) == 1;
}

// The per-call flag leaves the mode alone.
bool fillUntilNotWritable(int fd, SocketMode /*mode*/) {
    const std::vector<char> chunk(64 * 1024, 'f');
    const auto deadline = std::chrono::steady_clock::now() + kGenerousWait;
    while (std::chrono::steady_clock::now() < deadline) {
        // Sends until the kernel refuses more; a partial send is still positive and goes on.
        while (::send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
        }
        // Data still moving to the peer may free room again: settle first.
        pollfd entry{fd, POLLOUT, 0};
        // Zero means that no room appeared for 200 ms, so the buffers are full. Otherwise the
        // outer loop fills again, until the deadline.
        if (::poll(&entry, 1, 200) == 0) {
            return true;
        }
    }
    return false;
}

// Closes one direction only: the peer reads what is queued and then end of stream, while this side
// can still receive.
bool shutdownSending(int fd) { return ::shutdown(fd, SHUT_WR) == 0; }

void shutdownBoth(int fd) { ::shutdown(fd, SHUT_RDWR); }

void sendAtOnce(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

namespace {

// The port of the socket's own address, or of its peer's; -1 when unknown.
int portOf(int fd, bool peer) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    auto* name = reinterpret_cast<sockaddr*>(&address);
    // An unconnected socket has no peer, so getpeername fails and the result is -1.
    const int result = peer ? ::getpeername(fd, name, &size) : ::getsockname(fd, name, &size);
    return result != 0 ? -1 : ntohs(address.sin_port);
}

}  // namespace

int localPort(int fd) { return portOf(fd, false); }

int peerPort(int fd) { return portOf(fd, true); }

RawOptions readOptions(int fd) {
    RawOptions options;
    int noDelay = 0;
    int reuse = 0;
    ::linger lingerData{};
    socklen_t size = sizeof noDelay;
    bool read = ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size) == 0;
    size = sizeof reuse;
    // The call stands before "&& read" so that it runs even if an earlier one failed; read ends
    // true only if all three succeeded.
    read = ::getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, &size) == 0 && read;
    size = sizeof lingerData;
    read = ::getsockopt(fd, SOL_SOCKET, SO_LINGER, &lingerData, &size) == 0 && read;
    options.read = read;
    options.noDelay = noDelay != 0;
    options.reuseAddress = reuse != 0;
    options.lingerOn = lingerData.l_onoff != 0;
    options.lingerSeconds = lingerData.l_linger;
    return options;
}

// Linux has no such option, so readOptions above leaves exclusiveAddress untouched.
bool hasExclusiveAddressUse() { return false; }

// SO_REUSEADDR gets past connections lingering in TIME_WAIT, but on Linux not past a listening
// socket on the same address and port.
bool anotherSocketBinds(const char* address, int port) {
    Descriptor s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in where = loopback(port);
    ::inet_pton(AF_INET, address, &where.sin_addr);
    return ::bind(s.get(), reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
}

// A null reason means that nothing is skipped on Linux.
const char* skipReason(Unlike /*what*/) { return nullptr; }

}  // namespace testsupport
