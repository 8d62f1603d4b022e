// The metrics text a scraper reads: every family with its HELP and TYPE once
// and its samples after them, the figures of the snapshot in their samples,
// the histogram cumulative up to +Inf and agreeing with its count and sum,
// label values escaped; and promtool's check of all of it, where promtool
// is installed.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "app/common/growable.h"
#include "app/metrics/exposition.h"
#include "app/metrics/registry.h"
#include "support/console.h"
#include "support/prometheus.h"

namespace {

using namespace testsupport;

// The buffer is turned into a string by its size, as no closing NUL is counted on. EXPECT_TRUE
// does not end the test: after a failed write the caller's checks still run, on whatever was
// written up to then.
std::string textOf(const MetricsSnapshot& snapshot) {
    Growable<char> out;
    EXPECT_TRUE(writeMetricsText(snapshot, out));
    return std::string(out.data(), out.size());
}

// A snapshot with a different number in every place, so that a figure
// shown in another's sample is seen.
MetricsSnapshot figures() {
    MetricsSnapshot s;
    s.found = 1001;
    s.notFound = 1002;
    // These are plain counts per slot, not running totals: 3, 0, 5, 7 must come out as 3, 3, 8,
    // 15. The zeros check that an empty slot still gets its bucket line, repeating the total
    // before it. The final 23 lies above the highest bound and takes the total from 75 to 98.
    const std::uint64_t perSlot[kDurationSlots] = {3, 0, 5, 7,  0, 0, 11, 0, 0,  13,
                                                   0, 0, 0, 17, 0, 0, 0,  0, 19, 23};
    for (std::size_t slot = 0; slot < kDurationSlots; ++slot) {
        s.durations[slot] = perSlot[slot];
    }
    // The last digit is a single nanosecond, so a sum written with fewer than nine decimals would
    // not match.
    s.durationNanoseconds = 12'345'678'901;  // 12.345678901 s
    s.accepted = 1003;
    // The array is indexed by the enum's value. Four different numbers show whether a reason's
    // label was paired with the slot of another reason.
    s.refused[static_cast<int>(Refusal::Descriptors)] = 1004;
    s.refused[static_cast<int>(Refusal::Threads)] = 1005;
    s.refused[static_cast<int>(Refusal::Memory)] = 1006;
    s.refused[static_cast<int>(Refusal::Limit)] = 1007;
    s.open = 1008;
    s.consoleLinesDropped = 1009;
    s.places = 1010;
    s.reloadsOk = 1011;
    s.reloadsFailed = 1012;
    // A half is exact in binary, so the expected text 1700000000.500000 does not hang on rounding.
    // The size of the number shows up a format that keeps too few digits or turns to an exponent.
    s.listLoadedSeconds = 1'700'000'000.5;
    s.version = "1.0.0";
    s.mode = "threads";
    return s;
}

// --- The families ---

struct FamilyCase {
    const char* name;
    // The word after the name in the TYPE line, compared exactly.
    const char* type;
};

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of its
// type. Without it a failure would show the raw bytes of the struct, here two pointers.
void PrintTo(const FamilyCase& c, std::ostream* out) { *out << c.name; }

// The length of this table is also the number of families the text may hold, so a family added to
// the writer must be added here too. The names become test names: they must be unique and made of
// letters, digits and underscores.
const FamilyCase kFamilies[] = {
    {"woeid_queries_total", "counter"},
    {"woeid_request_duration_seconds", "histogram"},
    {"woeid_connections_open", "gauge"},
    {"woeid_connections_accepted_total", "counter"},
    {"woeid_connections_refused_total", "counter"},
    {"woeid_console_lines_dropped_total", "counter"},
    {"woeid_places", "gauge"},
    {"woeid_list_reloads_total", "counter"},
    {"woeid_list_loaded_timestamp_seconds", "gauge"},
    {"woeid_build_info", "gauge"},
};

class Family : public ::testing::TestWithParam<FamilyCase> {};

// HELP, then TYPE, once each, then the family's samples and nothing else
// until the next family.
TEST_P(Family, HasHelpAndTypeOnceThenItsSamples) {
    const FamilyCase& c = GetParam();
    const std::vector<std::string> lines = linesOf(textOf(figures()));
    // The blank after the name makes this match the whole name and not just the start of a longer
    // one.
    const std::string help = "# HELP " + std::string(c.name) + " ";
    const std::string type = "# TYPE " + std::string(c.name) + " " + c.type;
    int helps = 0;
    int types = 0;
    // One past the end stands for "no HELP line found"; the loop below replaces it with the index
    // of the HELP line.
    std::size_t at = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind(help, 0) == 0) {
            ++helps;
            at = i;
        }
        // The kind is left out of this prefix on purpose: a TYPE line with the wrong kind is still
        // counted and then fails the comparison, instead of passing for a missing line.
        if (lines[i].rfind("# TYPE " + std::string(c.name) + " ", 0) == 0) {
            ++types;
            EXPECT_EQ(lines[i], type);
        }
    }
    // An ASSERT, because the position in `at` means something only when exactly one HELP line was
    // found.
    ASSERT_EQ(helps, 1);
    ASSERT_EQ(types, 1);
    // Leaves room for the TYPE line and at least one line after it, so the indexing below stays in
    // range.
    ASSERT_LT(at + 2, lines.size());
    EXPECT_GT(lines[at].size(), help.size()) << "a HELP with words";
    EXPECT_EQ(lines[at + 1], type);
    int samples = 0;
    // Stops at the next comment line, which opens the next family, or at the end of the text.
    for (std::size_t i = at + 2; i < lines.size() && lines[i][0] != '#'; ++i) {
        // Only the start is compared, since the samples of a histogram add _bucket, _sum or _count
        // to the family's name.
        EXPECT_EQ(lines[i].rfind(c.name, 0), 0u) << lines[i];
        ++samples;
    }
    EXPECT_GT(samples, 0);
}

