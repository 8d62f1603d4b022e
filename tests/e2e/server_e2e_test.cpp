// The real server binary, started in a folder of its own with its own list
// file, talked to over 127.0.0.1 as a client would.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "app/common/protocol.h"
#include "support/files.h"
#include "support/queries.h"
#include "support/server_process.h"
#include "support/sockets.h"
#include "support/test_run.h"

namespace {

using namespace testsupport;

// Starts a server process for a test, usually loaded with kList, and compares its socket replies,
// console and standard error with exact text. A query travels as one block of 512 bytes holding a
// name, and the answer comes back as one block of the same size, so the tests can cut the byte
// stream at any point and still know which replies are due. A reply and its "queried " console
// line are separate outputs, so tests that compare the logged lines first wait for the last line
// they expect. Each test checks that its server started before using its port or process.
constexpr std::size_t kBlockBytes = 512;

// The rows are picked for the lookup rules: two spellings of Paris show that the first row wins,
// the blank before Lagos shows that blanks count, and Tiny has coordinates below one. Changing a
// row means changing the expected replies below.
constexpr const char* kList =
    "1,London,GB,51.5074,-0.1278\n"
    "2,Paris,FR,48.8566,2.3522\n"
    "3,PARIS,US,33.6609,-95.5555\n"
    "4, Lagos,NG,6.5244,3.3792\n"
    "5,Tiny,XX,0.1,-0.1\n";

// Replies carry six decimals of a single-precision value, so 51.5074 in the list comes back as
// 51.507401. Comparing with the list's own digits would fail.
constexpr const char* kLondon = "1,London,GB,51.507401,-0.127800";
constexpr const char* kParis = "2,Paris,FR,48.856602,2.352200";

// Everything the server sends until it closes the connection; false when it
// does not close within the wait.
bool receiveUntilClose(int fd, std::string& received) {
    // One deadline covers the whole call, so a peer that keeps sending a little at a time cannot
    // stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + kGenerousWait;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The cast cuts off fractions of a millisecond, so a remainder under 1 ms counts as zero
        // and ends the wait.
        if (left.count() <= 0 || !waitReadable(fd, left)) {
            return false;
        }
        char chunk[kBlockBytes];
        bool reset = false;
        const long n = receiveSome(fd, chunk, sizeof chunk, &reset);
        if (n <= 0) {
            // A reset counts as closed just as the end of the stream does, so true does not tell
            // the two apart. Another receive error gives false. Bytes that came before either stay
            // in received.
            return n == 0 || reset;
        }
        received.append(chunk, static_cast<std::size_t>(n));
    }
}

// Collects the text after "queried " from the console, in console order. Only lines that end in a
// newline count, so a last line still being written is left out rather than returned in part.
std::vector<std::string> queriedLines(const std::string& console) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = console.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = console.substr(start, end - start);
        // Searching backwards from position 0 can match only at the start of the line, so the word
        // further along does not count. The prefix is 8 characters long, which is what substr
        // drops: "queried x1 NOT FOUND" gives "x1 NOT FOUND".
        if (line.rfind("queried ", 0) == 0) {
            lines.push_back(line.substr(8));
        }
    }
    return lines;
}

// A sanitizer build of the server reports on its console.
void expectNoSanitizerReport(ServerProcess& process) {
    EXPECT_EQ(process.output().find("Sanitizer"), std::string::npos) << process.output();
}

// --- Start-up ---

// Standard error comes through a pipe of its own: its line may follow the
// console's.
bool wholeLine(const std::string& text) { return !text.empty() && text.back() == '\n'; }

// Keeps standard error out of the console text, so that both can be compared whole without their
// lines mixing.
ServerProcess::Options withSeparateErrors() {
    ServerProcess::Options options;
    options.separateErrors = true;
    return options;
}

