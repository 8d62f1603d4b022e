// Closed-loop load generator for the place-lookup protocol.
//
// Opens N non-blocking connections, waits until all are connected, then keeps
// exactly one 512-byte request in flight on each connection. After a warm-up,
// replies are counted and timed for a measured window. Results go to stdout as
// key=value lines.
//
// With --protocol memcached the same load goes to a memcached server: each
// request is "get KEY" padded to 512 bytes and each reply 512 bytes, as
// bench/memcached.py stores the values, so that both servers move the same
// bytes.

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/common/protocol.h"
#include "unique_fd.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Replies are read into a buffer twice the block size, so that bytes beyond
// the expected reply are noticed instead of silently left in the socket.
constexpr std::size_t kReceiveBufferSize = 2 * kBlockBytes;
// One deadline for the whole connecting phase, not for each connection.
constexpr std::chrono::seconds kConnectTimeout{30};
constexpr double kMaxSeconds = 24 * 60 * 60;  // bound for --seconds and --warmup
// Caps the handshakes under way at once, to spare the server's accept queue. With 3000
// connections, 1024 start together and each one that finishes lets the next begin.
constexpr std::size_t kMaxPendingConnects = 1024;
// The most events taken from one epoll_wait. Others that are ready stay so and come with a later
// call.
constexpr int kMaxEvents = 1024;
// The longest single wait, so that the loops look at the clock again at least this often when
// nothing happens.
constexpr int kMaxWaitMillis = 100;
constexpr int kMaxDiagnostics = 10;
// Latency histogram: one bucket per microsecond up to this bound; slower
// replies are kept individually.
constexpr std::uint64_t kHistogramMicros = 100'000;

constexpr int kExitOk = 0;
constexpr int kExitFailures = 1;
constexpr int kExitUsage = 2;

enum class Protocol { Places, Memcached };

struct Options {
    Protocol protocol = Protocol::Places;
    std::string host;
    std::string port;
    std::size_t connections = 0;
    std::size_t threads = 0;  // 0: pick from the number of processors
    double seconds = 0;
    double warmup = 0;
    std::string queries_path;
    std::optional<std::string> expected_path;
};

void print_usage(const char* program) {
    std::cerr << "usage: " << program
              << " --host ADDR --port P --connections N --seconds S --warmup W"
                 " --queries FILE [--expected FILE] [--threads T] [--protocol places|memcached]\n";
}

