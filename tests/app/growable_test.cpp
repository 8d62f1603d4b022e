// The server's array that reports a want of memory instead of throwing.
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>

#include "app/common/growable.h"

namespace {

// Items that own something survive the moves of many growths.
TEST(Growable, KeepsItsItemsInOrderThroughEveryGrowth) {
    Growable<std::unique_ptr<int>> items;
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(items.push(std::make_unique<int>(i)));
    }
    ASSERT_EQ(items.size(), 1000u);
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(*items[static_cast<std::size_t>(i)], i);
    }
    items.pop();
    EXPECT_EQ(*items.back(), 998);
    items.release();
    EXPECT_TRUE(items.empty());
    EXPECT_EQ(items.capacity(), 0u);
}

// Bytes appended and taken from the front, as replies wait and are sent.
TEST(Growable, AppendsAndDropsBytesAtTheFront) {
    Growable<char> bytes;
    const std::string first(3000, 'a');
    ASSERT_TRUE(bytes.append(first.data(), first.size()));
    ASSERT_TRUE(bytes.append("bcd", 3));
    bytes.dropFront(2999);
    EXPECT_EQ(std::string(bytes.data(), bytes.size()), "abcd");
}

// A size no memory can hold is refused, and the array stays as it was.
TEST(Growable, RefusesWhatCannotBeHadAndStaysAsItWas) {
    Growable<std::size_t> numbers;
    ASSERT_TRUE(numbers.push(std::size_t{7}));
    EXPECT_FALSE(numbers.reserve(static_cast<std::size_t>(-1) / 2));
    ASSERT_EQ(numbers.size(), 1u);
    EXPECT_EQ(numbers[0], 7u);
}

}  // namespace
