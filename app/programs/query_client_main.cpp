// woeid-query: asks a woeid-server for places by name and prints one reply
// per line. Scripts read its standard output, so that carries reply texts and
// nothing else; everything else goes to standard error.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/common/console_text.h"
#include "app/common/protocol.h"
#include "app/programs/command_line.h"
#include "app/programs/query_names.h"
#include "app/programs/query_window.h"
#include "tarnik/net/event_loop.h"
#include "tarnik/net/socket_errors.h"
#include "tarnik/net/tcp_client.h"
#include "tarnik/runtime/process.h"
#include "tarnik/runtime/runtime.h"

namespace {

constexpr const char* kProgram = "woeid-query";
constexpr const char* kDefaultHost = "127.0.0.1";
constexpr int kDefaultPort = 7002;
// The request block must keep a NUL after the name.
constexpr std::size_t kLongestName = kLongestText;

constexpr int kAllFound = 0;
constexpr int kSomeNotFound = 1;
constexpr int kFailure = 2;

constexpr const char* kUsage =
    "usage: woeid-query [OPTION...] [--] [NAME...]\n"
    "Looks every NAME up on a woeid-server over one connection and prints each\n"
    "reply on its own line, in order. With no NAME, reads the names from standard\n"
    "input, one per line (LF or CR LF; an empty line asks for the empty name).\n"
    "\n"
    "  -h, --host=HOST        server host name or dotted address (default 127.0.0.1)\n"
    "  -p, --port=PORT        server TCP port, 1 to 65535 (default 7002)\n"
    "  -t, --timeout=SECONDS  give up when the server does not answer within SECONDS\n"
    "                         (each wait; default: wait without limit)\n"
    "      --                 the arguments that follow are names, even when they\n"
    "                         begin with -\n"
    "      --help             print this help and exit\n"
    "      --version          print the version and exit\n"
    "\n"
    "A name may have at most 511 bytes. When the connection ends before every\n"
    "reply came, the unanswered requests are sent again on a new one, with up to\n"
    "3 connections for each request.\n"
    "Exit status: 0 every name was found, 1 at least one was not found,\n"
    "2 usage error, connection failure, or connections that ended early.\n";

struct Options {
    std::string host = kDefaultHost;
    int port = kDefaultPort;
    int timeOutSeconds = TARNIKnet_socketbase_c::WaitForever;
    bool help = false;
    bool version = false;
    bool namesGiven = false;
    std::vector<std::string> names;
};

// One line, and where to read more: the help would hide the line.
int usageError(const std::string& problem) {
    std::fprintf(stderr, "%s: %s; see '%s --help'\n", kProgram, problem.c_str(), kProgram);
    return kFailure;
}

// A whole decimal number from low to high, or false.
bool parseNumber(const char* text, long low, long high, int* value) {
    if (*text < '0' || *text > '9') {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const long number = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || number < low || number > high) {
        return false;
    }
    *value = static_cast<int>(number);
    return true;
}

const std::vector<OptionDefinition> kOptionDefinitions = {
    {"host", 'h', true}, {"port", 'p', true},   {"timeout", 't', true},
    {"help", 0, false},  {"version", 0, false},
};

// Answers kAllFound when the command line is usable, else the usage error's status.
int parseArguments(int argc, char** argv, Options* options) {
    const CommandLine line = parseCommandLine(argc, argv, kOptionDefinitions);
    if (!line.error.empty()) {
        return usageError(line.error);
    }
    for (const ParsedOption& option : line.options) {
        const std::string name = option.definition->longName;
        const char* value = option.value.c_str();
        if (name == "help") {
            options->help = true;
        } else if (name == "version") {
            options->version = true;
        } else if (name == "host") {
            if (*value == '\0') {
                return usageError("the host is empty");
            }
            options->host = value;
        } else if (name == "port") {
            if (!parseNumber(value, 1, 65535, &options->port)) {
                return usageError(std::string("the port must be a number from 1 to 65535, not '") +
                                  value + "'");
            }
        } else if (!parseNumber(value, 1, INT_MAX, &options->timeOutSeconds)) {
            return usageError(std::string("the time-out must be a whole number of seconds from 1, "
                                          "not '") +
                              value + "'");
        }
    }
    options->names = line.operands;
    options->namesGiven = !line.operands.empty();
    return kAllFound;
}

// A line that cannot be asked for ends the names: said as it is reached,
// after the replies to the names before it.
int reportRefusedName(const NameLine& line, std::uint64_t number) {
    if (line.kind == NameLine::Kind::TooLong) {
        std::fprintf(stderr, "%s: name %llu is %llu bytes long; a name may have at most %zu\n",
                     kProgram, static_cast<unsigned long long>(number),
                     static_cast<unsigned long long>(line.length), kLongestName);
    } else {
        std::fprintf(stderr, "%s: name %llu holds a NUL byte\n", kProgram,
                     static_cast<unsigned long long>(number));
    }
    return kFailure;
}

// A found record's reply can never equal the not-found text: it holds
// commas, and a name with a comma matches no city (cities hold none).
bool isNotFoundReply(const char* name, std::size_t length, std::string_view reply) {
    constexpr std::size_t kSuffix = sizeof kNotFoundSuffix - 1;
    const std::size_t expected = std::min(length + kSuffix, kLongestText);
    const std::size_t fromName = std::min(length, expected);
    return reply.size() == expected && std::memcmp(reply.data(), name, fromName) == 0 &&
           std::memcmp(reply.data() + fromName, kNotFoundSuffix, expected - fromName) == 0;
}

std::string socketErrorText(int code) {
    switch (code) {
        case tarnik::kConnectionRefused: return "connection refused";
        case tarnik::kConnectionTimedOut: return "connection timed out";
        case tarnik::kHostUnreachable: return "host unreachable";
        case tarnik::kNetworkUnreachable: return "network unreachable";
        case tarnik::kConnectionReset: return "connection reset by the server";
        case tarnik::kConnectionAborted: return "connection aborted";
        case tarnik::kAddressNotAvailable: return "address not available";
        case tarnik::kPermissionDenied: return "permission denied";
        default: return "socket error " + std::to_string(code);
    }
}

// Starts and stops the socket library alone. The runtime's full start-up
// prints a banner on what is the replies' output, and its socket step ends the
// process with status 1 on failure, which here would read as "not found".
class SocketLibrary {
public:
    SocketLibrary() : error_(tarnik::startSockets()) {}
    ~SocketLibrary() {
        if (error_ == 0) {
            tarnik::stopSockets();
        }
    }
    SocketLibrary(const SocketLibrary&) = delete;
    SocketLibrary& operator=(const SocketLibrary&) = delete;
    int error() const { return error_; }

private:
    int error_ = 0;
};

// The reply lines, gathered and written a batch at a time: each reply is
// printed once it has come, and what is gathered is written before every
// wait, so that a reply is never held back while the client waits.
class ReplyOutput {
public:
    ReplyOutput(std::FILE* stream, bool toTerminal) : stream_(stream), toTerminal_(toTerminal) {}

