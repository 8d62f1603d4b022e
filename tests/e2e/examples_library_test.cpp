// The library's example programs, built by the project and run as a user
// would: the query client against the real server, and the in-process
// transfer whose statistics it prints.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "support/child_processes.h"
#include "support/server_process.h"
#include "support/sockets.h"

using namespace testsupport;

namespace {

// Runs each example as a separate process to its end, then judges it by its exit status and the
// text it printed. The query tests start a server over this two-place list, pass its port as an
// argument and look for the reply as a whole line. The failure tests use a port that freePort
// picked, and the resending test plays the server itself from a thread. Coordinates come back in
// single precision with six decimals, so 51.5074 here is expected as 51.507401.
constexpr const char* kList =
    "1001,London,GB,51.5074,-0.1278\n"
    "1002,Paris,FR,48.8566,2.3522\n";

// An example run to its end; its standard output and error together.
struct ExampleRun {
    int status;
    std::string output;
};

ExampleRun runExample(const std::string& name, const std::vector<std::string>& arguments) {
    std::vector<std::string> command{programPath("examples/" + name)};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const ProgramRun run = runProgram(command);
    // The error text follows all of the standard output, whatever order the program wrote them in,
    // so tests can't check how the two interleave.
    return {run.status, run.out + run.err};
}

bool hasLine(const std::string& output, const std::string& line) {
    // The added newline lets the first line match like any other. A line must match in full and
    // end in a newline: "7,Somewhere" is not found in "17,Somewhere".
    return ("\n" + output).find("\n" + line + "\n") != std::string::npos;
}

TEST(ExamplesLibrary, QueryExampleGetsTheRecordFromTheServer) {
    RunningServer server(kList);
    ASSERT_NE(server.process, nullptr);
    const ExampleRun run =
        runExample("query_example", {"127.0.0.1", std::to_string(server.port), "london"});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(hasLine(run.output, "1001,London,GB,51.507401,-0.127800")) << run.output;
    // The server is another process and may print this after the client has its reply, so the test
    // waits for the line.
    EXPECT_TRUE(server.process->waitForLine("queried 1001,London,GB,51.507401,-0.127800"));
}

TEST(ExamplesLibrary, QueryExamplePrintsTheNotFoundReply) {
    RunningServer server(kList);
    ASSERT_NE(server.process, nullptr);
    const ExampleRun run =
        runExample("query_example", {"127.0.0.1", std::to_string(server.port), "Atlantis"});
    // A name the list lacks still gets a reply, so the exit status is 0, unlike a failed
    // connection, which gives 1.
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(hasLine(run.output, "Atlantis NOT FOUND")) << run.output;
}

TEST(ExamplesLibrary, QueryExampleFailsWithoutAServer) {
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

// A peer that ends the first connection before the reply, as a server
// being stopped does, and answers on the second.
TEST(ExamplesLibrary, ResendingQueryExampleAsksAgainOnANewConnection) {
    RawListener listener;
    // runExample blocks until the program ends, so the peer needs its own thread.
    std::thread peer([&] {
        std::vector<char> request(512);
        for (int connection = 0; connection < 2; ++connection) {
            Descriptor accepted = listener.accept();
            // The whole 512-byte request is read before the first connection is dropped, so the
            // client loses it with its request delivered and no reply.
            if (!accepted || !receiveExactly(accepted.get(), request.data(), request.size())) {
                return;
            }
            if (connection == 1) {
                // The 32 characters of text are followed by 480 zero bytes to fill the 512-byte
                // reply.
                std::vector<char> reply(512, '\0');
                const std::string text = "7,Somewhere,XX,1.000000,2.000000";
                std::copy(text.begin(), text.end(), reply.begin());
                sendAll(accepted.get(), reply.data(), reply.size());
            }
        }
    });
    const ExampleRun run = runExample("resending_query_example",
                                      {"127.0.0.1", std::to_string(listener.port()), "somewhere"});
    // The thread uses listener by reference, so it must end before listener goes out of scope.
    peer.join();
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(hasLine(run.output, "7,Somewhere,XX,1.000000,2.000000")) << run.output;
}

TEST(ExamplesLibrary, ResendingQueryExampleGivesUpAfterItsTries) {
    const int port = freePort();
    ASSERT_GT(port, 0);
    const ExampleRun run =
        runExample("resending_query_example", {"127.0.0.1", std::to_string(port), "london"});
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("no reply after 3 tries"), std::string::npos) << run.output;
}

TEST(ExamplesLibrary, StatisticsExamplePrintsTheByteTotalsOfBothSides) {
    const ExampleRun run = runExample("statistics_example", {});
    EXPECT_EQ(run.status, 0) << run.output;
    // Ten rounds of a 1024-byte request and a 256-byte answer.
    EXPECT_TRUE(hasLine(run.output,
                        "client: sent 10240 bytes in 10 sends, received 2560 bytes in 10 receives"))
        << run.output;
    EXPECT_TRUE(hasLine(run.output,
                        "server side: sent 2560 bytes in 10 sends, received 10240 bytes in 10 "
                        "receives"))
        << run.output;
    // The measured time differs between runs, so only the text before it is checked.
    EXPECT_NE(run.output.find("client: round trip average "), std::string::npos) << run.output;
}

}  // namespace
