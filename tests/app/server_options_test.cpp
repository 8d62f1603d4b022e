// The server's command line, as the option reader of Unix tools takes it:
// values after '=' or as the next argument, unambiguous beginnings of names,
// options anywhere, the first other argument the port; and every line that
// is wrong refused with the first thing wrong in it.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "app/programs/server_command_line.h"

namespace {

// The command line after the program's name.
int readLine(const std::vector<std::string>& arguments, ServerOptions& options,
             std::string& problem) {
    // The reader gets its arguments as main would, so a program name takes the first slot. The
    // pointers refer into the strings of arguments and hold only while that vector is unchanged.
    std::vector<const char*> argv = {"woeid-server"};
    for (const std::string& argument : arguments) {
        argv.push_back(argument.c_str());
    }
    // The closing null is in the array but not in the count, as with main's argv: {"--workers",
    // "4"} makes four entries and a count of 3.
    argv.push_back(nullptr);
    return readServerOptions(static_cast<int>(argv.size()) - 1, argv.data(), options, problem);
}

// Starts from default options and applies one change, so a case states only what differs from the
// defaults. The lambdas in the table capture nothing, which is what lets them convert to this
// plain function pointer.
ServerOptions with(void (*change)(ServerOptions&)) {
    ServerOptions options;
    change(options);
    return options;
}

// One command line that must be read without a problem, with the complete options it must give,
// defaults included.
struct AcceptedCase {
    const char* name;
    std::vector<std::string> arguments;
    ServerOptions expected;
};

// GoogleTest finds this by argument type and prints the case's name instead of the bytes of the
// struct.
void PrintTo(const AcceptedCase& c, std::ostream* out) { *out << c.name; }

// Each name becomes part of a test's name, so it must be unique in the table and hold only
// letters, digits and underscores.
const AcceptedCase kAccepted[] = {
    {"Nothing", {}, ServerOptions{}},
    {"PortAlone", {"7010"}, with([](ServerOptions& o) { o.port = 7010; })},
    {"PortZero", {"0"}, with([](ServerOptions& o) { o.port = 0; })},
    {"ValueAfterEquals", {"--workers=4"}, with([](ServerOptions& o) { o.workers = 4; })},
    {"ValueAsTheNextArgument", {"--workers", "4"}, with([](ServerOptions& o) { o.workers = 4; })},
    {"Abbreviated", {"--work=4"}, with([](ServerOptions& o) { o.workers = 4; })},
    {"AbbreviatedWithTheNextArgument", {"--i", "5"}, with([](ServerOptions& o) {
         // One letter is enough here because no other option in these tables begins with i.
         o.idleTimeoutSeconds = 5;
     })},
    {"SeparateValuesThenThePort",
     {"--workers", "4", "--idle-timeout", "5", "7002"},
     with([](ServerOptions& o) {
         // The options use up 4 and 5, which leaves 7002 as the port. The expected port stays at
         // its default, so this case passes only while that default is 7002.
         o.workers = 4;
         o.idleTimeoutSeconds = 5;
     })},
    {"EveryNumberOption",
     {"--max-connections", "3", "--stop-timeout=9", "--idle-timeout=0", "--workers=256"},
     with([](ServerOptions& o) {
         // Two values sit on the edge of their range: 0 is the lowest idle time-out and 256 the
         // highest worker count. The refused cases take 0 and 257 workers, just outside.
         o.maxConnections = 3;
         o.stopSeconds = 9;
         o.idleTimeoutSeconds = 0;
         o.workers = 256;
     })},
    {"DrainBeforeTheStop", {"--drain", "5", "--stop-timeout=3"}, with([](ServerOptions& o) {
         // The drain may be longer than the stop time-out: the reader takes each number by itself
         // and does not compare them.
         o.drainSeconds = 5;
         o.stopSeconds = 3;
     })},
    {"OptionsAfterThePort", {"7011", "--workers", "2"}, with([](ServerOptions& o) {
         o.port = 7011;
         o.workers = 2;
     })},
    // The next argument is the value, whatever it looks like.
    {"NumberTakenAsTheValueNotThePort", {"--idle-timeout", "7012"}, with([](ServerOptions& o) {
         // The number goes to the option, so no argument is left for the port and it keeps its
         // default.
         o.idleTimeoutSeconds = 7012;
     })},
    {"LastValueCounts", {"--workers=2", "--w", "3"}, with([](ServerOptions& o) { o.workers = 3; })},
    // Older command lines: whatever follows the port is ignored.
    {"FurtherArgumentsIgnored", {"7013", "8000", "-x", "words"}, with([](ServerOptions& o) {
         // Even -x is passed over here, although an argument with one dash standing first would be
         // read as the port and refused.
         o.port = 7013;
     })},
    {"PortAfterTheEndOfOptions", {"--", "7014"}, with([](ServerOptions& o) { o.port = 7014; })},
    {"Help", {"--help"}, with([](ServerOptions& o) { o.help = true; })},
    {"HelpAbbreviated", {"--h"}, with([](ServerOptions& o) { o.help = true; })},
    {"HelpAfterThePort", {"7015", "--help"}, with([](ServerOptions& o) {
         // Asking for help does not end or undo the reading: the port given before it is still
         // set.
         o.port = 7015;
         o.help = true;
     })},
    {"Version", {"--vers"}, with([](ServerOptions& o) { o.version = true; })},
    // The metrics port on loopback unless an address is given.
    {"MetricsPortAlone", {"--metrics=9100"}, with([](ServerOptions& o) {
         o.metrics.wanted = true;
         o.metrics.port = 9100;
     })},
    {"MetricsPortZero", {"--metrics", "0"}, with([](ServerOptions& o) {
         // The expected metrics port is left at its default, so that default must be 0. Only the
         // wanted flag tells a request for port 0 from no metrics at all.
         o.metrics.wanted = true;
     })},
    {"MetricsOnAnAddress", {"--metrics=0.0.0.0:9100", "7010"}, with([](ServerOptions& o) {
         o.metrics.wanted = true;
         // The text is copied into the options' own storage, which must have room for its closing
         // zero too.
         std::strcpy(o.metrics.address, "0.0.0.0");
         o.metrics.port = 9100;
         o.port = 7010;
     })},
    {"MetricsAbbreviated", {"--met=192.168.1.20:65535"}, with([](ServerOptions& o) {
         o.metrics.wanted = true;
         std::strcpy(o.metrics.address, "192.168.1.20");
         // The highest port there is; 65536 is among the refused cases.
         o.metrics.port = 65535;
     })},
};

class ServerOptionsAccepted : public ::testing::TestWithParam<AcceptedCase> {};

TEST_P(ServerOptionsAccepted, GiveTheOptionsAndThePort) {
    const AcceptedCase& c = GetParam();
    ServerOptions options;
    std::string problem;
    // Stops the test at a refusal, since comparing the fields would then only bury the problem
    // text under further failures.
    ASSERT_EQ(readLine(c.arguments, options, problem), 0) << problem;
    EXPECT_EQ(problem, "");
    // The fields are compared one at a time, so a failure shows which one differs. A field added
    // to ServerOptions goes unchecked until it gets a line here.
    EXPECT_EQ(options.port, c.expected.port);
    EXPECT_EQ(options.idleTimeoutSeconds, c.expected.idleTimeoutSeconds);
    EXPECT_EQ(options.maxConnections, c.expected.maxConnections);
    EXPECT_EQ(options.workers, c.expected.workers);
    EXPECT_EQ(options.stopSeconds, c.expected.stopSeconds);
    EXPECT_EQ(options.drainSeconds, c.expected.drainSeconds);
    EXPECT_EQ(options.help, c.expected.help);
    EXPECT_EQ(options.version, c.expected.version);
    EXPECT_EQ(options.metrics.wanted, c.expected.metrics.wanted);
    // Compares the characters; EXPECT_EQ would compare the addresses of two separate copies.
    EXPECT_STREQ(options.metrics.address, c.expected.metrics.address);
    EXPECT_EQ(options.metrics.port, c.expected.metrics.port);
}

INSTANTIATE_TEST_SUITE_P(ServerOptions, ServerOptionsAccepted, ::testing::ValuesIn(kAccepted),
                         [](const auto& test) { return std::string(test.param.name); });

// What a --metrics value that is no [ADDRESS:]PORT is told.
std::string badMetrics(const std::string& value) {
    // The value is quoted exactly as given, so an empty one yields '--metrics=' with nothing after
    // the equals sign.
    return "'--metrics=" + value +
           "' needs [ADDRESS:]PORT: a port from 0 to 65535, after a dotted IPv4 address and a "
           "colon when one is given";
}

// One command line that must be refused, with the whole message expected, so any change of wording
// in the reader must be made here too.
struct RefusedCase {
    const char* name;
    std::vector<std::string> arguments;
    std::string problem;
};

void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

// Messages give an option's full name joined to its value by an equals sign, however it was typed:
// both "--workers", "0" and "--work=257" are reported in the form '--workers=N'.
const RefusedCase kRefused[] = {
    {"Letters", {"abc"}, "'abc' is not a port (0 to 65535)"},
    // One dash makes no option: such an argument is a port, and not a good one.
    {"OneDash", {"-5"}, "'-5' is not a port (0 to 65535)"},
    {"UnknownOption", {"--frobnicate"}, "unknown option '--frobnicate' (see --help)"},
    {"NoValueAtTheEnd", {"7002", "--workers"}, "option '--workers' needs a value (see --help)"},
    {"ValueForAFlag", {"--help=yes"}, "option '--help' takes no value (see --help)"},
    {"SeparateValueOutOfRange",
     {"--workers", "0"},
     "'--workers=0' needs a whole number from 1 to 256"},
    {"AbbreviatedValueOutOfRange",
     {"--work=257"},
     "'--workers=257' needs a whole number from 1 to 256"},
    {"SeparateValueInWords",
     {"--idle-timeout", "soon"},
     "'--idle-timeout=soon' needs a whole number from 0"},
    {"NextOptionTakenAsTheValue",
     {"--workers", "--idle-timeout=5"},
     "'--workers=--idle-timeout=5' needs a whole number from 1 to 256"},
    {"NegativeLimit",
     {"--max-connections=-4"},
     "'--max-connections=-4' needs a whole number from 0"},
    {"ZeroStopTimeout", {"--stop-timeout", "0"}, "'--stop-timeout=0' needs a whole number from 1"},
    {"NegativeDrain", {"--drain=-1"}, "'--drain=-1' needs a whole number from 0"},
    {"EmptyValue", {"--workers="}, "'--workers=' needs a whole number from 1 to 256"},
    // The first thing wrong, in the order of the line.
    {"BadValueBeforeUnknownOption",
     {"--workers=0", "--frobnicate"},
     "'--workers=0' needs a whole number from 1 to 256"},
    {"BadPortBeforeUnknownOption", {"abc", "--frobnicate"}, "'abc' is not a port (0 to 65535)"},
    {"MetricsHostName", {"--metrics=localhost:9100"}, badMetrics("localhost:9100")},
    {"MetricsShortAddress", {"--metrics=127.1:9100"}, badMetrics("127.1:9100")},
    {"MetricsAddressAlone", {"--metrics=127.0.0.1"}, badMetrics("127.0.0.1")},
    {"MetricsNoPort", {"--metrics=127.0.0.1:"}, badMetrics("127.0.0.1:")},
    {"MetricsNoAddress", {"--metrics=:9100"}, badMetrics(":9100")},
    {"MetricsPortTooHigh", {"--metrics=65536"}, badMetrics("65536")},
    {"MetricsSignedPort", {"--metrics=+9100"}, badMetrics("+9100")},
    {"MetricsIPv6", {"--metrics=[::1]:9100"}, badMetrics("[::1]:9100")},
    {"MetricsEmpty", {"--metrics="}, badMetrics("")},
    {"MetricsNoValue", {"--metrics"}, "option '--metrics' needs a value (see --help)"},
    {"UnknownOptionBeforeBadPort",
     {"--frobnicate", "abc"},
     "unknown option '--frobnicate' (see --help)"},
};

class ServerOptionsRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(ServerOptionsRefused, SayWhatIsWrongWithTheUsageStatus) {
    const RefusedCase& c = GetParam();
    ServerOptions options;
    std::string problem;
    // A wrong status does not end the test, so the message is compared as well and shows what the
    // reader objected to. What a refused line leaves in options is not checked.
    EXPECT_EQ(readLine(c.arguments, options, problem), kUsageStatus);
    EXPECT_EQ(problem, c.problem);
}

INSTANTIATE_TEST_SUITE_P(ServerOptions, ServerOptionsRefused, ::testing::ValuesIn(kRefused),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