// The banner differs from build to build, so the test pins the fixed text at both ends of the
// console and matches what is left between them against a pattern.
TEST(ServerEndToEnd, ConsoleShowsTheListThenTheBannerThenTheWaitingLine) {
    RunningServer server(
        "1,London,GB,51.5074,-0.1278\n"
        "not a record\n"
        "3,PARIS,US,33.6609,-95.5555\n",
        {}, withSeparateErrors());
    ASSERT_NE(server.process, nullptr);
    const std::string console = server.process->output();
    const std::string list =
        "WOEID Filename: WOEIDLIST.csv\n"
        "Error reading problem\n"
        "1,London,GB,51.507401,-0.127800\n"
        "3,PARIS,US,33.660900,-95.555496\n";
    const std::string waiting = "waiting for a connection in " + std::to_string(server.port) + "\n";
    ASSERT_EQ(console.substr(0, list.size()), list) << console;
    // Guards the unsigned subtractions below: on a shorter console they would wrap round to huge
    // values. It also ensures that the list and the waiting line do not overlap.
    ASSERT_GE(console.size(), list.size() + waiting.size());
    ASSERT_EQ(console.substr(console.size() - waiting.size()), waiting) << console;
    const std::string banner =
        console.substr(list.size(), console.size() - list.size() - waiting.size());
    // The pattern must match the whole banner, and its classes exclude newlines, so an extra line
    // between the list and the waiting line fails here. The two newlines at the end require a
    // blank line after the banner.
    EXPECT_TRUE(std::regex_match(
        banner,
        std::regex(R"(TARNIK \S+ \([^()\n]+\) \[[^\n]+\] - \[COMPILED [^\n]+ [^\n]+\]\n\n)")))
        << banner;
    // What the load did goes to standard error.
    EXPECT_TRUE(server.process->waitForErrors(wholeLine));
    // The line "not a record" is the one skipped, which leaves 2 places. The load time varies, so
    // only its form is checked, with three decimals.
    EXPECT_TRUE(std::regex_match(
        server.process->errors(),
        std::regex(
            R"(woeid-server: WOEIDLIST.csv: 2 places, 1 lines skipped, loaded in \d+\.\d{3} s\n)")))
        << server.process->errors();
}

TEST(ServerEndToEnd, WithoutAListFileStartsEmptyAndFindsNothing) {
    RunningServer server(nullptr, {}, withSeparateErrors());
    ASSERT_NE(server.process, nullptr);
    const std::string console = server.process->output();
    EXPECT_EQ(console.rfind("TARNIK ", 0), 0U) << console;
    EXPECT_EQ(console.find("WOEID Filename"), std::string::npos);
    EXPECT_TRUE(server.process->waitForErrors(wholeLine));
    EXPECT_EQ(server.process->errors(),
              "woeid-server: cannot read WOEIDLIST.csv: No such file or directory; serving an "
              "empty list\n");
    Descriptor client = connectTo(server.port);
    ASSERT_TRUE(client);
    EXPECT_EQ(ask(client.get(), "London"), "London NOT FOUND");
    // The reply is the name asked for, a blank and NOT FOUND, so an empty name leaves the blank in
    // front.
    EXPECT_EQ(ask(client.get(), ""), " NOT FOUND");
    expectNoSanitizerReport(*server.process);
}

// Port 0 lets the system choose, and the console names the port chosen.
TEST(ServerEndToEnd, PortZeroListensOnAFreePortAndNamesIt) {
    // Declared before the process so that it is destroyed after it: the server's folder outlives
    // the server object.
    TempDir dir;
    dir.write("WOEIDLIST.csv", kList);
    ServerProcess process(dir.path(), std::vector<std::string>{"0"});
    std::smatch found;
    const std::regex waiting("waiting for a connection in (\\d+)\n");
    ASSERT_TRUE(process.waitForOutput([&](const std::string& text) {
        return std::regex_search(text, waiting);
    })) << process.output();
    // The match results hold iterators into the searched string, so the text needs a variable that
    // is still alive when found[1] is read.
    const std::string console = process.output();
    ASSERT_TRUE(std::regex_search(console, found, waiting));
    const int port = std::stoi(found[1]);
    ASSERT_GT(port, 0);
    Descriptor client = connectTo(port);
    ASSERT_TRUE(client);
    EXPECT_EQ(ask(client.get(), "london"), kLondon);
}

class ServerPortHeld : public ::testing::TestWithParam<bool> {};