// Accepts text only if stoull used all of it, so "12x" fails. stoull would take "-1" and wrap it
// to a huge number, hence the test for a leading minus. Empty text throws inside stoull, before
// front() could be called on it.
bool parse_count(const std::string& text, std::size_t& out) {
    try {
        std::size_t used = 0;
        const unsigned long long value = std::stoull(text, &used);
        if (used != text.size() || text.front() == '-') {
            return false;
        }
        out = static_cast<std::size_t>(value);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The range test also turns away what stod accepts but a duration cannot hold: infinity is above
// the bound, and NaN fails every comparison.
bool parse_seconds(const std::string& text, double& out) {
    try {
        std::size_t used = 0;
        out = std::stod(text, &used);
        return used == text.size() && out >= 0 && out <= kMaxSeconds;
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<Options> parse_options(int argc, char** argv) {
    Options options;
    // Zero is a valid warm-up and also the default, so the value alone cannot tell whether the
    // option was given. These flags can.
    bool have_seconds = false;
    bool have_warmup = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        if (i + 1 >= argc) {
            std::cerr << "missing value for " << flag << "\n";
            return std::nullopt;
        }
        const std::string value = argv[++i];
        bool ok = true;
        if (flag == "--host") {
            options.host = value;
        } else if (flag == "--port") {
            options.port = value;
        } else if (flag == "--connections") {
            ok = parse_count(value, options.connections) && options.connections > 0;
        } else if (flag == "--threads") {
            ok = parse_count(value, options.threads) && options.threads > 0;
        } else if (flag == "--seconds") {
            ok = parse_seconds(value, options.seconds) && options.seconds > 0;
            have_seconds = true;
        } else if (flag == "--warmup") {
            ok = parse_seconds(value, options.warmup);
            have_warmup = true;
        } else if (flag == "--queries") {
            options.queries_path = value;
        } else if (flag == "--expected") {
            options.expected_path = value;
        } else if (flag == "--protocol") {
            ok = value == "places" || value == "memcached";
            options.protocol = value == "memcached" ? Protocol::Memcached : Protocol::Places;
        } else {
            std::cerr << "unknown option " << flag << "\n";
            return std::nullopt;
        }
        if (!ok) {
            std::cerr << "bad value for " << flag << ": " << value << "\n";
            return std::nullopt;
        }
    }
    // By default half the processors are used, which leaves the rest to a server on the same
    // machine: 16 processors give 8 threads. hardware_concurrency may return 0 when it does not
    // know, and the lower bound of 1 covers that.
    if (options.threads == 0) {
        const std::size_t processors = std::thread::hardware_concurrency();
        options.threads = std::max<std::size_t>(1, processors / 2);
    }
    // No more threads than connections, so that in run() each worker's slice holds at least one.
    // The inner max keeps the count at 1 when --connections is absent, which the next test then
    // refuses.
    options.threads = std::min(options.threads, std::max<std::size_t>(1, options.connections));
    if (options.host.empty() || options.port.empty() || options.connections == 0 || !have_seconds ||
        !have_warmup || options.queries_path.empty()) {
        std::cerr << "missing required option\n";
        return std::nullopt;
    }
    return options;
}

std::optional<std::vector<std::string>> read_lines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::cerr << "cannot open " << path << "\n";
        return std::nullopt;
    }
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        // getline removes only the newline. Dropping the carriage return too lets files with
        // Windows line ends give the same names and expected texts.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(std::move(line));
    }
    // A read error ends the loop just as the end of the file does. Without this test a file read
    // in part would pass for a shorter one.
    if (in.bad()) {
        std::cerr << "error reading " << path << "\n";
        return std::nullopt;
    }
    return lines;
}

// Each connection holds a descriptor, and the soft limit is often far below the hard one. A
// process may raise its soft limit up to the hard one without privileges. A failure is only
// reported, since the limit in force may still be enough.
void raise_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            std::perror("setrlimit(RLIMIT_NOFILE)");
        }
    }
}

// Only numeric addresses are accepted, so no name lookup ever leaves the host.
bool resolve(const Options& options, sockaddr_storage& address, socklen_t& length) {
    // AF_UNSPEC lets the host be IPv4 or IPv6. The family found is kept in address, and
    // start_connect() opens its sockets with it.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(options.host.c_str(), options.port.c_str(), &hints, &found);
    if (rc != 0 || found == nullptr) {
        std::cerr << "bad address " << options.host << " port " << options.port << ": "
                  << ::gai_strerror(rc) << "\n";
        return false;
    }
    // The result belongs to getaddrinfo's list, so it is copied out before the list is freed.
    // sockaddr_storage is large enough for either family.
    std::memcpy(&address, found->ai_addr, found->ai_addrlen);
    length = found->ai_addrlen;
    ::freeaddrinfo(found);
    return true;
}

// Adding a sample is a bucket increment for ordinary replies, cheap enough for the load loop. The
// sum of the buckets plus the size of slow_ equals count_, and percentile() depends on that.
class LatencyHistogram {
public:
    LatencyHistogram() : buckets_(kHistogramMicros, 0) {}

    void add(std::uint64_t micros) {
        ++count_;
        if (micros < kHistogramMicros) {
            ++buckets_[micros];
        } else {
            slow_.push_back(micros);
        }
    }

    std::uint64_t count() const { return count_; }

    void merge(const LatencyHistogram& other) {
        // Both histograms have kHistogramMicros buckets, set by the constructor, so one index
        // serves both.
        for (std::size_t i = 0; i < buckets_.size(); ++i) {
            buckets_[i] += other.buckets_[i];
        }
        slow_.insert(slow_.end(), other.slow_.begin(), other.slow_.end());
        count_ += other.count_;
    }

