// What the metrics cost a request: the two clocks it could be timed with,
// a request counted with its two clock readings, and the same on 16
// threads at once, each into its own counter, beside one shared atomic
// counter that every thread adds to (what the counters avoid). Then what a
// scrape costs the metrics thread: the sum and the text, at a few and at
// many counters.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "app/common/growable.h"
#include "app/metrics/exposition.h"
#include "app/metrics/registry.h"
#include "tarnik/runtime/clock.h"
#include "tarnik/runtime/runtime.h"

namespace {

MetricsRegistry& registry() {
    static MetricsRegistry* shared = new MetricsRegistry;
    return *shared;
}

void BM_SteadyClock(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(MetricsClock::now());
    }
}
BENCHMARK(BM_SteadyClock);

// The library's clock: microseconds only, through a double.
void BM_LibraryClock(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(getTimeInSeconds());
    }
}
BENCHMARK(BM_LibraryClock);

// The counting alone, the times given.
void BM_AnsweredCountOnly(benchmark::State& state) {
    RequestCounter counter(registry());
    const MetricsClock::time_point start = MetricsClock::now();
    std::int64_t step = 0;
    for (auto _ : state) {
        const auto end = start + std::chrono::nanoseconds(2'000 + (step++ & 1023));
        counter.answered((step & 7) != 0, start, end);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_AnsweredCountOnly);

// What a request pays: the clock when its block is whole, the clock when its
// reply has gone, and the counting. Per thread, each with its own counter.
void BM_AnsweredWithClocks(benchmark::State& state) {
    RequestCounter counter(registry());
    bool found = false;
    for (auto _ : state) {
        const MetricsClock::time_point whole = MetricsClock::now();
        counter.answered(found = !found, whole);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_AnsweredWithClocks)->Threads(1)->Threads(16)->UseRealTime();

// The foil: one atomic that every thread adds to per request.
std::atomic<std::uint64_t> sharedQueries{0};

void BM_SharedAtomicAdd(benchmark::State& state) {
    for (auto _ : state) {
        sharedQueries.fetch_add(1, std::memory_order_relaxed);
    }
}
BENCHMARK(BM_SharedAtomicAdd)->Threads(1)->Threads(16)->UseRealTime();

// A scrape: the registry summed and the text written, with this many
// counters live (a connection thread each, in the default mode).
void BM_Scrape(benchmark::State& state) {
    MetricsRegistry scraped;
    std::vector<std::unique_ptr<RequestCounter>> counters;
    for (int64_t i = 0; i < state.range(0); ++i) {
        counters.push_back(std::make_unique<RequestCounter>(scraped));
        counters.back()->answered(true, MetricsClock::now());
    }
    for (auto _ : state) {
        MetricsSnapshot snapshot;
        scraped.read(snapshot);
        Growable<char> text;
        benchmark::DoNotOptimize(writeMetricsText(snapshot, text));
    }
}
BENCHMARK(BM_Scrape)->Arg(16)->Arg(1000)->Arg(10000);

}  // namespace

int main(int argc, char** argv) {
    // The library's clock needs its baseline.
    initRuntime();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
