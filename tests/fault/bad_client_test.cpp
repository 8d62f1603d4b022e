// Clients that misbehave, one kind per case, against the real server: after
// each, the server still runs, answers a fresh client correctly, and has
// given back the thread and descriptor of the bad one.
#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <random>
#include <thread>

#include "support/console.h"
#include "support/fault_support.h"
#include "support/queries.h"
#include "support/server_process.h"
#include "support/sockets.h"

using namespace faultsupport;
using namespace testsupport;

namespace {

// Each bad client is one function that plays a single conversation through the Scene it is handed,
// and kBadClients turns every such function into a test of its own. The test body starts a server,
// notes its thread and descriptor counts at rest, and runs the function. It then waits for the
// counts to come back, checks that the process still runs, and puts four questions through a fresh
// connection. Expected replies come from the same PlaceBook the server was started with, so no
// answer is written out by hand.
struct Scene {
    int port;
    // Both references point into the test body, so a thread that uses the scene has to be joined
    // before the function returns.
    const PlaceBook& book;
    ServerProcess& process;
};

struct BadClient {
    const char* name;
    // Returns void because the ASSERT macros need that; a function reports its failures through
    // the test framework alone.
    void (*act)(const Scene&);
};

// Uses EXPECT because ASSERT cannot stand in a function that returns a value. After a failed ask
// the comparison still runs, so one lost reply may show as two failures.
std::string expectAnswer(int fd, const PlaceBook& book, const std::string& name) {
    std::string reply;
    EXPECT_TRUE(ask(fd, name, &reply)) << "no reply to '" << name << "'";
    EXPECT_EQ(reply, book.replyFor(name));
    return reply;
}

void resetInTheMiddleOfABlock(const Scene& scene) {
    Descriptor client = connectTo(scene.port);
    ASSERT_TRUE(client);
    // A full exchange first proves that the server is already serving this connection, so the
    // reset strikes between blocks of a live conversation and not a connection still waiting to be
    // accepted.
    expectAnswer(client.get(), scene.book, scene.book.places()[1].city);
    const std::vector<char> block = requestBlock(scene.book.places()[2].city);
    ASSERT_TRUE(sendAll(client.get(), block.data(), 100));
    resetAndClose(client);
}

void closeWithoutReadingReplies(const Scene& scene) {
    // With nobody reading, the requests and their replies must fit in the socket buffers, or
    // sendAll would wait for good; stopsReadingItsReplies uses a far larger count to get just that
    // stall.
    constexpr int kRequests = 200;
    Descriptor client = connectTo(scene.port);
    ASSERT_TRUE(client);
    std::mt19937 random(200);
    const std::vector<char> requests = requestBlocks(scene.book.names(random, kRequests));
    ASSERT_TRUE(sendAll(client.get(), requests.data(), requests.size()));
    // Unread replies make this close a reset; the server's next writes then
    // meet a broken connection.
    client.reset();
}

void oneByteAtATime(const Scene& scene) {
    Descriptor client = connectTo(scene.port);
    ASSERT_TRUE(client);
    sendAtOnce(client.get());
    std::mt19937 random(1);
    // One known and one unknown name go over the same connection, so the server must also find
    // where the second block begins. The braces are evaluated left to right, which keeps the two
    // draws in a fixed order.
    for (const std::string& name : {scene.book.knownName(random), PlaceBook::unknownName(random)}) {
        ASSERT_TRUE(sendBytewise(client.get(), requestBlock(name)));
        std::string reply;
        ASSERT_TRUE(receiveReply(client.get(), &reply));
        EXPECT_EQ(reply, scene.book.replyFor(name));
    }
}

void randomBytes(const Scene& scene) {
    constexpr int kBlocks = 64;
    Descriptor client = connectTo(scene.port);
    ASSERT_TRUE(client);
    std::mt19937 random(512);
    int withoutNul = 0;
    for (int i = 0; i < kBlocks; ++i) {
        const std::vector<char> block = randomBlock(random);
        // Counts the blocks that hold no NUL at all, where nothing marks the end of the name; the
        // check after the loop needs some of each kind.
        withoutNul += std::find(block.begin(), block.end(), '\0') == block.end() ? 1 : 0;
        ASSERT_TRUE(sendAll(client.get(), block.data(), block.size()));
        std::string reply;
        ASSERT_TRUE(receiveReply(client.get(), &reply)) << "block " << i;
        EXPECT_EQ(reply, scene.book.replyForBlock(block)) << "block " << i;
    }
    // Both kinds of block were sent: cut and uncut replies.
    EXPECT_GT(withoutNul, 0);
    // Of 64 blocks, between 1 and 63 may lack a NUL. This tests the input and not the server, so a
    // new seed or a smaller kBlocks can fail it.
    EXPECT_LT(withoutNul, kBlocks);
}

void manyRequestsInOnePiece(const Scene& scene) {
    constexpr int kRequests = 2048;
    Descriptor client = connectTo(scene.port);
    ASSERT_TRUE(client);
    std::mt19937 random(2048);
    const std::vector<std::string> names = scene.book.names(random, kRequests, 5);
    std::vector<std::string> expected;
    for (const std::string& name : names) {
        expected.push_back(scene.book.replyFor(name));
    }
    const std::vector<char> requests = requestBlocks(names);
    // Replies are read while the requests are still going out, as a client
    // that pipelines must.
    std::vector<std::string> replies;
    // Only this thread touches replies until the join, and expected is complete before it starts,
    // so neither needs a lock.
    std::thread reader([&] {
        std::string reply;
        // Stops at the expected count, so a surplus reply stays in the stream for the last check
        // to find, and a connection that ends early ends the loop.
        while (replies.size() < expected.size() && receiveReply(client.get(), &reply)) {
            replies.push_back(reply);
        }
    });
    // The result is kept and asserted only after the join: an ASSERT that returned here would
    // destroy a running std::thread, which terminates the whole test program.
    const bool sent = sendAll(client.get(), requests.data(), requests.size());
    reader.join();
    ASSERT_TRUE(sent);
    ASSERT_EQ(replies.size(), expected.size());
    int wrong = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Every mismatch is counted but only the first five are printed: with 12 wrong replies,
        // five are shown and the check below reports 12.
        if (replies[i] != expected[i] && wrong++ < 5) {
            ADD_FAILURE() << "reply " << i << " is '" << replies[i] << "', expected '"
                          << expected[i] << "'";
        }
    }
    EXPECT_EQ(wrong, 0);
    // The server ends its side only after it has seen the end of the requests, so this must come
    // before the wait for the end of the stream.
    shutdownSending(client.get());
    EXPECT_TRUE(endsWithNothingMore(client.get())) << "a reply too many";
}

