/*
 * Passes each call straight to malloc, realloc and free, whose null results reach the caller.
 */
#include "platform/heap.h"

#include <cstdlib>

namespace platform {

void* heapAllocate(std::size_t size) { return std::malloc(size); }
void* heapReallocate(void* block, std::size_t size) { return std::realloc(block, size); }
void heapFree(void* block) { std::free(block); }

}  // namespace platform
