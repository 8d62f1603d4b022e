// Memory pages: blocks taken straight from the system for large tables, the
// advice for tables read at random, and the bound on the C library's heaps
// for threads.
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

// A block of bytes (more than 0) of the system's own pages, zeroed, outside
// the C library's heap; one of a large page or more starts on a large page
// where the system advises them (Linux). Null when the system has no room.
void* allocatePages(std::size_t bytes);
// A block of allocatePages of bytes, made newBytes (more than 0): what it
// held up to the smaller size kept, the bytes beyond the old size zeroed,
// where it stands or moved (then not aligned). Null, the block as it was,
// when the system has no room.
void* resizePages(void* block, std::size_t bytes, std::size_t newBytes);
// Gives a block of allocatePages or resizePages back to the system at once,
// with the size it was given for; a null block is nothing.
void freePages(void* block, std::size_t bytes);

// Bounds the heaps the C library keeps for threads to at most heaps (1 or
// more), which the threads then share: true once the bound holds for the
// threads that allocate from now on (where the C library keeps one heap for
// all threads, it holds already), false where it cannot be set.
bool limitThreadHeaps(unsigned heaps);

}  // namespace platform
