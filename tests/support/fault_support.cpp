/*
 * Observes a running process through the system's /proc files and drives crowds of clients against
 * a server, so a test can tell whether the server answered rightly and gave everything back
 * afterwards. Process figures are read afresh at each call, and nothing is cached between calls.
 * The client side works in pairs: openBurst sends its requests at once and leaves the replies to
 * be gathered by gatherAnswers, while beginStorm merely starts connections that stormAnswers then
 * completes, and rightAnswers compares the outcome with the expected replies. For leaks,
 * measureIdle takes the counts of a server without clients, and settlesTo waits for the server to
 * return to them.
 */
#include "support/fault_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <utility>

namespace faultsupport {

namespace {

using Clock = std::chrono::steady_clock;

std::string procPath(pid_t pid, const std::string& leaf) {
    return "/proc/" + std::to_string(pid) + "/" + leaf;
}

// The number after "<key>:" in /proc/<pid>/status.
long statusField(pid_t pid, const std::string& key) {
    // The colon is part of the comparison, so a key that is the beginning of a longer field name
    // does not match it. strtol skips the blanks before the number and stops at a unit: "VmRSS:
    // 5120 kB" gives 5120. A process that is gone, or has no such field, gives -1.
    std::ifstream in(procPath(pid, "status"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, key.size() + 1, key + ":") == 0) {
            return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
        }
    }
    return -1;
}

// The numbers come in whatever order the directory lists them. A process that is gone, or whose
// folder may not be read, gives an empty list, which the callers cannot tell from a process with
// no descriptor open.
std::vector<int> openDescriptors(pid_t pid) {
    std::vector<int> found;
    std::error_code error;
    std::filesystem::directory_iterator it(procPath(pid, "fd"), error);
    if (error) {
        return found;
    }
    for (const auto& entry : it) {
        found.push_back(std::atoi(entry.path().filename().c_str()));
    }
    return found;
}

}  // namespace

long descriptorCount(pid_t pid) {
    const std::vector<int> open = openDescriptors(pid);
    return open.empty() ? -1 : static_cast<long>(open.size());
}