INSTANTIATE_TEST_SUITE_P(Metrics, Family, ::testing::ValuesIn(kFamilies),
                         [](const auto& test) { return std::string(test.param.name); });

// Together with the test above, which finds each listed family once, an equal count leaves no room
// for a family that is not in the table.
TEST(MetricsText, HoldsTheseFamiliesAlone) {
    int families = 0;
    for (const std::string& line : linesOf(textOf(figures()))) {
        families += line.rfind("# TYPE ", 0) == 0 ? 1 : 0;
        EXPECT_FALSE(line.empty()) << "no empty line";
    }
    EXPECT_EQ(families, static_cast<int>(sizeof kFamilies / sizeof kFamilies[0]));
}

// --- The samples ---

struct SampleCase {
    const char* sample;  // the name and labels, as the line begins
    // Compared as text, so the way a number is written matters as well as its amount.
    const char* value;
};

void PrintTo(const SampleCase& c, std::ostream* out) { *out << c.sample; }

// The bucket values are the running totals of the slot counts in figures(). Up to 0.001 that is 3
// + 5 + 7 + 11 + 13 = 39, with 17 more it is 56 at 0.025, with 19 more 75 at 1, and the 23 above
// the last bound make 98. The small bounds must be written as plain decimals, not with an
// exponent.
const SampleCase kSamples[] = {
    {"woeid_queries_total{result=\"found\"}", "1001"},
    {"woeid_queries_total{result=\"not_found\"}", "1002"},
    {"woeid_connections_open", "1008"},
    {"woeid_connections_accepted_total", "1003"},
    {"woeid_connections_refused_total{reason=\"descriptors\"}", "1004"},
    {"woeid_connections_refused_total{reason=\"threads\"}", "1005"},
    {"woeid_connections_refused_total{reason=\"memory\"}", "1006"},
    {"woeid_connections_refused_total{reason=\"limit\"}", "1007"},
    {"woeid_console_lines_dropped_total", "1009"},
    {"woeid_places", "1010"},
    {"woeid_list_reloads_total{result=\"ok\"}", "1011"},
    {"woeid_list_reloads_total{result=\"failed\"}", "1012"},
    {"woeid_list_loaded_timestamp_seconds", "1700000000.500000"},
    {"woeid_build_info{version=\"1.0.0\",mode=\"threads\"}", "1"},
    {"woeid_request_duration_seconds_sum", "12.345678901"},
    {"woeid_request_duration_seconds_count", "98"},
    {"woeid_request_duration_seconds_bucket{le=\"0.000001\"}", "3"},
    {"woeid_request_duration_seconds_bucket{le=\"0.0000025\"}", "3"},
    {"woeid_request_duration_seconds_bucket{le=\"0.000005\"}", "8"},
    {"woeid_request_duration_seconds_bucket{le=\"0.001\"}", "39"},
    {"woeid_request_duration_seconds_bucket{le=\"0.025\"}", "56"},
    {"woeid_request_duration_seconds_bucket{le=\"1\"}", "75"},
    {"woeid_request_duration_seconds_bucket{le=\"+Inf\"}", "98"},
};

class Sample : public ::testing::TestWithParam<SampleCase> {};

TEST_P(Sample, ShowsItsFigureOnce) {
    const SampleCase& c = GetParam();
    // The labels belong to the prefix, so a sample with a label missing, added or in another order
    // is not found.
    const std::string prefix = std::string(c.sample) + " ";
    std::vector<std::string> found;
    for (const std::string& line : linesOf(textOf(figures()))) {
        if (line.rfind(prefix, 0) == 0) {
            found.push_back(line.substr(prefix.size()));
        }
    }
    // None means a missing sample and two a repeated one. It is an ASSERT because front() needs an
    // element.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.front(), c.value);
}

