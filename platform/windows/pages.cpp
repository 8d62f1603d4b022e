#include "platform/pages.h"

#include <cstring>

#include "platform/windows/system.h"

namespace platform {

// Windows gives large pages only to a process holding the privilege to lock
// memory, and only when the block is allocated for them: as advice on a block
// already allocated there is nothing to ask for.
void adviseLargePages(void* /*block*/, std::size_t /*bytes*/) {}

void* allocatePages(std::size_t bytes) {
    if (bytes == 0) {
        return nullptr;
    }
    // Committed pages are zero until written.
    return ::VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void* resizePages(void* block, std::size_t bytes, std::size_t newBytes) {
    // A reservation cannot grow where it stands, nor be released in part:
    // the block moves.
    void* moved = allocatePages(newBytes);
    if (moved == nullptr) {
        return nullptr;
    }
    std::memcpy(moved, block, bytes < newBytes ? bytes : newBytes);
    freePages(block, bytes);
    return moved;
}

void freePages(void* block, std::size_t /*bytes*/) {
    if (block != nullptr) {
        ::VirtualFree(block, 0, MEM_RELEASE);
    }
}

// The run-time library's heap is the process's one heap, shared by every
// thread: a thread costs it no address space of its own.
bool limitThreadHeaps(unsigned heaps) { return heaps > 0; }

}  // namespace platform
