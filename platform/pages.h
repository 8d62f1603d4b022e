// Memory pages: advice for large tables that are read at random.
#pragma once

#include <cstddef>

namespace platform {

// The size of a large page where the system has them: a block of at least
// this much gains from adviseLargePages.
constexpr std::size_t kLargePageSize = 2 * 1024 * 1024;

// Asks that the block, not yet touched, be backed by large pages, so that
// random reads over it miss the address translation cache less often. Only
// advice: where it is not taken, nothing changes.
void adviseLargePages(void* block, std::size_t bytes);

}  // namespace platform