// A port that another listener holds cannot be bound: the server says so,
// and why on standard error, and ends with status 1 without ever waiting
// for connections.
TEST_P(ServerPortHeld, TheSecondServerExitsWithStatusOne) {
    const bool heldByAServer = GetParam();
    // Made in both cases, but its port is used only when no server holds one: otherwise port is
    // replaced by that of the first server. Both holders are declared at this level so that they
    // last until the end of the test.
    RawListener raw;
    std::unique_ptr<RunningServer> first;
    int port = raw.port();
    if (heldByAServer) {
        first = std::make_unique<RunningServer>(kList);
        ASSERT_NE(first->process, nullptr);
        port = first->port;
    }
    TempDir dir;
    dir.write("WOEIDLIST.csv", kList);
    ServerProcess::Options options = withSeparateErrors();
    options.arguments = {std::to_string(port)};
    ServerProcess second(dir.path(), options);
    // The exit comes first, so the check below that no waiting line was printed speaks for the
    // whole run and not for a moment of it.
    EXPECT_EQ(second.waitForExit(), 1);
    const std::string console = second.output();
    const std::string message = "TARNIKnet_tcpServer_c::init: Can't bind local address.\n";
    ASSERT_GE(console.size(), message.size());
    EXPECT_EQ(console.substr(console.size() - message.size()), message) << console;
    EXPECT_EQ(console.find("waiting for a connection"), std::string::npos);
    // Linux says the address is in use; Windows' socket library refuses a
    // port that another socket holds as access denied (10013).
    const std::string errors = second.errors();
    const std::string said = "woeid-server: cannot listen on port " + std::to_string(port) + ": ";
    // Takes the last occurrence and treats everything after it as the reason, so the comparison
    // also fails if any text follows that line.
    const std::size_t at = errors.rfind(said);
    ASSERT_NE(at, std::string::npos) << errors;
    const std::string reason = errors.substr(at + said.size());
    EXPECT_TRUE(reason == "address in use\n" || reason == "permission denied\n") << errors;
    // The failed start must not disturb the server that holds the port: it still answers.
    if (heldByAServer) {
        Descriptor client = connectTo(port);
        ASSERT_TRUE(client);
        EXPECT_EQ(ask(client.get(), "paris"), kParis);
    }
}

INSTANTIATE_TEST_SUITE_P(E2E, ServerPortHeld, ::testing::Bool(), [](const auto& test) {
    return std::string(test.param ? "ByAnotherServer" : "ByARawListener");
});

// --- Replies ---

struct ReplyCase {
    // Becomes part of the test's name, so it must be unique in the table and made of letters and
    // digits.
    const char* name;
    std::vector<char> request;
    std::string expected;
};

// GoogleTest finds this by argument type and prints the case's name in place of the bytes of its
// request.
void PrintTo(const ReplyCase& c, std::ostream* out) { *out << c.name; }

// Fills the whole block, leaving no zero byte to end the name.
std::vector<char> withoutNul(char fill) { return std::vector<char>(kBlockBytes, fill); }

// Names match whole and in any case, with blanks counting. "London " is not London, and its reply
// shows two blanks: the one asked for and the one before NOT FOUND. In NoNulCut the reply text
// stops at 511 characters, one less than the block, so nothing of NOT FOUND fits after the name.
const ReplyCase kReplyCases[] = {
    {"Found", requestBlock("London"), kLondon},
    {"FoundAnyCase", requestBlock("lONDON"), kLondon},
    {"FirstOfDuplicates", requestBlock("PARIS"), kParis},
    {"LeadingBlankStored", requestBlock(" Lagos"), "4, Lagos,NG,6.524400,3.379200"},
    {"WithoutTheStoredBlank", requestBlock("Lagos"), "Lagos NOT FOUND"},
    {"TrailingBlank", requestBlock("London "), "London  NOT FOUND"},
    {"SmallFloats", requestBlock("tiny"), "5,Tiny,XX,0.100000,-0.100000"},
    {"Empty", requestBlock(""), " NOT FOUND"},
    {"NotFound", requestBlock("Atlantis"), "Atlantis NOT FOUND"},
    {"NoNulCut", withoutNul('q'), std::string(511, 'q')},
};

