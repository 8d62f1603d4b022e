// Memory for large tables through the public surface: large-page advice
// keeps what a block holds, and where the system keeps a record of the
// advice (Linux's /proc/self/smaps) the block's whole pages carry it; blocks
// of pages are zeroed, keep what they hold as they are resized, and leave
// the process when they are freed; the bound on the threads' heaps keeps
// the address space a thread costs to its stack.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "support/pages.h"
#include "support/sockets.h"
#include "support/test_run.h"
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

// Whether every byte of the range holds value; a stride keeps a block of
// megabytes quick, and the last byte is always read.
bool allAre(const unsigned char* bytes, std::size_t from, std::size_t to, unsigned char value) {
    for (std::size_t at = from; at < to; at += 509) {
        if (bytes[at] != value) {
            return false;
        }
    }
    return to == from || bytes[to - 1] == value;
}

TEST(PageBlocks, AreZeroedAndLeaveTheProcessWhenFreed) {
    const bool aligns =
        testsupport::skipReason(testsupport::Unlike::LargePagesAreAdvised) == nullptr;
    for (const std::size_t bytes : {std::size_t{1}, std::size_t{4097}, tarnik::kLargePageSize,
                                    2 * tarnik::kLargePageSize + 123}) {
        auto* block = static_cast<unsigned char*>(tarnik::allocatePages(bytes));
        ASSERT_NE(block, nullptr) << bytes;
        EXPECT_TRUE(allAre(block, 0, bytes, 0)) << bytes;
        if (aligns && bytes >= tarnik::kLargePageSize) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % tarnik::kLargePageSize, 0u)
                << "a block of large pages starts on one";
        }
        std::memset(block, 0x5a, bytes);
        EXPECT_TRUE(testsupport::pageMapped(block + bytes - 1));
        tarnik::freePages(block, bytes);
        EXPECT_FALSE(testsupport::pageMapped(block)) << bytes << " bytes stay the process's";
        EXPECT_FALSE(testsupport::pageMapped(block + bytes - 1)) << bytes;
    }
    EXPECT_EQ(tarnik::allocatePages(0), nullptr);
    tarnik::freePages(nullptr, 0);
}

TEST(PageBlocks, KeepWhatTheyHoldAsTheyGrowAndShrink) {
    constexpr std::size_t kSmall = 64 * 1024;
    constexpr std::size_t kLarge = 4 * tarnik::kLargePageSize + 4096;
    auto* block = static_cast<unsigned char*>(tarnik::allocatePages(kSmall));
    ASSERT_NE(block, nullptr);
    std::memset(block, 0x5a, kSmall);
    auto* grown = static_cast<unsigned char*>(tarnik::resizePages(block, kSmall, kLarge));
    ASSERT_NE(grown, nullptr);
    if (grown != block) {
        EXPECT_FALSE(testsupport::pageMapped(block)) << "a block that moved left its pages";
    }
    EXPECT_TRUE(allAre(grown, 0, kSmall, 0x5a));
    EXPECT_TRUE(allAre(grown, kSmall, kLarge, 0)) << "the new bytes are zero";
    std::memset(grown + kSmall, 0x33, kLarge - kSmall);
    auto* shrunk = static_cast<unsigned char*>(tarnik::resizePages(grown, kLarge, kSmall + 100));
    ASSERT_NE(shrunk, nullptr);
    EXPECT_TRUE(allAre(shrunk, 0, kSmall, 0x5a));
    EXPECT_TRUE(allAre(shrunk, kSmall, kSmall + 100, 0x33));
    tarnik::freePages(shrunk, kSmall + 100);
    EXPECT_FALSE(testsupport::pageMapped(shrunk));
}

// The address space the process holds, from /proc/self/status; -1 where it
// cannot be read.
long ownAddressSpaceKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmSize:", 0) == 0) {
            return std::strtol(line.c_str() + 7, nullptr, 10);
        }
    }
    return -1;
}

TEST(ThreadHeaps, BoundedAThreadCostsTheAddressSpaceOfItsStack) {
    TARNIK_SKIP_UNLESS_LIKE_LINUX(testsupport::Unlike::ThreadsHaveHeapsOfTheirOwn);
    if (testsupport::kSanitized) {
        GTEST_SKIP() << "the sanitizers' allocator replaces the C library's heaps";
    }
    EXPECT_FALSE(tarnik::limitThreadHeaps(0));
    ASSERT_TRUE(tarnik::limitThreadHeaps(1));
    const long before = ownAddressSpaceKiB();
    ASSERT_GT(before, 0);
    // Threads that each allocate and hold the memory, all at once: each
    // would take a heap of its own, 64 MiB of address space, unbounded.
    constexpr int kThreads = 16;
    std::mutex lock;
    std::condition_variable changed;
    int holding = 0;
    bool release = false;
    // Kept where the test reads them, so that no allocation is left out.
    std::vector<void*> held(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            void* block = std::malloc(1024);
            std::unique_lock<std::mutex> hold(lock);
            held[i] = block;
            ++holding;
            changed.notify_all();
            changed.wait(hold, [&] { return release; });
        });
    }
    long during = -1;
    {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return holding == kThreads; });
        during = ownAddressSpaceKiB();
        release = true;
    }
    changed.notify_all();
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (void* block : held) {
        EXPECT_NE(block, nullptr);
        std::free(block);
    }
    // A thread's stack is 8 MiB by default here, and its own heap would add
    // 64 MiB: the bound leaves far less than half of that.
    const long perThread = (during - before) / kThreads;
    std::printf("address space per thread: %ld KiB\n", perThread);
    EXPECT_LT(perThread, 32 * 1024) << "threads still take heaps of their own";
}

}  // namespace
