// The console's count of the lines it dropped: those the console did not
// take in time are told at once, those for which no memory could be had once
// for each episode of the shortage, when it is over or at a flush, each
// cause in a line of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "app/serving/console.h"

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

}  // namespace
