// The cost of a lookup at 10, 10,000 and 1,000,000 places, hits and misses,
// of the request step, of loading 100,000 and 1,000,000 lines, of one
// console line, and of reading the list through the served list that a
// reload swaps (its begin and end per request, alone and at 16 threads).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/places/place_list.h"
#include "app/places/served_list.h"
#include "app/serving/answer_request.h"
#include "app/serving/console.h"

namespace {

constexpr const char* kSyllables[] = {"ka", "lo",  "mi", "ran", "te", "vo", "sun", "dar",
                                      "el", "bri", "nu", "os",  "pe", "zu", "har", "ly"};

// Six syllables at every size, so that names cost the same to hash and compare
// in a small list as in a large one.
constexpr int kSyllablesPerName = 6;

std::string cityName(std::uint64_t n) {
    std::string name;
    for (int i = 0; i < kSyllablesPerName; ++i) {
        name += kSyllables[n % 16];
        n /= 16;
    }
    name[0] = static_cast<char>(name[0] - 'a' + 'A');
    return name;
}

std::string writeList(std::size_t places) {
    const std::string path = "/tmp/tarnik-find-bench-" + std::to_string(::getpid()) + "-" +
                             std::to_string(places) + ".csv";
    std::FILE* file = std::fopen(path.c_str(), "w");
    for (std::size_t i = 0; i < places; ++i) {
        std::fprintf(file, "%zu,%s,CC,%.4f,%.4f\n", i + 1, cityName(i).c_str(),
                     static_cast<double>(i % 180) - 90.0, static_cast<double>(i % 360) - 180.0);
    }
    std::fclose(file);
    return path;
}

// Points standard output at /dev/null for its life.
class QuietStdout {
public:
    QuietStdout() : saved_(::dup(STDOUT_FILENO)) {
        std::fflush(stdout);
        const int sink = ::open("/dev/null", O_WRONLY);
        ::dup2(sink, STDOUT_FILENO);
        ::close(sink);
    }
    ~QuietStdout() {
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

private:
    int saved_;
};

// The list is loaded with the console pointed away: load prints its file name.
std::unique_ptr<WoEIDList> loadList(const std::string& path) {
    auto list = std::make_unique<WoEIDList>();
    QuietStdout quiet;
    list->load(path.c_str());
    return list;
}

const WoEIDList& listOf(std::size_t places) {
    static std::map<std::size_t, std::unique_ptr<WoEIDList>> lists;
    auto& slot = lists[places];
    if (!slot) {
        const std::string path = writeList(places);
        slot = loadList(path);
        std::remove(path.c_str());
    }
    return *slot;
}

// Queries in mixed letter case, so the folding is part of the cost.
std::vector<std::string> queriesFor(std::size_t places, bool hits, std::size_t count) {
    std::mt19937_64 random(42);
    std::vector<std::string> queries;
    for (std::size_t i = 0; i < count; ++i) {
        std::string name = hits ? cityName(random() % places) : cityName(random() % places) + "q";
        for (char& c : name) {
            if (random() % 2 == 0 && c >= 'a' && c <= 'z') {
                c = static_cast<char>(c - 'a' + 'A');
            }
        }
        queries.push_back(name);
    }
    return queries;
}

// The same few distinct names at every size, so that their records stay in
// the cache and the per-lookup work is what is compared; or names spread over
// the whole list, which adds what the memory hierarchy costs at that size.
constexpr std::size_t kWarmQueries = 16;
constexpr std::size_t kSpreadQueries = 1 << 16;

void findBenchmark(benchmark::State& state, bool hits, std::size_t distinct) {
    const auto places = static_cast<std::size_t>(state.range(0));
    const WoEIDList& list = listOf(places);
    const std::vector<std::string> queries = queriesFor(places, hits, distinct);
    WoEID record{};
    std::size_t i = 0;
    std::size_t found = 0;
    for (auto _ : state) {
        found += list.find(queries[i++ % distinct].c_str(), record) ? 1 : 0;
        benchmark::DoNotOptimize(record);
    }
    if (hits ? found != static_cast<std::size_t>(state.iterations()) : found != 0) {
        state.SkipWithError("unexpected lookup result");
    }
}

void BM_FindHit(benchmark::State& state) { findBenchmark(state, true, kWarmQueries); }
void BM_FindMiss(benchmark::State& state) { findBenchmark(state, false, kWarmQueries); }
void BM_FindHitSpread(benchmark::State& state) { findBenchmark(state, true, kSpreadQueries); }
void BM_FindMissSpread(benchmark::State& state) { findBenchmark(state, false, kSpreadQueries); }

void BM_Load(benchmark::State& state) {
    const std::string path = writeList(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto list = loadList(path);
        benchmark::DoNotOptimize(list);
    }
    std::remove(path.c_str());
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Names spread over the list, half hits and half misses, mixed.
std::vector<std::string> spreadNames(std::size_t places) {
    std::vector<std::string> names = queriesFor(places, true, kSpreadQueries / 2);
    for (std::string& miss : queriesFor(places, false, kSpreadQueries / 2)) {
        names.push_back(std::move(miss));
    }
    std::shuffle(names.begin(), names.end(), std::mt19937_64(7));
    return names;
}

// The request step on the spread names, each on the list that takeList
// gives, with done after it.
template <typename TakeList, typename Done>
void requestStepSpread(benchmark::State& state, TakeList takeList, Done done) {
    const std::vector<std::string> names = spreadNames(static_cast<std::size_t>(state.range(0)));
    std::vector<char> request(kBlockSize);
    std::vector<char> reply(kBlockSize);
    std::size_t i = 0;
    for (auto _ : state) {
        const std::string& name = names[i++ % names.size()];
        std::memcpy(request.data(), name.c_str(), name.size() + 1);
        benchmark::DoNotOptimize(answerRequest(takeList(), request.data(), reply.data()));
        done();
    }
}

// The whole request step of a connection thread (lookup and reply text) on
// names spread over the list, hits and misses mixed. Each name is put into
// one block, as the receive puts it into the thread's block, which the cache
// then holds.
void BM_RequestStepSpread(benchmark::State& state) {
    const WoEIDList& list = listOf(static_cast<std::size_t>(state.range(0)));
    requestStepSpread(
        state, [&]() -> const WoEIDList& { return list; }, [] {});
}

// A served list of the size asked for, with nothing swapped while it is
// measured: what a request pays for the reloads it never sees.
ServedList& servedListOf(std::size_t places) {
    static std::map<std::size_t, std::unique_ptr<ServedList>> served;
    auto& slot = served[places];
    if (!slot) {
        slot = std::make_unique<ServedList>();
        const std::string path = writeList(places);
        slot->serve(loadList(path));
        std::remove(path.c_str());
    }
    return *slot;
}

// A request's begin and end alone, each thread through a reader of its own
// as every serving thread has: what serving pays per request for reloads.
void BM_ServedListRequest(benchmark::State& state) {
    // Made once, whichever thread comes first; the others wait for it.
    static ServedList& served = servedListOf(10);
    ListReader reader(served);
    for (auto _ : state) {
        benchmark::DoNotOptimize(&reader.begin());
        reader.end();
    }
}

// BM_RequestStepSpread's step with the list taken through the served list.
void BM_ServedRequestStepSpread(benchmark::State& state) {
    ListReader reader(servedListOf(static_cast<std::size_t>(state.range(0))));
    requestStepSpread(
        state, [&]() -> const WoEIDList& { return reader.begin(); }, [&] { reader.end(); });
}

// The console line of one query, formatted as the connection thread does.
// Printed straight into one block-buffered stream on /dev/null, every thread
// takes the stream's lock per line ...
void BM_QueryLine(benchmark::State& state) {
    static std::FILE* const console = std::fopen("/dev/null", "w");
    const char* reply = "1001,London,GB,51.507401,-0.127800";
    for (auto _ : state) {
        std::fprintf(console, "queried %s\n", reply);
    }
}

// ... gathered, as the server prints to a redirected console, each thread
// fills a buffer of its own and hands it to standard output (/dev/null here)
// when it is full.
void BM_GatheredQueryLine(benchmark::State& state) {
    static std::unique_ptr<QuietStdout> quiet;
    if (state.thread_index() == 0) {
        quiet = std::make_unique<QuietStdout>();
        setConsoleMode(ConsoleMode::Gathered);
    }
    const std::string reply = "1001,London,GB,51.507401,-0.127800";
    for (auto _ : state) {
        consoleQueried(reply.data(), reply.size());
    }
    // Every thread has left the loop; nothing gathered may reach the report.
    if (state.thread_index() == 0) {
        flushConsole();
        setConsoleMode(ConsoleMode::Direct);
        quiet.reset();
    }
}

BENCHMARK(BM_FindHit)->Arg(10)->Arg(10000)->Arg(1000000);
BENCHMARK(BM_FindMiss)->Arg(10)->Arg(10000)->Arg(1000000);
BENCHMARK(BM_FindHitSpread)->Arg(10)->Arg(10000)->Arg(1000000);
BENCHMARK(BM_FindMissSpread)->Arg(10)->Arg(10000)->Arg(1000000);
BENCHMARK(BM_RequestStepSpread)->Arg(10)->Arg(10000)->Arg(1000000);
BENCHMARK(BM_ServedListRequest)->Threads(1)->Threads(16);
BENCHMARK(BM_ServedRequestStepSpread)->Arg(10)->Arg(10000)->Arg(1000000);
BENCHMARK(BM_QueryLine)->Threads(1)->Threads(16);
BENCHMARK(BM_GatheredQueryLine)->Threads(1)->Threads(16);
BENCHMARK(BM_Load)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
