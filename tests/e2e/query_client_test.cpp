// woeid-query run as a user or a script runs it: against the real server,
// against raw peers that misbehave, and with command lines it must refuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "app/common/protocol.h"
#include "support/child_processes.h"
#include "support/console.h"
#include "support/host_names.h"
#include "support/queries.h"
#include "support/server_process.h"
#include "support/sockets.h"
#include "tarnik/version.h"

using namespace testsupport;

namespace {

constexpr const char* kList =
    "1001,London,GB,51.5074,-0.1278\n"
    "1002,Paris,FR,48.8566,2.3522\n";
constexpr const char* kLondon = "1001,London,GB,51.507401,-0.127800\n";
constexpr const char* kParis = "1002,Paris,FR,48.856602,2.352200\n";

std::string queryClientPath() { return programPath("woeid-query"); }

ProgramRun runQuery(const std::vector<std::string>& arguments, const std::string& input = "") {
    std::vector<std::string> command{queryClientPath()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return runProgram(command, input);
}

std::vector<std::string> withPort(int port, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"-p", std::to_string(port)});
    return arguments;
}

// True when a connection is waiting on the listener (one that the client
// opened and even closed again stays there until accepted).
bool connectionWaiting(const RawListener& listener) {
    return waitReadable(listener.fd(), std::chrono::milliseconds(0));
}

struct ServerCase {
    const char* label;
    std::vector<std::string> arguments;  // after -p PORT
    std::optional<std::string> input;    // standard input; none: names on the command line
    int status;
    std::string out;
    std::size_t names;
    // The host named with -h, which only this machine's files may answer for.
    const char* hostName = nullptr;
};

void PrintTo(const ServerCase& c, std::ostream* os) { *os << c.label; }

const std::string kLongestName(511, 'a');

std::vector<ServerCase> serverCases() {
    return {
        {"EveryNameFound", {"london", "PARIS"}, std::nullopt, 0, std::string(kLondon) + kParis, 2},
        {"OneNameNotFound",
         {"london", "Atlantis", "paris"},
         std::nullopt,
         1,
         std::string(kLondon) + "Atlantis NOT FOUND\n" + kParis,
         3},
        {"NamesFromStandardInput",
         {},
         std::string("london\r\nAtlantis\nparis"),
         1,
         std::string(kLondon) + "Atlantis NOT FOUND\n" + kParis,
         3},
        {"StandardInputAllFound",
         {},
         std::string("london\nparis\n"),
         0,
         std::string(kLondon) + kParis,
         2},
        {"EmptyLineAsksForTheEmptyName",
         {},
         std::string("london\n\nparis\n"),
         1,
         std::string(kLondon) + " NOT FOUND\n" + kParis,
         3},
        {"HostByName", {"-h", "localhost", "london"}, std::nullopt, 0, kLondon, 1, "localhost"},
        {"OptionsAfterNames", {"london", "-t", "30"}, std::nullopt, 0, kLondon, 1},
        {"NameBeginningWithADashAfterDashDash", {"--", "-x"}, std::nullopt, 1, "-x NOT FOUND\n", 1},
        // The not-found reply of the longest name is cut to the block and so
        // does not end in " NOT FOUND"; it is still a name not found.
        {"LongestNameNotFound", {kLongestName}, std::nullopt, 1, kLongestName + "\n", 1},
        // The CR of a CR LF is no byte of the name.
        {"LongestNameEndingInCrLf", {}, kLongestName + "\r\n", 1, kLongestName + "\n", 1},
    };
}

class QueryClientAgainstServer : public ::testing::TestWithParam<ServerCase> {};

TEST_P(QueryClientAgainstServer, PrintsEachReplyInOrderOverOneConnection) {
    const ServerCase& c = GetParam();
    if (c.hostName != nullptr) {
        if (const std::string why = whyLookupNotLocalLoopback(c.hostName); !why.empty()) {
            GTEST_SKIP() << why;
        }
    }
    RunningServer server(kList);
    ASSERT_NE(server.process, nullptr);
    const ProgramRun run = c.input ? runQuery(withPort(server.port, c.arguments), *c.input)
                                   : runQuery(withPort(server.port, c.arguments));
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
    ASSERT_TRUE(server.process->waitForOutput(
        [&](const std::string& console) { return countOf(console, "queried ") >= c.names; }));
    const std::string console = server.process->output();
    EXPECT_EQ(countOf(console, "new connection from"), 1U) << console;
    EXPECT_EQ(countOf(console, "queried "), c.names) << console;
}

