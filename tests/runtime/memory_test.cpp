// Large-page advice through the public surface: it keeps what a block holds,
// and where the system keeps a record of the advice (Linux's
// /proc/self/smaps) the block's whole pages carry it.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <new>

#include "support/pages.h"
#include "support/sockets.h"
#include "tarnik/runtime/memory.h"

namespace {

struct AlignedBlock {
    explicit AlignedBlock(std::size_t size)
        : bytes(size),
          base(static_cast<char*>(
              ::operator new[](size, std::align_val_t{tarnik::kLargePageSize}, std::nothrow))) {}
    ~AlignedBlock() { ::operator delete[](base, std::align_val_t{tarnik::kLargePageSize}); }
    std::size_t bytes;
    char* base;
};

TEST(LargePageAdvice, KeepsWhatTheBlockHolds) {
    AlignedBlock block(3 * tarnik::kLargePageSize);
    ASSERT_NE(block.base, nullptr);
    std::memset(block.base, 0x5a, block.bytes);
    tarnik::adviseLargePages(block.base, block.bytes);
    tarnik::adviseLargePages(block.base + 1, 100);
    tarnik::adviseLargePages(nullptr, 0);
    for (std::size_t i = 0; i < block.bytes; i += 4096) {
        ASSERT_EQ(block.base[i], 0x5a) << i;
    }
}

TEST(LargePageAdvice, ReachesTheSystemWhereItHasLargePages) {
    TARNIK_SKIP_UNLESS_LIKE_LINUX(testsupport::Unlike::LargePagesAreAdvised);
    if (!std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled") ||
        !std::ifstream("/proc/self/smaps")) {
        GTEST_SKIP() << "this system keeps no record of large-page advice to read back";
    }
    AlignedBlock block(3 * tarnik::kLargePageSize);
    ASSERT_NE(block.base, nullptr);
    tarnik::adviseLargePages(block.base, block.bytes);
    EXPECT_TRUE(testsupport::largePagesAdvised(block.base + tarnik::kLargePageSize));
}

}  // namespace
