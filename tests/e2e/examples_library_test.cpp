// The library's example programs, built by the project and run as a user
// would: the query client against the real server, and the in-process
// transfer whose statistics it prints.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "support/test_support.h"

using namespace testsupport;

namespace {

constexpr const char* kList =
    "1001,London,GB,51.5074,-0.1278\n"
    "1002,Paris,FR,48.8566,2.3522\n";

// The examples are built next to the server, in the examples folder.
std::string examplePath(const std::string& name) {
    const std::string server = WOEID_SERVER_PATH;
    return server.substr(0, server.rfind('/') + 1) + "examples/" + name;
}

struct ProgramRun {
    int status = -1;  // exit status; -1 when it did not end in time
    std::string output;
};

// Runs a program with its standard output and error in a pipe, until it ends
// or the generous wait has passed (then it is killed).
ProgramRun runProgram(const std::string& path, const std::vector<std::string>& arguments) {
    ProgramRun run;
    int console[2];
    if (::pipe(console) != 0) {
        return run;
    }
    std::vector<std::string> text{path};
    text.insert(text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& a : text) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(console[1], STDOUT_FILENO);
        ::dup2(console[1], STDERR_FILENO);
        ::close(console[0]);
        ::close(console[1]);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(console[1]);
    const auto deadline = std::chrono::steady_clock::now() + kGenerousWait;
    bool timedOut = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd entry{console[0], POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            timedOut = ready == 0;
            break;
        }
        char chunk[4096];
        const ssize_t n = ::read(console[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        run.output.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(console[0]);
    if (timedOut) {
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!timedOut && WIFEXITED(status)) {
        run.status = WEXITSTATUS(status);
    }
    return run;
}

bool hasLine(const std::string& output, const std::string& line) {
    return ("\n" + output).find("\n" + line + "\n") != std::string::npos;
}

TEST(ExamplesLibrary, QueryExampleGetsTheRecordFromTheServer) {
    RunningServer server(kList);
    ASSERT_NE(server.process, nullptr);
    const ProgramRun run = runProgram(examplePath("query_example"),
                                      {"127.0.0.1", std::to_string(server.port), "london"});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(hasLine(run.output, "1001,London,GB,51.507401,-0.127800")) << run.output;
    EXPECT_TRUE(server.process->waitForLine("queried 1001,London,GB,51.507401,-0.127800"));
}

TEST(ExamplesLibrary, QueryExamplePrintsTheNotFoundReply) {
    RunningServer server(kList);
    ASSERT_NE(server.process, nullptr);
    const ProgramRun run = runProgram(examplePath("query_example"),
                                      {"127.0.0.1", std::to_string(server.port), "Atlantis"});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(hasLine(run.output, "Atlantis NOT FOUND")) << run.output;
}

TEST(ExamplesLibrary, QueryExampleFailsWithoutAServer) {
    const int port = freePort();
    ASSERT_GT(port, 0);
    const ProgramRun run =
        runProgram(examplePath("query_example"), {"127.0.0.1", std::to_string(port), "london"});
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("TARNIKnet_tcpClient_c::Connect: Can't connect to server."),
              std::string::npos)
        << run.output;
}

TEST(ExamplesLibrary, QueryExampleNamesItsUsage) {
    const ProgramRun run = runProgram(examplePath("query_example"), {});
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("usage: query_example HOST PORT NAME"), std::string::npos)
        << run.output;
}

TEST(ExamplesLibrary, StatisticsExamplePrintsTheByteTotalsOfBothSides) {
    const ProgramRun run = runProgram(examplePath("statistics_example"), {});
    EXPECT_EQ(run.status, 0) << run.output;
    // Ten rounds of a 1024-byte request and a 256-byte answer.
    EXPECT_TRUE(hasLine(run.output,
                        "client: sent 10240 bytes in 10 sends, received 2560 bytes in 10 receives"))
        << run.output;
    EXPECT_TRUE(hasLine(run.output,
                        "server side: sent 2560 bytes in 10 sends, received 10240 bytes in 10 "
                        "receives"))
        << run.output;
    EXPECT_NE(run.output.find("client: round trip average "), std::string::npos) << run.output;
}

}  // namespace
