// The line on standard error that says what a load gave, at start-up and at
// a reload, for every outcome a load can have; and what a reload serves.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>

#include "app/places/load_summary.h"

namespace {

// Puts load outcomes made by hand, with no file read, through the two line writers and the rule
// for what a reload may serve. Each table row pairs an outcome with its start-up line, its reload
// line and that verdict, and one parameterized test checks all three. Two plain tests add an
// abandoned load and a line too long for its buffer.
ListLoad outcomeOf(bool opened, int error, std::size_t places, std::size_t badLines,
                   bool abandoned = false) {
    ListLoad outcome;
    outcome.opened = opened;
    outcome.error = error;
    outcome.places = places;
    outcome.badLines = badLines;
    outcome.abandoned = abandoned;
    return outcome;
}

// The system's wording differs between platforms, so the expected lines take it at run time; the
// copy into a string outlasts later calls of strerror.
std::string reason(int error) { return std::strerror(error); }

// One outcome can read differently in the two lines: start-up goes on with whatever was loaded,
// even nothing, while a reload is served here only when it had no error and gave at least one
// place.
struct SummaryCase {
    const char* name;
    ListLoad outcome;
    std::string startup;
    std::string reload;
    bool served;  // by a reload
};

void PrintTo(const SummaryCase& c, std::ostream* out) { *out << c.name; }

// Stays above the table that reads it: these objects are initialised in the order of their
// definitions.
const std::string kPrevious = "; still serving the previous list\n";

// After EIO with 2 places read, start-up serves those 2, but a reload serves none of them and
// keeps the previous list.
const SummaryCase kSummaryCases[] = {
    {"Loaded", outcomeOf(true, 0, 3, 1),
     "woeid-server: WOEIDLIST.csv: 3 places, 1 lines skipped, loaded in 0.250 s\n",
     "woeid-server: WOEIDLIST.csv: 3 places, 1 lines skipped, loaded in 0.250 s\n", true},
    {"Missing", outcomeOf(false, ENOENT, 0, 0),
     "woeid-server: cannot read WOEIDLIST.csv: " + reason(ENOENT) + "; serving an empty list\n",
     "woeid-server: cannot reload WOEIDLIST.csv: " + reason(ENOENT) + kPrevious, false},
    {"ADirectory", outcomeOf(true, EISDIR, 0, 0),
     "woeid-server: cannot read WOEIDLIST.csv: " + reason(EISDIR) + "; serving an empty list\n",
     "woeid-server: cannot reload WOEIDLIST.csv: " + reason(EISDIR) + kPrevious, false},
    {"OnlyBadLines", outcomeOf(true, 0, 0, 4),
     "woeid-server: WOEIDLIST.csv: 0 places, 4 lines skipped, loaded in 0.250 s\n",
     "woeid-server: cannot reload WOEIDLIST.csv: no usable record" + kPrevious, false},
    {"Empty", outcomeOf(true, 0, 0, 0),
     "woeid-server: WOEIDLIST.csv: 0 places, 0 lines skipped, loaded in 0.250 s\n",
     "woeid-server: cannot reload WOEIDLIST.csv: no usable record" + kPrevious, false},
    {"ReadFailedPartWay", outcomeOf(true, EIO, 2, 0),
     "woeid-server: cannot read WOEIDLIST.csv to its end: " + reason(EIO) +
         "; serving the 2 places before\n",
     "woeid-server: cannot reload WOEIDLIST.csv: " + reason(EIO) + kPrevious, false},
    {"OutOfMemoryPartWay", outcomeOf(true, ENOMEM, 2, 0),
     "woeid-server: cannot read WOEIDLIST.csv to its end: " + reason(ENOMEM) +
         "; serving the 2 places before\n",
     "woeid-server: cannot reload WOEIDLIST.csv: " + reason(ENOMEM) + kPrevious, false},
    {"NoMemoryForTheList", outcomeOf(false, ENOMEM, 0, 0),
     "woeid-server: cannot read WOEIDLIST.csv: " + reason(ENOMEM) + "; serving an empty list\n",
     "woeid-server: cannot reload WOEIDLIST.csv: " + reason(ENOMEM) + kPrevious, false},
};

class LoadSummary : public ::testing::TestWithParam<SummaryCase> {};

TEST_P(LoadSummary, StartUpAndReloadSayWhatTheLoadGave) {
    const SummaryCase& c = GetParam();
    char line[kLoadLineRoom];
    const std::size_t startup =
        writeStartupLoadLine(line, sizeof line, "WOEIDLIST.csv", c.outcome, 0.25);
    EXPECT_EQ(std::string(line, startup), c.startup);
    // The returned length leaves out the terminating zero, which must still be there for strlen to
    // agree.
    EXPECT_EQ(std::strlen(line), startup);
    // Writes over the same buffer, so the start-up line has to be compared before this call.
    const std::size_t reload =
        writeReloadLoadLine(line, sizeof line, "WOEIDLIST.csv", c.outcome, 0.25);
    EXPECT_EQ(std::string(line, reload), c.reload);
    EXPECT_EQ(reloadServable(c.outcome), c.served);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, LoadSummary, ::testing::ValuesIn(kSummaryCases),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(LoadSummary, AnAbandonedLoadIsNotServed) {
    EXPECT_FALSE(reloadServable(outcomeOf(true, 0, 0, 0, true)));
}

// A file name too long for the room is cut, and the line stays a string.
TEST(LoadSummary, ALineTooLongForItsRoomIsCut) {
    const std::string longName(2 * kLoadLineRoom, 'n');
    char line[64];
    const std::size_t length =
        writeReloadLoadLine(line, sizeof line, longName.c_str(), outcomeOf(false, ENOENT, 0, 0), 0);
    EXPECT_EQ(length, sizeof line - 1);
    EXPECT_EQ(std::strlen(line), length);
    // Of the 64 bytes one is the terminating zero. The words before the name take 28, which leaves
    // 35 for the name.
    EXPECT_EQ(std::string(line), "woeid-server: cannot reload " + longName.substr(0, 35));
}

}  // namespace
