// Memory advice for large tables that are read at random, such as an index
// of a million entries.
#pragma once

#include "tarnik/export.h"

#include <cstddef>

namespace tarnik {

// The size of a large page where the system has them: a block of at least
// this much gains from adviseLargePages, the more so when it is aligned to
// it (operator new with std::align_val_t{kLargePageSize}).
constexpr std::size_t kLargePageSize = 2 * 1024 * 1024;

// Asks that the block, not yet touched, be backed by large pages, so that
// random reads over it miss the address translation cache less often. Only
// advice, for the whole large pages inside the block: where it is not taken
// (a block smaller than a page, a system without them, Windows, which gives
// large pages only to blocks allocated for them), nothing changes, and what
// the block holds never does.
TARNIK_API void adviseLargePages(void* block, std::size_t bytes);

}  // namespace tarnik