void halfCloseAfterAWholeBlock(const Scene& scene) {
    Descriptor client = connectTo(scene.port);
    ASSERT_TRUE(client);
    const std::string name = scene.book.places()[4].city;
    const std::vector<char> block = requestBlock(name);
    ASSERT_TRUE(sendAll(client.get(), block.data(), block.size()));
    // The end of input may reach the server together with the block, and must not cost the client
    // its reply.
    ASSERT_TRUE(shutdownSending(client.get()));
    std::string reply;
    ASSERT_TRUE(receiveReply(client.get(), &reply));
    EXPECT_EQ(reply, scene.book.replyFor(name));
    EXPECT_TRUE(endsWithNothingMore(client.get()));
}

void halfCloseInsideABlock(const Scene& scene) {
    Descriptor client = connectTo(scene.port);
    ASSERT_TRUE(client);
    const std::vector<char> block = requestBlock(scene.book.places()[5].city);
    ASSERT_TRUE(sendAll(client.get(), block.data(), 300));
    ASSERT_TRUE(shutdownSending(client.get()));
    // A partial block gets no reply: the server just ends the connection.
    EXPECT_TRUE(endsWithNothingMore(client.get()));
}

void silentWhileOthersAreServed(const Scene& scene) {
    Descriptor silent = connectTo(scene.port);
    ASSERT_TRUE(silent);
    std::mt19937 random(3);
    std::vector<std::thread> others;
    for (int i = 0; i < 8; ++i) {
        const std::string first = scene.book.knownName(random);
        const std::string second = PlaceBook::unknownName(random);
        // The names are drawn on the main thread and copied in: the generator is not safe to
        // share, and first and second are gone after this pass of the loop while the thread may
        // still run.
        others.emplace_back([&scene, first, second] {
            Descriptor client = connectTo(scene.port);
            ASSERT_TRUE(client);
            expectAnswer(client.get(), scene.book, first);
            expectAnswer(client.get(), scene.book, second);
        });
    }
    for (std::thread& t : others) {
        t.join();
    }
    // The silent one was kept, and is answered once it speaks.
    expectAnswer(silent.get(), scene.book, scene.book.places()[6].city);
}