class ServerReply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ServerReply, AnswersWithOneBlock) {
    // Static, so the cases run in one program share a server, started by the first of them. A case
    // must therefore not count console lines or expect to be the first client; each opens a
    // connection of its own.
    static RunningServer server(kList);
    ASSERT_NE(server.process, nullptr);
    const ReplyCase& c = GetParam();
    Descriptor client = connectTo(server.port);
    ASSERT_TRUE(client);
    EXPECT_EQ(ask(client.get(), c.request), c.expected);
    // The connection goes on after it: the same question gets the same answer.
    EXPECT_EQ(ask(client.get(), c.request), c.expected);
    expectNoSanitizerReport(*server.process);
}

INSTANTIATE_TEST_SUITE_P(E2E, ServerReply, ::testing::ValuesIn(kReplyCases),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(ServerEndToEnd, ManyQueriesOnOneConnectionAlternateWithTheirReplies) {
    ServerAndClient connected(kList);
    ASSERT_TRUE(connected.ready());
    auto& [server, client] = connected;
    for (int round = 0; round < 50; ++round) {
        ASSERT_EQ(ask(client.get(), round % 2 == 0 ? "paris" : "LONDON"),
                  round % 2 == 0 ? kParis : kLondon)
            << "round " << round;
    }
}

// --- Framing ---

TEST(ServerEndToEnd, TwoBlocksInOneSendGetTwoRepliesInOrder) {
    ServerAndClient connected(kList);
    ASSERT_TRUE(connected.ready());
    auto& [server, client] = connected;
    const std::vector<char> both = requestBlocks({"paris", "london"});
    ASSERT_TRUE(sendAll(client.get(), both.data(), both.size()));
    std::vector<char> replies(2 * kBlockBytes);
    ASSERT_TRUE(receiveExactly(client.get(), replies.data(), replies.size()));
    // The first 512 bytes must answer paris and the next 512 london, the order in which they were
    // sent.
    EXPECT_EQ(replyText(std::vector<char>(replies.begin(), replies.begin() + kBlockBytes)), kParis);
    EXPECT_EQ(replyText(std::vector<char>(replies.begin() + kBlockBytes, replies.end())), kLondon);
}

// More requests in one send than a receive takes, ending in part of one:
// every whole one is answered in order, each reply a whole block with zeros
// after its text, with its console line in the same order; the part waits
// for its rest.
TEST(ServerEndToEnd, ManyBlocksAndPartOfOneInOneSendAreAnsweredInOrder) {
    ServerAndClient connected(kList);
    ASSERT_TRUE(connected.ready());
    auto& [server, client] = connected;
    constexpr std::size_t kWhole = 100;
    std::vector<std::string> names;
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < kWhole; ++i) {
        // Odd positions ask for names that differ from one another, and the reply repeats the
        // name, so a lost or swapped reply shows up at its index.
        names.push_back(i % 2 == 0 ? "London" : "x" + std::to_string(i));
        expected.push_back(i % 2 == 0 ? kLondon : "x" + std::to_string(i) + " NOT FOUND");
    }
    std::vector<char> requests = requestBlocks(names);
    const std::vector<char> last = requestBlock("paris");
    // The five letters of the name lie well within these 200 bytes, so only the count of bytes
    // received can tell the server that the request is not whole yet.
    requests.insert(requests.end(), last.begin(), last.begin() + 200);
    ASSERT_TRUE(sendAll(client.get(), requests.data(), requests.size()));
    std::vector<char> replies(kWhole * kBlockBytes);
    ASSERT_TRUE(receiveExactly(client.get(), replies.data(), replies.size()));
    for (std::size_t i = 0; i < kWhole; ++i) {
        const auto block = replies.begin() + static_cast<std::ptrdiff_t>(i * kBlockBytes);
        const std::string text = replyText(std::vector<char>(block, block + kBlockBytes));
        ASSERT_EQ(text, expected[i]) << "reply " << i;
        ASSERT_TRUE(std::all_of(block + static_cast<std::ptrdiff_t>(text.size()),
                                block + kBlockBytes, [](char c) { return c == 0; }))
            << "reply " << i;
    }
    ASSERT_TRUE(sendAll(client.get(), last.data() + 200, kBlockBytes - 200));
    std::vector<char> reply(kBlockBytes);
    ASSERT_TRUE(receiveExactly(client.get(), reply.data(), reply.size()));
    EXPECT_EQ(replyText(reply), kParis);
    expected.push_back(kParis);
    // None of the first 100 requests asks for Paris, so this line can come only from the last one.
    // Once it is there, the lines logged before it are there too.
    ASSERT_TRUE(server.process->waitForLine(std::string("queried ") + kParis));
    EXPECT_EQ(queriedLines(server.process->output()), expected);
}

