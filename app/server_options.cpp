/*
 * Turns the command line into a ServerOptions and holds the usage text. Arguments are taken from
 * left to right, and each accepted value is stored at once, so a repeated option keeps its last
 * value. The first bad argument prints a message to standard error and ends the parse with
 * kUsageStatus, leaving what was stored before it in place. Help and version only set flags here;
 * the caller acts on them after the whole line has parsed.
 */
#include "app/server_options.h"

#include <climits>
#include <cstdio>
#include <cstring>

const char* const kServerUsage =
    "usage: woeid-server [OPTION...] [PORT]\n"
    "Loads WOEIDLIST.csv from the working directory, prints it, and answers\n"
    "512-byte place queries on TCP PORT (7002 when none; 0 picks a free port).\n"
    "\n"
    "  --idle-timeout=SECONDS    close a connection that sends nothing for\n"
    "                            SECONDS (default 0: never)\n"
    "  --max-connections=N       past N open connections, new ones wait in the\n"
    "                            accept queue (default 0: no limit)\n"
    "  --workers=N               serve every connection from N event loops (1 to\n"
    "                            256) instead of a thread per connection\n"
    "  --stop-timeout=SECONDS    longest a stop on SIGTERM, SIGINT or SIGHUP may\n"
    "                            take (default 2)\n"
    "  --help                    print this help and exit\n"
    "  --version                 print the version and exit\n"
    "\n"
    "Exit status: 0 stopped on a signal (or accepting failed), 1 the port could\n"
    "not be listened on or the socket library not started, 2 a bad command line.\n";

namespace {

constexpr const char* kProgram = "woeid-server";
constexpr int kHighestPort = 65535;

// A decimal number from 0 to highest with nothing before or after it.
bool parseWhole(const char* text, long highest, long& value) {
    if (*text == '\0') {
        return false;
    }
    // The result is built apart from value, so a refused text leaves the caller's variable as it
    // was.
    long number = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
            return false;
        }
        number = number * 10 + (*c - '0');
        // Checked after each digit: with highest 65535, "65536" passes as 6553 and is refused at
        // its last digit.
        if (number > highest) {
            return false;
        }
    }
    value = number;
    return true;
}

// One option that takes a number. The prefix includes the equals sign, so what follows it is the
// value, and field says which member of ServerOptions receives it.
struct NumberOption {
    const char* prefix;
    int ServerOptions::*field;
    long lowest;
    long highest;
};

// A new numeric option needs only a row here, provided its highest value fits an int, since the
// parsed long is cast to one.
constexpr NumberOption kNumberOptions[] = {
    {"--idle-timeout=", &ServerOptions::idleTimeoutSeconds, 0, INT_MAX},
    {"--max-connections=", &ServerOptions::maxConnections, 0, INT_MAX},
    {"--stop-timeout=", &ServerOptions::stopSeconds, 1, INT_MAX},
    {"--workers=", &ServerOptions::workers, 1, kMostWorkers},
};

}  // namespace

bool parsePort(const char* text, int& port) {
    long value = 0;
    if (!parseWhole(text, kHighestPort, value)) {
        return false;
    }
    port = static_cast<int>(value);
    return true;
}

int parseServerOptions(int argc, const char* const* argv, ServerOptions& options) {
    bool portGiven = false;
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        // A single dash does not make an option: "-5" is tried as a port and refused at the dash.
        if (std::strncmp(argument, "--", 2) != 0) {
            if (!portGiven && !parsePort(argument, options.port)) {
                std::fprintf(stderr, "%s: '%s' is not a port (0 to %d)\n", kProgram, argument,
                             kHighestPort);
                return kUsageStatus;
            }
            portGiven = true;
            continue;
        }
        if (std::strcmp(argument, "--help") == 0) {
            options.help = true;
            continue;
        }
        if (std::strcmp(argument, "--version") == 0) {
            options.version = true;
            continue;
        }
        bool known = false;
        for (const NumberOption& option : kNumberOptions) {
            const std::size_t length = std::strlen(option.prefix);
            if (std::strncmp(argument, option.prefix, length) != 0) {
                continue;
            }
            known = true;
            long value = 0;
            // parseWhole checks only the upper bound, so the lower one is tested here:
            // "--workers=0" parses as 0, then fails against 1. An empty value, as in "--workers=",
            // fails in parseWhole.
            if (!parseWhole(argument + length, option.highest, value) || value < option.lowest) {
                // INT_MAX stands for no limit worth naming, so the message gives only the lowest
                // value.
                if (option.highest == INT_MAX) {
                    std::fprintf(stderr, "%s: '%s' needs a whole number from %ld\n", kProgram,
                                 argument, option.lowest);
                } else {
                    std::fprintf(stderr, "%s: '%s' needs a whole number from %ld to %ld\n",
                                 kProgram, argument, option.lowest, option.highest);
                }
                return kUsageStatus;
            }
            options.*option.field = static_cast<int>(value);
        }
        if (!known) {
            std::fprintf(stderr, "%s: unknown option '%s' (see --help)\n", kProgram, argument);
            return kUsageStatus;
        }
    }
    return 0;
}
