// Epoll reference server: the least a server of the event-loop kind does for
// the protocol (T threads, each with its own SO_REUSEPORT listener and epoll
// instance, non-blocking sockets, 512-byte requests assembled from any
// split, one fixed 512-byte reply each, no lookup, no console), so it shows
// the machine's limit for 512-byte request and reply.
//
// Usage: woeid-epoll-reference-server PORT [THREADS]   (PORT 0 picks one;
// THREADS defaults to the processors)
// Prints "listening on PORT" once ready and nothing else.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/common/protocol.h"
#include "number_argument.h"
#include "unique_fd.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

// The array's size counts the closing NUL: 34 characters and the NUL are copied into a zeroed
// block, so the rest of each reply is zeros.
constexpr char kReplyText[] = "1001,London,GB,51.507401,-0.127800";
constexpr int kEventsPerWait = 256;
// Requests answered per read at most, so the reply buffer is bounded.
constexpr std::size_t kBlocksPerRead = 64;
constexpr std::chrono::milliseconds kAcceptBackoff{10};

struct Connection {
    int fd = -1;
    // Only the count is kept: the reply doesn't depend on the request, so the bytes themselves can
    // be overwritten. Below kBlockBytes between calls of serve.
    std::size_t held = 0;       // bytes of the next request already received
    // While this holds anything, the socket is watched for EPOLLOUT alone and no request is read
    // from it.
    std::vector<char> waiting;  // replies the peer has not taken
};

// Each connection takes a descriptor, so the soft limit is lifted to the hard one, which needs no
// privilege. On failure the server runs on with the limit it has.
void raise_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

UniqueFd open_listener(int port) {
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener) {
        std::perror("socket");
        return {};
    }
    constexpr int kOne = 1;
    // SO_REUSEPORT has to be set on every listener before its bind; without it the second thread's
    // bind to the same port would fail.
    if (::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &kOne, sizeof kOne) != 0 ||
        ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEPORT, &kOne, sizeof kOne) != 0) {
        std::perror("setsockopt");
        return {};
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        std::perror("bind");
        return {};
    }
    if (::listen(listener.get(), SOMAXCONN) != 0) {
        std::perror("listen");
        return {};
    }
    return listener;
}

// Gives the port in host byte order, or -1 after printing the error. After a bind to port 0 this
// is how the port the system picked becomes known.
int bound_port(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("getsockname");
        return -1;
    }
    return ntohs(address.sin_port);
}

class Loop {
public:
    explicit Loop(UniqueFd listener) : listener_(std::move(listener)), epoll_(::epoll_create1(0)) {
        std::memcpy(reply_.data(), kReplyText, sizeof kReplyText);
        for (std::size_t i = 0; i < kBlocksPerRead; ++i) {
            std::memcpy(replies_.data() + i * kBlockBytes, reply_.data(), kBlockBytes);
        }
        watch(listener_.get(), EPOLLIN, EPOLL_CTL_ADD);
    }

    [[noreturn]] void run() {
        std::array<epoll_event, kEventsPerWait> events{};
        for (;;) {
            // A wait that fails, as when a signal interrupts it, gives -1: the loop below is then
            // skipped and the wait begins again.
            const int count = ::epoll_wait(epoll_.get(), events.data(), kEventsPerWait, -1);
            for (int i = 0; i < count; ++i) {
                const int fd = events[static_cast<std::size_t>(i)].data.fd;
                if (fd == listener_.get()) {
                    accept_all();
                } else {
                    serve(fd, events[static_cast<std::size_t>(i)].events);
                }
            }
        }
    }

private:
    // Without EPOLLET the watch is level-triggered: whatever a handler leaves unread or unaccepted
    // is reported at the next wait, so serve may stop after one receive.
    void watch(int fd, std::uint32_t events, int operation) {
        epoll_event event{};
        event.events = events;
        event.data.fd = fd;
        ::epoll_ctl(epoll_.get(), operation, fd, &event);
    }