    // Smallest latency such that at least the given fraction of samples is
    // at or below it.
    std::uint64_t percentile(double fraction) {
        if (count_ == 0) {
            return 0;
        }
        // The rank counts samples from 1, rounded up: for 5 samples and a fraction of 0.5,
        // ceil(2.5) makes it the 3rd smallest. At least 1 keeps a tiny fraction from asking for a
        // sample before the first.
        const auto rank = std::max<std::uint64_t>(
            1, static_cast<std::uint64_t>(std::ceil(fraction * static_cast<double>(count_))));
        std::uint64_t seen = 0;
        for (std::uint64_t micros = 0; micros < kHistogramMicros; ++micros) {
            seen += buckets_[micros];
            if (seen >= rank) {
                return micros;
            }
        }
        // Here seen is the number of samples in the buckets, and the rank lies beyond them. With
        // 10 samples, 8 of them in buckets, and a fraction of 0.99, the rank is 10 and the index
        // 10 - 8 - 1 = 1, the second slow one. Sorting in place is why this method is not const.
        std::sort(slow_.begin(), slow_.end());
        return slow_[static_cast<std::size_t>(rank - seen - 1)];
    }

private:
    std::vector<std::uint64_t> buckets_;
    std::vector<std::uint64_t> slow_;
    std::uint64_t count_ = 0;
};

// Ready: connected and parked until every connection is up.
enum class State { Idle, Connecting, Ready, Sending, Receiving, Closed };

// One connection's socket and its place in the request cycle. During the load only the worker
// whose slice holds it touches it, so it needs no lock. The buffers are part of it, so no request
// allocates memory.
struct Connection {
    UniqueFd fd;
    State state = State::Idle;
    // Index of the current name in Workload::queries and, when replies are compared, of its text
    // in Workload::expected.
    std::size_t query = 0;
    std::size_t request_bytes = 0;
    std::size_t sent = 0;
    std::size_t received = 0;
    // True while epoll watches the socket for EPOLLOUT instead of EPOLLIN, after a send found the
    // socket buffer full. It saves epoll_ctl calls when the interest need not change.
    bool waiting_to_write = false;
    // Taken just before the first send of the current request; latency is measured from here.
    Clock::time_point sent_at{};
    std::array<char, kBlockBytes> request{};
    std::array<char, kReceiveBufferSize> reply{};
};

int wait_millis(Clock::time_point now, Clock::time_point deadline) {
    if (deadline <= now) {
        return 0;
    }
    // The cast cuts fractions off, so one millisecond is added. With 0.4 ms left the wait is 1
    // instead of 0, which would spin until the deadline. With 250 ms left the cap makes it 100.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    return static_cast<int>(std::min<long long>(left, kMaxWaitMillis));
}

// What every worker shares: read-only after start-up.
struct Workload {
    Protocol protocol = Protocol::Places;
    std::vector<std::string> queries;
    std::vector<std::string> expected;  // empty unless --expected was given
    sockaddr_storage address{};
    socklen_t address_length = 0;
    // Set in run() after connecting and before the load threads start, so the threads read both
    // times without a lock.
    Clock::time_point measure_from{};
    Clock::time_point measure_until{};
};

// Limits what goes to stderr when many connections fail the same way.
class Diagnostics {
public:
    void note(std::size_t index, const char* what, int error) {
        // All workers share one instance. The lock guards the count of messages left and also
        // covers strerror, whose buffer another thread's call may overwrite.
        const std::lock_guard<std::mutex> lock(mutex_);
        if (left_ == 0) {
            return;
        }
        --left_;
        std::fprintf(stderr, "connection %zu: %s%s%s\n", index, what, error != 0 ? ": " : "",
                     error != 0 ? std::strerror(error) : "");
    }

private:
    std::mutex mutex_;
    int left_ = kMaxDiagnostics;
};

// Each worker counts into its own Tally without locks, and run() merges them once the threads have
// been joined.
struct Tally {
    std::uint64_t errors = 0;
    std::uint64_t bad_replies = 0;
    LatencyHistogram latencies;

    void merge(const Tally& other) {
        errors += other.errors;
        bad_replies += other.bad_replies;
        latencies.merge(other.latencies);
    }
};