INSTANTIATE_TEST_SUITE_P(Metrics, Sample, ::testing::ValuesIn(kSamples),
                         [](const ::testing::TestParamInfo<SampleCase>& test) {
                             // The index serves as the name because braces, quotes and equals
                             // signs are not allowed in test names.
                             return "Sample" + std::to_string(test.index);
                         });

// --- The histogram ---

struct Bucket {
    std::string bound;
    // The running total as the text gives it, not the count of this slot alone.
    std::uint64_t count;
};

std::vector<Bucket> bucketsOf(const std::string& text) {
    std::vector<Bucket> buckets;
    const std::string prefix = "woeid_request_duration_seconds_bucket{le=\"";
    for (const std::string& line : linesOf(text)) {
        if (line.rfind(prefix, 0) == 0) {
            // Finds the end of the bound: for a line ending in le="0.001"} 39 the bound is 0.001,
            // and the count begins three characters after the closing quote's position. This holds
            // while le is the only label.
            const std::size_t close = line.find("\"} ", prefix.size());
            buckets.push_back({line.substr(prefix.size(), close - prefix.size()),
                               std::strtoull(line.c_str() + close + 3, nullptr, 10)});
        }
    }
    return buckets;
}

std::string valueOf(const std::string& text, const std::string& sample) {
    for (const std::string& line : linesOf(text)) {
        if (line.rfind(sample + " ", 0) == 0) {
            return line.substr(sample.size() + 1);
        }
    }
    // An empty string differs from any figure, so a missing sample fails a comparison with its
    // text.
    return "";
}

TEST(MetricsText, TheHistogramIsCumulativeUpToInfAndAgreesWithItsCount) {
    const MetricsSnapshot snapshot = figures();
    const std::string text = textOf(snapshot);
    const std::vector<Bucket> buckets = bucketsOf(text);
    // An ASSERT, since the loop below indexes the buckets by slot: one bucket for each bound and
    // one for +Inf.
    ASSERT_EQ(buckets.size(), kDurationSlots);
    std::uint64_t cumulative = 0;
    double previousBound = 0;
    for (std::size_t slot = 0; slot < kDurationBoundCount; ++slot) {
        cumulative += snapshot.durations[slot];
        EXPECT_EQ(buckets[slot].count, cumulative) << buckets[slot].bound;
        const double bound = std::strtod(buckets[slot].bound.c_str(), nullptr);
        // The bounds are kept in nanoseconds and shown in seconds: 1000 becomes 0.000001.
        EXPECT_DOUBLE_EQ(bound, static_cast<double>(kDurationBounds[slot]) / 1e9);
        EXPECT_GT(bound, previousBound);
        previousBound = bound;
    }
    EXPECT_EQ(buckets.back().bound, "+Inf");
    EXPECT_EQ(std::to_string(buckets.back().count),
              valueOf(text, "woeid_request_duration_seconds_count"));
    // The loop stopped at the last finite bound, with 75 in the running total; the slot after it
    // adds 23 and gives 98.
    EXPECT_EQ(buckets.back().count, cumulative + snapshot.durations[kDurationBoundCount]);
    EXPECT_DOUBLE_EQ(
        std::strtod(valueOf(text, "woeid_request_duration_seconds_sum").c_str(), nullptr),
        static_cast<double>(snapshot.durationNanoseconds) / 1e9);
}

TEST(MetricsText, AnEmptySnapshotShowsEveryFamilyAtZero) {
    // Its counters are left at their defaults, which the checks below expect to be zero.
    MetricsSnapshot empty;
    empty.version = "1.0.0";
    empty.mode = "events";
    const std::string text = textOf(empty);
    for (const FamilyCase& family : kFamilies) {
        EXPECT_NE(text.find("# TYPE " + std::string(family.name) + " "), std::string::npos)
            << family.name;
    }
    EXPECT_EQ(valueOf(text, "woeid_request_duration_seconds_sum"), "0");
    EXPECT_EQ(valueOf(text, "woeid_request_duration_seconds_bucket{le=\"+Inf\"}"), "0");
    EXPECT_EQ(valueOf(text, "woeid_queries_total{result=\"found\"}"), "0");
    EXPECT_EQ(valueOf(text, "woeid_build_info{version=\"1.0.0\",mode=\"events\"}"), "1");
}

// --- Escaping ---

struct EscapeCase {
    const char* name;
    const char* value;
    const char* label;  // as the text gives it
    const char* help;
};

void PrintTo(const EscapeCase& c, std::ostream* out) { *out << c.name; }