    bool allocate() {
        buffer_.reset(new (std::nothrow) char[kSize]);
        return buffer_ != nullptr;
    }

    // A terminal gets a reply's controls escaped, as the server's console
    // shows names; a script reading a pipe or file gets the reply as it is.
    void line(std::string_view text) {
        const std::size_t most = text.size() * (toTerminal_ ? kEscapedByteSize : 1) + 1;
        if (kSize - used_ < most) {
            write();
        }
        char* at = buffer_.get() + used_;
        std::size_t length = text.size();
        if (toTerminal_) {
            length = escapeForConsole(text.data(), text.size(), at);
        } else {
            std::memcpy(at, text.data(), length);
        }
        at[length] = '\n';
        used_ += length + 1;
    }

    // Hands what is gathered to the stream, which buffers nothing.
    void write() {
        if (used_ > 0) {
            std::fwrite(buffer_.get(), 1, used_, stream_);
            used_ = 0;
        }
    }

private:
    // A batch of replies at full speed, and far more than the escaped
    // longest reply.
    static constexpr std::size_t kSize = 64 * 1024;

    std::FILE* stream_;
    bool toTerminal_;
    std::unique_ptr<char[]> buffer_;
    std::size_t used_ = 0;
};

// One connection, from the first name to the last reply: names join the
// window as they come and while it has room, the requests go out as the
// socket takes them, and the replies are read as they come, whatever else
// waits, so that a server that answers with sends that block never waits on
// this client. Every wait is for the server and bounded by -t, but one: for
// the next name while no request is in flight.
class QueryClient {
public:
    QueryClient(const Options& options, QueryNames& names, std::FILE* replies)
        : options_(options), names_(names), output_(replies, tarnik::isTerminal(replies)) {}