// The request for the reply bench/memcached.py stores under a name: "get",
// the name with its blanks as underscores (a memcached key holds none), and
// blanks, which memcached passes over, so that the request is 512 bytes as
// the place server's is.
std::size_t memcached_request(const std::string& name, std::array<char, kBlockBytes>& request) {
    // Filling with blanks first does the padding: "New York" becomes "get New_York", then blanks
    // up to the closing carriage return and newline.
    request.fill(' ');
    constexpr std::string_view kGet = "get ";
    std::copy(kGet.begin(), kGet.end(), request.begin());
    std::size_t length = kGet.size();
    // Nothing is checked against the array's size here. main() has refused names over 250 bytes
    // for this protocol, so the key ends by byte 254, well before the line end.
    for (const char c : name) {
        request[length++] = c == ' ' ? '_' : c;
    }
    request[kBlockBytes - 2] = '\r';
    request[kBlockBytes - 1] = '\n';
    return kBlockBytes;
}

// Drives a contiguous slice of the connections through one epoll instance.
class Worker {
public:
    Worker(const Workload& workload, std::vector<Connection>& connections, std::size_t begin,
           std::size_t end, Diagnostics& diagnostics)
        : workload_(workload),
          connections_(connections),
          begin_(begin),
          end_(end),
          diagnostics_(diagnostics),
          epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
        // A constructor cannot return the failure, so it is counted as an error, and connect_all()
        // and drive_load() return at once when they find no epoll instance.
        if (!epoll_) {
            ++tally_.errors;
            diagnostics_.note(begin_, "epoll_create1", errno);
        }
    }

    const Tally& tally() const { return tally_; }

    // Connects every connection of the slice, at most kMaxPendingConnects at a
    // time, giving up at the deadline.
    void connect_all(Clock::time_point deadline) {
        if (!epoll_) {
            return;
        }
        std::size_t next = begin_;
        std::size_t pending = 0;
        std::array<epoll_event, kMaxEvents> events{};
        // Each pass tops up the pending connects, then waits for some to settle. The phase is over
        // when none is pending and none is left to start.
        for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
            // A connect that fails at once adds nothing to pending, because no event will ever
            // come to take it off again.
            for (; next < end_ && pending < kMaxPendingConnects; ++next) {
                pending += start_connect(next) ? 1 : 0;
            }
            if (pending == 0 && next == end_) {
                return;
            }
            const int ready =
                ::epoll_wait(epoll_.get(), events.data(), kMaxEvents, wait_millis(now, deadline));
            if (ready < 0 && errno != EINTR) {
                diagnostics_.note(begin_, "epoll_wait", errno);
                break;
            }
            // When a signal interrupts the wait, ready is -1, so this loop does nothing and the
            // outer one goes round again.
            for (int i = 0; i < ready; ++i) {
                const auto index = static_cast<std::size_t>(events[i].data.u64);
                if (connections_[index].state == State::Connecting) {
                    finish_connect(index);
                    // The attempt is settled whether finish_connect() succeeded or failed, so its
                    // place is free in both cases.
                    --pending;
                } else if (connections_[index].state == State::Ready) {
                    fail(index, "closed by server before the first request");
                }
            }
        }
        // Whatever is still connecting, or was never started, is closed and counted. Connections
        // that failed earlier are Closed by now and are not counted twice.
        for (std::size_t index = begin_; index < end_; ++index) {
            const State state = connections_[index].state;
            if (state == State::Connecting || state == State::Idle) {
                fail(index, "connect timed out");
            }
        }
    }

    // Closed loop over the slice until the end of the measured window.
    void drive_load() {
        if (!epoll_) {
            return;
        }
        // Spreads the starting points over the query list so that connections do not all ask for
        // the same names together. With 1000 queries and 100 connections the stride is 10, and
        // connection 7 starts at query 70. With more connections than queries the stride is 1 and
        // the remainder wraps round. The size is that of all connections, not of the slice, so
        // workers differ too.
        const std::size_t stride =
            std::max<std::size_t>(1, workload_.queries.size() / connections_.size());
        for (std::size_t index = begin_; index < end_; ++index) {
            Connection& connection = connections_[index];
            if (connection.state != State::Ready) {
                continue;
            }
            connection.query = (index * stride) % workload_.queries.size();
            // This worker's epoll instance has not seen the socket yet, so it is added, not
            // modified. On failure the state is still Ready, so close() leaves active_ alone,
            // which is right as it has not been raised.
            if (!watch(index, EPOLLIN, EPOLL_CTL_ADD)) {
                fail(index, "epoll_ctl", errno);
                continue;
            }
            // Must come before send_request(): a send that fails there ends in close(), which
            // lowers active_ for a connection in state Sending.
            ++active_;
            send_request(index);
        }

        std::array<epoll_event, kMaxEvents> events{};
        const auto until = workload_.measure_until;
        // Closed connections are not opened again, so the loop also ends early once none is left.
        // Requests still in flight at the end of the window are dropped without being counted as
        // errors.
        for (auto now = Clock::now(); now < until && active_ > 0; now = Clock::now()) {
            const int ready =
                ::epoll_wait(epoll_.get(), events.data(), kMaxEvents, wait_millis(now, until));
            if (ready < 0 && errno != EINTR) {
                ++tally_.errors;
                diagnostics_.note(begin_, "epoll_wait", errno);
                return;
            }
            for (int i = 0; i < ready; ++i) {
                const auto index = static_cast<std::size_t>(events[i].data.u64);
                // The state, not the event bits, chooses the step. An error or a hang-up also
                // wakes epoll, and the send or recv made here then reports it.
                switch (connections_[index].state) {
                    case State::Sending: continue_send(index); break;
                    case State::Receiving: receive_reply(index); break;
                    default: break;
                }
            }
        }
    }

