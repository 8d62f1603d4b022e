// The scatter/gather list: growth by doubling, removal, the two out-of-memory
// paths and the entry layout that the vectored calls take as it is.
#include "tarnik/net/iovec.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "support/console.h"
#include "support/doubles.h"

namespace {

// The entry array is handed to the platform as it is: a 32-bit unsigned length
// first, then the pointer.
static_assert(std::is_same_v<decltype(tarnik::BufferEntry::len), std::uint32_t>);
static_assert(offsetof(tarnik::BufferEntry, len) == 0);
static_assert(offsetof(tarnik::BufferEntry, buf) == alignof(char*));
static_assert(sizeof(tarnik::BufferEntry) == 2 * alignof(char*));
// A copy would share the entry array and free it twice.
static_assert(!std::is_copy_constructible_v<TARNIKnet_iovec_c>);
static_assert(!std::is_copy_assignable_v<TARNIKnet_iovec_c>);

struct Entry {
    char* buffer;
    int length;
};

// The entries of a list as (pointer, length) pairs, in order.
std::vector<Entry> entriesOf(const TARNIKnet_iovec_c& list) {
    std::vector<Entry> entries;
    for (int i = 0; i < list.getNoOfBuffers(); ++i) {
        entries.push_back({list.getBuffers()[i].buf, static_cast<int>(list.getBuffers()[i].len)});
    }
    return entries;
}

bool operator==(const Entry& a, const Entry& b) {
    return a.buffer == b.buffer && a.length == b.length;
}

void PrintTo(const Entry& e, std::ostream* os) {
    *os << "{" << static_cast<const void*>(e.buffer) << ", " << e.length << "}";
}

class IovecTest : public ::testing::Test {
protected:
    void TearDown() override { doubles::failHeapAfter(-1); }

    // Distinct buffers to name in entries.
    char storage[16][8] = {};
    char* bufferAt(int i) { return storage[i]; }