char processState(pid_t pid) {
    std::ifstream in(procPath(pid, "stat"));
    std::string text;
    std::getline(in, text);
    // The command name may hold blanks and parentheses: the state follows
    // the last ')'.
    const std::size_t close = text.rfind(')');
    // A blank stands between the parenthesis and the state, hence the 2: in "12 (a) b) S 1" the
    // last ')' is followed by " S", and 'S' is returned. An unreadable or cut-off line gives 0,
    // which isAlive takes as gone.
    return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

// A process that has ended keeps its /proc entry as a zombie ('Z') until its parent collects it,
// so the entry's existence alone would not show that it still runs.
bool isAlive(pid_t pid) {
    const char state = processState(pid);
    return state != 0 && state != 'Z' && state != 'X';
}

long threadCount(pid_t pid) { return statusField(pid, "Threads"); }

long residentKiB(pid_t pid) { return statusField(pid, "VmRSS"); }

long addressSpaceKiB(pid_t pid) { return statusField(pid, "VmSize"); }

// Lowers the hard limit along with the soft one, and an unprivileged process cannot raise a hard
// limit again. Use limitAddressSpaceSoftly where the limit is to be lifted later.
bool limitAddressSpace(pid_t pid, long bytes) {
    const rlimit limit{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
    return ::prlimit(pid, RLIMIT_AS, &limit, nullptr) == 0;
}

// Reads the present limits first so that the hard one is kept. A negative bytes then lifts the
// soft limit back up to it.
bool limitAddressSpaceSoftly(pid_t pid, long bytes) {
    rlimit limit{};
    if (::prlimit(pid, RLIMIT_AS, nullptr, &limit) != 0) {
        return false;
    }
    limit.rlim_cur = bytes < 0 ? limit.rlim_max : static_cast<rlim_t>(bytes);
    return ::prlimit(pid, RLIMIT_AS, &limit, nullptr) == 0;
}

// User and system time together, converted from clock ticks: 250 and 50 ticks at 100 ticks a
// second give 3.0. The result is -1 when the process's line cannot be read.
double cpuSeconds(pid_t pid) {
    std::ifstream in(procPath(pid, "stat"));
    std::string text;
    std::getline(in, text);
    // The command name may hold blanks and parentheses: fields count from the
    // last ')'. utime and stime are the 14th and 15th fields.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    unsigned long long ticks = 0;
    // Counting starts at 3 because the process number and the name, fields 1 and 2, lie before the
    // cut; the first word read is the state.
    for (int number = 3; number <= 15 && (fields >> field); ++number) {
        if (number >= 14) {
            ticks += std::strtoull(field.c_str(), nullptr, 10);
        }
    }
    return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

int highestDescriptor(pid_t pid) {
    const std::vector<int> open = openDescriptors(pid);
    return open.empty() ? -1 : *std::max_element(open.begin(), open.end());
}

std::string descriptorTarget(pid_t pid, int fd) {
    char target[PATH_MAX];
    const std::string link = procPath(pid, "fd/" + std::to_string(fd));
    // readlink writes no terminating zero, so the string is built from the length it returns. A
    // descriptor closed in the meantime gives an empty string.
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    return n < 0 ? std::string() : std::string(target, static_cast<std::size_t>(n));
}

std::vector<int> socketDescriptors(pid_t pid) {
    std::vector<int> sockets;
    for (int fd : openDescriptors(pid)) {
        // A socket's link reads like "socket:[48213]"; searching backwards from position 0 makes
        // this a test of the beginning alone. A descriptor closed since the listing has an empty
        // target and drops out.
        if (descriptorTarget(pid, fd).rfind("socket:[", 0) == 0) {
            sockets.push_back(fd);
        }
    }
    std::sort(sockets.begin(), sockets.end());
    return sockets;
}

bool pollUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline,
               std::chrono::milliseconds step) {
    // The condition is tested before the clock, so it runs at least once even with a deadline of
    // zero. The last sleep is not shortened, so the return may come up to about one step late.
    const auto end = Clock::now() + deadline;
    for (;;) {
        if (condition()) {
            return true;
        }
        if (Clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(step);
    }
}

long setOwnOpenFileLimit(long soft) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return -1;
    }
    // A soft limit above the hard one would be refused, so it is cut down to it. The limit is read
    // back afterwards, and the caller learns the value in force and not the one it asked for.
    limit.rlim_cur = std::min(static_cast<rlim_t>(soft), limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return static_cast<long>(limit.rlim_cur);
}

std::vector<Answer> gatherAnswers(const std::vector<int>& fds, std::chrono::milliseconds deadline,
                                  const std::function<void(std::size_t)>& onAnswer) {
    std::vector<Answer> answers(fds.size());
    // Holds indexes into fds that have no answer yet. Each round builds waiting in the same order,
    // so readable[k] belongs to fds[pending[k]].
    std::vector<std::size_t> pending(fds.size());
    for (std::size_t i = 0; i < fds.size(); ++i) {
        pending[i] = i;
    }
    const auto end = Clock::now() + deadline;
    std::vector<int> waiting;
    while (!pending.empty() && Clock::now() < end) {
        waiting.clear();
        for (std::size_t i : pending) {
            waiting.push_back(fds[i]);
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        const std::vector<bool> readable =
            testsupport::readableAmong(waiting, std::max(left, std::chrono::milliseconds(0)));
        // Nothing became readable in all the time that was left, so the remaining entries keep the
        // kind a new Answer has.
        if (std::find(readable.begin(), readable.end(), true) == readable.end()) {
            break;
        }
        std::vector<std::size_t> still;
        for (std::size_t k = 0; k < waiting.size(); ++k) {
            const std::size_t i = pending[k];
            if (!readable[k]) {
                still.push_back(i);
                continue;
            }
            char first = 0;
            const long n = testsupport::peekByte(fds[i], &first);
            Answer& answer = answers[i];
            // A connection at its end is readable too, so the peek separates the cases. A reply
            // that begins but cannot be received whole also counts as Closed.
            answer.kind =
                (n > 0 && receiveReply(fds[i], &answer.text)) ? Answer::Reply : Answer::Closed;
            // The answer is already stored and i is not carried into the next round, so its
            // descriptor is not waited on again after this call.
            if (onAnswer) {
                onAnswer(i);
            }
        }
        pending.swap(still);
    }
    return answers;
}

::testing::AssertionResult openBurst(int port, const PlaceBook& book, int count,
                                     std::size_t unknownEvery, std::mt19937& random, Burst* burst) {
    const std::vector<std::string> names =
        book.names(random, static_cast<std::size_t>(count), unknownEvery);
    for (std::size_t i = 0; i < names.size(); ++i) {
        testsupport::Descriptor client = testsupport::connectTo(port);
        if (!client) {
            return ::testing::AssertionFailure() << "connection " << i << " failed";
        }
        const std::vector<char> request = testsupport::requestBlock(names[i]);
        if (!testsupport::sendAll(client.get(), request.data(), request.size())) {
            return ::testing::AssertionFailure() << "request " << i << " could not be sent";
        }
        burst->expected.push_back(book.replyFor(names[i]));
        // The plain number is taken before the move empties client. It stays usable as long as
        // burst->clients keeps the descriptor open.
        burst->fds.push_back(client.get());
        burst->clients.push_back(std::move(client));
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult beginStorm(int port, const PlaceBook& book, int count,
                                      std::size_t unknownEvery, std::mt19937& random,
                                      Storm* storm) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (const std::string& name :
         book.names(random, static_cast<std::size_t>(count), unknownEvery)) {
        testsupport::Descriptor client(
            ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!client) {
            return ::testing::AssertionFailure()
                   << "client " << storm->clients.size() << ": no socket: " << std::strerror(errno);
        }
        // On a non-blocking socket EINPROGRESS is the usual result: the connection is still being
        // made, and stormAnswers learns how it ended. The request is stored for it to send.
        if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
                0 &&
            errno != EINPROGRESS) {
            return ::testing::AssertionFailure() << "client " << storm->clients.size()
                                                 << ": connect failed: " << std::strerror(errno);
        }
        storm->requests.push_back(testsupport::requestBlock(name));
        storm->expected.push_back(book.replyFor(name));
        storm->clients.push_back(std::move(client));
    }
    return ::testing::AssertionSuccess();
}

std::vector<Answer> stormAnswers(Storm& storm, std::chrono::milliseconds deadline) {
    std::vector<Answer> answers(storm.clients.size());
    // Waited for to be made (writable), then for the reply (readable).
    std::vector<pollfd> waiting;
    for (const testsupport::Descriptor& client : storm.clients) {
        waiting.push_back(pollfd{client.get(), POLLOUT, 0});
    }
    std::size_t left = waiting.size();
    // Closes the client and sets its entry to -1, which poll skips. The entry stays in the list,
    // so index i means the same client in waiting, answers and storm throughout.
    const auto done = [&](std::size_t i, Answer::Kind kind) {
        answers[i].kind = kind;
        storm.clients[i].reset();
        waiting[i].fd = -1;
        --left;
    };
    const auto end = Clock::now() + deadline;
    while (left > 0 && Clock::now() < end) {
        const auto remaining =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        // A timeout or an interrupted wait goes back to the loop's condition, which decides
        // whether time is left.
        if (::poll(waiting.data(), waiting.size(), static_cast<int>(remaining.count())) <= 0) {
            continue;
        }
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            const int fd = waiting[i].fd;
            if (fd < 0 || waiting[i].revents == 0) {
                continue;
            }
            if (waiting[i].events == POLLOUT) {
                int error = 0;
                socklen_t length = sizeof error;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
                const std::vector<char>& request = storm.requests[i];
                // Writable can also mean that connecting failed, so the socket's own error is
                // asked first. The request must go out in one send; a partial one counts as
                // Closed. MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE
                // that would end the test.
                if (error != 0 || (waiting[i].revents & POLLOUT) == 0 ||
                    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
                        static_cast<ssize_t>(request.size())) {
                    done(i, Answer::Closed);
                    continue;
                }
                ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
                // Also marks the phase: from now on this entry skips the sending branch and its
                // next event is taken as the reply or the end.
                waiting[i].events = POLLIN;
                continue;
            }
            char first = 0;
            const bool replied =
                testsupport::peekByte(fd, &first) > 0 && receiveReply(fd, &answers[i].text);
            done(i, replied ? Answer::Reply : Answer::Closed);
        }
    }
    return answers;
}

// Reports the first five wrong answers in full and counts the rest silently: 8 wrong out of 100
// add five failures and return 92. expected must be at least as long as answers.
int rightAnswers(const std::vector<Answer>& answers, const std::vector<std::string>& expected) {
    int right = 0;
    int reported = 0;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        if (answers[i].kind == Answer::Reply && answers[i].text == expected[i]) {
            ++right;
        } else if (reported++ < 5) {
            ADD_FAILURE() << "connection " << i << " (kind " << answers[i].kind << ") answered '"
                          << answers[i].text << "', expected '" << expected[i] << "'";
        }
    }
    return right;
}

// Asks one question over a held connection, so the server has certainly taken it, then subtracts
// that connection's share: with one thread per connection, 4 threads and 9 descriptors give 3 and
// 8. Other clients connected at that moment would be counted as idle use. When the reply is
// missing or wrong, idle is returned as constructed.
IdleCounts measureIdle(pid_t pid, int port, const PlaceBook& book) {
    IdleCounts idle;
    testsupport::Descriptor held = testsupport::connectTo(port);
    std::string reply;
    const std::string name = book.places().front().city;
    if (!held || !testsupport::ask(held.get(), name, &reply) || reply != book.replyFor(name)) {
        return idle;
    }
    idle.threads = threadCount(pid) - testsupport::threadsPerConnection();
    idle.descriptors = descriptorCount(pid) - 1;
    idle.port = port;
    return idle;
}

bool acceptQueuesEmpty(int port) {
    constexpr const char* kListening = "0A";
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            // sl local_address rem_address st tx_queue:rx_queue ...; a
            // listener's receive queue counts the connections not yet taken.
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues;
            fields >> slot >> local >> remote >> state >> queues;
            const std::size_t portAt = local.rfind(':');
            const std::size_t waitingAt = queues.find(':');
            // Addresses and ports stand in hexadecimal: "0100007F:1F90" is port 8080. A queue
            // field "00000000:00000003" on that line means three connections waiting. A table that
            // cannot be opened yields no lines and so does not change the result.
            if (state != kListening || portAt == std::string::npos ||
                waitingAt == std::string::npos ||
                std::strtol(local.c_str() + portAt + 1, nullptr, 16) != port) {
                continue;
            }
            if (std::strtoul(queues.c_str() + waitingAt + 1, nullptr, 16) != 0) {
                return false;
            }
        }
    }
    return true;
}