private:
    // For trouble with the transport, where reject() is for replies with wrong content. The errno
    // value comes in as an argument, so the calls made here cannot change it before it is printed.
    void fail(std::size_t index, const char* what, int error = 0) {
        ++tally_.errors;
        diagnostics_.note(index, what, error);
        close(index);
    }

    void reject(std::size_t index, const char* what) {
        ++tally_.bad_replies;
        diagnostics_.note(index, what, 0);
        close(index);
    }

    void close(std::size_t index) {
        Connection& connection = connections_[index];
        // Only these two states are counted in active_, so the state must be tested before it is
        // overwritten below.
        if (connection.state == State::Sending || connection.state == State::Receiving) {
            --active_;
        }
        connection.fd.reset();
        connection.state = State::Closed;
    }

    bool watch(std::size_t index, std::uint32_t events, int op) {
        epoll_event event{};
        event.events = events;
        // The index comes back with each event and is how the loops find the connection.
        event.data.u64 = index;
        return ::epoll_ctl(epoll_.get(), op, connections_[index].fd.get(), &event) == 0;
    }

    // Starts a non-blocking connect; returns true while the connect is pending.
    bool start_connect(std::size_t index) {
        Connection& connection = connections_[index];
        const auto& address = workload_.address;
        UniqueFd fd(::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!fd) {
            fail(index, "socket", errno);
            return false;
        }
        constexpr int kOne = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &kOne, sizeof kOne);
        // The connection owns the socket from here on, so the failure paths below close it through
        // fail().
        connection.fd = std::move(fd);
        connection.state = State::Connecting;
        // A connect that succeeds at once is treated like a pending one: the socket is writable,
        // so the EPOLLOUT watch reports it on the next wait.
        if (::connect(connection.fd.get(), reinterpret_cast<const sockaddr*>(&address),
                      workload_.address_length) != 0 &&
            errno != EINPROGRESS) {
            fail(index, "connect", errno);
            return false;
        }
        if (!watch(index, EPOLLOUT, EPOLL_CTL_ADD)) {
            fail(index, "epoll_ctl", errno);
            return false;
        }
        return true;
    }

    void finish_connect(std::size_t index) {
        Connection& connection = connections_[index];
        int error = 0;
        socklen_t length = sizeof error;
        // A socket turns writable when its connect fails as well as when it succeeds. SO_ERROR
        // tells which, and holds the reason for a failure.
        if (::getsockopt(connection.fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
            error = errno;
        }
        if (error != 0) {
            fail(index, "connect", error);
            return;
        }
        // Only hang-ups are of interest until the load starts.
        if (!watch(index, EPOLLRDHUP, EPOLL_CTL_MOD)) {
            fail(index, "epoll_ctl", errno);
            return;
        }
        connection.state = State::Ready;
    }

    void send_request(std::size_t index) {
        Connection& connection = connections_[index];
        const std::string& name = workload_.queries[connection.query];
        if (workload_.protocol == Protocol::Memcached) {
            connection.request_bytes = memcached_request(name, connection.request);
        } else {
            connection.request.fill('\0');
            // main() has refused names longer than kBlockBytes - 1, so the copy fits and at least
            // one NUL follows the name.
            std::memcpy(connection.request.data(), name.data(), name.size());
            connection.request_bytes = kBlockBytes;
        }
        connection.sent = 0;
        connection.received = 0;
        connection.state = State::Sending;
        // Taken after the block is built, so the preparation is not in the latency, but any wait
        // for room in the socket buffer is.
        connection.sent_at = Clock::now();
        continue_send(index);
    }

    void continue_send(std::size_t index) {
        Connection& connection = connections_[index];
        // A send may take only part of the block. sent keeps the position, so a later call from
        // drive_load() carries on where this one stopped.
        while (connection.sent < connection.request_bytes) {
            const ssize_t n =
                ::send(connection.fd.get(), connection.request.data() + connection.sent,
                       connection.request_bytes - connection.sent, MSG_NOSIGNAL);
            if (n > 0) {
                connection.sent += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // The buffer is full, so epoll is asked to report room instead of input. If it is
                // full again on a later call, the watch is already right.
                if (!connection.waiting_to_write) {
                    connection.waiting_to_write = true;
                    if (!watch(index, EPOLLOUT, EPOLL_CTL_MOD)) {
                        fail(index, "epoll_ctl", errno);
                    }
                }
                return;
            } else {
                fail(index, "send", errno);
                return;
            }
        }
        // Back to watching for input. Left on EPOLLOUT, epoll would keep waking the worker for a
        // writable socket, and a reply would not be what wakes it.
        if (connection.waiting_to_write) {
            connection.waiting_to_write = false;
            if (!watch(index, EPOLLIN, EPOLL_CTL_MOD)) {
                fail(index, "epoll_ctl", errno);
                return;
            }
        }
        // The reply is not tried for here; the next EPOLLIN event leads to receive_reply(). Input
        // that came earlier still raises it, since the watch is level-triggered.
        connection.state = State::Receiving;
    }

    void receive_reply(std::size_t index) {
        Connection& connection = connections_[index];
        while (connection.received < kBlockBytes) {
            const ssize_t n =
                ::recv(connection.fd.get(), connection.reply.data() + connection.received,
                       kReceiveBufferSize - connection.received, 0);
            if (n > 0) {
                connection.received += static_cast<std::size_t>(n);
            } else if (n == 0) {
                // A connection that ends in the middle of a reply counts as a bad reply, one that
                // ends before its first byte as an error.
                if (connection.received > 0) {
                    reject(index, "reply shorter than 512 bytes");
                } else {
                    fail(index, "closed by server");
                }
                return;
            } else if (errno == EINTR) {
                continue;
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return;
            } else {
                fail(index, "recv", errno);
                return;
            }
        }
        // With one request in flight nothing may follow its reply, so extra bytes that arrive with
        // it mean the server broke the protocol.
        if (connection.received > kBlockBytes) {
            reject(index, "more than 512 bytes in reply");
            return;
        }
        // Read before the reply is checked, so that the checking time stays out of the latency.
        const auto now = Clock::now();
        if (const char* problem = check_reply(connection)) {
            reject(index, problem);
            return;
        }
        // A reply belongs to the window by the time it arrived. One whose request went out during
        // the warm-up counts, with its full latency. Errors and bad replies are counted outside
        // the window too.
        if (now >= workload_.measure_from && now < workload_.measure_until) {
            tally_.latencies.add(static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(now - connection.sent_at)
                    .count()));
        }
        // Moves on only after check_reply(), which uses the old index to find the expected text.
        // After the last query it starts again at the first.
        connection.query = (connection.query + 1) % workload_.queries.size();
        send_request(index);
    }

    // Returns what is wrong with a complete reply block, or nullptr if nothing.
    const char* check_reply(const Connection& connection) const {
        if (workload_.protocol == Protocol::Memcached) {
            return check_memcached_reply(connection);
        }
        const char* begin = connection.reply.data();
        // The search stops at the block's end, so a reply without a NUL is caught here and the
        // text below always has an end.
        const void* nul = std::memchr(begin, '\0', kBlockBytes);
        if (nul == nullptr) {
            return "reply not NUL-terminated";
        }
        if (workload_.expected.empty()) {
            return nullptr;
        }
        const std::string_view text(
            begin, static_cast<std::size_t>(static_cast<const char*>(nul) - begin));
        return text == workload_.expected[connection.query] ? nullptr : "unexpected reply text";
    }

    // A memcached reply is "VALUE KEY 0 N\r\n", the stored reply text padded
    // with NULs to fill the 512 bytes, and "\r\nEND\r\n".
    const char* check_memcached_reply(const Connection& connection) const {
        const std::string_view reply(connection.reply.data(), kBlockBytes);
        constexpr std::string_view kEnd = "\r\nEND\r\n";
        // The ending takes 7 bytes, so it must start at byte 505 of 512. A value of another length
        // moves it and is refused.
        if (reply.substr(0, 6) != "VALUE " || reply.substr(kBlockBytes - kEnd.size()) != kEnd) {
            return "not a 512-byte memcached value";
        }
        if (workload_.expected.empty()) {
            return nullptr;
        }
        // Finds the end of the VALUE line, with the data two bytes on. The search cannot come back
        // empty, since the ending checked above holds the same two characters.
        const std::size_t data = reply.find("\r\n");
        const std::string& text = workload_.expected[connection.query];
        // The NUL after the text must be there too, or an expected "Paris" would also accept a
        // stored "Paris 2". The comparison comes first, so a reply too short for the text fails
        // before that byte is read.
        return reply.compare(data + 2, text.size(), text) == 0 &&
                       reply[data + 2 + text.size()] == '\0'
                   ? nullptr
                   : "unexpected reply text";
    }

    const Workload& workload_;
    std::vector<Connection>& connections_;
    // The slice runs from begin_ up to but not including end_, as indexes into the shared vector.
    std::size_t begin_;
    std::size_t end_;
    Diagnostics& diagnostics_;
    UniqueFd epoll_;
    Tally tally_;
    std::size_t active_ = 0;  // connections in the closed loop
};