// A client that sends far more requests than any buffer holds and reads no
// reply: the server stops reading its requests while its replies wait, so
// its memory stays put, and it serves others meanwhile; once the client
// reads, every reply comes, in order.
void stopsReadingItsReplies(const Scene& scene) {
    constexpr int kRequests = 40000;  // 20 MB each way
    // 8 MiB is well under the 20 MB of replies, so a server that hoarded them all would go past
    // it.
    constexpr long kMostGrowthKiB = 8 * 1024;
    Descriptor client = connectTo(scene.port);
    ASSERT_TRUE(client);
    const pid_t pid = scene.process.pid();
    const long residentBefore = residentKiB(pid);
    const std::string name = scene.book.places()[8].city;
    const std::vector<char> block = requestBlock(name);
    std::atomic<long> blocksSent{0};
    std::atomic<bool> sendFailed{false};
    std::thread sender([&] {
        for (int i = 0; i < kRequests; ++i) {
            if (!sendAll(client.get(), block.data(), block.size())) {
                sendFailed = true;
                return;
            }
            ++blocksSent;
        }
    });
    // The sender stalls once the server has stopped reading: no event says
    // so, so its progress is watched.
    long seen = -1;
    const bool stalled = pollUntil(
        [&] {
            const long now = blocksSent.load();
            // Two equal counts in a row mean a stall: 9000, 12000, 12000 ends the wait at the
            // third look. As seen starts at -1, the first look cannot match.
            const bool still = now == seen;
            seen = now;
            // A sender that got everything through also ends the wait, and the check on blocksSent
            // below then fails at once instead of after the time limit.
            return still || now == kRequests;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(200));
    EXPECT_TRUE(stalled);
    EXPECT_LT(blocksSent.load(), kRequests) << "every request went in without a reply read";
    EXPECT_LE(residentKiB(pid) - residentBefore, kMostGrowthKiB);
    Descriptor other = connectTo(scene.port);
    ASSERT_TRUE(other);
    expectAnswer(other.get(), scene.book, scene.book.places()[9].city);

    int right = 0;
    std::string reply;
    // Reading makes room for the server's replies, so it takes requests again and the sender moves
    // on. The join has to follow this loop, since the sender cannot finish before it.
    for (int i = 0; i < kRequests && receiveReply(client.get(), &reply); ++i) {
        right += reply == scene.book.replyFor(name) ? 1 : 0;
    }
    sender.join();
    EXPECT_FALSE(sendFailed.load());
    EXPECT_EQ(right, kRequests);
}

// Test names and failure messages show the kind by name.
void PrintTo(const BadClient& kind, std::ostream* out) { *out << kind.name; }

// A function runs only if it has a row here.
const BadClient kBadClients[] = {
    {"ResetInTheMiddleOfABlock", resetInTheMiddleOfABlock},
    {"CloseWithoutReadingReplies", closeWithoutReadingReplies},
    {"OneByteAtATime", oneByteAtATime},
    {"RandomBytes", randomBytes},
    {"ManyRequestsInOnePiece", manyRequestsInOnePiece},
    {"HalfCloseAfterAWholeBlock", halfCloseAfterAWholeBlock},
    {"HalfCloseInsideABlock", halfCloseInsideABlock},
    {"SilentWhileOthersAreServed", silentWhileOthersAreServed},
    {"StopsReadingItsReplies", stopsReadingItsReplies},
};

class BadClientTest : public ::testing::TestWithParam<BadClient> {};

TEST_P(BadClientTest, ServerGoesOnServingAndGivesItsResourcesBack) {
    const PlaceBook book = PlaceBook::generated(300, 7);
    ServerAtRest rest(book);
    ASSERT_TRUE(rest.ready());
    auto& [server, pid, idle] = rest;

    // A failed ASSERT inside the function returns only from that function, so the checks below run
    // even then.
    GetParam().act(Scene{server.port, book, *server.process});

    // Done before the fresh client connects, since that client would itself add to the counts. It
    // has to wait, as the server cleans up some time after the client has gone.
    EXPECT_TRUE(settlesTo(pid, idle))
        << "threads " << threadCount(pid) << " (idle " << idle.threads << "), descriptors "
        << descriptorCount(pid) << " (idle " << idle.descriptors << ")";
    // The message is evaluated only on failure, so waitForExit is not called on a server that
    // still runs.
    ASSERT_TRUE(server.process->running()) << "exit status " << server.process->waitForExit();
    Descriptor fresh = connectTo(server.port);
    ASSERT_TRUE(fresh);
    std::mt19937 random(4);
    for (int i = 0; i < 4; ++i) {
        expectAnswer(fresh.get(), book,
                     i % 2 == 0 ? book.knownName(random) : PlaceBook::unknownName(random));
    }
    EXPECT_EQ(sanitizerReport(server.process->output()), "");
}

// The framework wants these names unique and made of letters, digits and underscores only, which
// binds the names in kBadClients.
std::string badClientName(const ::testing::TestParamInfo<BadClient>& kind) {
    return kind.param.name;
}

INSTANTIATE_TEST_SUITE_P(Kinds, BadClientTest, ::testing::ValuesIn(kBadClients), badClientName);

}  // namespace