// In AllThree a backslash, a quote and a line feed become six characters as a label but five as
// help text, where the quote stays as it is. A backslash added for one character must not itself
// be escaped again.
const EscapeCase kEscapes[] = {
    {"Plain", "1.0.0", "1.0.0", "1.0.0"},
    {"Quote", "say \"hi\"", "say \\\"hi\\\"", "say \"hi\""},
    {"Backslash", "C:\\path", "C:\\\\path", "C:\\\\path"},
    {"LineFeed", "two\nlines", "two\\nlines", "two\\nlines"},
    {"AllThree", "\\\"\n", "\\\\\\\"\\n", "\\\\\"\\n"},
    {"Utf8StaysAsItIs", "Z\xc3\xbcrich", "Z\xc3\xbcrich", "Z\xc3\xbcrich"},
    {"Empty", "", "", ""},
};

class Escape : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(Escape, LabelValuesEscapeQuotesBackslashesAndLineFeeds) {
    const EscapeCase& c = GetParam();
    Growable<char> label;
    ASSERT_TRUE(appendLabelValue(c.value, label));
    EXPECT_EQ(std::string(label.data(), label.size()), c.label);
    Growable<char> help;
    ASSERT_TRUE(appendHelpText(c.value, help));
    EXPECT_EQ(std::string(help.data(), help.size()), c.help);

    MetricsSnapshot snapshot = figures();
    snapshot.mode = c.value;
    const std::string text = textOf(snapshot);
    // The search takes in the closing quote, the value 1 and the line end, so the label must end
    // where it should and the sample must stay on one line.
    EXPECT_NE(
        text.find("woeid_build_info{version=\"1.0.0\",mode=\"" + std::string(c.label) + "\"} 1\n"),
        std::string::npos);
    // Placed after the checks that need no tool, so those still run where promtool is not
    // installed.
    if (const char* reason = promtoolMissing()) {
        GTEST_SKIP() << reason;
    }
    const ProgramRun check = checkMetricsText(text);
    EXPECT_EQ(check.status, 0) << check.out << check.err;
}

INSTANTIATE_TEST_SUITE_P(Metrics, Escape, ::testing::ValuesIn(kEscapes),
                         [](const auto& test) { return std::string(test.param.name); });

// --- promtool ---

struct PromtoolCase {
    const char* name;
    // A function and not a ready snapshot, so that it is built when the test runs and not while
    // the tables are initialised.
    MetricsSnapshot (*snapshot)();
};

void PrintTo(const PromtoolCase& c, std::ostream* out) { *out << c.name; }

MetricsSnapshot emptySnapshot() {
    MetricsSnapshot s;
    s.version = "1.0.0";
    s.mode = "threads";
    return s;
}

MetricsSnapshot liveSnapshot() {
    MetricsRegistry registry;
    RequestCounter counter(registry);
    const MetricsClock::time_point start = MetricsClock::now();
    for (int i = 0; i < 1000; ++i) {
        // No sleeping is needed, as the end times are made up: 0 to 6993 microseconds in steps of
        // 7, which spreads the requests over several buckets. Half of the calls pass true and half
        // false.
        counter.answered(i % 2 == 0, start, start + std::chrono::microseconds(i * 7));
    }
    counter.accepted();
    registry.setPlaces(300);
    registry.setListLoadedTime(std::chrono::system_clock::now());
    registry.setMode("events");
    MetricsSnapshot snapshot;
    registry.read(snapshot);
    return snapshot;
}

const PromtoolCase kPromtoolCases[] = {
    {"Figures", figures},
    {"Empty", emptySnapshot},
    {"FromARegistry", liveSnapshot},
};

class Promtool : public ::testing::TestWithParam<PromtoolCase> {};

TEST_P(Promtool, ChecksTheTextClean) {
    if (const char* reason = promtoolMissing()) {
        GTEST_SKIP() << reason;
    }
    const std::string text = textOf(GetParam().snapshot());
    const ProgramRun check = checkMetricsText(text);
    EXPECT_EQ(check.status, 0) << check.out << check.err << "\n" << text;
    // Stricter than the status alone: a message on either stream fails the test.
    EXPECT_EQ(check.out + check.err, "") << "no finding of promtool's lint";
}

INSTANTIATE_TEST_SUITE_P(Metrics, Promtool, ::testing::ValuesIn(kPromtoolCases),
                         [](const auto& test) { return std::string(test.param.name); });

// promtool itself finds what is wrong, so that a pass above means something.
TEST(Promtool, RefusesATextThatIsWrong) {
    if (const char* reason = promtoolMissing()) {
        GTEST_SKIP() << reason;
    }
    // The sample's label set has no closing brace, while its HELP and TYPE lines are well formed.
    const ProgramRun check = checkMetricsText(
        "# HELP woeid_places Records.\n# TYPE woeid_places gauge\nwoeid_places{le=\"x\" 1\n");
    EXPECT_NE(check.status, 0);
}

}  // namespace