    int run() {
        in_.reset(new (std::nothrow) char[kReceiveBytes]);
        if (!in_ || !window_.allocate() || !output_.allocate()) {
            std::fprintf(stderr, "%s: out of memory\n", kProgram);
            return kFailure;
        }
        TARNIKnet_eventLoop_c loop;
        for (;;) {
            TARNIKnet_tcpClient_c endpoint;
            endpoint.setTimeOutSeconds(options_.timeOutSeconds);
            // The connect is a wait for the server too: a listener whose accept
            // queue is full never answers it.
            endpoint.setConnectTimeOutSeconds(options_.timeOutSeconds);
            if (endpoint.Connect(options_.host.c_str(), options_.port) < 0) {
                if (!connected_) {
                    return reportConnectFailure(endpoint);
                }
                const std::string reason = connectFailureText(endpoint);
                if (!tryAgain(reason)) {
                    std::fprintf(stderr, "%s: %s (%s)\n", kProgram, reason.c_str(),
                                 receivedText().c_str());
                    return kFailure;
                }
                continue;
            }
            int error = endpoint.setNonBlocking() != 0 ? errno : 0;
            if (error == 0 && !connected_) {
                error = loop.open();
            }
            if (error == 0) {
                error = loop.watch(endpoint, 0, 0);
            }
            if (error != 0) {
                std::fprintf(stderr, "%s: cannot wait on the connection to %s: %s\n", kProgram,
                             server().c_str(), socketErrorText(error).c_str());
                return kFailure;
            }
            connected_ = true;
            const int status = converse(endpoint, loop);
            output_.write();
            loop.forget(endpoint);
            if (status != kConnectionEnded) {
                return status;
            }
            // What was sent on it and is still unread is nobody's now: the
            // close need not wait for the server to take it.
            endpoint.setLinger(false, 0);
            if (!tryAgain(statusText(end_.status) + " while " + end_.step + " (" + receivedText() +
                          ")")) {
                return failed(end_.step, end_.status);
            }
            window_.rewind();
        }
    }

private:
    using Clock = std::chrono::steady_clock;

    // Replies taken in one receive: the window's worth comes in a few.
    static constexpr std::size_t kReceiveBytes = 64 * 1024;
    // How often a wait for the server looks for names that came meanwhile:
    // no wait of the library takes standard input, which another thread
    // reads. Only while requests are in flight and the input is open.
    static constexpr std::chrono::milliseconds kInputLook{5};
    // waitForServer's answer once the deadline has passed.
    static constexpr int kTimedOut = -2;
    // converse's answer when the connection ended with requests unanswered.
    static constexpr int kConnectionEnded = -1;
    // The connections a request may have before the program gives up on it:
    // enough for a replica's restart or a balancer's move to another, few
    // enough that a server that drops every connection is soon left.
    static constexpr int kTries = 3;
    // The pause before each further connection, longer each time: the first
    // is for a balancer, which has other servers; the second gives a server
    // being restarted time to listen again.
    static constexpr std::chrono::milliseconds kPauses[kTries - 1] = {
        std::chrono::milliseconds(100), std::chrono::milliseconds(1000)};

