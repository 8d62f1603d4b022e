// The run-time library's heap, for the one part of the library that manages
// raw memory itself. Kept in a unit of its own so that a test can link a heap
// that runs out on demand.
#pragma once

#include <cstddef>

namespace platform {

void* heapAllocate(std::size_t size);
void* heapReallocate(void* block, std::size_t size);
void heapFree(void* block);

}  // namespace platform
