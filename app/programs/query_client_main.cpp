// woeid-query: asks a woeid-server for places by name and prints one reply
// per line. Scripts read its standard output, so that carries reply texts and
// nothing else; everything else goes to standard error.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "app/common/console_text.h"
#include "app/common/protocol.h"
#include "app/programs/command_line.h"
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
    "A name may have at most 511 bytes.\n"
    "Exit status: 0 every name was found, 1 at least one was not found,\n"
    "2 usage error, connection failure, or a connection that ended early.\n";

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

// One name per line; the line end (LF or CR LF) is not part of the name.
std::vector<std::string> readNames(std::istream& input) {
    std::vector<std::string> names;
    for (std::string line; std::getline(input, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        names.push_back(line);
    }
    return names;
}

// Every name is checked before anything is sent, so a bad one costs no query.
int checkNames(const std::vector<std::string>& names) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        if (name.size() > kLongestName) {
            std::fprintf(stderr, "%s: name %zu is %zu bytes long; a name may have at most %zu\n",
                         kProgram, i + 1, name.size(), kLongestName);
            return kFailure;
        }
        if (name.find('\0') != std::string::npos) {
            std::fprintf(stderr, "%s: name %zu holds a NUL byte\n", kProgram, i + 1);
            return kFailure;
        }
    }
    return kAllFound;
}

// A found record's reply can never equal the not-found text: it holds
// commas, and a name with a comma matches no city (cities hold none).
bool isNotFoundReply(const std::string& name, const std::string& reply) {
    return reply == notFoundReply(name);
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

class QueryClient {
public:
    QueryClient(const Options& options, std::FILE* replies)
        : options_(options), replies_(replies), toTerminal_(tarnik::isTerminal(replies)) {}

    int run() {
        TARNIKnet_tcpClient_c endpoint;
        endpoint.setTimeOutSeconds(options_.timeOutSeconds);
        if (endpoint.Connect(options_.host.c_str(), options_.port) < 0) {
            return reportConnectFailure(endpoint);
        }
        bool allFound = true;
        for (std::size_t i = 0; i < options_.names.size(); ++i) {
            std::string reply;
            if (!ask(endpoint, options_.names[i], i, &reply)) {
                return kFailure;
            }
            printReply(reply);
            std::fflush(replies_);
            allFound = allFound && !isNotFoundReply(options_.names[i], reply);
        }
        if (std::ferror(replies_) != 0) {
            std::fprintf(stderr, "%s: cannot write the replies\n", kProgram);
            return kFailure;
        }
        return allFound ? kAllFound : kSomeNotFound;
    }

private:
    // A terminal gets a reply's controls escaped, as the server's console
    // shows names; a script reading a pipe or file gets the reply as it is.
    void printReply(const std::string& reply) const {
        if (!toTerminal_) {
            std::fprintf(replies_, "%s\n", reply.c_str());
            return;
        }
        std::vector<char> shown(reply.size() * kEscapedByteSize + 1);
        const std::size_t length = escapeForConsole(reply.data(), reply.size(), shown.data());
        shown[length] = '\n';
        std::fwrite(shown.data(), 1, length + 1, replies_);
    }

    std::string server() const { return options_.host + " port " + std::to_string(options_.port); }

    int reportConnectFailure(const TARNIKnet_tcpClient_c& endpoint) const {
        // Connect leaves the peer address as it was when the host does not resolve.
        if (endpoint.getPeerAddress().family == 0) {
            std::fprintf(stderr, "%s: cannot resolve host %s\n", kProgram, options_.host.c_str());
        } else {
            std::fprintf(stderr, "%s: cannot connect to %s: %s\n", kProgram, server().c_str(),
                         socketErrorText(errno).c_str());
        }
        return kFailure;
    }

    // Sends one request block and takes its reply text; false after saying
    // on standard error what went wrong.
    bool ask(TARNIKnet_tcpClient_c& endpoint, const std::string& name, std::size_t index,
             std::string* reply) {
        char block[kBlockSize] = {};
        std::memcpy(block, name.data(), name.size());
        int count = kBlockSize;
        int status = endpoint.Write(block, &count, TARNIKnet_socketbase_c::Blocking);
        if (status != TARNIKnet_socketbase_c::Ok) {
            return failed("sending name " + std::to_string(index + 1) + " to " + server(), status,
                          index);
        }
        count = kBlockSize;
        status = endpoint.Read(block, &count, TARNIKnet_socketbase_c::Blocking);
        if (status != TARNIKnet_socketbase_c::Ok) {
            return failed("waiting for reply " + std::to_string(index + 1) + " from " + server(),
                          status, index);
        }
        reply->assign(blockText(block));
        return true;
    }

    bool failed(const std::string& step, int status, std::size_t answered) const {
        std::string reason;
        switch (status) {
            case TARNIKnet_socketbase_c::PeerClosed:
                reason = "the server closed the connection";
                break;
            case TARNIKnet_socketbase_c::TimedOut:
                reason = "no answer within " + std::to_string(options_.timeOutSeconds) +
                         (options_.timeOutSeconds == 1 ? " second" : " seconds");
                break;
            case TARNIKnet_socketbase_c::NotOpen: reason = "no socket"; break;
            default: reason = socketErrorText(status); break;
        }
        std::fprintf(stderr, "%s: %s while %s (%zu of %zu replies received)\n", kProgram,
                     reason.c_str(), step.c_str(), answered, options_.names.size());
        return false;
    }

    const Options& options_;
    std::FILE* replies_;
    bool toTerminal_;
};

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
    if (!options.namesGiven) {
        options.names = readNames(std::cin);
    }
    const int checked = checkNames(options.names);
    if (checked != kAllFound) {
        return checked;
    }
    if (options.names.empty()) {
        return kAllFound;
    }

    // The library prints its diagnostics on standard output. Keep the
    // original descriptor for the replies and point descriptor 1 at standard
    // error, so that those lines reach the user but not a script.
    std::FILE* replies = tarnik::divertStdoutToStderr();
    if (replies == nullptr) {
        std::fprintf(stderr, "%s: cannot set up standard output: %s\n", kProgram,
                     std::strerror(errno));
        return kFailure;
    }

    int status = kFailure;
    {
        const SocketLibrary sockets;
        if (sockets.error() != 0) {
            std::fprintf(stderr, "%s: cannot start the socket library: %s\n", kProgram,
                         socketErrorText(sockets.error()).c_str());
        } else {
            status = QueryClient(options, replies).run();
        }
    }
    if (std::fclose(replies) != 0 && status != kFailure) {
        std::fprintf(stderr, "%s: cannot write the replies\n", kProgram);
        status = kFailure;
    }
    return status;
}
