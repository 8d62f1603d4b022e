// Large-page advice: it covers the whole pages inside the block and nothing
// around it, and it never changes what the memory holds.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/pages.h"

namespace {

// Whether the mapping that holds address carries the large-page advice.
bool advised(const void* address) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream smaps("/proc/self/smaps");
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        std::uintptr_t begin = 0;
        std::uintptr_t end = 0;
        char dash = 0;
        std::istringstream fields(line);
        if (fields >> std::hex >> begin >> dash >> end && dash == '-') {
            inside = begin <= at && at < end;
        } else if (inside && line.rfind("VmFlags:", 0) == 0) {
            return (line + " ").find(" hg ") != std::string::npos;
        }
    }
    return false;
}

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

    EXPECT_FALSE(advised(mapping.base)) << "the page the block starts in is shared";
    EXPECT_TRUE(advised(mapping.base + page));
    EXPECT_TRUE(advised(block + length - page - 16));
    EXPECT_FALSE(advised(block + length)) << "the page the block ends in is shared";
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
    EXPECT_FALSE(advised(mapping.base));
}

}  // namespace