INSTANTIATE_TEST_SUITE_P(QueryClient, QueryClientAgainstServer, ::testing::ValuesIn(serverCases()),
                         [](const auto& test) { return std::string(test.param.label); });

// A reply shown on a terminal cannot send it controls; in a pipe it stays
// as it came, for scripts.
TEST(QueryClient, OnATerminalControlsInAReplyShowEscaped) {
    if (!terminalAvailable()) {
        GTEST_SKIP() << "skipped under Wine: it gives a program a console, not a terminal to read";
    }
    RunningServer server(kList);
    ASSERT_NE(server.process, nullptr);
    const std::string name = "a\x1b[2J\\b\r";
    const ProgramRun shown =
        runOnTerminal({queryClientPath(), "-p", std::to_string(server.port), name, "london"});
    EXPECT_EQ(shown.status, 1);
    EXPECT_EQ(shown.out, std::string("a\\x1b[2J\\\\b\\x0d NOT FOUND\n") + kLondon);
    const ProgramRun piped = runQuery(withPort(server.port, {name}));
    EXPECT_EQ(piped.out, name + " NOT FOUND\n");
}

struct RefusedCase {
    const char* label;
    std::vector<std::string> arguments;  // after -p PORT
    std::string input;
    int status;
    std::string errorPart;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.label; }

std::vector<RefusedCase> refusedCases() {
    const std::string tooLong(512, 'a');
    return {
        {"FirstNameTooLong",
         {tooLong, "london"},
         "",
         2,
         "name 1 is 512 bytes long; a name may have at most 511"},
        {"FirstNameTooLongOnStandardInput", {}, tooLong + "\nlondon\n", 2, "at most 511"},
        {"UnknownOption", {"-x", "london"}, "", 2, "unknown option '-x'"},
        {"UnknownLongOption", {"--colour", "london"}, "", 2, "unknown option '--colour'"},
        {"AmbiguousLongOption", {"--h", "london"}, "", 2, "ambiguous option '--h'"},
        {"ValueForAFlag", {"--help=yes", "london"}, "", 2, "option '--help' takes no value"},
        {"OptionWithoutValue", {"london", "-t"}, "", 2, "option '-t' needs a value"},
        {"LongOptionWithoutValue",
         {"london", "--timeout"},
         "",
         2,
         "option '--timeout' needs a value"},
        {"AttachedPortNotANumber", {"-p7002x", "london"}, "", 2, "not '7002x'"},
        {"PortZero", {"-p", "0", "london"}, "", 2, "the port must be a number from 1 to 65535"},
        {"PortAbove65535", {"-p", "70000", "london"}, "", 2, "from 1 to 65535, not '70000'"},
        {"PortNotANumber", {"-p", "70o2", "london"}, "", 2, "not '70o2'"},
        {"TimeOutZero", {"-t", "0", "london"}, "", 2, "the time-out must be a whole number"},
        {"TimeOutNotANumber", {"-t", "soon", "london"}, "", 2, "not 'soon'"},
        {"EmptyHost", {"-h", "", "london"}, "", 2, "the host is empty"},
        {"NoNameAtAll", {}, "", 0, ""},
    };
}

class QueryClientWithoutConnecting : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(QueryClientWithoutConnecting, SaysWhyOnStandardErrorAndSendsNothing) {
    const RefusedCase& c = GetParam();
    RawListener listener;
    const ProgramRun run = runQuery(withPort(listener.port(), c.arguments), c.input);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.errorPart), std::string::npos) << run.err;
    if (c.errorPart.empty()) {
        EXPECT_EQ(run.err, "");
    }
    EXPECT_FALSE(connectionWaiting(listener)) << "the client connected";
}

INSTANTIATE_TEST_SUITE_P(QueryClient, QueryClientWithoutConnecting,
                         ::testing::ValuesIn(refusedCases()),
                         [](const auto& test) { return std::string(test.param.label); });