    // Adds with the heap refusing every allocation; *printed is what the
    // list printed about it.
    static bool addWithoutMemory(TARNIKnet_iovec_c& list, char* buffer, int length,
                                 std::string* printed) {
        doubles::failHeapAfter(0);
        testsupport::StdoutCapture capture;
        const bool added = list.add(buffer, length);
        *printed = capture.finish();
        doubles::failHeapAfter(-1);
        return added;
    }
};

TEST_F(IovecTest, NewListHasNoEntriesAndNoArray) {
    const std::size_t before = doubles::heapAllocations();
    TARNIKnet_iovec_c list(4);
    EXPECT_EQ(list.getNoOfBuffers(), 0);
    EXPECT_EQ(list.getBuffers(), nullptr);
    EXPECT_EQ(list.getCapacity(), 4);
    EXPECT_EQ(doubles::heapAllocations(), before);
}

struct GrowthCase {
    int initialCapacity;
    int additions;
    int capacityAfter;
    std::size_t heapCalls;  // first allocation plus reallocations
};

void PrintTo(const GrowthCase& c, std::ostream* os) {
    *os << "capacity " << c.initialCapacity << ", " << c.additions << " additions";
}

class IovecGrowthTest : public IovecTest, public ::testing::WithParamInterface<GrowthCase> {};

TEST_P(IovecGrowthTest, DoublesWhenFullAndKeepsEntriesInOrder) {
    const GrowthCase& c = GetParam();
    TARNIKnet_iovec_c list(c.initialCapacity);
    const std::size_t before = doubles::heapAllocations();
    std::vector<Entry> expected;
    for (int i = 0; i < c.additions; ++i) {
        ASSERT_TRUE(list.add(bufferAt(i), i + 1));
        expected.push_back({bufferAt(i), i + 1});
    }
    EXPECT_EQ(list.getCapacity(), c.capacityAfter);
    EXPECT_EQ(doubles::heapAllocations() - before, c.heapCalls);
    EXPECT_EQ(entriesOf(list), expected);
}

INSTANTIATE_TEST_SUITE_P(Additions, IovecGrowthTest,
                         ::testing::Values(GrowthCase{2, 1, 2, 1}, GrowthCase{2, 2, 2, 1},
                                           GrowthCase{2, 3, 4, 2}, GrowthCase{2, 4, 4, 2},
                                           GrowthCase{2, 5, 8, 3}, GrowthCase{3, 4, 6, 2},
                                           GrowthCase{3, 7, 12, 3},
                                           // A capacity below 1 counts as 1.
                                           GrowthCase{0, 1, 1, 1}, GrowthCase{0, 2, 2, 2},
                                           GrowthCase{-5, 3, 4, 3}));

struct RemoveCase {
    const char* name;
    int entries;  // the list holds buffers 0 .. entries-1
    int index;
    bool removed;
    std::vector<int> remaining;  // buffer numbers left, in order
};

void PrintTo(const RemoveCase& c, std::ostream* os) { *os << c.name; }

std::string removeCaseName(const ::testing::TestParamInfo<RemoveCase>& param) {
    return param.param.name;
}

class IovecRemoveTest : public IovecTest, public ::testing::WithParamInterface<RemoveCase> {};

TEST_P(IovecRemoveTest, RemovesOneEntryAndClosesTheGap) {
    const RemoveCase& c = GetParam();
    TARNIKnet_iovec_c list(2);
    for (int i = 0; i < c.entries; ++i) {
        ASSERT_TRUE(list.add(bufferAt(i), 10 + i));
    }
    tarnik::BufferEntry* array = list.getBuffers();
    const int capacity = list.getCapacity();

    EXPECT_EQ(list.removeBuffer(c.index), c.removed);

    std::vector<Entry> expected;
    for (int i : c.remaining) {
        expected.push_back({bufferAt(i), 10 + i});
    }
    EXPECT_EQ(entriesOf(list), expected);
    EXPECT_EQ(list.getBuffers(), array);
    EXPECT_EQ(list.getCapacity(), capacity);
}

INSTANTIATE_TEST_SUITE_P(Indexes, IovecRemoveTest,
                         ::testing::Values(RemoveCase{"First", 3, 0, true, {1, 2}},
                                           RemoveCase{"Middle", 3, 1, true, {0, 2}},
                                           RemoveCase{"Last", 3, 2, true, {0, 1}},
                                           RemoveCase{"PastTheEnd", 3, 3, false, {0, 1, 2}},
                                           RemoveCase{"Negative", 3, -1, false, {0, 1, 2}},
                                           RemoveCase{"EmptyList", 0, 0, false, {}},
                                           RemoveCase{"OnlyEntry", 1, 0, true, {}}),
                         removeCaseName);

TEST_F(IovecTest, RemoveAllFreesTheArrayAndTheNextAddAllocatesTheReachedCapacity) {
    TARNIKnet_iovec_c list(2);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(list.add(bufferAt(i), 1));
    }
    ASSERT_EQ(list.getCapacity(), 4);

    list.removeAll();
    EXPECT_EQ(list.getNoOfBuffers(), 0);
    EXPECT_EQ(list.getBuffers(), nullptr);
    EXPECT_EQ(list.getCapacity(), 4);

    // Four entries fit the new array: one allocation, no growth.
    const std::size_t before = doubles::heapAllocations();
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(list.add(bufferAt(i), 5));
    }
    EXPECT_EQ(doubles::heapAllocations() - before, 1u);
    EXPECT_EQ(list.getCapacity(), 4);
    EXPECT_EQ(entriesOf(list),
              (std::vector<Entry>{
                  {bufferAt(0), 5}, {bufferAt(1), 5}, {bufferAt(2), 5}, {bufferAt(3), 5}}));
    // removeAll on a list that never allocated does nothing harmful.
    TARNIKnet_iovec_c empty(1);
    empty.removeAll();
    EXPECT_EQ(empty.getBuffers(), nullptr);
}