TEST(ServerEndToEnd, OneBlockInManySmallSendsGetsOneReply) {
    ServerAndClient connected(kList);
    ASSERT_TRUE(connected.ready());
    auto& [server, client] = connected;
    sendAtOnce(client.get());
    const std::vector<char> request = requestBlock("London");
    for (std::size_t offset = 0; offset < kBlockBytes;) {
        // The sizes run 1, 37, 37 and repeat every 75 bytes: offsets 0, 1, 38, then 75, which
        // divides by 3 again. After six such rounds the offset is 450; then come 1, 37 and a last
        // piece of 24, cut short by the minimum to end at exactly 512.
        const std::size_t piece =
            std::min<std::size_t>(offset % 3 == 0 ? 1 : 37, kBlockBytes - offset);
        ASSERT_TRUE(sendAll(client.get(), request.data() + offset, piece));
        offset += piece;
    }
    std::vector<char> reply(kBlockBytes);
    ASSERT_TRUE(receiveExactly(client.get(), reply.data(), reply.size()));
    EXPECT_EQ(replyText(reply), kLondon);
    // Closing only the sending side tells the server that no more requests come while replies can
    // still be read. It then closes in turn, and whatever arrived before that would be a surplus
    // reply.
    ASSERT_TRUE(shutdownSending(client.get()));
    std::string rest;
    EXPECT_TRUE(receiveUntilClose(client.get(), rest));
    EXPECT_EQ(rest.size(), 0U) << "more than one reply";
}

TEST(ServerEndToEnd, APartialBlockIsAnsweredOnlyOnceItsLastByteArrives) {
    ServerAndClient connected(kList);
    ASSERT_TRUE(connected.ready());
    auto& [server, partial] = connected;
    const std::vector<char> request = requestBlock("paris");
    ASSERT_TRUE(sendAll(partial.get(), request.data(), kBlockBytes - 1));
    // Another client's whole query is answered and logged meanwhile.
    Descriptor other = connectTo(server.port);
    ASSERT_TRUE(other);
    EXPECT_EQ(ask(other.get(), "london"), kLondon);
    ASSERT_TRUE(server.process->waitForLine(std::string("queried ") + kLondon));
    // A wait of zero looks only at what has already arrived. The other client's full exchange
    // before it gives the server time in which a premature reply would have come.
    EXPECT_FALSE(waitReadable(partial.get(), std::chrono::milliseconds(0)))
        << "a reply came for a partial block";
    ASSERT_TRUE(sendAll(partial.get(), request.data() + kBlockBytes - 1, 1));
    std::vector<char> reply(kBlockBytes);
    ASSERT_TRUE(receiveExactly(partial.get(), reply.data(), reply.size()));
    EXPECT_EQ(replyText(reply), kParis);
}

TEST(ServerEndToEnd, APartialBlockThenCloseEndsTheConnectionWithoutAReply) {
    ServerAndClient connected(kList);
    ASSERT_TRUE(connected.ready());
    auto& [server, client] = connected;
    const std::vector<char> request = requestBlock("paris");
    // 300 of 512 bytes hold the whole name, so a server that answered at the end of the stream
    // would have something to look up; the test requires silence.
    ASSERT_TRUE(sendAll(client.get(), request.data(), 300));
    ASSERT_TRUE(shutdownSending(client.get()));
    std::string received;
    EXPECT_TRUE(receiveUntilClose(client.get(), received));
    EXPECT_EQ(received.size(), 0U);
    // The server closed first, so anything it printed for that connection
    // stands before the next client's line.
    Descriptor next = connectTo(server.port);
    ASSERT_TRUE(next);
    EXPECT_EQ(ask(next.get(), "london"), kLondon);
    ASSERT_TRUE(server.process->waitForLine(std::string("queried ") + kLondon));
    // A lookup made for the partial block would have left a Paris line before this one.
    EXPECT_EQ(queriedLines(server.process->output()), std::vector<std::string>{kLondon});
}

