// Memory for large tables: blocks of the system's own pages, which go back to
// the system when they are freed, large-page advice for tables read at
// random, such as an index of a million entries, and a bound on what the C
// library's heap reserves for each thread.
#pragma once

#include "tarnik/export.h"

#include <cstddef>

namespace tarnik {

// The size of a large page where the system has them: a block of at least
// this much gains from adviseLargePages, the more so when it is aligned to
// it (allocatePages aligns it, as does operator new with
// std::align_val_t{kLargePageSize}).
constexpr std::size_t kLargePageSize = 2 * 1024 * 1024;

// Asks that the block, not yet touched, be backed by large pages, so that
// random reads over it miss the address translation cache less often. Only
// advice, for the whole large pages inside the block: where it is not taken
// (a block smaller than a page, a system without them, Windows, which gives
// large pages only to blocks allocated for them), nothing changes, and what
// the block holds never does.
TARNIK_API void adviseLargePages(void* block, std::size_t bytes);

// A block of bytes (more than 0) taken straight from the system's pages,
// zeroed; null when the system has no room. It is outside the C library's
// heap, so that freePages gives its pages back to the system at once: for
// large tables that are replaced whole (a list loaded again), which a heap
// may keep resident after they are freed, or serve from a thread's own heap
// that keeps them. A block of a large page or more starts on one where the
// system advises large pages (Linux). Whole pages are taken: for blocks of
// many kilobytes, not for many small ones.
TARNIK_API void* allocatePages(std::size_t bytes);
// The block (of allocatePages or resizePages, of bytes) made newBytes (more
// than 0): what it held up to the smaller size kept, the bytes past the old
// size zeroed. Where the system can (Linux), it grows where it stands or
// its pages move without a copy; elsewhere it is copied. It may move (and
// then need not start on a large page): the result is the block from now
// on. Null, the block as it was, when the system has no room.
TARNIK_API void* resizePages(void* block, std::size_t bytes, std::size_t newBytes);
// Gives the block back to the system; bytes is the size it was given for.
// A null block is nothing.
TARNIK_API void freePages(void* block, std::size_t bytes);

// Bounds the heaps the C library keeps for threads to at most heaps (1 or
// more), which threads then share. The GNU C library gives threads heaps of
// their own, up to eight for each processor on 64-bit systems, and each
// reserves 64 MiB of address space, so that under an address-space limit (a
// container's, or ulimit -v) a program of many threads runs out long before
// its memory does; bounded, a thread costs the address space of its stack.
// The bound is the process's, for the threads that allocate from now on: a
// program calls it once, at the top of main, before its threads start; the
// library never calls it itself. A smaller bound the process was started
// with (the GNU C library's MALLOC_ARENA_MAX, or glibc.malloc.arena_max in
// GLIBC_TUNABLES) stays. True once it holds (where the C library keeps one
// heap for every thread, as on Windows, it holds already); false for 0 or
// where it cannot be set.
TARNIK_API bool limitThreadHeaps(unsigned heaps);

}  // namespace tarnik
