// How the event mode's loops share the connections of their one listener:
// the rule each loop follows, and the real loops on a real listener, where
// every loop ends with its share whether clients come one at a time (the
// loop the system wakes first would otherwise take them all) or at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "app/places/served_list.h"
#include "app/serving/console.h"
#include "app/serving/event_loops.h"
#include "app/serving/server_options.h"
#include "app/serving/session.h"
#include "support/console.h"
#include "support/loaded_list.h"
#include "support/queries.h"
#include "support/sockets.h"
#include "support/test_run.h"
#include "tarnik/tarnik.h"

namespace {

using namespace testsupport;

constexpr const char* kLondon = "1,London,GB,51.507401,-0.127800";

struct SpreadCase {
    const char* name;
    std::vector<std::size_t> held;
    std::vector<bool> takesNext;
    std::vector<bool> resting;  // none when empty
};

void PrintTo(const SpreadCase& c, std::ostream* out) { *out << c.name; }

const SpreadCase kSpreadCases[] = {
    {"NoneHeldAllTake", {0, 0, 0}, {true, true, true}, {}},
    {"TheFewestTake", {2, 1, 1}, {false, true, true}, {}},
    {"OneAboveTheRestStandsAside", {4, 3, 3, 3, 3}, {false, true, true, true, true}, {}},
    {"OnlyTheEmptyOneTakes", {3, 0, 3}, {false, true, false}, {}},
    {"ALoneLoopAlwaysTakes", {7}, {true}, {}},
    // A loop short of descriptors or memory takes nothing: the others share
    // without it, and the one resting does not hold them back.
    {"TheRestingAreLeftOut", {3, 0, 3}, {true, true, true}, {false, true, false}},
    {"AllButOneResting", {5, 1, 2}, {true, true, true}, {false, true, true}},
};

class Spread : public ::testing::TestWithParam<SpreadCase> {};

// Who takes the next connection, and who is woken to: only a loop standing
// aside that would take it. (A loop that rests still answers for itself: it
// does not ask while it rests.)
TEST_P(Spread, TheLoopsThatHoldTheFewestTakeTheNextAndThoseStandingAsideAreWokenForIt) {
    const SpreadCase& c = GetParam();
    ConnectionSpread spread;
    ASSERT_TRUE(spread.open(c.held.size()));
    for (std::size_t loop = 0; loop < c.held.size(); ++loop) {
        spread.hold(loop, c.held[loop]);
    }
    for (std::size_t loop = 0; loop < c.held.size(); ++loop) {
        spread.setResting(loop, c.resting.size() > loop && c.resting[loop]);
    }
    for (std::size_t loop = 0; loop < c.held.size(); ++loop) {
        EXPECT_EQ(spread.takesNext(loop), c.takesNext[loop]) << "loop " << loop;
        EXPECT_FALSE(spread.toWake(loop)) << "loop " << loop << " does not stand aside";
        spread.standAside(loop);
        EXPECT_EQ(spread.toWake(loop), c.takesNext[loop]) << "loop " << loop;
        spread.comeBack(loop);
        EXPECT_FALSE(spread.toWake(loop)) << "loop " << loop;
    }
}

INSTANTIATE_TEST_SUITE_P(EventLoops, Spread, ::testing::ValuesIn(kSpreadCases),
                         [](const auto& test) { return std::string(test.param.name); });

constexpr int kLoops = 3;

// The real loops on a listener of 127.0.0.1, until the test ends: then the
// clients are gone and the loops stop.
class SharedListener : public ::testing::Test {
protected:
    void SetUp() override {
        // The loops end at the process's stop request, which stays made:
        // each of these tests runs in a process of its own, as ctest runs it.
        if (tarnik::stopRequested()) {
            GTEST_SKIP() << "an earlier test of this process requested the stop";
        }
        ensureRuntime();
        setConsoleMode(ConsoleMode::Direct);
        ASSERT_EQ(tarnik::watchStopRequests(), 0);
        ASSERT_EQ(listener_.init(0, "127.0.0.1"), 1);
        port_ = listener_.getLocalPort();
        ASSERT_EQ(loops_.start(listener_, kLoops), 0);
        loops_.go();
        started_ = true;
    }

    void TearDown() override {
        if (!started_) {
            return;
        }
        clients.clear();
        tarnik::requestStop();
        loops_.waitUntilNotAccepting();
        listener_.close();
        loops_.join();
        flushConsole();
        endConsoleThread();
    }

    // What each loop holds: every client has been answered, so the loop
    // that took it has said so since.
    std::vector<std::size_t> held() const {
        std::vector<std::size_t> counts(kLoops);
        for (std::size_t loop = 0; loop < counts.size(); ++loop) {
            counts[loop] = loops_.spread().held(loop);
        }
        return counts;
    }

    std::vector<Descriptor> clients;
    int port_ = 0;
    bool started_ = false;

private:
    StdoutCapture console_;
    std::unique_ptr<ServedList> list_ = servedList("1,London,GB,51.5074,-0.1278\n");
    ServerOptions options_;
    ServingPolicy policy_{*list_, options_};
    EventLoops loops_{policy_};
    TARNIKnet_blockingTcpServer_c listener_;
};

// One client at a time, each answered before the next comes: every loop
// takes the same share.
TEST_F(SharedListener, ClientsOneAtATimeAreSharedEvenly) {
    for (int i = 0; i < 3 * kLoops; ++i) {
        clients.push_back(connectTo(port_));
        ASSERT_TRUE(clients.back());
        EXPECT_EQ(ask(clients.back().get(), "london"), kLondon) << "client " << i;
    }
    EXPECT_EQ(held(), std::vector<std::size_t>(kLoops, 3));
}

// Clients all at once, then answered: no loop holds two more than another.
TEST_F(SharedListener, ClientsAllAtOnceAreSharedWithinOne) {
    for (int i = 0; i < 4 * kLoops; ++i) {
        clients.push_back(beginConnect(port_));
        ASSERT_TRUE(clients.back());
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
        EXPECT_EQ(ask(clients[i].get(), "london"), kLondon) << "client " << i;
    }
    const std::vector<std::size_t> counts = held();
    const auto [fewest, most] = std::minmax_element(counts.begin(), counts.end());
    EXPECT_LE(*most - *fewest, 1u) << counts[0] << " " << counts[1] << " " << counts[2];
}

}  // namespace