// --- Connections ---

TEST(ServerEndToEnd, EachConnectionIsAnnouncedWithTheClientAndEachQueryLogged) {
    ServerAndClient connected(kList);
    ASSERT_TRUE(connected.ready());
    auto& [server, client] = connected;
    // The system picks the client's port, so the expected text is built from the client's own
    // socket, whose local port is the one the server sees as the peer's.
    const std::string announced =
        "\n\nnew connection from 127.0.0.1 " + std::to_string(localPort(client.get())) + "\n";
    const std::vector<std::string> requests = {"paris", "nowhere", "LONDON"};
    const std::vector<std::string> replies = {kParis, "nowhere NOT FOUND", kLondon};
    for (std::size_t i = 0; i < requests.size(); ++i) {
        ASSERT_EQ(ask(client.get(), requests[i]), replies[i]);
    }
    // London is asked last and only once here, so its line marks the end of the log for these
    // requests.
    ASSERT_TRUE(server.process->waitForLine("queried " + replies.back()));
    const std::string console = server.process->output();
    const std::size_t at = console.find(announced);
    ASSERT_NE(at, std::string::npos) << console;
    EXPECT_EQ(queriedLines(console.substr(at)), replies);
}

TEST(ServerEndToEnd, ConnectionsAreServedAtTheSameTime) {
    RunningServer server(kList);
    ASSERT_NE(server.process, nullptr);
    std::vector<Descriptor> clients;
    // All eight connect before the first question. A server that finished one connection before
    // taking the next would leave the later clients without an answer.
    for (int i = 0; i < 8; ++i) {
        clients.push_back(connectTo(server.port));
        ASSERT_TRUE(clients.back());
    }
    // Every connection stays open while the others are asked, in turn.
    for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < clients.size(); ++i) {
            // Neighbouring clients ask for different places, and each client switches from round
            // to round: client 0 asks for Paris, then London, then Paris. A reply sent to the
            // neighbour, or one left over from the round before, would not match.
            const bool paris = (i + static_cast<std::size_t>(round)) % 2 == 0;
            ASSERT_EQ(ask(clients[i].get(), paris ? "Paris" : "london"), paris ? kParis : kLondon)
                << "client " << i << " round " << round;
        }
    }
    expectNoSanitizerReport(*server.process);
}

// A client that goes before its reply is sent, or resets in the middle of a
// block, must not take the server down.
TEST(ServerEndToEnd, ClientsThatLeaveEarlyDoNotStopTheServer) {
    RunningServer server(kList);
    ASSERT_NE(server.process, nullptr);
    for (int i = 0; i < 3; ++i) {
        Descriptor leaving = connectTo(server.port);
        ASSERT_TRUE(leaving);
        std::vector<char> many;
        // 64 blocks make 32 KiB of requests, none of whose replies is read, so the reset can
        // arrive while the server still has answers to send.
        for (int block = 0; block < 64; ++block) {
            const std::vector<char> one = requestBlock("london");
            many.insert(many.end(), one.begin(), one.end());
        }
        ASSERT_TRUE(sendAll(leaving.get(), many.data(), many.size()));
        resetAndClose(leaving);
        Descriptor halfway = connectTo(server.port);
        ASSERT_TRUE(halfway);
        // 100 bytes are less than one block, so this reset strikes while the server holds an
        // unfinished request.
        ASSERT_TRUE(sendAll(halfway.get(), many.data(), 100));
        resetAndClose(halfway);
    }
    Descriptor client = connectTo(server.port);
    ASSERT_TRUE(client);
    // After six abrupt ends, a new client must still be served, and by the same process, as the
    // next check confirms.
    EXPECT_EQ(ask(client.get(), "paris"), kParis) << server.process->output();
    EXPECT_TRUE(server.process->running());
    expectNoSanitizerReport(*server.process);
}

}  // namespace
