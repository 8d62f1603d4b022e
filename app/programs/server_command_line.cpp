/*
 * Turns the server's arguments into a filled ServerOptions, or into one line of complaint and a
 * non-zero status. parseServerOptions calls readServerOptions, which pulls items from a
 * CommandLineReader one at a time, takes the first operand as the port and hands each option to
 * takeOption. The table kNumberOptions feeds both the definitions the reader is given and the
 * range check in takeNumber, so the two agree. The first bad item ends the reading, and options
 * then keeps whatever was stored before it.
 */
#include "app/programs/server_command_line.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/metrics/metrics_address.h"
#include "app/programs/command_line.h"

// Written by hand, not built from kNumberOptions: a range or an option changed there must be
// changed here too.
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
    "  --stop-timeout=SECONDS    longest a stop on SIGTERM or SIGINT may take\n"
    "                            after its drain (default 2); SIGHUP reloads the list\n"
    "  --drain=SECONDS           on SIGTERM or SIGINT, report not ready and go on\n"
    "                            serving for SECONDS before stopping (default 0)\n"
    "  --metrics=[ADDRESS:]PORT  serve Prometheus metrics at GET /metrics on\n"
    "                            PORT, on 127.0.0.1 unless a dotted IPv4\n"
    "                            ADDRESS is given (default: not served)\n"
    "  --help                    print this help and exit\n"
    "  --version                 print the version and exit\n"
    "\n"
    "A value may also follow as the next argument (--workers 4), and any\n"
    "unambiguous beginning of an option's name serves (--work=4).\n"
    "\n"
    "Exit status: 0 stopped on a signal (or accepting failed), 1 the port could\n"
    "not be listened on or the socket library not started, 2 a bad command line.\n";

namespace {

constexpr const char* kProgram = "woeid-server";
constexpr int kHighestPort = 65535;

// A decimal number from 0 to highest with nothing before or after it.
bool parseWhole(const char* text, long highest, long& value) {
    // An empty text would skip the loop below and pass as 0.
    if (*text == '\0') {
        return false;
    }
    long number = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
            return false;
        }
        number = number * 10 + (*c - '0');
        // Tested after each digit: as a port, 70000 passes at 7000 and is refused at its last
        // digit, while 007002 is taken as 7002.
        if (number > highest) {
            return false;
        }
    }
    // Written only on success, so a refused text leaves the caller's value as it was.
    value = number;
    return true;
}

// An option whose value is a whole number: its name without the dashes, the ServerOptions member
// it sets, and the range allowed, both ends included.
struct NumberOption {
    const char* name;
    int ServerOptions::*field;
    long lowest;
    long highest;
};

constexpr NumberOption kNumberOptions[] = {
    {"drain", &ServerOptions::drainSeconds, 0, INT_MAX},
    {"idle-timeout", &ServerOptions::idleTimeoutSeconds, 0, INT_MAX},
    {"max-connections", &ServerOptions::maxConnections, 0, INT_MAX},
    {"stop-timeout", &ServerOptions::stopSeconds, 1, INT_MAX},
    {"workers", &ServerOptions::workers, 1, kMostWorkers},
};

constexpr const char* kHelp = "help";
constexpr const char* kVersion = "version";
constexpr const char* kMetrics = "metrics";

// The last value in each entry is true for the options whose value takeOption reads, and false for
// help and version, which only set a flag.
std::vector<OptionDefinition> serverDefinitions() {
    std::vector<OptionDefinition> definitions;
    for (const NumberOption& option : kNumberOptions) {
        definitions.push_back({option.name, 0, true});
    }
    definitions.push_back({kMetrics, 0, true});
    definitions.push_back({kHelp, 0, false});
    definitions.push_back({kVersion, 0, false});
    return definitions;
}

// Filled during static initialisation, so readServerOptions is for use once main has begun.
const std::vector<OptionDefinition> kDefinitions = serverDefinitions();