TEST_F(IovecTest, FirstAllocationFailingLeavesTheListWithoutArray) {
    TARNIKnet_iovec_c list(3);
    std::string printed;
    EXPECT_FALSE(addWithoutMemory(list, bufferAt(0), 7, &printed));
    EXPECT_EQ(printed, "TARNIKnet_iovec_c :: add() :: malloc - out of memory");
    EXPECT_EQ(list.getNoOfBuffers(), 0);
    EXPECT_EQ(list.getBuffers(), nullptr);
    EXPECT_EQ(list.getCapacity(), 3);

    // Memory back: the list works as a new one.
    ASSERT_TRUE(list.add(bufferAt(0), 7));
    EXPECT_EQ(entriesOf(list), (std::vector<Entry>{{bufferAt(0), 7}}));
}

TEST_F(IovecTest, GrowthFailingKeepsEntriesArrayAndCapacity) {
    TARNIKnet_iovec_c list(2);
    ASSERT_TRUE(list.add(bufferAt(0), 1));
    ASSERT_TRUE(list.add(bufferAt(1), 2));
    tarnik::BufferEntry* array = list.getBuffers();

    std::string printed;
    EXPECT_FALSE(addWithoutMemory(list, bufferAt(2), 3, &printed));
    EXPECT_EQ(printed, "TARNIKnet_iovec_c :: add() :: realloc - out of memory");
    EXPECT_EQ(list.getBuffers(), array);
    EXPECT_EQ(list.getCapacity(), 2);
    EXPECT_EQ(entriesOf(list), (std::vector<Entry>{{bufferAt(0), 1}, {bufferAt(1), 2}}));

    ASSERT_TRUE(list.add(bufferAt(2), 3));
    EXPECT_EQ(list.getCapacity(), 4);
    EXPECT_EQ(entriesOf(list),
              (std::vector<Entry>{{bufferAt(0), 1}, {bufferAt(1), 2}, {bufferAt(2), 3}}));
}

// Bytes that are only to be sent, such as a literal: the entry names them, and
// the list remembers that it holds read-only bytes until it is emptied.
TEST_F(IovecTest, ConstDataIsListedAndMarksTheListReadOnlyUntilRemoveAll) {
    static const char greeting[] = "hello";
    TARNIKnet_iovec_c list(1);
    ASSERT_TRUE(list.add(bufferAt(0), 2));
    EXPECT_FALSE(list.holdsReadOnlyBuffers());
    ASSERT_TRUE(list.add(greeting, 5));
    ASSERT_TRUE(list.add("!", 1));
    EXPECT_TRUE(list.holdsReadOnlyBuffers());
    EXPECT_EQ(list.getNoOfBuffers(), 3);
    EXPECT_EQ(static_cast<const char*>(list.getBuffers()[1].buf), greeting);
    EXPECT_EQ(list.getBuffers()[1].len, 5u);

    // Which entry held them is not kept: taking entries away does not clear it.
    ASSERT_TRUE(list.removeBuffer(1));
    ASSERT_TRUE(list.removeBuffer(1));
    EXPECT_TRUE(list.holdsReadOnlyBuffers());
    list.removeAll();
    EXPECT_FALSE(list.holdsReadOnlyBuffers());
}

TEST_F(IovecTest, ConstDataThatFindsNoMemoryLeavesTheListAsItWas) {
    TARNIKnet_iovec_c list(1);
    doubles::failHeapAfter(0);
    testsupport::StdoutCapture capture;
    const bool added = list.add("literal", 7);
    const std::string printed = capture.finish();
    doubles::failHeapAfter(-1);
    EXPECT_FALSE(added);
    EXPECT_EQ(printed, "TARNIKnet_iovec_c :: add() :: malloc - out of memory");
    EXPECT_EQ(list.getNoOfBuffers(), 0);
    EXPECT_FALSE(list.holdsReadOnlyBuffers());
}

}  // namespace