// A line that cannot be asked for is found when it is reached: the names
// before it are answered and printed, and then it ends the program.
struct RefusedLaterCase {
    const char* label;
    std::vector<std::string> arguments;  // after -p PORT
    std::optional<std::string> input;
    std::string out;
    std::string err;
    std::size_t names;  // the queries the server answered
};

void PrintTo(const RefusedLaterCase& c, std::ostream* os) { *os << c.label; }

std::vector<RefusedLaterCase> refusedLaterCases() {
    const std::string tooLong(512, 'a');
    const std::string longLine(1 << 20, 'x');
    return {
        {"NameTooLong",
         {"london", tooLong, "paris"},
         std::nullopt,
         kLondon,
         "woeid-query: name 2 is 512 bytes long; a name may have at most 511\n",
         1},
        {"NameTooLongOnStandardInput",
         {},
         "london\nparis\n" + tooLong + "\r\nlondon\n",
         std::string(kLondon) + kParis,
         "woeid-query: name 3 is 512 bytes long; a name may have at most 511\n",
         2},
        // Counted to its end, however long, and never held whole.
        {"LineOfAMebibyte",
         {},
         "paris\n" + longLine + "\nlondon\n",
         kParis,
         "woeid-query: name 2 is 1048576 bytes long; a name may have at most 511\n",
         1},
        {"NameHoldingANul",
         {},
         std::string("london\na\0b\nparis\n", 17),
         kLondon,
         "woeid-query: name 2 holds a NUL byte\n",
         1},
    };
}

class QueryClientRefusingLater : public ::testing::TestWithParam<RefusedLaterCase> {};

TEST_P(QueryClientRefusingLater, AnswersTheNamesBeforeItThenEndsWithStatus2) {
    const RefusedLaterCase& c = GetParam();
    RunningServer server(kList);
    ASSERT_NE(server.process, nullptr);
    const ProgramRun run = c.input ? runQuery(withPort(server.port, c.arguments), *c.input)
                                   : runQuery(withPort(server.port, c.arguments));
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    ASSERT_TRUE(server.process->waitForOutput(
        [&](const std::string& console) { return countOf(console, "queried ") >= c.names; }));
    EXPECT_EQ(countOf(server.process->output(), "queried "), c.names) << server.process->output();
}

INSTANTIATE_TEST_SUITE_P(QueryClient, QueryClientRefusingLater,
                         ::testing::ValuesIn(refusedLaterCases()),
                         [](const auto& test) { return std::string(test.param.label); });

// Far more names than the requests kept in flight: every reply comes, in the
// order of the names, over one connection.
TEST(QueryClient, ManyNamesAreAnsweredInOrderOverOneConnection) {
    RunningServer server(kList);
    ASSERT_NE(server.process, nullptr);
    constexpr std::size_t kNames = 3000;
    std::string input;
    std::string expected;
    for (std::size_t i = 0; i < kNames; ++i) {
        switch (i % 3) {
            case 0:
                input += "london\n";
                expected += kLondon;
                break;
            case 1:
                input += "Paris\r\n";
                expected += kParis;
                break;
            default:
                input += "x" + std::to_string(i) + "\n";
                expected += "x" + std::to_string(i) + " NOT FOUND\n";
                break;
        }
    }
    const ProgramRun run = runQuery(withPort(server.port, {}), input);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out == expected) << "the replies differ from the names' order";
    EXPECT_EQ(run.err, "");
    ASSERT_TRUE(server.process->waitForOutput(
        [&](const std::string& console) { return countOf(console, "queried ") >= kNames; }));
    EXPECT_EQ(countOf(server.process->output(), "new connection from"), 1U);
}

// What a fake server saw of the client's requests.
struct SeenRequests {
    std::vector<std::string> names;
    std::size_t mostInFlight = 0;
    bool whole = false;
    // Told once the first request has come.
    std::mutex lock;
    std::condition_variable changed;
    bool firstCame = false;
};