// The cast drops what is finer than a clock tick. parse_seconds() has bounded the value to a day,
// which fits easily even when a tick is a nanosecond.
Clock::duration to_duration(double seconds) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

int run(const Options& options, Workload& workload) {
    // Sized once and never grown, because the workers keep a reference to it and use its elements
    // while other threads do the same.
    std::vector<Connection> connections(options.connections);
    Diagnostics diagnostics;
    Tally total;

    const auto connect_start = Clock::now();
    {
        // One worker on this thread connects all of them, whatever the number of load threads. Its
        // errors are merged now, before it goes.
        Worker connector(workload, connections, 0, connections.size(), diagnostics);
        connector.connect_all(connect_start + kConnectTimeout);
        total.merge(connector.tally());
    }  // its epoll instance goes; each load worker registers its own slice
    const auto connect_end = Clock::now();
    const auto connected = static_cast<std::size_t>(
        std::count_if(connections.begin(), connections.end(),
                      [](const Connection& c) { return c.state == State::Ready; }));

    // The warm-up starts only after connecting is done, so slow connects do not eat into it.
    workload.measure_from = Clock::now() + to_duration(options.warmup);
    workload.measure_until = workload.measure_from + to_duration(options.seconds);
    if (connected > 0) {
        const std::size_t thread_count = options.threads;
        std::vector<Worker> workers;
        workers.reserve(thread_count);
        for (std::size_t t = 0; t < thread_count; ++t) {
            // The slices meet without gap or overlap: 10 connections on 4 threads split at 0, 2,
            // 5, 7 and 10. No two threads therefore share a connection.
            workers.emplace_back(workload, connections, connections.size() * t / thread_count,
                                 connections.size() * (t + 1) / thread_count, diagnostics);
        }
        std::vector<std::thread> threads;
        threads.reserve(thread_count);
        for (auto& worker : workers) {
            threads.emplace_back([&worker] { worker.drive_load(); });
        }
        // The tallies may be read only after the join, since the workers write them without a
        // lock.
        for (auto& thread : threads) {
            thread.join();
        }
        for (const auto& worker : workers) {
            total.merge(worker.tally());
        }
    }

    auto& latencies = total.latencies;
    const double window =
        std::chrono::duration<double>(workload.measure_until - workload.measure_from).count();
    std::printf("connections=%zu\n", options.connections);
    std::printf("connected=%zu\n", connected);
    std::printf("threads=%zu\n", options.threads);
    std::printf("connect_seconds=%.6f\n",
                std::chrono::duration<double>(connect_end - connect_start).count());
    // Counts the replies that arrived inside the window, not the requests sent or the lines of the
    // query file.
    std::printf("queries=%llu\n", static_cast<unsigned long long>(latencies.count()));
    std::printf("qps=%.1f\n", static_cast<double>(latencies.count()) / window);
    std::printf("p50_us=%llu\n", static_cast<unsigned long long>(latencies.percentile(0.50)));
    std::printf("p99_us=%llu\n", static_cast<unsigned long long>(latencies.percentile(0.99)));
    std::printf("p999_us=%llu\n", static_cast<unsigned long long>(latencies.percentile(0.999)));
    std::printf("errors=%llu\n", static_cast<unsigned long long>(total.errors));
    std::printf("bad_replies=%llu\n", static_cast<unsigned long long>(total.bad_replies));
    std::fflush(stdout);
    // One error or bad reply anywhere in the run, connecting and warm-up included, is enough for
    // the failing status. The figures are printed in either case.
    return total.errors == 0 && total.bad_replies == 0 ? kExitOk : kExitFailures;
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse_options(argc, argv);
    if (!options) {
        print_usage(argv[0]);
        return kExitUsage;
    }
    auto queries = read_lines(options->queries_path);
    if (!queries) {
        return kExitUsage;
    }
    // The workers take query indexes modulo the number of queries, so an empty list would mean a
    // division by zero.
    if (queries->empty()) {
        std::cerr << "no queries in " << options->queries_path << "\n";
        return kExitUsage;
    }
    // A memcached key is at most 250 bytes.
    const std::size_t longest = options->protocol == Protocol::Memcached ? 250 : kBlockBytes - 1;
    // The request builders copy names without checking their length and rely on this loop. A NUL
    // inside a name is refused because it would end the text early in the block.
    for (const auto& query : *queries) {
        if (query.size() > longest || query.find('\0') != std::string::npos) {
            std::cerr << "query does not fit a " << kBlockBytes << "-byte block: " << query << "\n";
            return kExitUsage;
        }
    }
    std::vector<std::string> expected;
    if (options->expected_path) {
        auto lines = read_lines(*options->expected_path);
        if (!lines) {
            return kExitUsage;
        }
        // The same index is used for a query and its expected text, so a shorter file would be
        // read past its end.
        if (lines->size() != queries->size()) {
            std::cerr << "expected file has " << lines->size() << " lines, queries file has "
                      << queries->size() << "\n";
            return kExitUsage;
        }
        expected = std::move(*lines);
    }
    Workload workload;
    workload.protocol = options->protocol;
    workload.queries = std::move(*queries);
    workload.expected = std::move(expected);
    if (!resolve(*options, workload.address, workload.address_length)) {
        return kExitUsage;
    }
    // Has to come before run(), which opens the sockets.
    raise_file_limit();
    return run(*options, workload);
}
