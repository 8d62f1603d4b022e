// Reference server: the same shape as the real server (one thread per
// connection, blocking 512-byte request, 512-byte reply) but with no lookup,
// so it shows the upper bound that design reaches on this machine.
//
// Usage: woeid-reference-server PORT   (PORT 0 lets the system pick)
// Prints "listening on PORT" once ready and nothing else.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/common/protocol.h"
#include "unique_fd.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

namespace {

// Goes out with its terminating NUL, since sizeof counts it, so the text ends inside the block as
// the protocol's readers expect.
constexpr char kReplyText[] = "1001,London,GB,51.507401,-0.127800";
// Pause after accept or thread creation has run out of resources. Without it the accept loop would
// spin, because a connection that could not be accepted stays in the queue and accept fails again
// at once.
constexpr std::chrono::milliseconds kAcceptBackoff{10};

std::array<char, kBlockBytes> make_reply() {
    // The braces zero the whole block, so the bytes after the text are NUL in each reply.
    std::array<char, kBlockBytes> reply{};
    std::memcpy(reply.data(), kReplyText, sizeof kReplyText);
    return reply;
}

const std::array<char, kBlockBytes> kReply = make_reply();

// Both helpers return false once the peer has gone or the socket failed.
bool receive_block(int fd, std::array<char, kBlockBytes>& block) {
    std::size_t have = 0;
    while (have < block.size()) {
        // TCP keeps no message boundaries, so a request may arrive in pieces: after 200 bytes the
        // next call asks for the other 312. A peer that closes midway gives 0 and the partial
        // block is dropped.
        const ssize_t n = ::recv(fd, block.data() + have, block.size() - have, 0);
        if (n > 0) {
            have += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

bool send_block(int fd, const std::array<char, kBlockBytes>& block) {
    std::size_t done = 0;
    while (done < block.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return. The default SIGPIPE
        // would end the process and with it every other connection.
        const ssize_t n = ::send(fd, block.data() + done, block.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

// Owns the socket by value, so leaving the loop for whatever reason closes it. The reply is never
// sent before a whole request is in.
void serve(UniqueFd client) {
    std::array<char, kBlockBytes> request{};
    while (receive_block(client.get(), request) && send_block(client.get(), kReply)) {
    }
}

void raise_file_limit() {
    rlimit limit{};
    // Each connection holds one descriptor, so the soft limit caps the number of clients. If
    // raising it fails, the server runs on with the limit it has.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

bool parse_port(const char* text, int& port) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    // strtol reports overflow only through errno, hence the reset above. No digits leaves end at
    // text, and "80x" leaves it at the x; both are refused with port untouched.
    if (errno != 0 || end == text || *end != '\0' || value < 0 || value > 65535) {
        return false;
    }
    port = static_cast<int>(value);
    return true;
}

UniqueFd open_listener(int port) {
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) {
        std::perror("socket");
        return {};
    }
    constexpr int kOne = 1;
    // Has to be set before bind to have an effect there: it lets a restarted server take its port
    // while old connections are still in TIME_WAIT.
    if (::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &kOne, sizeof kOne) != 0) {
        std::perror("setsockopt(SO_REUSEADDR)");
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

// With port 0 the system chooses at bind, so the real number has to be asked of the socket.
// Returns -1 on failure, which no port can be.
int bound_port(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("getsockname");
        return -1;
    }
    return ntohs(address.sin_port);
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    if (argc != 2 || !parse_port(argv[1], port)) {
        std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
        return 2;
    }
    raise_file_limit();
    UniqueFd listener = open_listener(port);
    if (!listener) {
        return 1;
    }
    const int actual_port = bound_port(listener.get());
    if (actual_port < 0) {
        return 1;
    }
    std::printf("listening on %d\n", actual_port);
    // Stdout into a pipe is block-buffered, and the loop below never ends, so without the flush a
    // waiting script might never see the line.
    std::fflush(stdout);

    // Serves until killed.
    for (;;) {
        UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) {
            // Only shortages are worth waiting out. Other failures, such as an interrupted call or
            // a client that gave up while queued, are retried at once.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                std::this_thread::sleep_for(kAcceptBackoff);
            }
            continue;
        }
        constexpr int kOne = 1;
        ::setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &kOne, sizeof kOne);
        try {
            // Detached because nobody joins it: the thread owns its socket, and the reply it sends
            // is a constant that outlives it.
            std::thread(serve, std::move(client)).detach();
        } catch (const std::system_error&) {
            // Out of threads: the connection is dropped (closed by its UniqueFd
            // if the thread never took it) and accepting goes on.
            std::this_thread::sleep_for(kAcceptBackoff);
        }
    }
}
