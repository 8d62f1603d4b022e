// Memory for large tables on the public surface, over the platform's pages.
#include "tarnik/runtime/memory.h"

#include "platform/pages.h"

namespace tarnik {

static_assert(kLargePageSize == platform::kLargePageSize, "one large page size");

void adviseLargePages(void* block, std::size_t bytes) { platform::adviseLargePages(block, bytes); }

void* allocatePages(std::size_t bytes) { return platform::allocatePages(bytes); }

void* resizePages(void* block, std::size_t bytes, std::size_t newBytes) {
    return platform::resizePages(block, bytes, newBytes);
}

void freePages(void* block, std::size_t bytes) { platform::freePages(block, bytes); }

bool limitThreadHeaps(unsigned heaps) { return platform::limitThreadHeaps(heaps); }

}  // namespace tarnik
