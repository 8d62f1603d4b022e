// The server's counts for its metrics: what every serving thread counts per
// request and per connection, in a block of its own, and the few figures set
// now and then (the places served, the list's reloads and load time, the
// console's dropped lines, the serving mode), all summed into one snapshot
// when the metrics are read.
//
// A request costs its thread two clock readings and a few stores into its
// own block: no lock, no shared cache line, no atomic read-modify-write.
// Each block has one writer, the thread that owns its RequestCounter, which
// stores with relaxed atomics (a plain store on the machines served), so
// that the reader of a snapshot may load them at any time. A counter that
// ends folds its counts into the registry's retired totals under the
// registry's lock, the lock the reader sums under too, so that no count is
// lost, counted twice or ever goes back.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

// The clock of request durations: monotonic, with nanosecond resolution,
// and one call that the system answers without a system call.
using MetricsClock = std::chrono::steady_clock;

// The histogram's upper bounds, in nanoseconds: 1, 2.5 and 5 per decade
// from 1 µs to 1 s. A request takes a few microseconds when its reply goes
// at once, and seconds only when something is badly wrong.
constexpr std::int64_t kDurationBounds[] = {
    1'000,      2'500,       5'000,       10'000,      25'000,       50'000,     100'000,
    250'000,    500'000,     1'000'000,   2'500'000,   5'000'000,    10'000'000, 25'000'000,
    50'000'000, 100'000'000, 250'000'000, 500'000'000, 1'000'000'000};
constexpr std::size_t kDurationBoundCount = sizeof kDurationBounds / sizeof kDurationBounds[0];
// One slot per bound and one past the last (+Inf).
constexpr std::size_t kDurationSlots = kDurationBoundCount + 1;

// The slot of a duration: the first bound it does not exceed, or the last
// slot past every bound. A negative duration (a clock read out of order)
// counts as none.
constexpr std::size_t durationSlot(std::int64_t nanoseconds) {
    std::size_t slot = 0;
    while (slot < kDurationBoundCount && nanoseconds > kDurationBounds[slot]) {
        ++slot;
    }
    return slot;
}

// Why a connection was turned away, or an accept failed: no descriptor, no
// thread, no memory for it, or a limit of the server's.
enum class Refusal : int { Descriptors = 0, Threads = 1, Memory = 2, Limit = 3 };
constexpr std::size_t kRefusalCount = 4;

// Everything the metrics show, read at one moment: counts summed over every
// block, live and retired, and the figures set now and then.
struct MetricsSnapshot {
    std::uint64_t found = 0;
    std::uint64_t notFound = 0;
    // Requests per duration slot, each slot on its own (not cumulative).
    std::uint64_t durations[kDurationSlots] = {};
    std::uint64_t durationNanoseconds = 0;
    std::uint64_t accepted = 0;
    std::uint64_t refused[kRefusalCount] = {};
    std::uint64_t open = 0;
    std::uint64_t consoleLinesDropped = 0;
    std::uint64_t places = 0;
    std::uint64_t reloadsOk = 0;
    std::uint64_t reloadsFailed = 0;
    // Seconds since 1970-01-01 00:00 UTC when the list now served was
    // loaded; 0 before any.
    double listLoadedSeconds = 0;
    // The build_info labels: texts that live as long as the program.
    const char* version = "";
    const char* mode = "";
};

class MetricsRegistry;

// One thread's counts: made by the thread that counts into it (a connection
// thread, an event loop, the accept loop), used by that thread alone, and
// ended by it. It registers with the registry when made and folds its counts
// into the registry's totals when it ends: both take the registry's lock,
// and nothing else does. The registry must outlive it.
class alignas(64) RequestCounter {
public:
    explicit RequestCounter(MetricsRegistry& registry);
    ~RequestCounter();
    RequestCounter(const RequestCounter&) = delete;
    RequestCounter& operator=(const RequestCounter&) = delete;

    // One request answered: found or not, from the moment its block was
    // whole to the moment its reply was handed to the system. The second
    // form reads the clock for that moment itself.
    void answered(bool found, MetricsClock::time_point requestWhole,
                  MetricsClock::time_point replyHanded) {
        bump(found ? found_ : notFound_);
        const std::int64_t took =
            std::chrono::duration_cast<std::chrono::nanoseconds>(replyHanded - requestWhole)
                .count();
        bump(durations_[durationSlot(took)]);
        bump(nanoseconds_, took > 0 ? static_cast<std::uint64_t>(took) : 0);
    }
    void answered(bool found, MetricsClock::time_point requestWhole) {
        answered(found, requestWhole, MetricsClock::now());
    }

    // A connection accepted, and so open; closed by whichever thread ends
    // it, the same or another (a connection thread ends what the accept loop
    // accepted).
    void accepted() { bump(accepted_); }
    void closed() {
        // Released: a reader that sees the close sees the open before it.
        closed_.store(closed_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
    // A connection turned away, or an accept that failed, for that reason.
    void refused(Refusal reason) { bump(refused_[static_cast<std::size_t>(reason)]); }

private:
    friend class MetricsRegistry;
    using Count = std::atomic<std::uint64_t>;

    // The one writer's increment: no read-modify-write is needed, and none
    // is paid for.
    static void bump(Count& count, std::uint64_t by = 1) {
        count.store(count.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
    }

    // The counts, written by the owner alone.
    Count found_{0};
    Count notFound_{0};
    Count durations_[kDurationSlots] = {};
    Count nanoseconds_{0};
    // Every connection accepted is open until it is closed: the accepts
    // are the opens, one count, so that no reading shows more open than
    // accepted.
    Count accepted_{0};
    Count closed_{0};
    Count refused_[kRefusalCount] = {};
    // On a cache line of their own, so that the registry's writes when other
    // counters come and go never touch the counts: the registry's list,
    // under its lock.
    alignas(64) MetricsRegistry* registry_;
    RequestCounter* previous_ = nullptr;
    RequestCounter* next_ = nullptr;
};

// The counters of every thread, and the figures set now and then. Any
// thread may set the figures and read a snapshot.
class MetricsRegistry {
public:
    MetricsRegistry() = default;
    MetricsRegistry(const MetricsRegistry&) = delete;
    MetricsRegistry& operator=(const MetricsRegistry&) = delete;

    // Everything, at one moment. Walks the counters under the registry's
    // lock, loads only: a thread that makes or ends a counter meanwhile
    // waits for the walk, nothing else does.
    void read(MetricsSnapshot& snapshot) const;

    // The records the list now served holds: after the load, after each
    // reload that took.
    void setPlaces(std::uint64_t places) { places_.store(places, std::memory_order_relaxed); }
    // When the list now served was loaded.
    void setListLoadedTime(std::chrono::system_clock::time_point loaded);
    // One reload of the list, that took or that kept the list served.
    void countListReload(bool ok) {
        (ok ? reloadsOk_ : reloadsFailed_).fetch_add(1, std::memory_order_relaxed);
    }
    // Console lines dropped: the console did not take them in time, or no
    // memory could be had for them.
    void countConsoleLinesDropped(std::uint64_t lines) {
        consoleDropped_.fetch_add(lines, std::memory_order_relaxed);
    }
    // Readiness, for GET /readyz: the server listens (set once its
    // listener is up), and it stops (set from the moment a stop is
    // requested, for good). Ready while it listens, does not stop, and
    // serves a list of at least one place.
    void setListening() { listening_.store(true, std::memory_order_release); }
    void setStopping() { stopping_.store(true, std::memory_order_release); }
    bool listening() const { return listening_.load(std::memory_order_acquire); }
    bool stopping() const { return stopping_.load(std::memory_order_acquire); }
    std::uint64_t places() const { return places_.load(std::memory_order_relaxed); }

    // The serving mode build_info shows ("threads", "events"): a text that
    // lives as long as the program. "threads" until set.
    void setMode(const char* mode) { mode_.store(mode, std::memory_order_relaxed); }

private:
    friend class RequestCounter;

    // Called by RequestCounter's construction and end.
    void enter(RequestCounter& counter);
    void leave(RequestCounter& counter);

    mutable std::mutex lock_;
    // The live counters, a list through their own links: joining it never
    // allocates, so it never fails.
    RequestCounter* first_ = nullptr;
    // The counts of the counters that have ended, under the lock.
    MetricsSnapshot retired_;
    std::uint64_t retiredClosed_ = 0;

    std::atomic<std::uint64_t> places_{0};
    std::atomic<std::int64_t> loadedNanoseconds_{0};
    std::atomic<std::uint64_t> reloadsOk_{0};
    std::atomic<std::uint64_t> reloadsFailed_{0};
    std::atomic<std::uint64_t> consoleDropped_{0};
    std::atomic<const char*> mode_{"threads"};
    std::atomic<bool> listening_{false};
    std::atomic<bool> stopping_{false};
};