    // The conversation on one connection: the status to end with, or
    // kConnectionEnded with end_ saying how, while requests were unanswered.
    int converse(TARNIKnet_tcpClient_c& endpoint, TARNIKnet_eventLoop_c& loop) {
        const NameLine*& refused = refused_;
        // Whether a transfer may move something without a wait first.
        bool readable = true;
        bool writable = true;
        unsigned watching = 0;
        // The end of the wait for the server: set when a wait begins, and
        // begun again once a reply's bytes come (or, while no reply is due,
        // once a request's bytes go).
        Clock::time_point deadline;
        bool waiting = false;
        for (;;) {
            if (refused == nullptr && !takeNames(&refused)) {
                break;
            }
            if (window_.empty()) {
                break;
            }
            bool moved = false;
            if (!window_.allSent() && writable) {
                std::size_t length = 0;
                const char* data = window_.unsent(&length);
                int count = static_cast<int>(std::min<std::size_t>(length, INT_MAX));
                const bool replyDue = window_.dueBytes() > 0;
                const int status = endpoint.WriteNow(data, &count);
                if (status == TARNIKnet_socketbase_c::Ok) {
                    window_.sent(static_cast<std::size_t>(count));
                    moved = true;
                    waiting = waiting && replyDue;
                    writable = static_cast<std::size_t>(count) == length;
                } else if (status == TARNIKnet_socketbase_c::NotReadyToWrite) {
                    writable = false;
                } else {
                    return ended(sendingStep(), status);
                }
            }
            if (window_.dueBytes() > 0 && readable) {
                const int asked = static_cast<int>(std::min(window_.dueBytes(), kReceiveBytes));
                int count = asked;
                const int status = endpoint.ReadNow(in_.get(), &count);
                if (status == TARNIKnet_socketbase_c::Ok) {
                    const std::uint64_t answered = window_.answered();
                    window_.received(in_.get(), static_cast<std::size_t>(count),
                                     [this](const char* name, std::size_t length,
                                            const char* reply) { print(name, length, reply); });
                    if (window_.answered() != answered) {
                        // The new oldest request has had one connection.
                        tries_ = 1;
                    }
                    moved = true;
                    waiting = false;
                    // Less than asked: what had come is read.
                    readable = count == asked;
                } else if (status == TARNIKnet_socketbase_c::NoData) {
                    readable = false;
                } else {
                    // A reset is the server's close, as a blocking read reports it.
                    return ended(waitingStep(), status == tarnik::kConnectionReset
                                                    ? TARNIKnet_socketbase_c::PeerClosed
                                                    : status);
                }
            }
            if (moved) {
                continue;
            }
            // Nothing moves until the server does.
            const unsigned wanted = (window_.dueBytes() > 0 ? tarnik::kReadable : 0u) |
                                    (window_.allSent() ? 0u : tarnik::kWritable);
            if (wanted != watching) {
                if (const int error = loop.change(endpoint, wanted, 0); error != 0) {
                    return failed(waitingStep(), error);
                }
                watching = wanted;
            }
            output_.write();
            if (!waiting) {
                deadline = options_.timeOutSeconds >= 0
                               ? Clock::now() + std::chrono::seconds(options_.timeOutSeconds)
                               : Clock::time_point::max();
                waiting = true;
            }
            tarnik::ReadyEvent event{};
            const int ready = waitForServer(loop, &event, deadline, refused == nullptr);
            if (ready == kTimedOut) {
                return failed(window_.dueBytes() > 0 ? waitingStep() : sendingStep(),
                              TARNIKnet_socketbase_c::TimedOut);
            }
            if (ready == tarnik::kSocketError) {
                return failed(waitingStep(), errno);
            }
            // A failure shows in the transfer that meets it.
            readable = (event.ready & (tarnik::kReadable | tarnik::kFailed)) != 0;
            writable = (event.ready & (tarnik::kWritable | tarnik::kFailed)) != 0;
        }
        if (refused != nullptr) {
            output_.write();
            return reportRefusedName(*refused, names_.taken() + 1);
        }
        return allFound_ ? kAllFound : kSomeNotFound;
    }

