// A bounded soak of the real server: many client threads mix well-behaved and
// bad conversations for a fixed count of rounds. Every complete request that
// a client waits for gets exactly one correct reply, in order, and the server
// ends with the threads, descriptors and about the memory it began with.
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <random>
#include <thread>

#include "support/console.h"
#include "support/fault_support.h"
#include "support/queries.h"
#include "support/server_process.h"
#include "support/sockets.h"
#include "support/test_run.h"

using namespace faultsupport;
using namespace testsupport;

namespace {

// One thread per SoakClient plays a fixed number of randomly chosen conversations against a single
// server. Each client keeps its own generator and Tally and shares only the constant book, so the
// threads need no lock, and the tallies are added up after the join. A request is counted before
// it is sent and counted as right only when its reply matches, so any gap between the two totals
// is a lost or wrong reply. Conversations that abandon a request leave it out of both. Afterwards
// the server's threads, descriptors and memory are compared with those at rest.
constexpr int kClients = 64;
constexpr int kRounds = 100;
// Growth of the server's resident memory allowed over the whole soak. The
// sanitizers keep freed memory and shadow of their own for a while.
constexpr long kResidentGrowthKiB = kSanitized ? 256L * 1024 : 16L * 1024;

struct Tally {
    long sessions = 0;
    long requests = 0;  // complete requests whose reply was awaited
    long right = 0;     // of those, answered correctly and in order
    std::vector<std::string> faults;

    void fault(const std::string& what) {
        // Keeps the first eight messages only; the request and right counts still show how many
        // replies were lost or wrong.
        if (faults.size() < 8) {
            faults.push_back(what);
        }
    }
    void add(const Tally& other) {
        sessions += other.sessions;
        requests += other.requests;
        right += other.right;
        for (const std::string& f : other.faults) {
            // Going through fault keeps the cap on the sum too: 64 clients with eight messages
            // each would bring 512, and eight remain.
            fault(f);
        }
    }
};

class SoakClient {
public:
    SoakClient(int port, const PlaceBook& book, std::uint32_t seed)
        : port_(port), book_(book), random_(seed) {}

    void round() {
        // Counts rounds, not connections: silentBesideAnother opens two connections and still adds
        // one.
        ++tally_.sessions;
        // Nine kinds, equally likely. The default case takes the value 8, so a new kind needs both
        // a case and a higher upper bound.
        switch (std::uniform_int_distribution<int>(0, 8)(random_)) {
            case 0: conversation(); break;
            case 1: pipelined(); break;
            case 2: bytewise(); break;
            case 3: noise(); break;
            case 4: resetInsideABlock(); break;
            case 5: leaveRepliesUnread(); break;
            case 6: halfCloseAfterABlock(); break;
            case 7: halfCloseInsideABlock(); break;
            default: silentBesideAnother(); break;
        }
    }
    const Tally& tally() const { return tally_; }

private:
    std::vector<char> anyRequest() {
        // Values 2 and 3 both fall through to a known name, so about half the requests are for
        // known names, a quarter for unknown ones and a quarter are random bytes.
        const int kind = std::uniform_int_distribution<int>(0, 3)(random_);
        if (kind == 0) {
            return requestBlock(PlaceBook::unknownName(random_));
        }
        if (kind == 1) {
            return randomBlock(random_);
        }
        return requestBlock(book_.knownName(random_));
    }

    // count blocks, each made by make, in turn.
    template <typename Make>
    static std::vector<std::vector<char>> blocksOf(std::size_t count, Make make) {
        std::vector<std::vector<char>> blocks;
        for (std::size_t i = 0; i < count; ++i) {
            blocks.push_back(make());
        }
        return blocks;
    }

    // A failed connect is recorded here, but the empty descriptor is still returned, so callers
    // must test it before use.
    Descriptor open() {
        Descriptor client = connectTo(port_);
        if (!client) {
            tally_.fault("connect failed");
        }
        return client;
    }