// Stores the value of a number option, or says what is wrong with it: the
// option is named in full with its value, as "--workers=0".
bool takeNumber(const NumberOption& option, const std::string& value, ServerOptions& options,
                std::string& problem) {
    long number = 0;
    // parseWhole checks only the upper end, so --workers=0 parses and is refused here by the
    // table's lowest, 1.
    if (!parseWhole(value.c_str(), option.highest, number) || number < option.lowest) {
        problem = std::string("'--") + option.name + "=" + value + "' needs a whole number from " +
                  std::to_string(option.lowest);
        // A highest of INT_MAX is left out of the message: --stop-timeout=0 is told "from 1" and
        // no upper end.
        if (option.highest != INT_MAX) {
            problem += " to " + std::to_string(option.highest);
        }
        return false;
    }
    // A row's highest must fit an int, or this cast would change the number.
    options.*option.field = static_cast<int>(number);
    return true;
}

// Stores one option's value, or says what is wrong with it.
bool takeOption(const OptionDefinition& definition, const std::string& value,
                ServerOptions& options, std::string& problem) {
    if (std::strcmp(definition.longName, kHelp) == 0) {
        // Only noted here: the reading goes on, so a mistake later on the line still fails the
        // whole command.
        options.help = true;
        return true;
    }
    if (std::strcmp(definition.longName, kVersion) == 0) {
        options.version = true;
        return true;
    }
    if (std::strcmp(definition.longName, kMetrics) == 0) {
        if (!parseMetricsAddress(value.c_str(), options.metrics)) {
            problem = "'--metrics=" + value +
                      "' needs [ADDRESS:]PORT: a port from 0 to 65535, after a dotted IPv4 "
                      "address and a colon when one is given";
            return false;
        }
        return true;
    }
    for (const NumberOption& option : kNumberOptions) {
        if (std::strcmp(definition.longName, option.name) == 0) {
            return takeNumber(option, value, options, problem);
        }
    }
    // Reached only by a name that serverDefinitions lists and nothing above handles; such an
    // option would be accepted without effect.
    return true;
}

}  // namespace

bool parsePort(const char* text, int& port) {
    long value = 0;
    if (!parseWhole(text, kHighestPort, value)) {
        return false;
    }
    port = static_cast<int>(value);
    return true;
}

// Prints nothing: the wording is left in problem for the caller. A number option given twice keeps
// its last value, since each one overwrites the field.
int readServerOptions(int argc, const char* const* argv, ServerOptions& options,
                      std::string& problem) {
    // An argument with one dash was always an operand (a bad port, or one
    // ignored after the port): it stays one.
    CommandLineReader reader(argc, argv, kDefinitions, SingleDash::Operand);
    bool portGiven = false;
    for (CommandLineItem item; reader.next(item);) {
        // The item's text depends on its kind: the words of the complaint for a mistake, the
        // argument for an operand, the value for an option.
        switch (item.kind) {
            case CommandLineItem::Kind::Mistake:
                problem = item.text + " (see --help)";
                return kUsageStatus;
            case CommandLineItem::Kind::Operand:
                // Once portGiven is set, parsePort is no longer called, so a later operand neither
                // changes the port nor fails.
                if (!portGiven && !parsePort(item.text.c_str(), options.port)) {
                    problem = "'" + item.text + "' is not a port (0 to " +
                              std::to_string(kHighestPort) + ")";
                    return kUsageStatus;
                }
                portGiven = true;
                break;
            case CommandLineItem::Kind::Option:
                if (!takeOption(*item.definition, item.text, options, problem)) {
                    return kUsageStatus;
                }
                break;
        }
    }
    return 0;
}

int parseServerOptions(int argc, const char* const* argv, ServerOptions& options) {
    std::string problem;
    const int status = readServerOptions(argc, argv, options, problem);
    if (status != 0) {
        std::fprintf(stderr, "%s: %s\n", kProgram, problem.c_str());
    }
    return status;
}