// A slow server: it answers only once the client has at least 64 requests
// unanswered (or has sent them all), and each reply in two pieces, with a
// pause between every tenth reply's pieces.
void answerSlowly(RawListener& listener, std::size_t names, SeenRequests* seen) {
    Descriptor connection = listener.accept();
    if (!connection) {
        return;
    }
    constexpr std::size_t kLeastInFlight = 64;
    std::vector<char> request(kBlockBytes);
    std::size_t answered = 0;
    while (answered < names) {
        while (seen->names.size() < names &&
               (seen->names.size() - answered < kLeastInFlight ||
                waitReadable(connection.get(), std::chrono::milliseconds(0)))) {
            if (!receiveExactly(connection.get(), request.data(), kBlockBytes)) {
                return;
            }
            seen->names.push_back(replyText(request));
            seen->mostInFlight = std::max(seen->mostInFlight, seen->names.size() - answered);
            if (seen->names.size() == 1) {
                const std::lock_guard<std::mutex> hold(seen->lock);
                seen->firstCame = true;
                seen->changed.notify_all();
            }
        }
        const std::vector<char> reply = requestBlock("answer to " + seen->names[answered]);
        constexpr std::size_t kFirstPiece = 100;
        if (!sendAll(connection.get(), reply.data(), kFirstPiece)) {
            return;
        }
        if (answered % 10 == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (!sendAll(connection.get(), reply.data() + kFirstPiece, kBlockBytes - kFirstPiece)) {
            return;
        }
        ++answered;
    }
    seen->whole = true;
}

TEST(QueryClient, KeepsManyRequestsInFlightAndWaitsForASlowServer) {
    RawListener listener;
    constexpr std::size_t kNames = 1000;
    SeenRequests seen;
    std::thread server([&] { answerSlowly(listener, kNames, &seen); });
    std::string input;
    std::string expected;
    for (std::size_t i = 0; i < kNames; ++i) {
        input += "name" + std::to_string(i) + "\n";
        expected += "answer to name" + std::to_string(i) + "\n";
    }
    const ProgramRun run = runQuery(withPort(listener.port(), {"-t", "30"}), input);
    server.join();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.out == expected) << "the replies differ from the names' order";
    EXPECT_EQ(run.err, "");
    ASSERT_TRUE(seen.whole);
    for (std::size_t i = 0; i < kNames; ++i) {
        ASSERT_EQ(seen.names[i], "name" + std::to_string(i));
    }
    // Bounded: never more in flight than a few hundred, whatever the input.
    EXPECT_GE(seen.mostInFlight, 64U);
    EXPECT_LE(seen.mostInFlight, 1024U);
}

// Names that come while requests are in flight join them, though no reply
// comes meanwhile: the slow server answers only once 64 are unanswered.
TEST(QueryClient, NamesThatComeWhileRequestsAreInFlightJoinThem) {
    RawListener listener;
    constexpr std::size_t kNames = 100;
    SeenRequests seen;
    std::thread server([&] { answerSlowly(listener, kNames, &seen); });
    PipedProgram query({queryClientPath(), "-p", std::to_string(listener.port()), "-t", "30"});
    ASSERT_TRUE(query.started());
    ASSERT_TRUE(query.write("name0\n"));
    {
        std::unique_lock<std::mutex> hold(seen.lock);
        ASSERT_TRUE(seen.changed.wait_for(hold, kGenerousWait, [&] { return seen.firstCame; }));
    }
    std::string expected = "answer to name0\n";
    for (std::size_t i = 1; i < kNames; ++i) {
        ASSERT_TRUE(query.write("name" + std::to_string(i) + "\n"));
        expected += "answer to name" + std::to_string(i) + "\n";
    }
    EXPECT_EQ(query.waitForLines(kNames), expected);
    const ProgramRun run = query.finish();
    server.join();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, expected);
    EXPECT_TRUE(seen.whole);
}

