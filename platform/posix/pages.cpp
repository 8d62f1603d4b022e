#include "platform/pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// The bound on the heaps for threads is the GNU C library's.
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace platform {

namespace {

std::uintptr_t pageSize() { return static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE)); }

// Whole pages: the system maps and unmaps no less.
std::size_t inPages(std::size_t bytes) {
    const std::uintptr_t page = pageSize();
    return (bytes + page - 1) & ~(page - 1);
}

bool fitsInPages(std::size_t bytes) { return bytes != 0 && bytes <= SIZE_MAX - kLargePageSize; }

}  // namespace

void adviseLargePages(void* block, std::size_t bytes) {
    // Advice applies to whole pages inside the block.
    const std::uintptr_t page = pageSize();
    const auto start = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t begin = (start + page - 1) & ~(page - 1);
    const std::uintptr_t end = (start + bytes) & ~(page - 1);
    if (end > begin) {
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }
}

void* allocatePages(std::size_t bytes) {
    if (!fitsInPages(bytes)) {
        return nullptr;
    }
    const std::size_t length = inPages(bytes);
    // A block of a large page or more is mapped with a large page's room to
    // spare, and what lies before the first large page and after the block
    // is given back: the system would align only some of them itself.
    const std::size_t spare = length >= kLargePageSize ? kLargePageSize - pageSize() : 0;
    void* mapped =
        ::mmap(nullptr, length + spare, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        return nullptr;
    }
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t block =
        spare == 0 ? start : (start + kLargePageSize - 1) & ~(kLargePageSize - 1);
    if (block > start) {
        ::munmap(mapped, block - start);
    }
    if (const std::uintptr_t after = start + length + spare - (block + length); after > 0) {
        ::munmap(reinterpret_cast<void*>(block + length), after);
    }
    return reinterpret_cast<void*>(block);
}

void* resizePages(void* block, std::size_t bytes, std::size_t newBytes) {
    if (!fitsInPages(newBytes)) {
        return nullptr;
    }
    // The kernel moves the pages, not their bytes; the new ones are zero.
    void* moved = ::mremap(block, inPages(bytes), inPages(newBytes), MREMAP_MAYMOVE);
    return moved == MAP_FAILED ? nullptr : moved;
}

void freePages(void* block, std::size_t bytes) {
    if (block != nullptr) {
        ::munmap(block, inPages(bytes));
    }
}

#if defined(__GLIBC__)
namespace {

// The bound the process was started with, if any: the environment's
// MALLOC_ARENA_MAX, or glibc.malloc.arena_max among the GLIBC_TUNABLES
// (name=value pairs apart by colons); 0 when neither gives one.
unsigned long boundGivenAtStart() {
    unsigned long given = 0;
    const auto take = [&given](const char* text) {
        char* end = nullptr;
        const unsigned long bound = std::strtoul(text, &end, 10);
        if (end != text && (*end == '\0' || *end == ':') && bound > 0) {
            given = given == 0 ? bound : std::min(given, bound);
        }
    };
    if (const char* variable = std::getenv("MALLOC_ARENA_MAX")) {
        take(variable);
    }
    if (const char* tunables = std::getenv("GLIBC_TUNABLES")) {
        static constexpr char kName[] = "glibc.malloc.arena_max=";
        for (const char* at = tunables; at != nullptr; at = std::strchr(at, ':')) {
            at += *at == ':' ? 1 : 0;
            if (std::strncmp(at, kName, sizeof kName - 1) == 0) {
                take(at + sizeof kName - 1);
            }
        }
    }
    return given;
}

}  // namespace
#endif

bool limitThreadHeaps(unsigned heaps) {
    if (heaps == 0) {
        return false;
    }
#if defined(__GLIBC__)
    // Each further heap reserves 64 MiB of address space (twice the largest
    // block it serves) when a thread first allocates, whatever it takes. A
    // smaller bound the process was started with is the operator's, and
    // stays.
    const unsigned long given = boundGivenAtStart();
    if (given != 0 && given <= heaps) {
        return true;
    }
    return ::mallopt(M_ARENA_MAX, static_cast<int>(std::min<unsigned>(heaps, INT_MAX))) == 1;
#else
    // musl and the others keep one heap for every thread.
    return true;
#endif
}

}  // namespace platform