    // Adds the names that are there while the window has room; waits for
    // one only when nothing is in flight. False at the end of the names;
    // *refused set when a line that is no name ends them.
    bool takeNames(const NameLine** refused) {
        while (!window_.full()) {
            const NameLine* line = names_.next(false);
            if (line == nullptr) {
                if (!window_.empty()) {
                    return true;
                }
                // The replies so far are out before the wait for input.
                output_.write();
                line = names_.next(true);
            }
            if (line->kind != NameLine::Kind::Name) {
                if (line->kind != NameLine::Kind::End) {
                    *refused = line;
                }
                return !window_.empty();
            }
            window_.add(line->text, static_cast<std::size_t>(line->length));
            names_.take();
        }
        return true;
    }

    // Waits for the connection's readiness until the deadline: 1; kTimedOut
    // once the deadline has passed; 0 when the client is to look at its
    // input (while more names may come, a name that comes during the wait
    // joins the window within kInputLook) or a signal ended the wait early
    // (a resume after a stop, say); or tarnik::kSocketError.
    int waitForServer(TARNIKnet_eventLoop_c& loop, tarnik::ReadyEvent* event,
                      Clock::time_point deadline, bool namesMayCome) {
        int milliseconds = -1;
        if (deadline != Clock::time_point::max()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                return kTimedOut;
            }
            milliseconds = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
        }
        if (namesMayCome && !window_.full() && names_.mayGrow()) {
            const int look = static_cast<int>(kInputLook.count());
            milliseconds = milliseconds < 0 ? look : std::min(milliseconds, look);
        }
        return loop.wait(event, 1, milliseconds);
    }

    void print(const char* name, std::size_t length, const char* reply) {
        const std::string_view text = blockText(reply);
        allFound_ = allFound_ && !isNotFoundReply(name, length, text);
        output_.line(text);
    }

    std::string server() const { return options_.host + " port " + std::to_string(options_.port); }
    std::string sendingStep() const {
        return "sending name " + std::to_string(window_.sending() + 1) + " to " + server();
    }
    std::string waitingStep() const {
        return "waiting for reply " + std::to_string(window_.answered() + 1) + " from " + server();
    }

    int reportConnectFailure(const TARNIKnet_tcpClient_c& endpoint) const {
        std::fprintf(stderr, "%s: %s\n", kProgram, connectFailureText(endpoint).c_str());
        return kFailure;
    }

    std::string connectFailureText(const TARNIKnet_tcpClient_c& endpoint) const {
        // Connect leaves the peer address as it was when the host does not resolve.
        if (endpoint.getPeerAddress().family == 0) {
            return "cannot resolve host " + options_.host;
        }
        return "cannot connect to " + server() + ": " + socketErrorText(errno);
    }

    std::string statusText(int status) const {
        switch (status) {
            case TARNIKnet_socketbase_c::PeerClosed: return "the server closed the connection";
            case TARNIKnet_socketbase_c::TimedOut:
                return "no answer within " + std::to_string(options_.timeOutSeconds) +
                       (options_.timeOutSeconds == 1 ? " second" : " seconds");
            case TARNIKnet_socketbase_c::NotOpen: return "no socket";
            default: return socketErrorText(status);
        }
    }

    std::string receivedText() {
        return std::to_string(window_.answered()) + " of " + std::to_string(names_.known()) +
               " replies received";
    }

    // The connection ended while requests were unanswered: how, for the
    // caller, who may ask them again on a new one.
    int ended(const std::string& step, int status) {
        end_.step = step;
        end_.status = status;
        return kConnectionEnded;
    }

