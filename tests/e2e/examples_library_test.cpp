// The library's example programs, built by the project and run as a user
// would: the query client against the real server, and the in-process
// transfer whose statistics it prints.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/child_processes.h"
#include "support/server_process.h"
#include "support/sockets.h"

using namespace testsupport;

namespace {

constexpr const char* kList =
    "1001,London,GB,51.5074,-0.1278\n"
    "1002,Paris,FR,48.8566,2.3522\n";

// An example run to its end; its standard output and error together.
struct ExampleRun {
    int status;
    std::string output;
};

// The standard error text follows the whole standard output, not in the order the two were
// written. A test may look for a line without knowing its stream, but must not rely on the order
// of lines across the two.
ExampleRun runExample(const std::string& name, const std::vector<std::string>& arguments) {
    std::vector<std::string> command{programPath("examples/" + name)};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const ProgramRun run = runProgram(command);
    return {run.status, run.out + run.err};
}

// Matches a whole line, not a part of one. The newline put in front lets the first line match too,
// and the line must itself end in a newline: in "ab\n" the line "ab" is found and "b" is not.
bool hasLine(const std::string& output, const std::string& line) {
    return ("\n" + output).find("\n" + line + "\n") != std::string::npos;
}

TEST(ExamplesLibrary, QueryExampleGetsTheRecordFromTheServer) {
    RunningServer server(kList);
    // Fatal, because the last check goes through this pointer.
    ASSERT_NE(server.process, nullptr);
    const ExampleRun run =
        runExample("query_example", {"127.0.0.1", std::to_string(server.port), "london"});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(hasLine(run.output, "1001,London,GB,51.507401,-0.127800")) << run.output;
    // The server's own console has to show the same record, which ties the client's output to a
    // query this server handled. The name was sent as "london", so the lookup ignores case.
    EXPECT_TRUE(server.process->waitForLine("queried 1001,London,GB,51.507401,-0.127800"));
}

// A name without a record is still an answered query: the example exits with 0, and the reply
// repeats the name as it was asked.
TEST(ExamplesLibrary, QueryExamplePrintsTheNotFoundReply) {
    RunningServer server(kList);
    ASSERT_NE(server.process, nullptr);
    const ExampleRun run =
        runExample("query_example", {"127.0.0.1", std::to_string(server.port), "Atlantis"});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(hasLine(run.output, "Atlantis NOT FOUND")) << run.output;
}

TEST(ExamplesLibrary, QueryExampleFailsWithoutAServer) {
    // No server is started on this port, so the connection attempt has to fail and the example has
    // to end with 1.
    const int port = freePort();
    ASSERT_GT(port, 0);
    const ExampleRun run =
        runExample("query_example", {"127.0.0.1", std::to_string(port), "london"});
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("TARNIKnet_tcpClient_c::Connect: Can't connect to server."),
              std::string::npos)
        << run.output;
}

TEST(ExamplesLibrary, QueryExampleNamesItsUsage) {
    const ExampleRun run = runExample("query_example", {});
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("usage: query_example HOST PORT NAME"), std::string::npos)
        << run.output;
}

TEST(ExamplesLibrary, StatisticsExamplePrintsTheByteTotalsOfBothSides) {
    const ExampleRun run = runExample("statistics_example", {});
    EXPECT_EQ(run.status, 0) << run.output;
    // Ten rounds of a 1024-byte request and a 256-byte answer.
    EXPECT_TRUE(hasLine(run.output,
                        "client: sent 10240 bytes in 10 sends, received 2560 bytes in 10 receives"))
        << run.output;
    // The mirror of the client's line: what one side sent is what the other received, 10 × 256 =
    // 2560 bytes one way and 10 × 1024 = 10240 the other.
    EXPECT_TRUE(hasLine(run.output,
                        "server side: sent 2560 bytes in 10 sends, received 10240 bytes in 10 "
                        "receives"))
        << run.output;
    // Only the fixed start of the line is compared, since the measured time differs from run to
    // run.
    EXPECT_NE(run.output.find("client: round trip average "), std::string::npos) << run.output;
}

}  // namespace
