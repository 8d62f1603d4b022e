// The console's count of the lines it dropped: those the console did not
// take in time are told at once, those for which no memory could be had once
// for each episode of the shortage, when it is over or at a flush, each
// cause in a line of its own. And a console that takes all it is given (a
// file) drops nothing, however many threads have lines gathered at once.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "app/serving/console.h"
#include "support/console.h"
#include "support/files.h"
#include "support/test_run.h"

namespace {

using Clock = ConsoleDrops::Clock;
using std::chrono::milliseconds;

constexpr const char* kLate = "the console did not take them in time";
constexpr const char* kNoMemory = "no memory to hold them";

std::string notice(int lines, const char* why) {
    return "dropped " + std::to_string(lines) + " console lines: " + why + "\n";
}

// One step of a case: lines dropped for a cause at a time, or the notices
// asked for then, and what they are to say.
struct Step {
    enum Kind { Late, NoMemory, Tell, Flush, TellRefused } kind;
    int atMs;
    int lines;  // dropped
    std::vector<std::string> told;
};

struct DropCase {
    const char* name;
    std::vector<Step> steps;
};

void PrintTo(const DropCase& c, std::ostream* out) { *out << c.name; }

const DropCase kDropCases[] = {
    {"LateLinesAreToldAtOnce",
     {{Step::Late, 0, 3, {}}, {Step::Tell, 1, 0, {notice(3, kLate)}}, {Step::Tell, 2, 0, {}}}},
    {"AShortageIsToldOnceItIsOver",
     {{Step::NoMemory, 0, 2, {}},
      {Step::Tell, 10, 0, {}},
      {Step::NoMemory, 600, 5, {}},
      {Step::Tell, 900, 0, {}},
      {Step::NoMemory, 1500, 1, {}},
      {Step::Tell, 2400, 0, {}},
      {Step::Tell, 2500, 0, {notice(8, kNoMemory)}},
      {Step::Tell, 5000, 0, {}}}},
    {"AShortageThatComesBackIsToldAgain",
     {{Step::NoMemory, 0, 4, {}},
      {Step::Tell, 1000, 0, {notice(4, kNoMemory)}},
      {Step::NoMemory, 3000, 6, {}},
      {Step::Tell, 4000, 0, {notice(6, kNoMemory)}}}},
    {"EachCauseHasALineOfItsOwn",
     {{Step::NoMemory, 0, 7, {}},
      {Step::Late, 100, 2, {}},
      {Step::Tell, 200, 0, {notice(2, kLate)}},
      {Step::Tell, 1100, 0, {notice(7, kNoMemory)}}}},
    {"AFlushTellsAShortageNotYetOver",
     {{Step::NoMemory, 0, 9, {}}, {Step::Flush, 10, 0, {notice(9, kNoMemory)}}}},
    {"ANoticeThatCannotBeKeptWaits",
     {{Step::Late, 0, 1, {}},
      {Step::NoMemory, 0, 1, {}},
      {Step::TellRefused, 1000, 0, {}},
      {Step::NoMemory, 1100, 2, {}},
      {Step::Late, 1100, 1, {}},
      {Step::Tell, 2100, 0, {notice(2, kLate), notice(3, kNoMemory)}}}},
};

class ConsoleDropCount : public ::testing::TestWithParam<DropCase> {};

TEST_P(ConsoleDropCount, TellsEachCauseAsItsRuleSays) {
    ConsoleDrops drops;
    const Clock::time_point start = Clock::now();
    for (const Step& step : GetParam().steps) {
        const Clock::time_point at = start + milliseconds(step.atMs);
        std::vector<std::string> told;
        const auto keep = [&](const char* text, std::size_t length) {
            told.emplace_back(text, length);
            return true;
        };
        switch (step.kind) {
            case Step::Late: drops.late(static_cast<std::size_t>(step.lines)); break;
            case Step::NoMemory: drops.noMemory(static_cast<std::size_t>(step.lines), at); break;
            case Step::Tell: drops.tell(at, false, keep); break;
            case Step::Flush: drops.tell(at, true, keep); break;
            case Step::TellRefused:
                drops.tell(at, true, [](const char*, std::size_t) { return false; });
                break;
        }
        EXPECT_EQ(told, step.told) << "at " << step.atMs << " ms";
    }
    EXPECT_FALSE(drops.any()) << "every drop is told in the end";
}

INSTANTIATE_TEST_SUITE_P(Console, ConsoleDropCount, ::testing::ValuesIn(kDropCases),
                         [](const auto& test) { return std::string(test.param.name); });

// The lines of a console, and those its notices say were dropped.
std::size_t droppedIn(const std::string& console) {
    std::size_t dropped = 0;
    constexpr char kNotice[] = "dropped ";
    for (std::size_t at = console.find(kNotice); at != std::string::npos;
         at = console.find(kNotice, at + 1)) {
        dropped += std::strtoul(console.c_str() + at + sizeof kNotice - 1, nullptr, 10);
    }
    return dropped;
}

// Connection threads between requests, each with less than a buffer
// gathered, as when many clients ask now and then: the writer's collecting
// finds far more than the backlog holds. A file takes it all, so every line
// is written, each thread's in its order, and none is dropped.
TEST(ConsoleWriter, AFileGetsEveryLineOfManyThreadsGatheredAtOnce) {
    // 300 threads, each 64 lines of 110 bytes (7 KiB, short of a buffer):
    // twice what the backlog holds.
    constexpr int kThreads = 300;
    constexpr int kLines = 64;
    const std::size_t expected = static_cast<std::size_t>(kThreads) * kLines;
    const testsupport::TempDir dir;
    const std::string file = dir.write("console.txt", "");
    std::fflush(stdout);
    const int saved = testsupport::moveStdoutTo(file);
    ASSERT_GE(saved, 0);
    setConsoleMode(ConsoleMode::Gathered);

    std::mutex lock;
    std::condition_variable changed;
    int gathered = 0;
    bool release = false;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string filler(88, 'x');
            for (int i = 0; i < kLines; ++i) {
                consoleLine("thread %4d line %3d %s\n", t, i, filler.c_str());
            }
            std::unique_lock<std::mutex> hold(lock);
            ++gathered;
            changed.notify_all();
            // The lines wait in this thread's buffer until the writer collects them.
            changed.wait(hold, [&] { return release; });
            hold.unlock();
            endConsoleThread();
        });
    }
    {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return gathered == kThreads; });
    }
    // Every thread's lines are gathered before the writer starts, so that
    // its first round finds them all at once.
    startConsoleWriter();
    std::string console;
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kGenerousWait;
    for (;;) {
        console = testsupport::readFile(file);
        const std::size_t lines = testsupport::countOf(console, " line ");
        if (lines + droppedIn(console) >= expected || std::chrono::steady_clock::now() > deadline) {
            break;
        }
        // A file cannot be waited on: it is read again a little later.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    {
        std::lock_guard<std::mutex> hold(lock);
        release = true;
    }
    changed.notify_all();
    for (auto& thread : threads) {
        thread.join();
    }
    flushConsole();
    setConsoleMode(ConsoleMode::Direct);
    testsupport::restoreStdout(saved);

    EXPECT_EQ(droppedIn(console), 0U);
    std::map<int, int> next;
    int outOfOrder = 0;
    for (const std::string& line : testsupport::linesOf(console)) {
        if (line.rfind("dropped ", 0) == 0) {
            continue;  // counted above
        }
        int t = -1;
        int i = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d", &t, &i), 2) << line;
        outOfOrder += i != next[t]++ ? 1 : 0;
    }
    EXPECT_EQ(outOfOrder, 0);
    int whole = 0;
    for (const auto& [thread, count] : next) {
        whole += count == kLines ? 1 : 0;
    }
    EXPECT_EQ(whole, kThreads) << "threads with every line written";
}

}  // namespace