    // Sends the blocks in one piece, then checks one reply per block in order.
    void exchange(int fd, const std::vector<std::vector<char>>& blocks) {
        const std::vector<char> all = joined(blocks);
        // Counted before the send, so a failed send of 32 blocks leaves right 32 short and fails
        // the final comparison.
        tally_.requests += static_cast<long>(blocks.size());
        if (!sendAll(fd, all.data(), all.size())) {
            tally_.fault("send failed");
            return;
        }
        receiveInOrder(fd, blocks);
    }

    void receiveInOrder(int fd, const std::vector<std::vector<char>>& blocks) {
        // Replies carry no number, so order is checked by position: reply i must fit block i. A
        // missing reply ends the loop, while a wrong one does not. If 5 of 32 arrive and fit,
        // right grows by 5 and one fault is noted.
        for (const auto& b : blocks) {
            std::string reply;
            if (!receiveReply(fd, &reply)) {
                tally_.fault("reply missing");
                return;
            }
            if (reply == book_.replyForBlock(b)) {
                ++tally_.right;
            } else {
                tally_.fault("'" + reply + "' instead of '" + book_.replyForBlock(b) + "'");
            }
        }
    }

    // Half-closes and expects the server to end with no reply too many.
    void finish(int fd) {
        // To be called once all awaited replies are read; any left over would count as replies too
        // many.
        shutdownSending(fd);
        if (!endsWithNothingMore(fd)) {
            tally_.fault("the connection did not end cleanly");
        }
    }

    void conversation() {
        Descriptor c = open();
        const int count = std::uniform_int_distribution<int>(1, 8)(random_);
        // The descriptor is tested in the loop condition, so a failed connect sends nothing. Each
        // pass waits for its reply before the next request goes out.
        for (int i = 0; c && i < count; ++i) {
            exchange(c.get(), {anyRequest()});
        }
        if (c) {
            finish(c.get());
        }
    }

    void pipelined() {
        Descriptor c = open();
        if (!c) {
            return;
        }
        // Small enough to sit in the socket buffers without a reader.
        exchange(c.get(), blocksOf(32, [this] { return anyRequest(); }));
        finish(c.get());
    }

    void bytewise() {
        Descriptor c = open();
        if (!c) {
            return;
        }
        sendAtOnce(c.get());
        const std::vector<char> block = anyRequest();
        // Counted by hand because exchange, which otherwise does it, sends its blocks in one
        // piece.
        ++tally_.requests;
        if (!sendBytewise(c.get(), block)) {
            tally_.fault("send failed");
            return;
        }
        receiveInOrder(c.get(), {block});
        finish(c.get());
    }

    void noise() {
        Descriptor c = open();
        if (!c) {
            return;
        }
        exchange(c.get(), blocksOf(4, [this] { return randomBlock(random_); }));
        finish(c.get());
    }

    void resetInsideABlock() {
        Descriptor c = open();
        if (!c) {
            return;
        }
        // The answered request makes sure that the server is serving this connection when the
        // reset comes.
        exchange(c.get(), {anyRequest()});
        const std::vector<char> block = anyRequest();
        // This block is not counted, since no reply is awaited, and the result of the send does
        // not matter for a connection about to be reset.
        sendAll(c.get(), block.data(), 100);
        resetAndClose(c);
    }

    void leaveRepliesUnread() {
        Descriptor c = open();
        if (!c) {
            return;
        }
        // Fifty requests go out without a reader, and none is counted. The connection closes when
        // c leaves scope, whether or not the server has answered by then.
        const std::vector<char> all = joined(blocksOf(50, [this] { return anyRequest(); }));
        sendAll(c.get(), all.data(), all.size());
    }

