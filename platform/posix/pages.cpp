/*
 * Narrows a block to the whole pages inside it and asks madvise for large ones, ignoring its
 * answer.
 */
#include "platform/pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace platform {

void adviseLargePages(void* block, std::size_t bytes) {
    // Advice applies to whole pages inside the block.
    const auto pageSize = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(block);
    // With 4096-byte pages, 10000 bytes at 5000 give 8192 to 12288.
    const std::uintptr_t begin = (start + pageSize - 1) & ~(pageSize - 1);
    const std::uintptr_t end = (start + bytes) & ~(pageSize - 1);
    if (end > begin) {
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }
}

}  // namespace platform
