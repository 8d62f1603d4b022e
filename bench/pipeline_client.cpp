// A raw pipelining client for the place-lookup protocol: one connection,
// every name of the query file sent as fast as the socket takes it while the
// replies are read as they come, with no bound on the requests in flight.
// The most one connection can get out of a server, the bar for woeid-query.
// Results go to stdout as key=value lines.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/common/protocol.h"
#include "unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Caps one send and one recv, so a pass of the loop moves at most 256 KiB each way and neither
// direction starves the other.
constexpr std::size_t kChunk = 256 * 1024;

struct Options {
    std::string host = "127.0.0.1";
    int port = 0;
    std::string queries;
    std::string expected;
};

bool readLines(const std::string& path, std::vector<std::string>& lines) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return true;
}

int usage(const char* program) {
    std::fprintf(stderr, "usage: %s --port P --queries FILE [--expected FILE] [--host ADDR]\n",
                 program);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    // Arguments are taken in flag and value pairs. The loop stops before a last flag that has no
    // value, and the parity test after it catches that case: with the program name counted,
    // complete pairs always make argc odd.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view key = argv[i];
        if (key == "--host") {
            options.host = argv[i + 1];
        } else if (key == "--port") {
            options.port = std::atoi(argv[i + 1]);
        } else if (key == "--queries") {
            options.queries = argv[i + 1];
        } else if (key == "--expected") {
            options.expected = argv[i + 1];
        } else {
            return usage(argv[0]);
        }
    }
    // atoi gives 0 for text that is no number, so the port test refuses that as well as a missing
    // --port.
    if (argc % 2 == 0 || options.port <= 0 || options.queries.empty()) {
        return usage(argv[0]);
    }
    std::vector<std::string> names;
    std::vector<std::string> expected;
    if (!readLines(options.queries, names) ||
        (!options.expected.empty() && !readLines(options.expected, expected))) {
        std::fprintf(stderr, "cannot read the query or expected file\n");
        return 2;
    }
    // Replies are matched to expected lines by position alone, so the two files must run in step,
    // line for line.
    if (!expected.empty() && expected.size() != names.size()) {
        std::fprintf(stderr, "the expected file has %zu lines for %zu queries\n", expected.size(),
                     names.size());
        return 2;
    }
    // Every request block, ready before the clock starts.
    std::vector<char> requests(names.size() * kBlockBytes, 0);
    // The buffer starts zeroed, so whatever a name leaves of its block stays NUL. A name longer
    // than kLongestText is cut to that length.
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::memcpy(&requests[i * kBlockBytes], names[i].data(),
                    std::min(names[i].size(), kLongestText));
    }
    // One reply block is due per request block, so a full buffer is what ends the loop below.
    std::vector<char> replies(requests.size());

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(options.port));
    if (inet_pton(AF_INET, options.host.c_str(), &address.sin_addr) != 1) {
        std::fprintf(stderr, "--host must be a dotted IPv4 address\n");
        return 2;
    }
    // The clock starts before the socket is made, so the time to connect is part of the reported
    // seconds.
    const Clock::time_point start = Clock::now();
    UniqueFd socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    const int one = 1;
    ::setsockopt(socket_fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The socket does not block, so EINPROGRESS is the usual outcome here. Whether the connect
    // worked shows later, in the first send or recv.
    if (::connect(socket_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
            0 &&
        errno != EINPROGRESS) {
        std::perror("connect");
        return 1;
    }
    std::size_t sent = 0;
    std::size_t received = 0;
    bool failed = false;
    while (received < replies.size()) {
        // POLLOUT is asked for only while request bytes remain. A socket with nothing to send is
        // nearly always writable, and poll would then return at once again and again instead of
        // waiting for replies.
        pollfd entry{socket_fd.get(), POLLIN, 0};
        if (sent < requests.size()) {
            entry.events |= POLLOUT;
        }
        if (::poll(&entry, 1, 30000) <= 0) {
            std::fprintf(stderr, "no progress for 30 seconds\n");
            failed = true;
            break;
        }
        // Sending and receiving share each pass, so replies are drained while requests still go
        // out. Sending everything first could stall both ends once the socket buffers were full.
        if ((entry.revents & POLLOUT) != 0 && sent < requests.size()) {
            const ssize_t n = ::send(socket_fd.get(), requests.data() + sent,
                                     std::min(kChunk, requests.size() - sent), MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                std::perror("send");
                failed = true;
                break;
            }
        }
        // A hang-up or an error also leads to recv, which hands over data still queued before it
        // reports the end or the error.
        if ((entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const ssize_t n = ::recv(socket_fd.get(), replies.data() + received,
                                     std::min(kChunk, replies.size() - received), 0);
            if (n > 0) {
                received += static_cast<std::size_t>(n);
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                std::fprintf(stderr, "the server closed the connection after %zu replies\n",
                             received / kBlockBytes);
                failed = true;
                break;
            }
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::size_t bad = 0;
    // Integer division drops a block that was cut off: 1300 bytes received in blocks of 512 count
    // as 2 replies.
    const std::size_t whole = received / kBlockBytes;
    for (std::size_t i = 0; i < whole && !expected.empty(); ++i) {
        if (blockText(&replies[i * kBlockBytes]) != expected[i]) {
            // Only the first three mismatches are printed, but bad goes on counting them all for
            // the summary and the exit status.
            if (bad++ < 3) {
                std::fprintf(stderr, "reply %zu: '%.*s', expected '%s'\n", i + 1,
                             static_cast<int>(blockText(&replies[i * kBlockBytes]).size()),
                             &replies[i * kBlockBytes], expected[i].c_str());
            }
        }
    }
    std::printf("names=%zu\nreplies=%zu\nseconds=%.6f\nnames_per_s=%.0f\nbad_replies=%zu\n",
                names.size(), whole, seconds, static_cast<double>(whole) / seconds, bad);
    // Success needs every name answered, so a run that ended early returns 1 even if each reply it
    // got was right.
    return failed || bad > 0 || whole != names.size() ? 1 : 0;
}
