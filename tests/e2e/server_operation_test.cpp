// The real server as an operator meets it: its command line, the words it
// gives about its list and its port, a console that is slow or gone, names
// that would forge console lines, the stop on a signal, and the limits on
// connections.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <regex>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "app/common/protocol.h"
#include "support/child_processes.h"
#include "support/console.h"
#include "support/fault_support.h"
#include "support/files.h"
#include "support/queries.h"
#include "support/server_process.h"
#include "support/sockets.h"

namespace {

using namespace testsupport;
using faultsupport::PlaceBook;
using faultsupport::receiveReply;
using testsupport::countOf;

constexpr const char* kList =
    "1,London,GB,51.5074,-0.1278\n"
    "2,Paris,FR,48.8566,2.3522\n";
constexpr const char* kLondon = "1,London,GB,51.507401,-0.127800";

ServerProcess::Options separateErrors(std::vector<std::string> extra = {}) {
    ServerProcess::Options options;
    options.separateErrors = true;
    options.arguments = std::move(extra);
    return options;
}

// Sends every name in one write and takes every reply: false when one is
// missing or wrong.
bool askAll(int fd, const std::vector<std::string>& names,
            const std::function<std::string(const std::string&)>& expected) {
    std::vector<std::string> replies;
    if (!askInOnePiece(fd, names, &replies)) {
        return false;
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (replies[i] != expected(names[i])) {
            return false;
        }
    }
    return true;
}

// Runs the server in a folder that holds a list, so that a listing on
// standard output would show that the list was read.
ProgramRun runServerIn(const TempDir& dir, const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {"/bin/sh", "-c",       "cd \"$1\" && shift && exec \"$@\"",
                                        "sh",      dir.path(), programPath("woeid-server")};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return runProgram(command);
}

// --- Command line ---

struct CommandCase {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    std::string out;  // a regular expression
    std::string err;  // the same
};

void PrintTo(const CommandCase& c, std::ostream* out) { *out << c.name; }

std::string notAPort(const std::string& argument) {
    return "woeid-server: '" +
           std::regex_replace(argument, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
           "' is not a port \\(0 to 65535\\)\n";
}

const CommandCase kCommandCases[] = {
    {"Letters", {"abc"}, 2, "", notAPort("abc")},
    {"Empty", {""}, 2, "", notAPort("")},
    {"Hexadecimal", {"0x1B5A"}, 2, "", notAPort("0x1B5A")},
    {"JustAbove", {"65536"}, 2, "", notAPort("65536")},
    {"Above", {"70000"}, 2, "", notAPort("70000")},
    {"Overflowing", {"99999999999"}, 2, "", notAPort("99999999999")},
    {"TrailingText", {"7002x"}, 2, "", notAPort("7002x")},
    {"Negative", {"-1"}, 2, "", notAPort("-1")},
    {"Signed", {"+7002"}, 2, "", notAPort("+7002")},
    {"LeadingBlank", {" 7002"}, 2, "", notAPort(" 7002")},
    {"PortAfterAnOption", {"--max-connections=3", "x"}, 2, "", notAPort("x")},
    {"UnknownOption", {"--frobnicate"}, 2, "", "woeid-server: unknown option '--frobnicate'.*\n"},
    {"BadIdleTimeout",
     {"--idle-timeout=soon"},
     2,
     "",
     "woeid-server: '--idle-timeout=soon' needs a whole number from 0\n"},
    {"BadMaxConnections",
     {"--max-connections=-4"},
     2,
     "",
     "woeid-server: '--max-connections=-4' needs a whole number from 0\n"},
    {"ZeroStopTimeout",
     {"--stop-timeout=0"},
     2,
     "",
     "woeid-server: '--stop-timeout=0' needs a whole number from 1\n"},
    {"NoWorkers",
     {"--workers=0"},
     2,
     "",
     "woeid-server: '--workers=0' needs a whole number from 1 to 256\n"},
    {"TooManyWorkers",
     {"--workers=257"},
     2,
     "",
     "woeid-server: '--workers=257' needs a whole number from 1 to 256\n"},
    {"WorkersInWords",
     {"--workers=four"},
     2,
     "",
     "woeid-server: '--workers=four' needs a whole number from 1 to 256\n"},
    {"SeparateValueRefused",
     {"--workers", "0"},
     2,
     "",
     "woeid-server: '--workers=0' needs a whole number from 1 to 256\n"},
    {"ValueMissing", {"--workers"}, 2, "", "woeid-server: option '--workers' needs a value.*\n"},
    // The metrics address is never a name, and the value is refused before
    // anything is read or listened on.
    {"MetricsOnAName",
     {"--metrics=localhost:9100"},
     2,
     "",
     "woeid-server: '--metrics=localhost:9100' needs \\[ADDRESS:\\]PORT: a port from 0 to "
     "65535, after a dotted IPv4 address and a colon when one is given\n"},
    {"MetricsPortInWords",
     {"--metrics=ninety"},
     2,
     "",
     "woeid-server: '--metrics=ninety' needs .*\n"},
    {"Help", {"--help"}, 0, "usage: woeid-server [^\n]*\n(.*\n)*", ""},
    {"HelpAbbreviated", {"--he"}, 0, "usage: woeid-server [^\n]*\n(.*\n)*", ""},
    {"HelpBeforeAPort", {"7002", "--help"}, 0, "usage: woeid-server [^\n]*\n(.*\n)*", ""},
    {"Version", {"--version"}, 0, "woeid-server 1\\.0\\.0\n", ""},
};

class ServerCommandLine : public ::testing::TestWithParam<CommandCase> {};

// Refused or answered before the list is read or a port is listened on.
TEST_P(ServerCommandLine, AnswersBeforeReadingTheList) {
    const CommandCase& c = GetParam();
    TempDir dir;
    dir.write("WOEIDLIST.csv", kList);
    const ProgramRun run = runServerIn(dir, c.arguments);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_TRUE(std::regex_match(run.out, std::regex(c.out))) << run.out;
    EXPECT_TRUE(std::regex_match(run.err, std::regex(c.err))) << run.err;
}

INSTANTIATE_TEST_SUITE_P(E2E, ServerCommandLine, ::testing::ValuesIn(kCommandCases),
                         [](const auto& test) { return std::string(test.param.name); });

// A help or version that cannot be written is not given: a failure, said on
// standard error.
TEST(ServerCommandLineOutput, HelpOrVersionThatCannotBeWrittenFails) {
    if (!fullOutputAvailable()) {
        GTEST_SKIP() << "no device here refuses writes for want of room";
    }
    for (const char* option : {"--help", "--version"}) {
        const ProgramRun run = runToFullOutput({programPath("woeid-server"), option});
        EXPECT_EQ(run.status, 1) << option;
        EXPECT_EQ(run.err,
                  "woeid-server: cannot write to standard output: No space left on device\n")
            << option;
    }
}

// --- The list's words ---

struct ListCase {
    const char* name;
    std::function<bool(const TempDir&)> make;  // false: the case cannot be made here
    std::string err;                           // a regular expression
};

void PrintTo(const ListCase& c, std::ostream* out) { *out << c.name; }

const ListCase kListCases[] = {
    {"Missing", [](const TempDir&) { return true; },
     "woeid-server: cannot read WOEIDLIST.csv: No such file or directory; serving an empty "
     "list\n"},
    {"ADirectory",
     [](const TempDir& dir) { return ::mkdir((dir.path() + "/WOEIDLIST.csv").c_str(), 0700) == 0; },
     "woeid-server: cannot read WOEIDLIST.csv: Is a directory; serving an empty list\n"},
    {"Unreadable",
     [](const TempDir& dir) {
         const std::string file = dir.write("WOEIDLIST.csv", kList);
         // Nothing is unreadable to the superuser.
         return ::geteuid() != 0 && ::chmod(file.c_str(), 0) == 0;
     },
     "woeid-server: cannot read WOEIDLIST.csv: Permission denied; serving an empty list\n"},
    {"Loaded",
     [](const TempDir& dir) {
         dir.write("WOEIDLIST.csv", std::string(kList) + "\n\nnonsense\n9,Lagos,NG,6.5,3.4\n");
         return true;
     },
     "woeid-server: WOEIDLIST.csv: 3 places, 1 lines skipped, loaded in \\d+\\.\\d{3} s\n"},
};

class ServerListWords : public ::testing::TestWithParam<ListCase> {};

TEST_P(ServerListWords, SaysOnStandardErrorWhatTheListGaveAndServes) {
    const ListCase& c = GetParam();
    TempDir dir;
    if (!c.make(dir)) {
        GTEST_SKIP() << "the case cannot be made here";
    }
    ServerProcess process(dir.path(), separateErrors({"0"}));
    ASSERT_TRUE(process.waitForOutput([](const std::string& text) {
        return text.find("waiting for a connection in ") != std::string::npos;
    })) << process.output();
    // Standard error comes through a pipe of its own.
    EXPECT_TRUE(process.waitForErrors(
        [](const std::string& text) { return !text.empty() && text.back() == '\n'; }));
    EXPECT_TRUE(std::regex_match(process.errors(), std::regex(c.err))) << process.errors();
    // Standard output is the listing alone.
    EXPECT_EQ(process.output().find("woeid-server:"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(E2E, ServerListWords, ::testing::ValuesIn(kListCases),
                         [](const auto& test) { return std::string(test.param.name); });

// A list file that is a pipe is read as any other: the server waits for its
// writer and reads to the end of what it writes.
TEST(ServerListWords, AListThatIsAPipeIsReadOnceItsWriterComes) {
    TempDir dir;
    const std::string list = dir.path() + "/" + kListFile;
    ASSERT_EQ(::mkfifo(list.c_str(), 0600), 0);
    const std::string port = std::to_string(freePort());
    ServerProcess process(dir.path(), separateErrors({port}));
    // Opening for writing waits for the server's open for reading.
    Descriptor writer(::open(list.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(writer);
    ASSERT_EQ(::write(writer.get(), kList, std::strlen(kList)),
              static_cast<ssize_t>(std::strlen(kList)));
    writer.reset();
    ASSERT_TRUE(process.waitForLine("waiting for a connection in " + port)) << process.errors();
    EXPECT_TRUE(process.waitForErrors([](const std::string& text) {
        return text.find("WOEIDLIST.csv: 2 places, 0 lines skipped") != std::string::npos;
    })) << process.errors();
    Descriptor client = connectTo(std::stoi(port));
    ASSERT_TRUE(client);
    EXPECT_EQ(ask(client.get(), "london"), kLondon);
}

// --- Names on the console ---

TEST(ServerConsole, NamesCannotForgeLinesOrSendTerminalControls) {
    ServerAndClient connected(kList);
    ASSERT_TRUE(connected.ready());
    auto& [server, client] = connected;
    const std::string forged = "x\nnew connection from 10.9.8.7 4444\nqueried 1001,London";
    const std::string controls = "\x1b[2J\x1b]0;owned\x07\rC:\\dir\x7f";
    const std::string utf8 = "S\xc3\xa3o Paulo";
    EXPECT_EQ(ask(client.get(), forged), forged + " NOT FOUND");
    EXPECT_EQ(ask(client.get(), controls), controls + " NOT FOUND");
    EXPECT_EQ(ask(client.get(), utf8), utf8 + " NOT FOUND");
    EXPECT_EQ(ask(client.get(), "london"), kLondon);
    ASSERT_TRUE(server.process->waitForLine(std::string("queried ") + kLondon));
    const std::string console = server.process->output();
    EXPECT_NE(console.find("\nqueried x\\x0anew connection from 10.9.8.7 4444\\x0aqueried "
                           "1001,London NOT FOUND\n"),
              std::string::npos)
        << console;
    EXPECT_NE(console.find("\nqueried \\x1b[2J\\x1b]0;owned\\x07\\x0dC:\\\\dir\\x7f NOT FOUND\n"),
              std::string::npos)
        << console;
    EXPECT_NE(console.find("\nqueried " + utf8 + " NOT FOUND\n"), std::string::npos) << console;
    EXPECT_EQ(countOf(console, "\nnew connection from"), 1U) << console;
}

// The listing shows a list's controls as the queried lines do; the replies
// keep the bytes.
TEST(ServerConsole, AListCannotSendTerminalControlsEither) {
    const std::string city = "Esc\x1b]0;owned\x07";
    const std::string list = "7," + city + ",C:\\\r\x7f,1.5,2.5\n" + kList;
    ServerAndClient connected(list.c_str());
    ASSERT_TRUE(connected.ready());
    auto& [server, client] = connected;
    const std::string reply = "7," + city + ",C:\\\r\x7f,1.500000,2.500000";
    EXPECT_EQ(ask(client.get(), city), reply);
    const std::string shown = "7,Esc\\x1b]0;owned\\x07,C:\\\\\\x0d\\x7f,1.500000,2.500000";
    ASSERT_TRUE(server.process->waitForLine("queried " + shown));
    const std::string console = server.process->output();
    EXPECT_NE(console.find("\n" + shown + "\n"), std::string::npos) << console;
    EXPECT_EQ(console.find('\x1b'), std::string::npos) << console;
}

// --- A slow console, a broken console ---

// Every line of the console that counts: the connection lines and the
// queried lines shown, and the dropped ones the notices name.
std::size_t linesAccountedFor(const std::string& console) {
    std::size_t lines = countOf(console, "new connection from ") + countOf(console, "\nqueried ");
    // A plain search, not a regular expression: this runs under the output's
    // lock each time output arrives, over a megabyte, in sanitized builds too.
    constexpr char kNotice[] = "dropped ";
    constexpr char kNoticeRest[] = " console lines: the console did not take them in time\n";
    for (std::size_t at = console.find(kNotice); at != std::string::npos;
         at = console.find(kNotice, at + 1)) {
        const char* digits = console.c_str() + at + sizeof kNotice - 1;
        char* end = nullptr;
        const unsigned long count = std::strtoul(digits, &end, 10);
        if (end != digits && console.compare(static_cast<std::size_t>(end - console.c_str()),
                                             sizeof kNoticeRest - 1, kNoticeRest) == 0) {
            lines += count;
        }
    }
    return lines;
}

TEST(ServerConsole, AConsoleNobodyReadsDelaysNoQueryAndItsLossIsCounted) {
    RunningServer server(kList, {}, separateErrors());
    ASSERT_NE(server.process, nullptr);
    server.process->pauseConsole();
    // Long names make long lines: far more than the pipe and the backlog hold.
    constexpr int kQueries = 6000;
    std::vector<std::string> names;
    for (int i = 0; i < kQueries; ++i) {
        names.push_back(std::to_string(i) + std::string(480, 'n'));
    }
    Descriptor busy = connectTo(server.port);
    ASSERT_TRUE(busy);
    ASSERT_TRUE(askAll(busy.get(), names, notFoundReply));
    Descriptor fresh = connectTo(server.port);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(ask(fresh.get(), "london"), kLondon);
    server.process->resumeConsole();
    // Two connection lines and every query's line, shown or counted.
    const std::size_t expected = 2 + kQueries + 1;
    EXPECT_TRUE(server.process->waitForOutput(
        [&](const std::string& text) { return linesAccountedFor(text) >= expected; }));
    const std::string console = server.process->output();
    EXPECT_EQ(linesAccountedFor(console), expected);
    EXPECT_NE(console.find("dropped "), std::string::npos);
    EXPECT_EQ(testsupport::sanitizerReport(server.process->errors()), "");
}

TEST(ServerConsole, AConsoleWhoseReaderWentDoesNotEndTheServer) {
    RunningServer server(kList, {}, separateErrors());
    ASSERT_NE(server.process, nullptr);
    server.process->closeConsole();
    // Enough lines to fill a gathering buffer, so that the console is written.
    const std::vector<std::string> names(1000, "london");
    Descriptor client = connectTo(server.port);
    ASSERT_TRUE(client);
    ASSERT_TRUE(askAll(client.get(), names, [](const std::string&) { return kLondon; }));
    client.reset();
    Descriptor next = connectTo(server.port);
    ASSERT_TRUE(next);
    ASSERT_TRUE(askAll(next.get(), names, [](const std::string&) { return kLondon; }));
    EXPECT_TRUE(server.process->running());
    server.process->signal(SIGTERM);
    EXPECT_EQ(server.process->waitForExit(), 0) << server.process->errors();
    EXPECT_EQ(testsupport::sanitizerReport(server.process->errors()), "");
}

// --- Stop on a signal ---

struct SignalCase {
    const char* name;
    int number;
};

void PrintTo(const SignalCase& c, std::ostream* out) { *out << c.name; }

class ServerStop : public ::testing::TestWithParam<SignalCase> {};

TEST_P(ServerStop, AnswersWhatItHoldsWritesEveryLineAndExitsZero) {
    constexpr int kConnections = 10;
    constexpr int kQueries = 100;
    RunningServer server(kList, {}, separateErrors());
    ASSERT_NE(server.process, nullptr);
    std::vector<Descriptor> clients;
    for (int i = 0; i < kConnections; ++i) {
        clients.push_back(connectTo(server.port));
        ASSERT_TRUE(clients.back());
        ASSERT_TRUE(askAll(clients.back().get(), std::vector<std::string>(kQueries, "london"),
                           [](const std::string&) { return kLondon; }));
    }
    // One silent client, and one in the middle of a long run of requests.
    Descriptor silent = connectTo(server.port);
    ASSERT_TRUE(silent);
    ASSERT_EQ(ask(silent.get(), "paris"), "2,Paris,FR,48.856602,2.352200");
    Descriptor pipelining = connectTo(server.port);
    ASSERT_TRUE(pipelining);
    // Few enough that they are all in the server's receive buffer at once: a
    // client that goes on sending after the end of the stream may meet a
    // reset instead.
    const std::vector<char> many = requestBlocks(std::vector<std::string>(200, "london"));
    ASSERT_TRUE(sendAll(pipelining.get(), many.data(), many.size()));
    std::string first;
    ASSERT_TRUE(receiveReply(pipelining.get(), &first));

    const auto signalled = std::chrono::steady_clock::now();
    server.process->signal(GetParam().number);
    EXPECT_EQ(server.process->waitForExit(), 0) << server.process->errors();
    // Two seconds is the bound; the rest is the machine's.
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(4));

    // The silent client is closed; the pipelining one got whole replies only.
    EXPECT_TRUE(waitForClose(silent.get()));
    std::size_t whole = 1;
    for (std::string reply; receiveReply(pipelining.get(), &reply); ++whole) {
        ASSERT_EQ(reply, kLondon);
    }
    const std::string console = server.process->output();
    EXPECT_EQ(countOf(console, "new connection from "), kConnections + 2U) << console;
    EXPECT_EQ(countOf(console, "queried " + std::string(kLondon) + "\n"),
              kConnections * kQueries + whole);
    EXPECT_EQ(testsupport::sanitizerReport(server.process->errors()), "");
}

// SIGHUP is no stop: it reloads the list (below).
const SignalCase kSignalCases[] = {{"Term", SIGTERM}, {"Interrupt", SIGINT}};

// A case of two tables' rows, named by both: what happens, then the signal.
struct PairName {
    template <typename Info>
    std::string operator()(const Info& test) const {
        return std::string(std::get<0>(test.param).name) + std::get<1>(test.param).name;
    }
};

INSTANTIATE_TEST_SUITE_P(E2E, ServerStop, ::testing::ValuesIn(kSignalCases),
                         [](const auto& test) { return std::string(test.param.name); });

// A moment of start-up that waits on something that may never come, how
// to make it, and how a test sees that the server is there.
struct StartUpCase {
    const char* name;
    std::function<bool(const TempDir&)> make;  // false: the case cannot be made here
    std::function<bool(ServerProcess&)> reached;
    bool consoleRead;  // false: nobody reads the console
    bool loadEnds;
};

void PrintTo(const StartUpCase& c, std::ostream* out) { *out << c.name; }

const StartUpCase kStartUpCases[] = {
    // A listing far larger than the console's pipe holds.
    {"ConsoleNobodyReads",
     [](const TempDir& dir) {
         dir.writeList(PlaceBook::generated(5000, 1).listText());
         return true;
     },
     [](ServerProcess& process) {
         return process.waitForErrors(
             [](const std::string& text) { return text.find(" places, ") != std::string::npos; });
     },
     false, true},
    {"ListIsAPipeNobodyWrites",
     [](const TempDir& dir) { return ::mkfifo((dir.path() + "/" + kListFile).c_str(), 0600) == 0; },
     [](ServerProcess& process) {
         // The stop watcher runs, and the main thread waits in the open.
         return faultsupport::pollUntil(
             [&] {
                 return faultsupport::threadCount(process.pid()) >= 2 &&
                        faultsupport::processState(process.pid()) == 'S';
             },
             kGenerousWait);
     },
     true, false},
    // A record and then 64 GiB of NULs, which the file system keeps as a hole.
    {"LongLoad",
     [](const TempDir& dir) {
         const std::string list = dir.writeList(std::string(kList));
         std::error_code error;
         std::filesystem::resize_file(list, std::uintmax_t{64} << 30, error);
         return !error;
     },
     [](ServerProcess& process) {
         return process.waitForLine(std::string("WOEID Filename: ") + kListFile);
     },
     true, false},
};

class ServerStopWhileStarting
    : public ::testing::TestWithParam<std::tuple<StartUpCase, SignalCase>> {};

TEST_P(ServerStopWhileStarting, EndsAtOnceWithStatusZero) {
    const auto& [moment, stop] = GetParam();
    TempDir dir;
    if (!moment.make(dir)) {
        GTEST_SKIP() << "the case cannot be made here";
    }
    ServerProcess process(dir.path(), separateErrors({"--stop-timeout=1", "0"}));
    if (!moment.consoleRead) {
        process.pauseConsole();
    }
    ASSERT_TRUE(moment.reached(process)) << process.errors();
    const auto signalled = std::chrono::steady_clock::now();
    process.signal(stop.number);
    EXPECT_TRUE(faultsupport::pollUntil([&] { return !faultsupport::isAlive(process.pid()); },
                                        kGenerousWait));
    // One second is the bound; the rest is the machine's.
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(3));
    process.resumeConsole();
    EXPECT_EQ(process.waitForExit(), 0) << process.errors();
    EXPECT_EQ(process.output().find("waiting for a connection"), std::string::npos);
    EXPECT_EQ(process.errors().find(" places, ") != std::string::npos, moment.loadEnds)
        << process.errors();
    EXPECT_EQ(testsupport::sanitizerReport(process.errors()), "");
}

INSTANTIATE_TEST_SUITE_P(E2E, ServerStopWhileStarting,
                         ::testing::Combine(::testing::ValuesIn(kStartUpCases),
                                            ::testing::ValuesIn(kSignalCases)),
                         PairName());

// --- Reloads on SIGHUP ---

constexpr const char* kOtherList = "5,London,GB,5.5,6.5\n";
constexpr const char* kThirdList =
    "7,London,GB,1.5,2.5\n"
    "8,Berlin,DE,52.52,13.405\n"
    "9,Madrid,ES,40.4168,-3.7038\n";

// Puts a FIFO in place of the list file, as a list on a pipe or a slow
// mount stalls a reader.
bool listAsAPipe(const TempDir& dir) {
    const std::string beside = dir.path() + "/list.fifo";
    return ::mkfifo(beside.c_str(), 0600) == 0 &&
           std::rename(beside.c_str(), (dir.path() + "/" + kListFile).c_str()) == 0;
}

// The writing end of the list's FIFO, once the reload thread has opened it
// for reading: from then on the thread is inside its reload.
Descriptor openedByTheReload(const TempDir& dir) {
    const std::string path = dir.path() + "/" + kListFile;
    int fd = -1;
    faultsupport::pollUntil(
        [&] {
            fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            return fd >= 0;
        },
        kGenerousWait);
    return Descriptor(fd);
}

// Bytes the process has read so far (/proc/PID/io's rchar); -1 when unknown.
long long bytesRead(ProcessId pid) {
    const std::string io = readFile("/proc/" + std::to_string(pid) + "/io");
    const std::size_t at = io.find("rchar: ");
    return at == std::string::npos ? -1 : std::atoll(io.c_str() + at + 7);
}

// A SIGHUP while the console's pipe is full and the listing waits for it:
// the server does not stop, and once it serves it reloads the list.
TEST(ServerReloadWhileStarting, AHangUpDuringStartUpIsAReloadOnceItServes) {
    TempDir dir;
    dir.writeList(PlaceBook::generated(5000, 1).listText());
    ServerProcess process(dir.path(), separateErrors({"0"}));
    process.pauseConsole();
    ASSERT_TRUE(process.waitForErrors(
        [](const std::string& text) { return text.find(" places, ") != std::string::npos; }));
    process.signal(SIGHUP);
    EXPECT_TRUE(process.running());
    process.resumeConsole();
    ASSERT_TRUE(process.waitForOutput([](const std::string& text) {
        return text.find("waiting for a connection in ") != std::string::npos;
    }));
    EXPECT_TRUE(process.waitForErrors([](const std::string& text) {
        return countOf(text, " 5000 places, ") == 2;
    })) << process.errors();
    EXPECT_TRUE(process.running());
    EXPECT_EQ(testsupport::sanitizerReport(process.errors()), "");
}

// A SIGHUP while a reload reads its list is one more reload after it: the
// first reads the FIFO that stood there when it began, the second the file
// put in its place meanwhile.
TEST(ServerReloadDuringAReload, IsAnotherReloadAfterIt) {
    RunningServer server(kList, {}, separateErrors());
    ASSERT_NE(server.process, nullptr);
    ASSERT_TRUE(listAsAPipe(server.dir));
    server.process->signal(SIGHUP);
    Descriptor writer = openedByTheReload(server.dir);
    ASSERT_TRUE(writer);
    server.process->signal(SIGHUP);
    ASSERT_TRUE(server.dir.replaceList(kThirdList));
    const auto length = static_cast<ssize_t>(std::strlen(kOtherList));
    ASSERT_EQ(::write(writer.get(), kOtherList, static_cast<std::size_t>(length)), length);
    writer.reset();

    const std::string first = "woeid-server: WOEIDLIST.csv: 1 places, ";
    const std::string second = "woeid-server: WOEIDLIST.csv: 3 places, ";
    ASSERT_TRUE(server.process->waitForErrors([&](const std::string& text) {
        return text.find(second) != std::string::npos;
    })) << server.process->errors();
    const std::string errors = server.process->errors();
    EXPECT_LT(errors.find(first), errors.find(second)) << errors;
    EXPECT_EQ(countOf(errors, "woeid-server: WOEIDLIST.csv: "), 3u) << errors;
    Descriptor client = connectTo(server.port);
    ASSERT_TRUE(client);
    EXPECT_EQ(ask(client.get(), "berlin"), "8,Berlin,DE,52.520000,13.405000");
    EXPECT_EQ(testsupport::sanitizerReport(errors), "");
}

// A reload that has not ended when a stop comes: a read that stalls on a
// FIFO, a long read of a 64 GiB file (a hole).
struct StalledReloadCase {
    const char* name;
    // Makes the list and sends SIGHUP; whatever must stay open for the
    // reload to stall goes into held. False: the case cannot be made here.
    std::function<bool(RunningServer&, Descriptor& held)> begin;
};

void PrintTo(const StalledReloadCase& c, std::ostream* out) { *out << c.name; }

const StalledReloadCase kStalledReloads[] = {
    {"ListIsAPipeThatStalls",
     [](RunningServer& server, Descriptor& held) {
         if (!listAsAPipe(server.dir)) {
             return false;
         }
         server.process->signal(SIGHUP);
         held = openedByTheReload(server.dir);
         return static_cast<bool>(held);
     }},
    {"LongLoad",
     [](RunningServer& server, Descriptor&) {
         const std::string beside = server.dir.write("long.csv", kOtherList);
         std::error_code error;
         std::filesystem::resize_file(beside, std::uintmax_t{64} << 30, error);
         if (error ||
             std::rename(beside.c_str(), (server.dir.path() + "/" + kListFile).c_str()) != 0) {
             return false;
         }
         const long long before = bytesRead(server.process->pid());
         server.process->signal(SIGHUP);
         // Inside the load once the reload has read a good part of a megabyte.
         return before >= 0 &&
                faultsupport::pollUntil(
                    [&] { return bytesRead(server.process->pid()) > before + (1 << 20); },
                    kGenerousWait);
     }},
};

class ServerStopDuringAReload
    : public ::testing::TestWithParam<std::tuple<StalledReloadCase, SignalCase>> {};

TEST_P(ServerStopDuringAReload, StopsWithinItsBoundAndTheReloadServesAndSaysNothing) {
    const auto& [reload, stop] = GetParam();
    RunningServer server(kList, {"--stop-timeout=1"}, separateErrors());
    ASSERT_NE(server.process, nullptr);
    Descriptor client = connectTo(server.port);
    ASSERT_TRUE(client);
    ASSERT_EQ(ask(client.get(), "london"), kLondon);
    Descriptor held;
    if (!reload.begin(server, held)) {
        GTEST_SKIP() << "the case cannot be made here";
    }
    // The reload is still going on: the old list is served.
    EXPECT_EQ(ask(client.get(), "london"), kLondon);
    const auto signalled = std::chrono::steady_clock::now();
    server.process->signal(stop.number);
    EXPECT_EQ(server.process->waitForExit(), 0) << server.process->errors();
    // One second is the bound; the rest is the machine's.
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(3));
    EXPECT_TRUE(waitForClose(client.get()));
    const std::string errors = server.process->errors();
    EXPECT_EQ(countOf(errors, "woeid-server: WOEIDLIST.csv: "), 1u) << errors;
    EXPECT_EQ(errors.find("cannot reload"), std::string::npos) << errors;
    EXPECT_EQ(testsupport::sanitizerReport(errors), "");
}

INSTANTIATE_TEST_SUITE_P(E2E, ServerStopDuringAReload,
                         ::testing::Combine(::testing::ValuesIn(kStalledReloads),
                                            ::testing::ValuesIn(kSignalCases)),
                         PairName());

// --- Limits on connections ---

// Every form of the option reaches the server: the value after '=' or as
// the next argument, the name in full or begun.
struct OptionForm {
    const char* name;
    std::vector<std::string> arguments;
};

void PrintTo(const OptionForm& c, std::ostream* out) { *out << c.name; }

class ServerIdleTimeOut : public ::testing::TestWithParam<OptionForm> {};

TEST_P(ServerIdleTimeOut, AnIdleConnectionIsClosedAfterTheIdleTimeOut) {
    ServerAndClient connected(kList, GetParam().arguments);
    ASSERT_TRUE(connected.ready());
    auto& [server, idle] = connected;
    EXPECT_EQ(ask(idle.get(), "london"), kLondon);
    EXPECT_TRUE(waitForClose(idle.get()));
    Descriptor next = connectTo(server.port);
    ASSERT_TRUE(next);
    EXPECT_EQ(ask(next.get(), "london"), kLondon);
}

INSTANTIATE_TEST_SUITE_P(E2E, ServerIdleTimeOut,
                         ::testing::Values(OptionForm{"ValueAfterEquals", {"--idle-timeout=1"}},
                                           OptionForm{"ValueAsTheNextArgument",
                                                      {"--idle-timeout", "1"}},
                                           OptionForm{"Abbreviated", {"--idle", "1"}}),
                         [](const auto& test) { return std::string(test.param.name); });

// Clients that trickle a request a byte at a time, each byte well within
// the idle time-out, are closed as silent ones are: a request block must
// come whole within the time-out from its first byte. So they do not hold
// the places against a client that waits for one, and a client that sends
// whole requests at the same pace is served all along.
TEST(ServerLimits, ClientsThatTrickleAreClosedAndHoldNoPlace) {
    RunningServer server(kList, {"--idle-timeout=1", "--max-connections=3"});
    ASSERT_NE(server.process, nullptr);
    constexpr auto kPace = std::chrono::milliseconds(300);
    constexpr int kSteadyRequests = 8;  // 2.4 s, more than twice the time-out
    Descriptor steady = connectTo(server.port);
    ASSERT_TRUE(steady);
    ASSERT_EQ(ask(steady.get(), "london"), kLondon);
    std::atomic<int> steadyAnswered{1};
    std::thread steadyClient([&] {
        for (int i = 1; i < kSteadyRequests && !waitReadable(steady.get(), kPace); ++i) {
            if (ask(steady.get(), "london") == kLondon) {
                ++steadyAnswered;
            }
        }
    });

    constexpr int kTricklers = 2;
    std::atomic<bool> done{false};
    std::atomic<int> closedByTheServer{0};
    std::vector<Descriptor> tricklers;
    std::vector<std::thread> trickling;
    for (int i = 0; i < kTricklers; ++i) {
        tricklers.push_back(connectTo(server.port));
        ASSERT_TRUE(tricklers.back());
    }
    for (Descriptor& trickler : tricklers) {
        trickling.emplace_back([&, fd = trickler.get()] {
            const std::vector<char> block = requestBlock("paris");
            for (char byte : block) {
                if (done) {
                    // Its block began with the others': the server ends it
                    // within the time-out all the same, a moment after the
                    // first, perhaps (an event loop looks at its deadlines
                    // now and then).
                    char first = 0;
                    closedByTheServer += waitReadable(fd) && peekByte(fd, &first) <= 0 ? 1 : 0;
                    return;
                }
                if (sendSome(fd, &byte, 1) != 1) {
                    return;
                }
                // The next byte after the pace, unless the server ends the
                // connection first.
                if (waitReadable(fd, kPace)) {
                    char first = 0;
                    closedByTheServer += peekByte(fd, &first) <= 0 ? 1 : 0;
                    return;
                }
            }
        });
    }
    // The three are served: the limit is reached.
    ASSERT_TRUE(server.process->waitForOutput([&](const std::string& text) {
        return countOf(text, "new connection from") == 1 + kTricklers;
    }));
    Descriptor waiting = connectTo(server.port);
    ASSERT_TRUE(waiting);
    const std::vector<char> request = requestBlock("london");
    ASSERT_TRUE(sendAll(waiting.get(), request.data(), request.size()));
    std::string reply;
    const bool answered = receiveReply(waiting.get(), &reply);
    done = true;
    for (std::thread& thread : trickling) {
        thread.join();
    }
    steadyClient.join();
    ASSERT_TRUE(answered) << "the tricklers held every place";
    EXPECT_EQ(reply, kLondon);
    EXPECT_EQ(closedByTheServer.load(), kTricklers);
    EXPECT_EQ(steadyAnswered.load(), kSteadyRequests);
}

TEST(ServerLimits, PastTheMostConnectionsANewOneWaitsUntilOneCloses) {
    RunningServer server(kList, {"--max-connections=2"});
    ASSERT_NE(server.process, nullptr);
    Descriptor first = connectTo(server.port);
    Descriptor second = connectTo(server.port);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(ask(first.get(), "london"), kLondon);
    EXPECT_EQ(ask(second.get(), "london"), kLondon);
    Descriptor waiting = connectTo(server.port);
    ASSERT_TRUE(waiting);
    const std::vector<char> request = requestBlock("london");
    ASSERT_TRUE(sendAll(waiting.get(), request.data(), request.size()));
    std::string reply;
    // Not accepted, so not answered while two are open.
    EXPECT_FALSE(receiveReply(waiting.get(), &reply, std::chrono::milliseconds(300)));
    first.reset();
    ASSERT_TRUE(receiveReply(waiting.get(), &reply));
    EXPECT_EQ(reply, kLondon);
}

}  // namespace
