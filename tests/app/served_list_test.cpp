// The served list on real lists loaded from files, with reader threads:
// each request reads one whole list, the old or the new, never parts of
// both; a reader inside a request keeps its list across a swap, and the old
// list is handed back to be freed only once that request has ended; an idle
// reader holds no list; readers may enroll and leave while lists are swapped.
// Run under ThreadSanitizer with the rest.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "app/places/served_list.h"
#include "support/files.h"
#include "support/test_run.h"

namespace {

using namespace testsupport;

// A list of generation g: Alpha and Omega, both with id g, and g more
// records, so that one request can tell a whole list of one generation
// from parts of two.
std::unique_ptr<WoEIDList> listOf(int generation) {
    std::string text = std::to_string(generation) + ",Alpha,AA,1.5,2.5\n";
    for (int i = 0; i < generation; ++i) {
        text += std::to_string(generation) + ",City" + std::to_string(i) + ",CC,0,0\n";
    }
    text += std::to_string(generation) + ",Omega,OO,3.5,4.5\n";
    TempDir dir;
    const std::string path = dir.writeList(text);
    auto list = std::make_unique<WoEIDList>();
    LoadSettings settings;
    settings.quiet = true;
    const ListLoad loaded = list->load(path.c_str(), settings);
    EXPECT_EQ(loaded.places, static_cast<std::size_t>(generation) + 2);
    return list;
}

// The id a city's record has in the list, or -1 when it has none.
int idOf(const WoEIDList& list, const char* city) {
    std::size_t length = 0;
    const char* reply = list.replyFor(city, length);
    return reply == nullptr ? -1 : std::atoi(reply);
}

// The generation of a whole list; -1 for an empty one, -2 for parts of two.
int generationOf(const WoEIDList& list) {
    if (list.empty()) {
        return -1;
    }
    const int alpha = idOf(list, "alpha");
    const int omega = idOf(list, "OMEGA");
    if (alpha != omega || list.size() != static_cast<std::size_t>(alpha) + 2) {
        return -2;
    }
    return alpha;
}

// One whole request on the reader's list: its generation.
int askOnce(ListReader& reader) {
    const ListReader::Request request(reader);
    return generationOf(request.list());
}

TEST(ServedList, ServesAnEmptyListUntilTheFirstServe) {
    ServedList served;
    ListReader reader(served);
    EXPECT_EQ(askOnce(reader), -1);
    EXPECT_EQ(served.places(), 0u);
    EXPECT_EQ(served.generation(), 0u);
    EXPECT_EQ(served.serve(nullptr), nullptr) << "nothing to serve";
    EXPECT_EQ(askOnce(reader), -1);
    EXPECT_EQ(served.generation(), 0u);
}

TEST(ServedList, EachServeIsReadByTheRequestsThatBeginAfterItAndHandsTheOldListBack) {
    ServedList served;
    ListReader reader(served);
    std::unique_ptr<WoEIDList> first = listOf(3);
    const WoEIDList* firstAddress = first.get();
    EXPECT_EQ(served.serve(std::move(first)), nullptr) << "the start's empty list is no one's";
    EXPECT_EQ(askOnce(reader), 3);
    EXPECT_EQ(served.places(), 5u);
    EXPECT_EQ(served.generation(), 1u);
    const std::unique_ptr<WoEIDList> old = served.serve(listOf(7));
    EXPECT_EQ(old.get(), firstAddress);
    EXPECT_EQ(askOnce(reader), 7);
    EXPECT_EQ(served.places(), 9u);
    EXPECT_EQ(served.generation(), 2u);
}

// The reader stays inside its request while another thread swaps, and reads
// its whole list meanwhile (ASan and TSan see a read of a freed list); the
// swap publishes the new list at once but hands the old back only after the
// request has ended.
TEST(ServedList, AReaderInsideARequestKeepsItsListAcrossASwapUntilItEnds) {
    ServedList served;
    served.serve(listOf(1));
    ListReader inside(served);
    ListReader later(served);
    for (int generation = 2; generation <= 12; ++generation) {
        const WoEIDList& held = inside.begin();
        ASSERT_EQ(generationOf(held), generation - 1);
        std::unique_ptr<WoEIDList> next = listOf(generation);
        auto swap = std::async(std::launch::async,
                               [&served, &next] { return served.serve(std::move(next)); });
        // Published first: a request that begins now reads the new list.
        const auto deadline = std::chrono::steady_clock::now() + kGenerousWait;
        while (served.generation() != static_cast<std::uint64_t>(generation) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        ASSERT_EQ(askOnce(later), generation);
        EXPECT_EQ(generationOf(held), generation - 1) << "the old list, whole, for its request";
        EXPECT_NE(swap.wait_for(std::chrono::seconds(0)), std::future_status::ready)
            << "the old list was handed back while a request still read it";
        inside.end();
        ASSERT_EQ(swap.wait_for(kGenerousWait), std::future_status::ready);
        const std::unique_ptr<WoEIDList> old = swap.get();
        ASSERT_NE(old, nullptr);
        EXPECT_EQ(old.get(), &held);
    }
}

// A reader that is not inside a request, however it got there, does not
// hold the old list: the swap hands it back while the reader's thread waits
// for something else altogether (as a connection's waits for its client).
struct IdleCase {
    const char* name;
    int requestsBefore;
};

void PrintTo(const IdleCase& c, std::ostream* out) { *out << c.name; }

const IdleCase kIdleCases[] = {
    {"NeverAsked", 0},
    {"AfterOneRequest", 1},
    {"AfterManyRequests", 100},
};

class ServedListIdleReader : public ::testing::TestWithParam<IdleCase> {};

TEST_P(ServedListIdleReader, HoldsNoListAndTheSwapHandsTheOldOneBack) {
    ServedList served;
    served.serve(listOf(1));
    std::promise<void> asked;
    std::promise<void> goOn;
    std::thread idle([&] {
        ListReader reader(served);
        for (int i = 0; i < GetParam().requestsBefore; ++i) {
            askOnce(reader);
        }
        asked.set_value();
        goOn.get_future().wait();  // idle, enrolled
        EXPECT_EQ(askOnce(reader), 2) << "the next request reads the new list";
    });
    asked.get_future().wait();
    auto swap = std::async(std::launch::async, [&] { return served.serve(listOf(2)); });
    EXPECT_EQ(swap.wait_for(kGenerousWait), std::future_status::ready)
        << "an idle reader held the old list";
    goOn.set_value();
    idle.join();
}

INSTANTIATE_TEST_SUITE_P(ServedList, ServedListIdleReader, ::testing::ValuesIn(kIdleCases),
                         [](const auto& test) { return std::string(test.param.name); });

// Readers ask as fast as they can while lists are swapped under them: every
// request reads one whole list, and a reader never goes back to an older one.
TEST(ServedList, ReadersSeeTheOldListOrTheNewNeverPartsOfBoth) {
    constexpr int kReaders = 4;
    constexpr int kLastGeneration = 40;
    ServedList served;
    served.serve(listOf(1));
    std::vector<std::unique_ptr<WoEIDList>> lists;
    for (int generation = 2; generation <= kLastGeneration; ++generation) {
        lists.push_back(listOf(generation));
    }
    std::atomic<bool> swapsDone{false};
    std::vector<std::thread> readers;
    std::vector<int> torn(kReaders, 0);
    std::vector<int> backwards(kReaders, 0);
    std::vector<int> lastSeen(kReaders, 0);
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&, r] {
            ListReader reader(served);
            int last = 0;
            for (bool more = true; more;) {
                // One more request after the last swap, which reads it.
                more = !swapsDone.load();
                const int generation = askOnce(reader);
                if (generation < 0) {
                    ++torn[r];
                } else if (generation < last) {
                    ++backwards[r];
                } else {
                    last = generation;
                }
            }
            lastSeen[r] = last;
        });
    }
    for (std::unique_ptr<WoEIDList>& next : lists) {
        served.serve(std::move(next));
    }
    swapsDone.store(true);
    for (std::thread& reader : readers) {
        reader.join();
    }
    for (int r = 0; r < kReaders; ++r) {
        EXPECT_EQ(torn[r], 0) << "reader " << r;
        EXPECT_EQ(backwards[r], 0) << "reader " << r;
        EXPECT_EQ(lastSeen[r], kLastGeneration) << "reader " << r;
    }
}

// Threads that start, ask a few times and end, as connections do, while
// lists are swapped: enrolling and leaving hold no swap up and lose no
// reader.
TEST(ServedList, ReadersEnrollAndLeaveWhileListsAreSwapped) {
    constexpr int kThreads = 4;
    constexpr int kLastGeneration = 20;
    ServedList served;
    served.serve(listOf(1));
    std::atomic<bool> swapsDone{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            while (!swapsDone.load()) {
                ListReader reader(served);
                for (int i = 0; i < 3; ++i) {
                    if (askOnce(reader) < 0) {
                        ++torn;
                    }
                }
            }
        });
    }
    for (int generation = 2; generation <= kLastGeneration; ++generation) {
        served.serve(listOf(generation));
    }
    swapsDone.store(true);
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(torn.load(), 0);
    ListReader after(served);
    EXPECT_EQ(askOnce(after), kLastGeneration);
}

}  // namespace