    // Once a connection has ended, or a connect after one has failed, with
    // requests unanswered: says so in one line and answers true when the
    // oldest unanswered request has a try left, after a pause that gives a
    // server being restarted time to listen again; false when its tries have
    // run out. A wait that ran out (-t) never comes here: the server may
    // still be working on the request, and a balancer ends the connections
    // of a server that stopped answering, which then is an end like any.
    bool tryAgain(const std::string& what) {
        if (tries_ >= kTries) {
            return false;
        }
        output_.write();
        std::fprintf(stderr, "%s: %s; connecting again, try %d of %d\n", kProgram, what.c_str(),
                     tries_ + 1, kTries);
        std::this_thread::sleep_for(kPauses[tries_ - 1]);
        ++tries_;
        return true;
    }

    // Says on standard error what went wrong, after the replies that came.
    int failed(const std::string& step, int status) {
        output_.write();
        std::fprintf(stderr, "%s: %s while %s (%s)\n", kProgram, statusText(status).c_str(),
                     step.c_str(), receivedText().c_str());
        return kFailure;
    }

    const Options& options_;
    QueryNames& names_;
    ReplyOutput output_;
    RequestWindow window_;
    std::unique_ptr<char[]> in_;
    bool allFound_ = true;
    // Kept across connections: a line that ends the names ends them on the
    // next connection too.
    const NameLine* refused_ = nullptr;
    // Whether a connection was ever made: a first connect that fails ends
    // the program at once, as nothing was asked yet.
    bool connected_ = false;
    // The connections the oldest unanswered request has had (a connect that
    // failed counts as one), and how the last one ended.
    int tries_ = 1;
    struct End {
        std::string step;
        int status = 0;
    } end_;
};

// The status to end with, once the names are read no more. While the
// reading thread may be inside a read of standard input that never returns
// (a pipe whose writer goes on), the exit's clean-up of the streams would
// wait for that read: the process ends without it, its output written.
int endWhileReading(QueryNames& names, int status) {
    if (names.stillReading()) {
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(status);
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // Line by line from the start: the library's lines and ours then reach
    // standard error in the order they were printed.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    Options options;
    const int parsed = parseArguments(argc, argv, &options);
    if (parsed != kAllFound) {
        return parsed;
    }
    // Status 1 means a name was not found: a write error is a failure.
    if (options.help) {
        return writeInformation(kProgram, kUsage, kFailure);
    }
    if (options.version) {
        return writeVersion(kProgram, kFailure);
    }
    QueryNames fromArguments(options.names);
    QueryNames fromInput;
    QueryNames& names = options.namesGiven ? fromArguments : fromInput;
    if (!options.namesGiven) {
        if (const int error = fromInput.startReading(); error != 0) {
            std::fprintf(stderr, "%s: cannot read standard input: %s\n", kProgram,
                         std::strerror(error));
            return kFailure;
        }
    }
    // Nothing is connected before the first name.
    const NameLine* first = names.next(true);
    if (first->kind == NameLine::Kind::End) {
        return kAllFound;
    }
    if (first->kind != NameLine::Kind::Name) {
        return reportRefusedName(*first, 1);
    }

    // The library prints its diagnostics on standard output. Keep the
    // original descriptor for the replies and point descriptor 1 at standard
    // error, so that those lines reach the user but not a script.
    std::FILE* replies = tarnik::divertStdoutToStderr();
    if (replies == nullptr) {
        std::fprintf(stderr, "%s: cannot set up standard output: %s\n", kProgram,
                     std::strerror(errno));
        return endWhileReading(names, kFailure);
    }
    // The client gathers the replies itself and writes them before each wait.
    std::setvbuf(replies, nullptr, _IONBF, 0);

    int status = kFailure;
    {
        const SocketLibrary sockets;
        if (sockets.error() != 0) {
            std::fprintf(stderr, "%s: cannot start the socket library: %s\n", kProgram,
                         socketErrorText(sockets.error()).c_str());
        } else {
            status = QueryClient(options, names, replies).run();
        }
    }
    const bool unwritten = std::ferror(replies) != 0;
    if ((std::fclose(replies) != 0 || unwritten) && status != kFailure) {
        std::fprintf(stderr, "%s: cannot write the replies\n", kProgram);
        status = kFailure;
    }
    return endWhileReading(names, status);
}
