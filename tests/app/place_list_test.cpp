// The place list: what a list file loads into, what is printed while loading
// and listing, and which record a name finds.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "app/places/place_list.h"
#include "support/console.h"
#include "support/files.h"
#include "support/pages.h"

namespace {

using testsupport::StdoutCapture;
using testsupport::TempDir;

// Most tests write a small list file to a temporary directory, load it into a WoEIDList under a
// console capture, and compare the printed text, the stored record texts and the results of find
// with literal expectations. Tables of named cases feed the parameterized suites for loading,
// memory, abandoning, trimming and lookup; plain tests cover appending, missing files, listing and
// memory release. load() does the usual round and hands back list, path and console text, and
// records() turns a list into comparable strings. A capture is finished before its text is
// compared, and a new one is opened for the next output.
constexpr const char* kError = "Error reading problem\n";

// A record in the list's own five-column form.
std::string text(const WoEID& place) {
    // A list line has at most 255 characters and "%f" of a float at most 47, as for -3.4e38 with
    // its 39 digits, sign and decimals, so a record from a list fits here uncut.
    char line[1024];
    std::snprintf(line, sizeof line, "%d,%s,%s,%f,%f", place.id, place.city, place.country,
                  static_cast<double>(place.value1), static_cast<double>(place.value2));
    return line;
}

// The records' texts in file order, as the listing and the replies send them.
std::vector<std::string> records(const WoEIDList& list) {
    std::vector<std::string> all;
    for (std::size_t i = 0; i < list.size(); ++i) {
        // Copies the text into a string of its own, so the result stays valid after the list is
        // gone.
        all.emplace_back(list.place(i).text());
    }
    return all;
}

// What one load leaves behind. The list sits behind a pointer so that the struct can be returned
// by move and a test can destroy the list early with reset(); the path is kept because the first
// printed line repeats it.
struct Loaded {
    std::unique_ptr<WoEIDList> list = std::make_unique<WoEIDList>();
    std::string path;
    std::string printed;
};

Loaded load(const std::string& content) {
    TempDir dir;
    Loaded loaded;
    loaded.path = dir.write("WOEIDLIST.csv", content);
    // The capture starts after the file is written and ends before the return, so printed holds
    // the output of this load alone. The directory goes out of scope on return, and from then on
    // the tests use just what the list holds in memory.
    StdoutCapture console;
    loaded.list->load(loaded.path.c_str());
    loaded.printed = console.finish();
    return loaded;
}

std::string repeat(int times, const std::string& piece) {
    std::string all;
    for (int i = 0; i < times; ++i) {
        all += piece;
    }
    return all;
}

// A record line of exactly `length` characters, line end not counted.
std::string recordOfLength(int length, int id = 1) {
    const std::string head = std::to_string(id) + ",";
    const std::string tail = ",GB,1.5,2.5";
    // The city takes up what the other columns leave: for length 255 and id 1 the head has 2
    // characters and the tail 11, so 242 times 'c'. The length must be at least head plus tail, as
    // the unsigned subtraction would wrap round below that.
    return head + std::string(static_cast<std::size_t>(length) - head.size() - tail.size(), 'c') +
           tail;
}

std::string expectedRecordOfLength(int length, int id = 1) {
    const std::string head = std::to_string(id) + ",";
    const std::string tail = ",GB,1.500000,2.500000";
    // The 11 is the size of the short tail in recordOfLength, not of the one above, so that both
    // functions make the same city. The stored tail has 21 characters, so a 255-character line
    // gives a text of 265. Change the tail in one function and this number must follow.
    return head + std::string(static_cast<std::size_t>(length) - head.size() - 11, 'c') + tail;
}

// --- Loading ---

struct LoadCase {
    // Becomes part of the GoogleTest test name, so it must be unique in its table and made of
    // letters and digits.
    const char* name;
    std::string content;
    int errors;  // "Error reading problem" lines
    std::vector<std::string> expected;
};

// GoogleTest finds this overload through the argument's type and shows the case by name in failure
// messages instead of dumping the struct's contents.
void PrintTo(const LoadCase& c, std::ostream* out) { *out << c.name; }

const std::string kLondon = "1,London,GB,51.5074,-0.1278";
// The columns are stored as floats and printed with six decimals, so 51.5074 comes back as
// 51.507401, the nearest float. The expected texts carry these rounded digits, not those of the
// file.
const std::string kLondonRecord = "1,London,GB,51.507401,-0.127800";
const std::string kParis = "2,Paris,FR,48.8566,2.3522";
const std::string kParisRecord = "2,Paris,FR,48.856602,2.352200";

// Both load tests run every row. The long-line rows are cut to measure: "1," and 253 'x' make 255
// characters, so a reader that split the line there would take "9,Bogus,XX,1.5,2.5" for a record;
// one NUL and 254 'x' do the same for the NUL row. The very long line has 80 times 19, that is
// 1520 characters, and must still count as one error, not one per piece.
const LoadCase kLoadCases[] = {
    {"FiveColumns", kLondon + "\n", 0, {kLondonRecord}},
    {"FourColumns", "1,London,GB,51.5074\n", 1, {}},
    {"EmptyCity", "1,,GB,51.5,-0.1\n", 1, {}},
    {"EmptyCountry", "1,London,,51.5,-0.1\n", 1, {}},
    {"HeadingLine", "id,city,country,latitude,longitude\n", 1, {}},
    {"NumberNotANumber", "1,London,GB,north,-0.1\n", 1, {}},
    {"SixColumnsTheSixthIgnored",
     "7,Rome,IT,41.9,12.5,capital\n",
     0,
     {"7,Rome,IT,41.900002,12.500000"}},
    {"TextAfterTheFifthNumberIgnored", kLondon + " and more\n", 0, {kLondonRecord}},
    {"BlankAndEmptyLinesSkippedSilently",
     "\n   \t \n\r\n" + kLondon + "\n\n \n",
     0,
     {kLondonRecord}},
    {"CarriageReturnLineFeed",
     kLondon + "\r\n" + kParis + "\r\n",
     0,
     {kLondonRecord, kParisRecord}},
    {"LastLineWithoutLineEnd", kLondon + "\n" + kParis, 0, {kLondonRecord, kParisRecord}},
    {"LeadingWhiteSpaceOfTheLineTrimmed", " \t " + kLondon + "\n", 0, {kLondonRecord}},
    {"LeadingBlankOfTheCityKept",
     "4, Lagos,NG,6.5244,3.3792\n",
     0,
     {"4, Lagos,NG,6.524400,3.379200"}},
    {"BlanksInsideTextColumnsKept",
     "5,New York,US of A,40.7128,-74.006\n",
     0,
     {"5,New York,US of A,40.712799,-74.005997"}},
    {"SignedIds",
     "-3,Below,XX,1.5,2.5\n+4,Above,XX,1.5,2.5\n",
     0,
     {"-3,Below,XX,1.500000,2.500000", "4,Above,XX,1.500000,2.500000"}},
    // An id outside the 32-bit range is not clipped into it: the line is bad.
    {"IdFarAboveThe32BitRange", "99999999999999999999,Big,XX,1,2\n", 1, {}},
    {"IdJustAboveThe32BitRange", "2147483648,Big,XX,1,2\n", 1, {}},
    {"IdJustBelowThe32BitRange", "-2147483649,Small,XX,1,2\n", 1, {}},
    {"IdsAtThe32BitBounds",
     "2147483647,Top,XX,1,2\n-2147483648,Bottom,XX,1,2\n",
     0,
     {"2147483647,Top,XX,1.000000,2.000000", "-2147483648,Bottom,XX,1.000000,2.000000"}},
    {"IdWithLeadingZeros", "007,Bond,GB,1,2\n", 0, {"7,Bond,GB,1.000000,2.000000"}},
    {"IdWithoutDigits", "-,Sign,XX,1,2\n", 1, {}},
    {"FloatsWidenedWithSixDecimals", "8,Tiny,XX,0.1,-0.1\n", 0, {"8,Tiny,XX,0.100000,-0.100000"}},
    {"DuplicatesStayInFileOrder",
     kParis + "\n3,PARIS,US,33.6609,-95.5555\n9,paris,XX,0,0\n",
     0,
     {kParisRecord, "3,PARIS,US,33.660900,-95.555496", "9,paris,XX,0.000000,0.000000"}},
    {"BadLinesBetweenGoodOnes",
     kLondon + "\nnonsense\n" + kParis + "\n1,2\n",
     2,
     {kLondonRecord, kParisRecord}},
    {"BytesAboveSeventyFStoredAsTheyAre",
     "6,S\xc3\xa3o Paulo,BR,-23.5505,-46.6333\n",
     0,
     {"6,S\xc3\xa3o Paulo,BR,-23.550501,-46.633301"}},
    // Line lengths around the 255 characters a record line may have.
    {"Length254", recordOfLength(254) + "\n", 0, {expectedRecordOfLength(254)}},
    {"Length254CarriageReturnLineFeed",
     recordOfLength(254) + "\r\n",
     0,
     {expectedRecordOfLength(254)}},
    {"Length255",
     recordOfLength(255) + "\n" + kParis + "\n",
     0,
     {expectedRecordOfLength(255), kParisRecord}},
    {"Length255CarriageReturnLineFeed",
     recordOfLength(255) + "\r\n" + kParis + "\r\n",
     0,
     {expectedRecordOfLength(255), kParisRecord}},
    {"Length255AtTheEndOfTheFile", recordOfLength(255), 0, {expectedRecordOfLength(255)}},
    {"Length256Rejected", recordOfLength(256) + "\n" + kParis + "\n", 1, {kParisRecord}},
    {"Length256AtTheEndOfTheFileRejected", kParis + "\n" + recordOfLength(256), 1, {kParisRecord}},
    // A long line is refused whole: neither its first piece nor its tail is
    // taken for a record.
    {"LongLineWhoseTailLooksLikeARecord",
     "1," + std::string(253, 'x') + "9,Bogus,XX,1.5,2.5\n",
     1,
     {}},
    {"LongLineWhoseStartIsARecord",
     kLondon + "," + std::string(300, 'y') + "\n" + kParis + "\n",
     1,
     {kParisRecord}},
    // A NUL byte early in a long line must not make it look short.
    {"LongLineWithANulWhoseTailLooksLikeARecord",
     std::string(1, '\0') + std::string(254, 'x') + "9,Tail,Country,1,2\n" + kParis + "\n",
     1,
     {kParisRecord}},
    {"VeryLongLineOneError",
     repeat(80, "9,Bogus,XX,1.5,2.5\t") + "\n" + kParis + "\n",
     1,
     {kParisRecord}},
};

class PlaceListLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(PlaceListLoad, StoresTheGoodLinesAndReportsEachBadOne) {
    const LoadCase& c = GetParam();
    const Loaded loaded = load(c.content);
    // Compares the whole output, so an extra line, a missing error or an error ahead of the file
    // name fails as well.
    EXPECT_EQ(loaded.printed, "WOEID Filename: " + loaded.path + "\n" + repeat(c.errors, kError));
    EXPECT_EQ(records(*loaded.list), c.expected);
}

// A reload's load, while the server serves: nothing on the console, the
// same records, every bad line counted.
TEST_P(PlaceListLoad, QuietlyStoresTheSameRecordsAndCountsEachBadLine) {
    const LoadCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.writeList(c.content);
    WoEIDList list;
    LoadSettings settings;
    // The one setting that differs from the test above: the same rows must give the same records
    // with the console silent, and the errors have to show up in the returned counts instead.
    settings.quiet = true;
    StdoutCapture console;
    const ListLoad outcome = list.load(path.c_str(), settings);
    EXPECT_EQ(console.finish(), "");
    EXPECT_EQ(records(list), c.expected);
    EXPECT_EQ(outcome.badLines, static_cast<std::size_t>(c.errors));
    // The list started empty, so the number of places this load added equals the number of
    // expected records.
    EXPECT_EQ(outcome.places, c.expected.size());
    EXPECT_FALSE(outcome.abandoned);
}

// The lambda names each test after its row, so a failure reads as the case's name rather than an
// index.
INSTANTIATE_TEST_SUITE_P(Lines, PlaceListLoad, ::testing::ValuesIn(kLoadCases),
                         [](const auto& test) { return std::string(test.param.name); });

// Memory follows the records kept: lines that cannot be records take
// nothing, however many there are and wherever they stand: the list holds
// what its records alone make it hold.
struct MemoryCase {
    const char* name;
    std::string content;
    // The same file without its useless lines, loaded on its own as the yardstick. Rows that give
    // no value hold just the London line.
    std::string records = kLondon + "\n";
};

// Records enough to fill the first pieces the file is read in.
std::string manyRecords() {
    std::string records;
    for (int i = 0; i < 8000; ++i) {
        // Each number gives a different city, so a test can look for one certain record, such as
        // "City number 7999". The 8000 lines come to about 260 KB.
        records += std::to_string(i) + ",City number " + std::to_string(i) + ",CC,1.5,2.5\n";
    }
    return records;
}

void PrintTo(const MemoryCase& c, std::ostream* out) { *out << c.name; }

// The useless lines stand before the record in the first four rows and after the records in the
// last two, since a reservation could be guessed from either end. The run of NULs has no line
// feed, so it is one line of four million bytes.
const MemoryCase kMemoryCases[] = {
    {"MillionLineFeeds", std::string(1000000, '\n') + kLondon + "\n"},
    {"MillionCarriageReturnLineFeeds", repeat(1000000, "\r\n") + kLondon + "\n"},
    {"BlankLines", repeat(300000, " \t \n") + kLondon + "\n"},
    {"StrayLines", repeat(300000, "x\n") + kLondon + "\n"},
    {"RecordsThenMillionsOfLineFeeds", manyRecords() + std::string(4000000, '\n'), manyRecords()},
    {"RecordsThenNuls", manyRecords() + std::string(4000000, '\0'), manyRecords()},
};

class PlaceListMemory : public ::testing::TestWithParam<MemoryCase> {};

TEST_P(PlaceListMemory, ReservesForTheRecordsNotForEveryLine) {
    const Loaded loaded = load(GetParam().content);
    const Loaded alone = load(GetParam().records);
    // Must hold before the sizes mean anything: reserved memory is comparable just between lists
    // of equal records. How many errors were printed is not compared.
    ASSERT_EQ(records(*loaded.list), records(*alone.list));
    EXPECT_EQ(loaded.list->reservedBytes(), alone.list->reservedBytes());
}

INSTANTIATE_TEST_SUITE_P(Lines, PlaceListMemory, ::testing::ValuesIn(kMemoryCases),
                         [](const auto& test) { return std::string(test.param.name); });

// A list replaced by another, as at every reload: the memory of each goes
// back to the system when it goes, whatever lists went before it (a large
// block freed makes the C library's heap serve the next ones itself, and
// keep them once freed).
TEST(PlaceList, AListReplacedGivesItsMemoryBackToTheSystem) {
    // Whole chunks of records, and an index larger than a chunk: the heap
    // kept chunks once such an index had gone.
    constexpr std::size_t kPlaces = 600000;
    std::string content;
    for (std::size_t i = 0; i < kPlaces; ++i) {
        content += std::to_string(i) + ",City " + std::to_string(i) + ",CC,1.5,2.5\n";
    }
    // The second round matters most: it allocates after the first round has freed its large
    // blocks, which is when a heap may begin to keep memory. The loop variable hides the function
    // load(), so the list is loaded by hand.
    for (int load = 0; load < 2; ++load) {
        Loaded loaded;
        {
            TempDir dir;
            const std::string path = dir.write("WOEIDLIST.csv", content);
            // Quiet, and with no function to ask about giving up. The count is asserted because a
            // short load would leave fewer chunks to look at.
            ASSERT_EQ(loaded.list->load(path.c_str(), LoadSettings{true, nullptr}).places, kPlaces);
        }
        const WoEIDList& list = *loaded.list;
        // Plain addresses from the start, middle and end of the records, taken while the list
        // lives. After the reset they are not read through, just checked for a mapped page.
        const char* first = list.place(0).text().data();
        const char* middle = list.place(list.size() / 2).text().data();
        const char* last = list.place(list.size() - 1).text().data();
        // Shows that pageMapped says yes for living memory; without this the checks below could
        // pass for the wrong reason.
        ASSERT_TRUE(testsupport::pageMapped(first));
        // From here on the reference list and the three addresses refer to freed memory.
        loaded.list.reset();
        for (const char* record : {first, middle, last}) {
            EXPECT_FALSE(testsupport::pageMapped(record))
                << "load " << load << ": a record's memory stays the process's";
        }
    }
}

TEST(PlaceList, ALoadSaysWhatItRead) {
    TempDir dir;
    StdoutCapture console;
    WoEIDList list;
    const ListLoad outcome = list.load((dir.path() + "/none.csv").c_str());
    EXPECT_EQ(console.finish(), "");
    EXPECT_FALSE(outcome.opened);
    EXPECT_NE(outcome.error, 0);
    // Four lines: two records, one empty and one bad. The empty line counts neither as a place nor
    // as a bad line, so the load must report 2 and 1.
    const std::string file = dir.write("list.csv", kLondon + "\n\nnonsense\n" + kParis + "\n");
    // The first capture is already finished, so the second load needs its own to keep its output
    // off the test's console.
    StdoutCapture again;
    const ListLoad read = list.load(file.c_str());
    again.finish();
    EXPECT_TRUE(read.opened);
    EXPECT_EQ(read.error, 0);
    EXPECT_EQ(read.places, 2U);
    EXPECT_EQ(read.badLines, 1U);
}

TEST(PlaceList, TheTextColumnsHoldNoLineEndOrSeparator) {
    // Carriage return and line feed end both lines, and the blank before Lagos belongs to the
    // city, so the lookup below has to ask for " Lagos".
    const Loaded loaded = load(kLondon + "\r\n4, Lagos,NG,6.5244,3.3792\r\n");
    ASSERT_EQ(loaded.list->size(), 2U);
    WoEID london{};
    ASSERT_TRUE(loaded.list->find("London", london));
    EXPECT_EQ(london.id, 1);
    EXPECT_STREQ(london.city, "London");
    EXPECT_STREQ(london.country, "GB");
    EXPECT_FLOAT_EQ(london.value1, 51.5074F);
    EXPECT_FLOAT_EQ(london.value2, -0.1278F);
    WoEID lagos{};
    ASSERT_TRUE(loaded.list->find(" Lagos", lagos));
    EXPECT_STREQ(lagos.city, " Lagos");
    EXPECT_STREQ(lagos.country, "NG");
}

TEST(PlaceList, AMissingFilePrintsNothingAndAddsNothing) {
    TempDir dir;
    WoEIDList list;
    StdoutCapture console;
    list.load((dir.path() + "/WOEIDLIST.csv").c_str());
    EXPECT_EQ(console.finish(), "");
    EXPECT_TRUE(list.empty());
}

TEST(PlaceList, LoadingAppendsToWhatIsThere) {
    TempDir dir;
    const std::string first = dir.write("first.csv", kLondon + "\n");
    const std::string second = dir.write("second.csv", kParis + "\n" + kLondon + "\n");
    WoEIDList list;
    StdoutCapture console;
    list.load(first.c_str());
    // A failed load between two good ones must neither clear the records already there nor print a
    // file name line.
    list.load((dir.path() + "/missing.csv").c_str());
    list.load(second.c_str());
    EXPECT_EQ(console.finish(), "WOEID Filename: " + first + "\nWOEID Filename: " + second + "\n");
    EXPECT_EQ(records(list),
              (std::vector<std::string>{kLondonRecord, kParisRecord, kLondonRecord}));
    WoEID found{};
    ASSERT_TRUE(list.find("LONDON", found));
    EXPECT_EQ(text(found), kLondonRecord);
}

TEST(PlaceList, AnEmptyFileGivesOnlyTheFileNameLine) {
    const Loaded loaded = load("");
    EXPECT_EQ(loaded.printed, "WOEID Filename: " + loaded.path + "\n");
    EXPECT_TRUE(loaded.list->empty());
}

// A load that is told to give up (a stop during a reload) ends between the
// pieces the file is read in and adds nothing; the list is as it was.
struct AbandonCase {
    const char* name;
    // The number of asks answered with no before one is answered with yes; 0 gives up at once.
    int asksBeforeGivingUp;  // negative: never gives up
};

void PrintTo(const AbandonCase& c, std::ostream* out) { *out << c.name; }

const AbandonCase kAbandonCases[] = {
    {"AtTheFirstAsk", 0},
    {"AfterOnePiece", 1},
    {"AfterThreePieces", 3},
    {"Never", -1},
};

// Shared with giveUpWhenAsked, which takes no arguments and so cannot be handed the count. The
// test sets it anew before the load that may be abandoned.
std::atomic<int> asksLeft{0};

// fetch_sub returns the value before the subtraction. Starting from 1, the first ask sees 1 and
// goes on, the second sees 0 and gives up, leaving -1. An ask after that would leave -2, which the
// test would notice.
bool giveUpWhenAsked() { return asksLeft.fetch_sub(1) == 0; }

class PlaceListAbandon : public ::testing::TestWithParam<AbandonCase> {};

TEST_P(PlaceListAbandon, EndsBetweenPiecesAndAddsNothing) {
    const AbandonCase& c = GetParam();
    // Pieces of the file enough for every case.
    const std::string many = repeat(4, manyRecords());
    TempDir dir;
    const std::string before = dir.write("before.csv", kLondon + "\n");
    const std::string path = dir.writeList(many);
    WoEIDList list;
    LoadSettings settings;
    settings.quiet = true;
    // Loaded before the abandon function is set, so it uses up none of the asks and leaves one
    // record that the second load must not disturb.
    ASSERT_EQ(list.load(before.c_str(), settings).places, 1U);
    // For the case that never gives up the count starts at about a thousand million, far more than
    // the asks this file can cause.
    asksLeft = c.asksBeforeGivingUp < 0 ? 1 << 30 : c.asksBeforeGivingUp;
    settings.abandon = giveUpWhenAsked;
    const ListLoad outcome = list.load(path.c_str(), settings);
    WoEID found{};
    if (c.asksBeforeGivingUp < 0) {
        EXPECT_FALSE(outcome.abandoned);
        // One record from before and four copies of the 8000: repeated cities are stored again,
        // not merged, which makes 32001.
        EXPECT_EQ(list.size(), 1U + 4 * 8000);
        EXPECT_TRUE(list.find("City number 7999", found));
    } else {
        EXPECT_TRUE(outcome.abandoned);
        EXPECT_EQ(outcome.places, 0U);
        EXPECT_EQ(list.size(), 1U);
        // This city stands on the first line of the file, so it was in the first piece read; it
        // must not be findable after the load is given up.
        EXPECT_FALSE(list.find("City number 0", found));
        EXPECT_EQ(asksLeft.load(), -1) << "asked once more than it went on";
    }
    ASSERT_TRUE(list.find("london", found));
    EXPECT_EQ(text(found), kLondonRecord);
}

INSTANTIATE_TEST_SUITE_P(Lines, PlaceListAbandon, ::testing::ValuesIn(kAbandonCases),
                         [](const auto& test) { return std::string(test.param.name); });

// --- Listing ---

TEST(PlaceList, PrintAllWritesEveryRecordInFileOrderAndNothingElse) {
    const Loaded loaded =
        load("2,Paris,FR,48.8566,2.3522\nbad line\n3,PARIS,US,33.6609,-95.5555\n" + kLondon +
             "\n8,Tiny,XX,0.1,-0.1\n");
    StdoutCapture console;
    // The capture inside load() has already ended, so what is compared below is the listing
    // without the file name line or the error for the bad line.
    loaded.list->printAll();
    EXPECT_EQ(console.finish(),
              "2,Paris,FR,48.856602,2.352200\n"
              "3,PARIS,US,33.660900,-95.555496\n"
              "1,London,GB,51.507401,-0.127800\n"
              "8,Tiny,XX,0.100000,-0.100000\n");
}

// A list's city or country cannot drive the terminal the listing goes to;
// the record and its replies keep the bytes as they are.
TEST(PlaceList, PrintAllShowsControlsOfCitiesAndCountriesEscaped) {
    // Holds an escape character that begins a clear-screen sequence and ends in a DEL byte; the
    // country below adds a backslash and a tab.
    const std::string city = "Esc\x1b[2JCity\x7f";
    const Loaded loaded = load("4," + city + ",C:\\X\t,1.5,2.5\n9,Plain,PL,1,2\n");
    StdoutCapture console;
    loaded.list->printAll();
    // Control bytes come out as a backslash, x and two hex digits, the tab as \x09. The backslash
    // itself is doubled, so a real one in a country cannot be mistaken for the start of an escape.
    EXPECT_EQ(console.finish(),
              "4,Esc\\x1b[2JCity\\x7f,C:\\\\X\\x09,1.500000,2.500000\n"
              "9,Plain,PL,1.000000,2.000000\n");
    std::size_t length = 0;
    // The reply is taken with its length and compared byte for byte: escaping belongs to the
    // listing and must not reach the stored text.
    const char* reply = loaded.list->replyFor(city.c_str(), length);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(std::string(reply, length), "4," + city + ",C:\\X\t,1.500000,2.500000");
}

// A record that find copied out prints its line of the listing: escaped,
// and the longest a list line can give as well.
TEST(PlaceList, ARecordPrintsItsLineOfTheListing) {
    const std::string escaped = "Esc\x1b[2JCity\x7f";
    // Two texts of 110 characters and the widest floats make a line of 238 characters, within the
    // 255 allowed, which prints as 318. A print buffer sized by the input line would cut it.
    const std::string longest(110, 'c');
    const Loaded loaded = load("4," + escaped + ",C:\\X\t,1.5,2.5\n9,Plain,PL,1,2\n7," + longest +
                               "," + std::string(110, 'k') + ",-3.4e38,3.4e38\n");
    StdoutCapture listing;
    loaded.list->printAll();
    const std::string all = listing.finish();
    std::string printed;
    // In file order, so that the single lines joined together must equal the whole listing.
    for (const std::string& city : {escaped, std::string("Plain"), longest}) {
        WoEID record{};
        ASSERT_TRUE(loaded.list->find(city.c_str(), record)) << city;
        StdoutCapture one;
        record.print();
        printed += one.finish();
    }
    EXPECT_EQ(printed, all);
    // Equality alone would also hold if both outputs left the controls unescaped, so one escaped
    // line is checked literally.
    EXPECT_NE(all.find("4,Esc\\x1b[2JCity\\x7f,C:\\\\X\\x09,1.500000,2.500000\n"),
              std::string::npos);
}

TEST(PlaceList, PrintAllOfAnEmptyListPrintsNothing) {
    WoEIDList list;
    StdoutCapture console;
    list.printAll();
    EXPECT_EQ(console.finish(), "");
}

// --- Trimming ---

struct TrimCase {
    const char* name;
    std::string line;
    std::string expected;
};

void PrintTo(const TrimCase& c, std::ostream* out) { *out << c.name; }

class PlaceListTrimLeft : public ::testing::TestWithParam<TrimCase> {};

TEST_P(PlaceListTrimLeft, RemovesOnlyLeadingBlanksTabsAndLineEnds) {
    const TrimCase& c = GetParam();
    // trimLeft changes the text it is given, so it gets a writable copy, closed with a NUL by the
    // next line.
    std::vector<char> line(c.line.begin(), c.line.end());
    line.push_back('\0');
    char* result = WoEIDList::trimLeft(line.data());
    // The trimmed text must begin where the buffer begins: the rest is moved to the front, rather
    // than a pointer further in being returned.
    EXPECT_EQ(result, line.data());
    EXPECT_EQ(std::string(result), c.expected);
}

// Vertical tab and form feed are white space to the C library's isspace, but here they stay.
// Trimming also stops at the first other character: " \t\r\n 1,a \n" becomes "1,a \n", with its
// trailing blank and line feed kept.
INSTANTIATE_TEST_SUITE_P(Lines, PlaceListTrimLeft,
                         ::testing::Values(TrimCase{"Empty", "", ""},
                                           TrimCase{"NothingToTrim", "1,a,b,1,2\n", "1,a,b,1,2\n"},
                                           TrimCase{"EveryLeadingKind", " \t\r\n 1,a \n", "1,a \n"},
                                           TrimCase{"OnlyWhiteSpace", " \t\r\n", ""},
                                           TrimCase{"OtherControlsStay", "\v\f1", "\v\f1"},
                                           TrimCase{"InnerAndTrailingKept", "a b\t\r\n",
                                                    "a b\t\r\n"}),
                         [](const auto& test) { return std::string(test.param.name); });

// --- Lookup ---

constexpr const char* kLookupList =
    "1,London,GB,51.5074,-0.1278\n"
    "2,Paris,FR,48.8566,2.3522\n"
    "3,PARIS,US,33.6609,-95.5555\n"
    "4, Lagos,NG,6.5244,3.3792\n"
    "5,S\xc3\xa3o Paulo,BR,-23.5505,-46.6333\n"
    "6,A[1]@,ZZ,1.5,2.5\n"
    "7,paris,XX,0,0\n"
    "8,london,XX,0,0\n";

struct FindCase {
    const char* name;
    std::string request;
    // Also the record's place in kLookupList counted from one, which the test uses to fetch the
    // stored text at id - 1. Lines added to that list must keep this numbering.
    int id;  // 0: not found
};

void PrintTo(const FindCase& c, std::ostream* out) { *out << c.name; }

// The symbol rows guard against folding by flipping a bit: '[' is 0x5b and '{' 0x7b, '@' is 0x40
// and the back quote 0x60, each pair 0x20 apart just like 'A' and 'a', yet they must not match.
const FindCase kFindCases[] = {
    {"ExactCase", "London", 1},
    {"LowerCase", "london", 1},
    {"UpperCase", "LONDON", 1},
    {"MixedCase", "lOnDoN", 1},
    {"FirstOfDuplicatesLower", "paris", 2},
    {"FirstOfDuplicatesUpper", "PARIS", 2},
    {"FirstOfDuplicatesExact", "Paris", 2},
    {"TrailingBlank", "London ", 0},
    {"TrailingLineFeed", "London\n", 0},
    {"TrailingCarriageReturnLineFeed", "London\r\n", 0},
    {"LeadingBlankNotInTheFile", " London", 0},
    {"Prefix", "Londo", 0},
    {"Longer", "Londonn", 0},
    {"Empty", "", 0},
    {"LeadingBlankFromTheFile", " Lagos", 4},
    {"LeadingBlankFromTheFileAnyCase", " LAGOS", 4},
    {"WithoutTheStoredLeadingBlank", "Lagos", 0},
    {"HighBytesExact", "S\xc3\xa3o Paulo", 5},
    {"HighBytesExactLettersFolded", "s\xc3\xa3O PAULO", 5},
    // 0xa3 and 0x83 differ by the case bit: only A to Z fold.
    {"HighBytesDifferingByTheCaseBit", "S\xc3\x83O PAULO", 0},
    {"SymbolsExactLettersFolded", "a[1]@", 6},
    {"BracketIsNotTheUpperCaseOfABrace", "a{1}@", 0},
    {"AtIsNotTheUpperCaseOfABackQuote", "A[1]`", 0},
    {"LongerThanAnyCity", std::string(600, 'a'), 0},
};

class PlaceListFind : public ::testing::TestWithParam<FindCase> {};

TEST_P(PlaceListFind, FindsTheFirstRecordWhoseCityEqualsTheNameFoldingOnlyAToZ) {
    // Loaded once per process, at the first case that runs, and shared by the later ones, so no
    // case may change it.
    static const Loaded loaded = load(kLookupList);
    ASSERT_EQ(loaded.list->size(), 8U);
    const FindCase& c = GetParam();
    WoEID record{};
    // Marks the record before the call, so that a miss which wrote to it, even in part, shows up
    // below.
    record.id = -99;
    std::strcpy(record.city, "untouched");
    const bool found = loaded.list->find(c.request.c_str(), record);
    EXPECT_EQ(found, c.id != 0);
    if (c.id == 0) {
        EXPECT_EQ(record.id, -99);
        EXPECT_STREQ(record.city, "untouched");
        return;
    }
    // The whole record, as the list stores its text.
    EXPECT_EQ(text(record), loaded.list->place(static_cast<std::size_t>(c.id - 1)).text());
}

INSTANTIATE_TEST_SUITE_P(Names, PlaceListFind, ::testing::ValuesIn(kFindCases),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(PlaceList, FindsACityOfTheLongestLength) {
    const std::string line = recordOfLength(255, 42);
    const Loaded loaded = load(kLondon + "\n" + line + "\n");
    // Cuts the city out of the line: 3 characters for "42," in front and 11 for the tail behind
    // leave 241 of the 255.
    const std::string city = line.substr(3, line.size() - 3 - 11);
    std::string upper = city;
    for (char& ch : upper) {
        ch = 'C';
    }
    WoEID record{};
    ASSERT_TRUE(loaded.list->find(upper.c_str(), record));
    EXPECT_EQ(record.id, 42);
    EXPECT_EQ(std::string(record.city), city);
    // One character more and one fewer than the stored city must both miss, so neither the name
    // nor the city is cut to a shorter length before comparing.
    EXPECT_FALSE(loaded.list->find((upper + "C").c_str(), record));
    EXPECT_FALSE(loaded.list->find(upper.substr(1).c_str(), record));
}

TEST(PlaceList, AnEmptyListFindsNothing) {
    WoEIDList list;
    WoEID record{};
    record.id = 5;
    EXPECT_FALSE(list.find("London", record));
    // The empty name is asked for as well, as it must not match in a list without records.
    EXPECT_FALSE(list.find("", record));
    EXPECT_EQ(record.id, 5);
}

}  // namespace
