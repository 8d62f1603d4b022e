/*
 * Keeps an ordered, growing array of buffer descriptors, each an address and a length. The array
 * is allocated by the first add, doubled when full, and freed by removeAll or the destructor; the
 * buffers themselves are neither copied nor freed here.
 */
#include "tarnik/net/iovec.h"

#include <climits>
#include <cstdio>

#include "platform/heap.h"

// The capacity is at least 1 because add grows it by doubling, and 0 would stay 0.
TARNIKnet_iovec_c::TARNIKnet_iovec_c(int initialCapacity)
    : noOfBuffers(0),
      capacity(initialCapacity < 1 ? 1 : initialCapacity),
      buffers(nullptr),
      readOnly(false) {}

TARNIKnet_iovec_c::~TARNIKnet_iovec_c() {
    if (buffers != nullptr) {
        platform::heapFree(buffers);
        buffers = nullptr;
    }
}

bool TARNIKnet_iovec_c::add(char* buffer, int length) {
    if (buffers == nullptr) {
        auto* array = static_cast<tarnik::BufferEntry*>(platform::heapAllocate(
            sizeof(tarnik::BufferEntry) * static_cast<std::size_t>(capacity)));
        if (array == nullptr) {
            std::printf("TARNIKnet_iovec_c :: add() :: malloc - out of memory");
            return false;
        }
        buffers = array;
    } else if (noOfBuffers >= capacity) {
        // A capacity that cannot double within an int counts as memory running out.
        tarnik::BufferEntry* array = nullptr;
        // With a capacity of 4, the fifth add asks for 8. The result stays in a local until it is
        // checked, so a failure keeps the array pointer, count and capacity as they were.
        if (capacity <= INT_MAX / 2) {
            array = static_cast<tarnik::BufferEntry*>(platform::heapReallocate(
                buffers, sizeof(tarnik::BufferEntry) * static_cast<std::size_t>(capacity) * 2));
        }
        if (array == nullptr) {
            std::printf("TARNIKnet_iovec_c :: add() :: realloc - out of memory");
            return false;
        }
        buffers = array;
        capacity *= 2;
    }
    buffers[noOfBuffers].len = static_cast<std::uint32_t>(length);
    buffers[noOfBuffers].buf = buffer;
    ++noOfBuffers;
    return true;
}

bool TARNIKnet_iovec_c::add(const char* buffer, int length) {
    // The descriptor's pointer is not const; the flag keeps a receive from
    // writing through it.
    if (!add(const_cast<char*>(buffer), length)) {
        return false;
    }
    readOnly = true;
    return true;
}

bool TARNIKnet_iovec_c::removeBuffer(int index) {
    if (index < 0 || index >= noOfBuffers) {
        return false;
    }
    // Later entries move down one place and keep their order: removing index 1 of 4 moves 2 to 1
    // and 3 to 2. readOnly is not changed.
    --noOfBuffers;
    for (int i = index; i < noOfBuffers; ++i) {
        buffers[i] = buffers[i + 1];
    }
    return true;
}

// capacity is kept, so the next add allocates the grown size at once.
void TARNIKnet_iovec_c::removeAll() {
    noOfBuffers = 0;
    readOnly = false;
    if (buffers != nullptr) {
        platform::heapFree(buffers);
        buffers = nullptr;
    }
}
