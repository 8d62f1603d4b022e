/*
 * Links live counters into a list and turns them into one set of totals. A counter joins when it
 * is constructed; when destroyed it adds its counts to the retired totals and unlinks within a
 * single hold of the lock. A read holds that lock too, so it meets a counter's counts either in
 * the list or in the totals.
 */
#include "app/metrics/registry.h"

#include "tarnik/version.h"

namespace {

using Count = std::atomic<std::uint64_t>;

std::uint64_t loaded(const Count& count) { return count.load(std::memory_order_relaxed); }

}  // namespace

// Entering is left to the body, when the counts are already zero and the links null, so a reader
// that finds the counter never sees unset members.
RequestCounter::RequestCounter(MetricsRegistry& registry) : registry_(&registry) {
    registry.enter(*this);
}

RequestCounter::~RequestCounter() { registry_->leave(*this); }

void MetricsRegistry::enter(RequestCounter& counter) {
    std::lock_guard<std::mutex> hold(lock_);
    // Joins at the head, in constant time. Its previous_ stays null, which leave() takes as the
    // mark of the head.
    counter.next_ = first_;
    if (first_ != nullptr) {
        first_->previous_ = &counter;
    }
    first_ = &counter;
}

void MetricsRegistry::leave(RequestCounter& counter) {
    std::lock_guard<std::mutex> hold(lock_);
    // The owner's own counts, read by the owner: exact.
    retired_.found += loaded(counter.found_);
    retired_.notFound += loaded(counter.notFound_);
    for (std::size_t slot = 0; slot < kDurationSlots; ++slot) {
        retired_.durations[slot] += loaded(counter.durations_[slot]);
    }
    retired_.durationNanoseconds += loaded(counter.nanoseconds_);
    for (std::size_t reason = 0; reason < kRefusalCount; ++reason) {
        retired_.refused[reason] += loaded(counter.refused_[reason]);
    }
    // Accepts and closes kept apart: a connection this counter accepted may
    // still be open, to be closed by another.
    retired_.accepted += loaded(counter.accepted_);
    // Held beside retired_ because a snapshot has no field for closes; read() needs them for the
    // gauge.
    retiredClosed_ += loaded(counter.closed_);
    if (counter.previous_ != nullptr) {
        counter.previous_->next_ = counter.next_;
    } else {
        first_ = counter.next_;
    }
    if (counter.next_ != nullptr) {
        counter.next_->previous_ = counter.previous_;
    }
}

void MetricsRegistry::read(MetricsSnapshot& snapshot) const {
    // Summed apart and assigned at the end, so whatever the caller's snapshot held is replaced,
    // not added to.
    MetricsSnapshot sum;
    std::uint64_t closed = 0;
    {
        std::lock_guard<std::mutex> hold(lock_);
        sum = retired_;
        closed = retiredClosed_;
        // Every close first, acquired, then every accept: a close seen is of
        // a connection whose accept is seen, so that the gauge never dips
        // below the connections really open.
        for (const RequestCounter* counter = first_; counter != nullptr; counter = counter->next_) {
            closed += counter->closed_.load(std::memory_order_acquire);
        }
        for (const RequestCounter* counter = first_; counter != nullptr; counter = counter->next_) {
            sum.found += loaded(counter->found_);
            sum.notFound += loaded(counter->notFound_);
            for (std::size_t slot = 0; slot < kDurationSlots; ++slot) {
                sum.durations[slot] += loaded(counter->durations_[slot]);
            }
            sum.durationNanoseconds += loaded(counter->nanoseconds_);
            sum.accepted += loaded(counter->accepted_);
            for (std::size_t reason = 0; reason < kRefusalCount; ++reason) {
                sum.refused[reason] += loaded(counter->refused_[reason]);
            }
        }
    }
    // Only totals can be subtracted, since one counter may close what another accepted: 5 accepted
    // by one and 3 closed by another leave 2 open. The comparison keeps the unsigned difference
    // from wrapping.
    sum.open = sum.accepted > closed ? sum.accepted - closed : 0;
    // Loaded one by one outside the lock, so a reload under way may show its new places beside the
    // old load time.
    sum.consoleLinesDropped = consoleDropped_.load(std::memory_order_relaxed);
    sum.places = places_.load(std::memory_order_relaxed);
    sum.reloadsOk = reloadsOk_.load(std::memory_order_relaxed);
    sum.reloadsFailed = reloadsFailed_.load(std::memory_order_relaxed);
    // Divided as a double to keep the fraction: 1'500'000'000 gives 1.5.
    sum.listLoadedSeconds =
        static_cast<double>(loadedNanoseconds_.load(std::memory_order_relaxed)) / 1e9;
    sum.version = tarnik::kVersionString;
    sum.mode = mode_.load(std::memory_order_relaxed);
    snapshot = sum;
}

void MetricsRegistry::setListLoadedTime(std::chrono::system_clock::time_point loaded) {
    // The system clock's tick differs between platforms, so it is converted to the nanoseconds
    // read() divides.
    loadedNanoseconds_.store(
        std::chrono::duration_cast<std::chrono::nanoseconds>(loaded.time_since_epoch()).count(),
        std::memory_order_relaxed);
}