// A name piped in is answered while the input is still open, as
// `tail -f names | woeid-query` needs.
TEST(QueryClient, PrintsEachReplyBeforeTheInputEnds) {
    RunningServer server(kList);
    ASSERT_NE(server.process, nullptr);
    PipedProgram query({queryClientPath(), "-p", std::to_string(server.port)});
    ASSERT_TRUE(query.started());
    ASSERT_TRUE(query.write("london\n"));
    EXPECT_EQ(query.waitForLines(1), kLondon);
    ASSERT_TRUE(query.write("Atlantis\nparis\n"));
    EXPECT_EQ(query.waitForLines(3), std::string(kLondon) + "Atlantis NOT FOUND\n" + kParis);
    const ProgramRun run = query.finish();
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, std::string(kLondon) + "Atlantis NOT FOUND\n" + kParis);
    EXPECT_EQ(run.err, "");
}

TEST(QueryClient, HelpGoesToStandardOutput) {
    const ProgramRun run = runQuery({"--help"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.rfind("usage: woeid-query [OPTION...] [--] [NAME...]\n", 0), 0U) << run.out;
    EXPECT_NE(run.out.find("--port=PORT"), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "");
}

TEST(QueryClient, VersionGoesToStandardOutput) {
    const ProgramRun run = runQuery({"--version"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, std::string("woeid-query ") + tarnik::kVersionString + "\n");
    EXPECT_EQ(run.err, "");
}

// A help or version that cannot be written is a failure, said on standard
// error, and not status 1, which means a name was not found.
TEST(QueryClient, HelpOrVersionThatCannotBeWrittenFails) {
    if (!fullOutputAvailable()) {
        GTEST_SKIP() << "no device here refuses writes for want of room";
    }
    for (const char* option : {"--help", "--version"}) {
        const ProgramRun run = runToFullOutput({queryClientPath(), option});
        EXPECT_EQ(run.status, 2) << option;
        EXPECT_EQ(run.err,
                  "woeid-query: cannot write to standard output: No space left on device\n")
            << option;
    }
}

// A usage error is one line with where to read more, not the whole help.
TEST(QueryClient, AUsageErrorIsOneLineWithAHint) {
    const ProgramRun run = runQuery({"--colour", "london"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "woeid-query: unknown option '--colour'; see 'woeid-query --help'\n");
}

// Every form of an option that takes a value, and an unambiguous beginning of
// a long name, reaches the server the option names.
class QueryClientOptionForms : public ::testing::TestWithParam<const char*> {};

TEST_P(QueryClientOptionForms, ReachTheServer) {
    RunningServer server(kList);
    ASSERT_NE(server.process, nullptr);
    const std::string port = std::to_string(server.port);
    const std::string form = GetParam();
    std::vector<std::string> arguments;
    if (form == "-pPORT") {
        arguments = {"-p" + port};
    } else if (form == "--port=PORT") {
        arguments = {"--port=" + port};
    } else if (form == "--port PORT") {
        arguments = {"--port", port};
    } else if (form == "--po=PORT") {
        arguments = {"--po=" + port};
    } else if (form == "--host=HOST -t5") {
        arguments = {"--host=127.0.0.1", "-t5", "-p", port};
    } else {
        arguments = {"--timeout=5", "-h127.0.0.1", "--port", port};
    }
    arguments.push_back("london");
    const ProgramRun run = runQuery(arguments);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, kLondon);
}

INSTANTIATE_TEST_SUITE_P(QueryClient, QueryClientOptionForms,
                         ::testing::Values("-pPORT", "--port=PORT", "--port PORT", "--po=PORT",
                                           "--host=HOST -t5", "--timeout=5 -hHOST"),
                         [](const auto& test) {
                             std::string name;
                             for (const char* c = test.param; *c != '\0'; ++c) {
                                 if (*c == '=') {
                                     name += "Equals";
                                 } else if (*c == ' ') {
                                     name += "Then";
                                 } else if (*c != '-') {
                                     name += *c;
                                 }
                             }
                             return name;
                         });

// The library's own lines about a failed connect reach standard error, not
// the replies, and the client's line names the server and the reason.
TEST(QueryClient, FailedConnectIsReportedOnStandardError) {
    const int port = freePort();
    ASSERT_GT(port, 0);
    const ProgramRun refused = runQuery(withPort(port, {"london"}));
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find("TARNIKnet_tcpClient_c::Connect: Can't connect to server.\n"),
              std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("woeid-query: cannot connect to 127.0.0.1 port " +
                               std::to_string(port) + ": connection refused\n"),
              std::string::npos)
        << refused.err;

    // A name with an empty label cannot be put into a query: it is not
    // found, and no name server is asked.
    const ProgramRun unknown = runQuery(withPort(port, {"-h", "no..such.host", "london"}));
    EXPECT_EQ(unknown.status, 2);
    EXPECT_EQ(unknown.out, "");
    EXPECT_NE(unknown.err.find("woeid-query: cannot resolve host no..such.host\n"),
              std::string::npos)
        << unknown.err;
}

// The connections the client makes for one unanswered request before it
// gives up (man/woeid-query.1).
constexpr std::size_t kTries = 3;

// What a fake server does on one connection: it takes every request the
// client has unanswered, answers `replies` of them (or fewer when fewer are
// left), sends the first `partBytes` of the next reply, and then closes, or
// resets.
struct ConnectionPlan {
    std::size_t replies = 0;
    std::size_t partBytes = 0;
    bool reset = false;
};

// What the fake server saw: the names asked on each connection.
struct Conversations {
    std::vector<std::vector<std::string>> names;
};

// Serves `names` requests over as many connections as the client makes, up
// to `connections`: connection i follows plans[i], the last plan the rest.
// Stops once every request is answered. The reply to NAME is
// "answer to NAME".
void serveByPlan(RawListener& listener, std::size_t names, const std::vector<ConnectionPlan>& plans,
                 std::size_t connections, Conversations* seen) {
    std::size_t answered = 0;
    for (std::size_t i = 0; i < connections && answered < names; ++i) {
        Descriptor connection = listener.accept();
        if (!connection) {
            return;
        }
        const ConnectionPlan& plan = plans[std::min(i, plans.size() - 1)];
        // Every request first, so that the close is an end of stream and not
        // a reset (unless the plan says so).
        std::vector<std::string> asked;
        std::vector<char> request(kBlockBytes);
        for (std::size_t k = answered; k < names; ++k) {
            if (!receiveExactly(connection.get(), request.data(), kBlockBytes)) {
                return;
            }
            asked.push_back(replyText(request));
        }
        const std::size_t replies = std::min(plan.replies, asked.size());
        for (std::size_t k = 0; k < replies; ++k) {
            const std::vector<char> reply = requestBlock("answer to " + asked[k]);
            if (!sendAll(connection.get(), reply.data(), reply.size())) {
                return;
            }
        }
        answered += replies;
        if (replies < asked.size() && plan.partBytes > 0) {
            const std::vector<char> reply = requestBlock("answer to " + asked[replies]);
            sendAll(connection.get(), reply.data(), plan.partBytes);
        }
        seen->names.push_back(std::move(asked));
        if (plan.reset) {
            resetAndClose(connection);
        }
    }
}

std::vector<std::string> numberedNames(std::size_t count, std::size_t from = 0) {
    std::vector<std::string> names;
    for (std::size_t i = from; i < count; ++i) {
        names.push_back("name" + std::to_string(i));
    }
    return names;
}

std::string answersTo(const std::vector<std::string>& names) {
    std::string answers;
    for (const std::string& name : names) {
        answers += "answer to " + name + "\n";
    }
    return answers;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// A connection that ends before every reply came is made again and the
// unanswered requests are sent again on it, from the oldest: every reply is
// printed once, in order, whatever the old connection brought of the next.
struct ResendCase {
    const char* label;
    std::size_t names;
    std::vector<ConnectionPlan> plans;
    // The replies on each connection, and so the names asked on the next.
    std::vector<std::size_t> answeredOn;
};

void PrintTo(const ResendCase& c, std::ostream* os) { *os << c.label; }

std::vector<ResendCase> resendCases() {
    return {
        // More connections in all than the tries: each reply counts them anew.
        {"ServerClosingAfterThreeRepliesOnEveryConnection", 10, {{3}}, {3, 3, 3, 1}},
        // A server restarted, or a balancer's replica stopped: the first
        // connection ends mid-way, the next answers everything.
        {"ServerAnsweringEverythingOnASecondConnection", 5, {{2}, {5}}, {2, 3}},
        {"ServerClosingWithoutAReplyOnceThenAnswering", 4, {{0}, {4}}, {0, 4}},
        // The start of the next reply came before the close: it is dropped,
        // and its request asked again.
        {"PartOfAReplyBeforeTheClose", 4, {{1, 100}, {4}}, {1, 3}},
        {"PartOfTheFirstReplyBeforeTheClose", 3, {{0, 511}, {3}}, {0, 3}},
        // A reset may take replies that had come with it: they are asked again.
        {"ServerResettingAfterAReply", 4, {{1, 0, true}, {4}}, {1, 3}},
    };
}

class QueryClientResending : public ::testing::TestWithParam<ResendCase> {};

TEST_P(QueryClientResending, PrintsEveryReplyOnceInOrder) {
    const ResendCase& c = GetParam();
    RawListener listener;
    Conversations seen;
    std::thread peer([&] { serveByPlan(listener, c.names, c.plans, c.answeredOn.size(), &seen); });
    const std::vector<std::string> names = numberedNames(c.names);
    const ProgramRun run = runQuery(withPort(listener.port(), names));
    peer.join();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, answersTo(names));
    EXPECT_FALSE(connectionWaiting(listener)) << "a connection too many";
    ASSERT_EQ(seen.names.size(), c.answeredOn.size()) << run.err;
    std::size_t answered = 0;
    for (std::size_t i = 0; i < c.answeredOn.size(); ++i) {
        EXPECT_EQ(seen.names[i], numberedNames(c.names, answered)) << "connection " << i + 1;
        answered += c.answeredOn[i];
    }
    // One line for each new connection, saying why.
    const std::vector<std::string> lines = linesOf(run.err);
    ASSERT_EQ(lines.size(), c.answeredOn.size() - 1) << run.err;
    for (const std::string& line : lines) {
        EXPECT_EQ(line.rfind("woeid-query: ", 0), 0U) << line;
        EXPECT_NE(line.find(" while waiting for reply "), std::string::npos) << line;
        EXPECT_NE(line.find("; connecting again, try 2 of 3"), std::string::npos) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(QueryClient, QueryClientResending, ::testing::ValuesIn(resendCases()),
                         [](const auto& test) { return std::string(test.param.label); });

// A server that answers the first request and then closes every connection
// without a reply: the client gives up on the second request after its
// tries, with the replies that came printed.
std::vector<ConnectionPlan> answerOneThenNothing() { return {{1}, {0}}; }

// The message and its tries' lines once the tries for reply 2 of 3 have run out.
void expectTriesRanOutForReply2(const ProgramRun& run, int port) {
    const std::string end =
        "the server closed the connection while waiting for reply 2 from "
        "127.0.0.1 port " +
        std::to_string(port) + " (1 of 3 replies received)";
    EXPECT_EQ(run.err, "woeid-query: " + end + "; connecting again, try 2 of 3\n" +
                           "woeid-query: " + end + "; connecting again, try 3 of 3\n" +
                           "woeid-query: " + end + "\n");
}

TEST(QueryClient, ServerClosingMidWayEndsWithStatus2AfterTheTries) {
    RawListener listener;
    Conversations seen;
    std::thread peer([&] { serveByPlan(listener, 3, answerOneThenNothing(), kTries, &seen); });
    const ProgramRun run =
        runQuery(withPort(listener.port(), {"-t", "30", "somewhere", "elsewhere", "nowhere"}));
    peer.join();
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "answer to somewhere\n");
    expectTriesRanOutForReply2(run, listener.port());
    EXPECT_FALSE(connectionWaiting(listener)) << "a connection too many";
}

// The same while the input is still open: the program ends at once, however
// its reading of standard input stands.
TEST(QueryClient, ServerClosingWhileTheInputIsOpenEndsWithStatus2AfterTheTries) {
    RawListener listener;
    Conversations seen;
    std::thread peer([&] { serveByPlan(listener, 3, answerOneThenNothing(), kTries, &seen); });
    PipedProgram query({queryClientPath(), "-p", std::to_string(listener.port()), "-t", "30"});
    ASSERT_TRUE(query.started());
    ASSERT_TRUE(query.write("somewhere\nelsewhere\nnowhere\n"));
    const ProgramRun run = query.waitForEnd();
    peer.join();
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "answer to somewhere\n");
    expectTriesRanOutForReply2(run, listener.port());
    EXPECT_FALSE(connectionWaiting(listener)) << "a connection too many";
}

// A server that closes every connection without a reply: the first request
// has its tries, and nothing is printed.
TEST(QueryClient, ServerThatNeverAnswersEndsWithStatus2AfterTheTries) {
    RawListener listener;
    Conversations seen;
    std::thread peer([&] { serveByPlan(listener, 2, {{0}}, kTries, &seen); });
    const ProgramRun run = runQuery(withPort(listener.port(), {"-t", "30", "london", "paris"}));
    peer.join();
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    const std::string end =
        "the server closed the connection while waiting for reply 1 from "
        "127.0.0.1 port " +
        std::to_string(listener.port()) + " (0 of 2 replies received)";
    EXPECT_EQ(run.err, "woeid-query: " + end + "; connecting again, try 2 of 3\n" +
                           "woeid-query: " + end + "; connecting again, try 3 of 3\n" +
                           "woeid-query: " + end + "\n");
    EXPECT_FALSE(connectionWaiting(listener)) << "a connection too many";
    for (const std::vector<std::string>& asked : seen.names) {
        EXPECT_EQ(asked, (std::vector<std::string>{"london", "paris"}));
    }
}

// A server that goes away: each refused connect after the close is a try.
TEST(QueryClient, RefusedConnectsAfterACloseAreTries) {
    std::optional<RawListener> listener(std::in_place);
    const int port = listener->port();
    std::thread peer([&] {
        Descriptor connection = listener->accept();
        const std::vector<char> requests = receiveBytes(connection.get(), 2 * kBlockBytes);
        const std::vector<char> reply = requestBlock("answer to london");
        if (!requests.empty() && sendAll(connection.get(), reply.data(), reply.size())) {
            // Gone before the client can see the close.
            listener.reset();
        }
    });
    const ProgramRun run = runQuery(withPort(port, {"london", "paris"}));
    peer.join();
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "answer to london\n");
    const std::string refused = "woeid-query: cannot connect to 127.0.0.1 port " +
                                std::to_string(port) + ": connection refused";
    const std::string library = "TARNIKnet_tcpClient_c::Connect: Can't connect to server.\n";
    EXPECT_EQ(run.err,
              "woeid-query: the server closed the connection while waiting for reply 2 "
              "from 127.0.0.1 port " +
                  std::to_string(port) +
                  " (1 of 2 replies received); connecting again, try 2 of 3\n" + library + refused +
                  "; connecting again, try 3 of 3\n" + library + refused +
                  " (1 of 2 replies received)\n");
}

