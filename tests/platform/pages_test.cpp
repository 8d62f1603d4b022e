// Large-page advice: it covers the whole pages inside the block and nothing
// around it, and it never changes what the memory holds.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "platform/pages.h"
#include "support/pages.h"

namespace {

struct Mapping {
    explicit Mapping(std::size_t size)
        : bytes(size),
          base(static_cast<char*>(
              ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0))) {}
    ~Mapping() { ::munmap(base, bytes); }
    std::size_t bytes;
    char* base;
};

TEST(LargePages, AdviceCoversTheWholePagesInsideTheBlockOnly) {
    if (!std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled")) {
        GTEST_SKIP() << "this kernel has no large pages to advise";
    }
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    Mapping mapping(4 * platform::kLargePageSize);
    ASSERT_NE(mapping.base, MAP_FAILED);
    std::memset(mapping.base, 0x5a, page);  // a neighbour's bytes, before the block
    // A block that starts and ends inside pages, as a heap block does.
    char* block = mapping.base + 16;
    const std::size_t length = 3 * platform::kLargePageSize;
    platform::adviseLargePages(block, length);

    EXPECT_FALSE(testsupport::largePagesAdvised(mapping.base))
        << "the page the block starts in is shared";
    EXPECT_TRUE(testsupport::largePagesAdvised(mapping.base + page));
    EXPECT_TRUE(testsupport::largePagesAdvised(block + length - page - 16));
    EXPECT_FALSE(testsupport::largePagesAdvised(block + length))
        << "the page the block ends in is shared";
    for (std::size_t i = 0; i < page; ++i) {
        ASSERT_EQ(mapping.base[i], 0x5a) << i;
    }
    std::memset(block, 1, length);
    EXPECT_EQ(block[length - 1], 1);
}

TEST(LargePages, BlocksWithoutAWholePageAreLeftAlone) {
    Mapping mapping(platform::kLargePageSize);
    ASSERT_NE(mapping.base, MAP_FAILED);
    platform::adviseLargePages(mapping.base + 1, 100);
    platform::adviseLargePages(mapping.base, 0);
    platform::adviseLargePages(nullptr, 0);
    EXPECT_FALSE(testsupport::largePagesAdvised(mapping.base));
}

}  // namespace
