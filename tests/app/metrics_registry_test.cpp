// The metrics' counts: each thread counts into a block of its own, and the
// registry's snapshot is their sum with the blocks of threads that ended.
// Exact once the counting threads are done, never lower than a snapshot
// before it while they count and end, the open connections never fewer
// than are open, whichever thread opens or closes them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "app/metrics/registry.h"
#include "tarnik/version.h"

namespace {

using std::chrono::nanoseconds;

// --- Where a duration counts ---

struct SlotCase {
    const char* name;
    // Signed, because the end of a request can come out earlier than its start; such a case is
    // given here as -5.
    std::int64_t nanoseconds;
    // An index from 0 to kDurationBoundCount. The last value has no bound of its own and takes
    // whatever is longer than the last bound.
    std::size_t slot;
};

void PrintTo(const SlotCase& c, std::ostream* out) { *out << c.name; }

// A bound belongs to its own slot: 1'000 is still slot 0, and 1'001 is the first duration in slot
// 1. The cases therefore sit on a bound and one nanosecond past it, where a wrong comparison would
// show.
const SlotCase kSlotCases[] = {
    {"Nothing", 0, 0},
    {"BackwardsCountsAsNothing", -5, 0},
    {"OneNanosecond", 1, 0},
    {"OnTheFirstBound", 1'000, 0},
    {"JustPastTheFirstBound", 1'001, 1},
    {"OnTwoAndAHalfMicroseconds", 2'500, 1},
    {"ThreeMicroseconds", 3'000, 2},
    {"OnAMillisecond", 1'000'000, 9},
    {"JustPastAMillisecond", 1'000'001, 10},
    {"OnTheLastBound", 1'000'000'000, kDurationBoundCount - 1},
    {"PastTheLastBound", 1'000'000'001, kDurationBoundCount},
    {"AMinute", 60'000'000'000, kDurationBoundCount},
};

class DurationSlot : public ::testing::TestWithParam<SlotCase> {};

TEST_P(DurationSlot, IsTheFirstBoundNotExceeded) {
    const SlotCase& c = GetParam();
    EXPECT_EQ(durationSlot(c.nanoseconds), c.slot);
}

INSTANTIATE_TEST_SUITE_P(Durations, DurationSlot, ::testing::ValuesIn(kSlotCases),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(DurationBounds, RiseFromAMicrosecondToASecond) {
    EXPECT_EQ(kDurationBounds[0], 1'000);
    EXPECT_EQ(kDurationBounds[kDurationBoundCount - 1], 1'000'000'000);
    // The rise must be strict. A bound equal to or below the one before it would leave a slot that
    // no duration can reach, since the first bound not exceeded is the one chosen.
    for (std::size_t slot = 1; slot < kDurationBoundCount; ++slot) {
        EXPECT_LT(kDurationBounds[slot - 1], kDurationBounds[slot]) << slot;
    }
}

// --- One counter ---

MetricsSnapshot snapshotOf(const MetricsRegistry& registry) {
    MetricsSnapshot snapshot;
    registry.read(snapshot);
    return snapshot;
}

TEST(RequestCounter, CountsEachAnswerItsResultAndItsDuration) {
    MetricsRegistry registry;
    const MetricsClock::time_point start = MetricsClock::now();
    {
        // The inner block ends the counter while the registry lives on, so that the same counts
        // can be read once from the live counter and once after it is gone.
        RequestCounter counter(registry);
        counter.answered(true, start, start + nanoseconds(800));
        counter.answered(true, start, start + nanoseconds(3'000));
        counter.answered(false, start, start + nanoseconds(2'000'000'000));
        // The difference is -10, which counts in slot 0 beside the 800 and adds nothing to the
        // sum. That is why durations[0] is 2 and the sum stays at 2'000'003'800 rather than 10
        // less.
        counter.answered(false, start, start - nanoseconds(10));  // a clock out of order

        const MetricsSnapshot live = snapshotOf(registry);
        EXPECT_EQ(live.found, 2u);
        EXPECT_EQ(live.notFound, 2u);
        EXPECT_EQ(live.durations[0], 2u);
        EXPECT_EQ(live.durations[2], 1u);
        EXPECT_EQ(live.durations[kDurationBoundCount], 1u);
        EXPECT_EQ(live.durationNanoseconds, 800u + 3'000u + 2'000'000'000u);
    }
    // Ended: the same counts, from the retired totals.
    const MetricsSnapshot retired = snapshotOf(registry);
    EXPECT_EQ(retired.found, 2u);
    EXPECT_EQ(retired.notFound, 2u);
    EXPECT_EQ(retired.durations[0], 2u);
    EXPECT_EQ(retired.durations[kDurationBoundCount], 1u);
    EXPECT_EQ(retired.durationNanoseconds, 800u + 3'000u + 2'000'000'000u);
}

TEST(RequestCounter, TheFormWithoutAnEndReadsTheClockAfterTheStart) {
    MetricsRegistry registry;
    RequestCounter counter(registry);
    const MetricsClock::time_point start = MetricsClock::now();
    counter.answered(true, start);
    const MetricsSnapshot snapshot = snapshotOf(registry);
    EXPECT_EQ(snapshot.found, 1u);
    std::uint64_t counted = 0;
    // How long the call took is not known here, so no slot can be named; the test asks only that
    // the slots add up to one answer.
    for (const std::uint64_t slot : snapshot.durations) {
        counted += slot;
    }
    EXPECT_EQ(counted, 1u);
}

TEST(RequestCounter, CountsConnectionsAcceptedClosedAndRefusedByReason) {
    MetricsRegistry registry;
    RequestCounter counter(registry);
    counter.accepted();
    counter.accepted();
    counter.accepted();
    counter.closed();
    counter.refused(Refusal::Descriptors);
    counter.refused(Refusal::Threads);
    counter.refused(Refusal::Threads);
    counter.refused(Refusal::Memory);
    counter.refused(Refusal::Limit);
    counter.refused(Refusal::Limit);
    counter.refused(Refusal::Limit);
    // Open is accepted less closed, 3 - 1 = 2. The seven refusals leave both figures alone, and
    // each reason is found at the index of its enum value.
    const MetricsSnapshot snapshot = snapshotOf(registry);
    EXPECT_EQ(snapshot.accepted, 3u);
    EXPECT_EQ(snapshot.open, 2u);
    EXPECT_EQ(snapshot.refused[static_cast<int>(Refusal::Descriptors)], 1u);
    EXPECT_EQ(snapshot.refused[static_cast<int>(Refusal::Threads)], 2u);
    EXPECT_EQ(snapshot.refused[static_cast<int>(Refusal::Memory)], 1u);
    EXPECT_EQ(snapshot.refused[static_cast<int>(Refusal::Limit)], 3u);
}

TEST(RequestCounter, HasTheCountsOnCacheLinesOfItsOwn) {
    // Two counters side by side then never share a 64-byte line, so threads that each write their
    // own do not slow each other down by passing a line back and forth.
    EXPECT_EQ(alignof(RequestCounter) % 64, 0u);
    EXPECT_EQ(sizeof(RequestCounter) % 64, 0u);
}

// --- The figures set now and then ---

TEST(MetricsRegistry, ShowsTheFiguresSetNowAndThen) {
    MetricsRegistry registry;
    const MetricsSnapshot before = snapshotOf(registry);
    EXPECT_EQ(before.places, 0u);
    EXPECT_EQ(before.listLoadedSeconds, 0.0);
    EXPECT_STREQ(before.mode, "threads");
    EXPECT_STREQ(before.version, tarnik::kVersionString);

    registry.setPlaces(300);
    // A quarter of a second is exact in binary, so 1'700'000'000.25 fits a double without rounding
    // and shows that the fraction of a second is kept.
    registry.setListLoadedTime(
        std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)) +
        std::chrono::milliseconds(250));
    registry.countListReload(true);
    registry.countListReload(false);
    registry.countListReload(true);
    // Dropped lines add up over the calls, 40 + 2 = 42, whereas the places, the load time and the
    // mode are replaced by each call that sets them.
    registry.countConsoleLinesDropped(40);
    registry.countConsoleLinesDropped(2);
    registry.setMode("events");
    const MetricsSnapshot after = snapshotOf(registry);
    EXPECT_EQ(after.places, 300u);
    EXPECT_DOUBLE_EQ(after.listLoadedSeconds, 1'700'000'000.25);
    EXPECT_EQ(after.reloadsOk, 2u);
    EXPECT_EQ(after.reloadsFailed, 1u);
    EXPECT_EQ(after.consoleLinesDropped, 42u);
    EXPECT_STREQ(after.mode, "events");
}

// --- Many threads ---

// What a reading must never do to the one before it.
void expectNoLower(const MetricsSnapshot& earlier, const MetricsSnapshot& later) {
    // The open connections are left out on purpose: they fall whenever a connection closes, so a
    // lower figure there is no error.
    EXPECT_GE(later.found, earlier.found);
    EXPECT_GE(later.notFound, earlier.notFound);
    EXPECT_GE(later.durationNanoseconds, earlier.durationNanoseconds);
    EXPECT_GE(later.accepted, earlier.accepted);
    for (std::size_t slot = 0; slot < kDurationSlots; ++slot) {
        EXPECT_GE(later.durations[slot], earlier.durations[slot]) << slot;
    }
    for (std::size_t reason = 0; reason < kRefusalCount; ++reason) {
        EXPECT_GE(later.refused[reason], earlier.refused[reason]) << reason;
    }
}

// Reads snapshots over and over until told to stop: each one no lower than
// the one before, its open connections never more than were accepted.
class Reader {
public:
    // Returns once the first reading is done, so that the counting that
    // follows is read while it goes on.
    explicit Reader(const MetricsRegistry& registry)
        : registry_(registry), thread_([this] { run(); }) {
        // The counter waited on is atomic because the thread is already running; the plain
        // readings_ must not be read at this point.
        while (readingsSoFar_.load() == 0) {
            std::this_thread::yield();
        }
    }
    // A std::thread destroyed while still joinable ends the program, so the thread is joined here
    // too, for a test that leaves before it calls finish().
    ~Reader() { finish(); }
    // May be called more than once: after the first join the thread is no longer joinable, and the
    // destructor's call then does nothing.
    void finish() {
        done_.store(true);
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    // This and faithful() read plain members that the thread writes, so call them only after
    // finish(), whose join makes those writes visible.
    int readings() const { return readings_; }
    bool faithful() const { return faithful_; }

private:
    void run() {
        MetricsSnapshot earlier;
        while (!done_.load()) {
            MetricsSnapshot later;
            registry_.read(later);
            expectNoLower(earlier, later);
            if (later.open > later.accepted || later.found < earlier.found) {
                faithful_ = false;
            }
            earlier = later;
            ++readings_;
            // Stored after the reading has been compared and counted, so the constructor cannot
            // return before one full round is over.
            readingsSoFar_.store(readings_);
        }
    }

    const MetricsRegistry& registry_;
    std::atomic<bool> done_{false};
    std::atomic<int> readingsSoFar_{0};
    int readings_ = 0;
    bool faithful_ = true;
    // Declared last because members are initialised in the order of declaration: the thread starts
    // run() at once and needs the flags and counts above to be ready.
    std::thread thread_;
};

struct ThreadsCase {
    const char* name;
    int threads;
    int waves;  // threads that end and are followed by others
    // For each thread in each wave: 8 threads, 12 waves and 2'000 requests make 192'000 answers in
    // all.
    int requests;
};

void PrintTo(const ThreadsCase& c, std::ostream* out) { *out << c.name; }

const ThreadsCase kThreadsCases[] = {
    {"OneThread", 1, 1, 100'000},
    {"SixteenThreads", 16, 1, 20'000},
    {"ThreadsThatEndAndComeAgain", 8, 12, 2'000},
    {"ManyShortThreads", 64, 4, 200},
};

class ManyThreads : public ::testing::TestWithParam<ThreadsCase> {};

TEST_P(ManyThreads, CountExactlyAndNeverBackwards) {
    const ThreadsCase& c = GetParam();
    MetricsRegistry registry;
    Reader reader(registry);
    // The accepts of every connection, as one accept loop counts them; the
    // connection threads close them.
    RequestCounter acceptor(registry);
    for (int wave = 0; wave < c.waves; ++wave) {
        std::vector<std::thread> threads;
        for (int t = 0; t < c.threads; ++t) {
            // Counted before the thread exists, so that its closed() cannot come ahead of the
            // accept it belongs to and take the open connections below zero.
            acceptor.accepted();
            threads.emplace_back([&registry, &c, t] {
                RequestCounter counter(registry);
                // A fixed start with an end given for each answer keeps the clock out of it, so
                // the durations can be worked out again below to the nanosecond.
                const MetricsClock::time_point start{};
                for (int i = 0; i < c.requests; ++i) {
                    const bool found = (i + t) % 3 != 0;
                    // The durations go round 500, 1'500, 2'500, 3'500 and 4'500 ns. The first
                    // falls in slot 0 and the next two in slot 1, so several slots are counted at
                    // once.
                    counter.answered(found, start, start + nanoseconds((i % 5) * 1'000 + 500));
                }
                counter.refused(Refusal::Memory);
                counter.closed();
            });
        }
        // Every counter of this wave has ended before the next wave starts, so later readings mix
        // retired counts with those of new threads.
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
    reader.finish();
    EXPECT_TRUE(reader.faithful());
    EXPECT_GT(reader.readings(), 0);

    // Widened before the multiplication, so that the products are made in 64 bits.
    const std::uint64_t threads = static_cast<std::uint64_t>(c.threads) * c.waves;
    const std::uint64_t requests = threads * static_cast<std::uint64_t>(c.requests);
    std::uint64_t found = 0;
    std::uint64_t nanosecondsSum = 0;
    std::uint64_t perSlot[kDurationSlots] = {};
    // One wave is worked out again on a single thread and multiplied by the waves, as each wave
    // repeats the same t and i. The slots come from durationSlot itself, so this checks that no
    // count is lost, not which slot is right.
    for (int t = 0; t < c.threads; ++t) {
        for (int i = 0; i < c.requests; ++i) {
            found += (i + t) % 3 != 0 ? 1 : 0;
            const std::int64_t took = (i % 5) * 1'000 + 500;
            nanosecondsSum += static_cast<std::uint64_t>(took);
            ++perSlot[durationSlot(took)];
        }
    }
    const MetricsSnapshot total = snapshotOf(registry);
    EXPECT_EQ(total.found, found * static_cast<std::uint64_t>(c.waves));
    EXPECT_EQ(total.found + total.notFound, requests);
    EXPECT_EQ(total.durationNanoseconds, nanosecondsSum * static_cast<std::uint64_t>(c.waves));
    for (std::size_t slot = 0; slot < kDurationSlots; ++slot) {
        EXPECT_EQ(total.durations[slot], perSlot[slot] * static_cast<std::uint64_t>(c.waves))
            << slot;
    }
    EXPECT_EQ(total.accepted, threads);
    EXPECT_EQ(total.open, 0u);
    EXPECT_EQ(total.refused[static_cast<int>(Refusal::Memory)], threads);
}

INSTANTIATE_TEST_SUITE_P(Registry, ManyThreads, ::testing::ValuesIn(kThreadsCases),
                         [](const auto& test) { return std::string(test.param.name); });

// Connections opened by one thread and closed by others, read all the
// while: the gauge never shows fewer than are open.
TEST(MetricsRegistry, OpenConnectionsNeverDipBelowThoseOpen) {
    MetricsRegistry registry;
    constexpr int kConnections = 20'000;
    // Opens counted before each is announced here, closes announced before
    // each is counted: around a reading, the opens before it and the closes
    // after it bound what it saw.
    std::atomic<int> opened{0};
    std::atomic<int> closed{0};
    std::atomic<bool> done{false};
    // A plain bool will do: the reader alone writes it, and the test looks at it only after the
    // join.
    bool faithful = true;
    std::atomic<int> readings{0};
    std::thread reader([&] {
        while (!done.load()) {
            const int opensBefore = opened.load();
            MetricsSnapshot snapshot;
            registry.read(snapshot);
            const int closesAfter = closed.load();
            // With 10 opens announced before the reading and 4 closes announced after it, the
            // reading must show at least 6. The cast keeps the sum signed for the comparison with
            // an int.
            if (static_cast<long long>(snapshot.open) + closesAfter < opensBefore ||
                snapshot.open > snapshot.accepted) {
                faithful = false;
            }
            ++readings;
        }
    });
    // The counting below is read while it goes on.
    while (readings.load() == 0) {
        std::this_thread::yield();
    }
    {
        RequestCounter acceptor(registry);
        std::vector<std::thread> closers;
        for (int t = 0; t < 4; ++t) {
            closers.emplace_back([&] {
                RequestCounter counter(registry);
                while (closed.load() < kConnections) {
                    int next = closed.load();
                    // Claims one close for this thread, and only if an open has been announced for
                    // it. If two threads both read 5, one moves it to 6 and counts the close; the
                    // other fails and reads again, as it also does when the weak exchange fails
                    // for no reason.
                    if (next < opened.load() && closed.compare_exchange_weak(next, next + 1)) {
                        counter.closed();
                    }
                }
            });
        }
        for (int i = 0; i < kConnections; ++i) {
            // This order matters: announced first, an open could be seen by the reader before the
            // registry had it, and a correct gauge would look too low.
            acceptor.accepted();
            opened.fetch_add(1);
        }
        for (std::thread& closer : closers) {
            closer.join();
        }
    }
    // Set only after the closers and the acceptor have ended, so the reader also takes in the
    // moments when their counts are retired.
    done.store(true);
    reader.join();
    EXPECT_TRUE(faithful);
    EXPECT_GT(readings.load(), 0);
    const MetricsSnapshot total = snapshotOf(registry);
    EXPECT_EQ(total.accepted, static_cast<std::uint64_t>(kConnections));
    EXPECT_EQ(total.open, 0u);
}

}  // namespace