    void accept_all() {
        for (;;) {
            const int fd =
                ::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                // Out of descriptors or memory, the client stays queued and the listener stays
                // ready, so the next wait would return at once and spin. The pause prevents that,
                // but holds up this loop's other connections too.
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    std::this_thread::sleep_for(kAcceptBackoff);
                }
                return;
            }
            constexpr int kOne = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &kOne, sizeof kOne);
            connections_[fd].fd = fd;
            watch(fd, EPOLLIN, EPOLL_CTL_ADD);
        }
    }

    // Closing the descriptor also takes it out of the epoll set. The erase ends the life of the
    // Connection, so serve must return at once without touching its reference c.
    void close_connection(int fd) {
        ::close(fd);
        connections_.erase(fd);
    }

    void serve(int fd, std::uint32_t events) {
        Connection& c = connections_[fd];
        if ((events & EPOLLOUT) != 0 && !c.waiting.empty()) {
            const ssize_t n = ::send(fd, c.waiting.data(), c.waiting.size(), MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN) {
                close_connection(fd);
                return;
            }
            // On EAGAIN n is -1, which max turns into 0, so nothing is erased and the next
            // EPOLLOUT tries again.
            c.waiting.erase(c.waiting.begin(), c.waiting.begin() + std::max<ssize_t>(n, 0));
            if (c.waiting.empty()) {
                watch(fd, EPOLLIN, EPOLL_CTL_MOD);
            }
            return;
        }
        if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) == 0 || !c.waiting.empty()) {
            return;
        }
        // Leaving room for the held bytes keeps the total within 64 blocks, which is all replies_
        // has: with 100 held, at most 32,668 are read.
        const ssize_t n = ::recv(fd, in_.data(), kBlocksPerRead * kBlockBytes - c.held, 0);
        if (n <= 0) {
            if (n == 0 || errno != EAGAIN) {
                close_connection(fd);
            }
            return;
        }
        const std::size_t total = c.held + static_cast<std::size_t>(n);
        const std::size_t blocks = total / kBlockBytes;
        // With 300 bytes held and 800 received, the total is 1,100: two blocks to answer and 76
        // bytes held.
        c.held = total % kBlockBytes;
        if (blocks == 0) {
            return;
        }
        const std::size_t length = blocks * kBlockBytes;
        const ssize_t sent = ::send(fd, replies_.data(), length, MSG_NOSIGNAL);
        if (sent < 0 && errno != EAGAIN) {
            close_connection(fd);
            return;
        }
        const std::size_t taken = static_cast<std::size_t>(std::max<ssize_t>(sent, 0));
        if (taken < length) {
            // A send may stop inside a block: of 1,536 bytes with 1,000 taken, the last 536 are
            // kept. On EAGAIN taken is 0 and all are kept.
            c.waiting.assign(replies_.data() + taken, replies_.data() + length);
            // Dropping EPOLLIN stops reading from a peer that doesn't take its replies, so waiting
            // can't grow past one read's worth.
            watch(fd, EPOLLOUT, EPOLL_CTL_MOD);
        }
    }

    UniqueFd listener_;
    UniqueFd epoll_;
    std::unordered_map<int, Connection> connections_;
    std::array<char, kBlockBytes> reply_{};
    std::array<char, kBlocksPerRead * kBlockBytes> in_{};
    std::array<char, kBlocksPerRead * kBlockBytes> replies_{};
};

}  // namespace

int main(int argc, char** argv) {
    long port = 0;
    long threads = static_cast<long>(std::thread::hardware_concurrency());
    if (argc < 2 || argc > 3 || !parse_number(argv[1], 65535, port) ||
        (argc == 3 && (!parse_number(argv[2], 1024, threads) || threads < 1))) {
        std::fprintf(stderr, "usage: %s PORT [THREADS]\n", argv[0]);
        return 2;
    }
    // hardware_concurrency may return 0 when the count is unknown.
    threads = threads < 1 ? 1 : threads;
    raise_file_limit();
    std::vector<std::unique_ptr<Loop>> loops;
    int actual_port = static_cast<int>(port);
    for (long i = 0; i < threads; ++i) {
        UniqueFd listener = open_listener(actual_port);
        if (!listener) {
            return 1;
        }
        // With PORT 0 the first listener gets a port from the system, and the later ones bind to
        // that same port.
        actual_port = bound_port(listener.get());
        if (actual_port < 0) {
            return 1;
        }
        loops.push_back(std::make_unique<Loop>(std::move(listener)));
    }
    std::printf("listening on %d\n", actual_port);
    // Standard output is block-buffered on a pipe, and main doesn't return to flush it, so a
    // waiting script would not see the line.
    std::fflush(stdout);
    // The detached threads use loops owned by main's vector, which stays alive because the first
    // loop runs here and run doesn't return.
    for (std::size_t i = 1; i < loops.size(); ++i) {
        std::thread([loop = loops[i].get()] { loop->run(); }).detach();
    }
    loops.front()->run();
}