bool settlesTo(pid_t pid, const IdleCounts& idle, std::chrono::milliseconds deadline) {
    const auto settled = [&] {
        // The queue is checked because a connection not yet accepted has neither thread nor
        // descriptor in the server, and the counts alone would look settled just before it is
        // taken.
        return acceptQueuesEmpty(idle.port) && threadCount(pid) == idle.threads &&
               descriptorCount(pid) == idle.descriptors;
    };
    // A dead process ends the wait early, so the outcome of pollUntil does not tell which case
    // ended it; both conditions are tested again for the result.
    pollUntil([&] { return !isAlive(pid) || settled(); }, deadline);
    return isAlive(pid) && settled();
}

bool reachesRest(pid_t pid, int port, const PlaceBook& book, IdleCounts* idle) {
    *idle = measureIdle(pid, port, book);
    // The thread count shows whether the measurement succeeded. The wait is still needed after it,
    // since the server may not yet have let go of the connection measureIdle held.
    return idle->threads >= 1 && settlesTo(pid, *idle);
}

ServerAtRest::ServerAtRest(const PlaceBook& book, testsupport::ServerProcess::Options options)
    : server(book.listText().c_str(), {}, std::move(options)) {
    // pid is set here only once the server has started, answered and come to rest, so a test can
    // tell from it whether the counts in idle are usable.
    if (server.process != nullptr && reachesRest(server.process->pid(), server.port, book, &idle)) {
        pid = server.process->pid();
    }
}

}  // namespace faultsupport