// Nobody ever accepts: the connect completes in the listener's queue and the
// request is taken by the system, but no reply comes.
TEST(QueryClient, SilentServerGivesUpAfterTheTimeOut) {
    RawListener listener;
    const ProgramRun run = runQuery(withPort(listener.port(), {"-t", "1", "london"}));
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("woeid-query: no answer within 1 second while waiting for reply 1"),
              std::string::npos)
        << run.err;
    // A wait that runs out is no end of the connection: nothing is resent.
    const Descriptor first = listener.accept();
    EXPECT_TRUE(static_cast<bool>(first));
    EXPECT_FALSE(connectionWaiting(listener)) << "the client connected again";
}

// A listener whose accept queue is full never answers a further connect:
// -t bounds that wait too.
TEST(QueryClient, ConnectThatIsNotAnsweredGivesUpAfterTheTimeOut) {
    RawListener listener(0);
    // The first fills the shortest queue; the rest are never answered.
    Descriptor waiting[4];
    for (Descriptor& client : waiting) {
        client = beginConnect(listener.port());
    }
    ASSERT_TRUE(waitReadable(listener.fd()));
    const ProgramRun run = runQuery(withPort(listener.port(), {"-t", "1", "london"}));
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("woeid-query: cannot connect to 127.0.0.1 port " +
                           std::to_string(listener.port()) + ": connection timed out\n"),
              std::string::npos)
        << run.err;
}

}  // namespace