    void halfCloseAfterABlock() {
        Descriptor c = open();
        if (!c) {
            return;
        }
        const std::vector<char> block = anyRequest();
        ++tally_.requests;
        if (!sendAll(c.get(), block.data(), block.size())) {
            tally_.fault("send failed");
            return;
        }
        shutdownSending(c.get());
        // The reply is read only after the half-close, so the server must still answer a request
        // whose sender has finished sending.
        receiveInOrder(c.get(), {block});
        if (!endsWithNothingMore(c.get())) {
            tally_.fault("the connection did not end after a half-close");
        }
    }

    void halfCloseInsideABlock() {
        Descriptor c = open();
        if (!c) {
            return;
        }
        const std::vector<char> block = anyRequest();
        // One byte more than half: a block of 512 bytes would be cut at 257. The server can never
        // complete it, so finish expects an end without a reply.
        sendAll(c.get(), block.data(), 1 + block.size() / 2);
        finish(c.get());
    }

    void silentBesideAnother() {
        Descriptor silent = open();
        // Runs a whole conversation on a second connection while the first stays open and silent;
        // the silent one must then still be answered.
        conversation();
        if (silent) {
            exchange(silent.get(), {anyRequest()});
            finish(silent.get());
        }
    }

    int port_;
    const PlaceBook& book_;
    std::mt19937 random_;
    Tally tally_;
};

TEST(Soak, MixedClientsLoseNoReplyAndLeaveNothingBehind) {
    const PlaceBook book = PlaceBook::generated(400, 64);
    ServerAtRest rest(book);
    ASSERT_TRUE(rest.ready());
    auto& [server, pid, idle] = rest;
    // Taken once the server is at rest and before any client connects, as the base for the growth
    // check.
    const long residentBefore = residentKiB(pid);
    ASSERT_GT(residentBefore, 0);

    const auto start = std::chrono::steady_clock::now();
    std::vector<SoakClient> clients;
    for (int i = 0; i < kClients; ++i) {
        // Seeds 1000 to 1063 give each client its own sequence of conversations, and the same one
        // on every run of the same build.
        clients.emplace_back(server.port, book, 1000 + i);
    }
    std::vector<std::thread> threads;
    // Threads start only once the vector is full: adding a client may move the others, and each
    // thread holds a reference to its own.
    for (SoakClient& client : clients) {
        threads.emplace_back([&client] {
            for (int r = 0; r < kRounds; ++r) {
                client.round();
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;

    Tally total;
    for (const SoakClient& client : clients) {
        total.add(client.tally());
    }
    for (const std::string& f : total.faults) {
        // Faults fail the test by themselves, because a failed connect or an unclean end leaves
        // the two request totals equal.
        ADD_FAILURE() << f;
    }
    EXPECT_EQ(total.right, total.requests);
    EXPECT_TRUE(server.process->running());

    // Waits for the connections' threads and descriptors to go first, so that the memory read next
    // is that of a server at rest.
    EXPECT_TRUE(settlesTo(pid, idle))
        << "threads " << threadCount(pid) << " (idle " << idle.threads << "), descriptors "
        << descriptorCount(pid) << " (idle " << idle.descriptors << ")";
    const long residentAfter = residentKiB(pid);
    std::printf(
        "soak: %d clients x %d rounds, %ld sessions, %ld awaited requests answered right of %ld, "
        "%.1f s; threads %ld, descriptors %ld at rest; resident %ld KiB before, %ld KiB after\n",
        kClients, kRounds, total.sessions, total.right, total.requests, elapsed.count(),
        threadCount(pid), descriptorCount(pid), residentBefore, residentAfter);
    EXPECT_LE(residentAfter - residentBefore, kResidentGrowthKiB);

    // Connects only after the counts and the memory are read, as it would add to them.
    Descriptor fresh = connectTo(server.port);
    ASSERT_TRUE(fresh);
    const std::string name = book.places()[9].city;
    std::string reply;
    ASSERT_TRUE(ask(fresh.get(), name, &reply));
    EXPECT_EQ(reply, book.replyFor(name));
    EXPECT_EQ(sanitizerReport(server.process->output()), "");
}

}  // namespace
