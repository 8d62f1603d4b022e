// A scatter/gather list: the buffers one vectored transfer fills or drains, in
// order. The list owns its entry array, never the bytes the entries name.
#pragma once

#include "tarnik/export.h"
#include "tarnik/net/socket_types.h"

class TARNIKnet_iovec_c {
public:
    // Nothing is allocated until the first add; a capacity below 1 counts as 1.
    TARNIK_API explicit TARNIKnet_iovec_c(int initialCapacity);
    TARNIK_API ~TARNIKnet_iovec_c();

    // A copy would share the entry array and free it twice.
    TARNIKnet_iovec_c(const TARNIKnet_iovec_c&) = delete;
    TARNIKnet_iovec_c& operator=(const TARNIKnet_iovec_c&) = delete;

    // Appends an entry; false, with a message and the list unchanged, when
    // memory runs out. A full array doubles.
    TARNIK_API bool add(char* buffer, int length);
    // The same for bytes that are only to be sent (a string literal, a const
    // block). The list then holds read-only buffers, and Readv refuses it
    // until removeAll empties it (removing the entry alone does not).
    TARNIK_API bool add(const char* buffer, int length);
    // Removes the entry at index, closing the gap; false when there is none.
    TARNIK_API bool removeBuffer(int index);
    // Empties the list and frees its array; the capacity stays.
    TARNIK_API void removeAll();

    // Entries in use; the entry array, as the vectored calls take it (null
    // before the first add and after removeAll); entries the array can hold.
    int getNoOfBuffers() const { return noOfBuffers; }
    tarnik::BufferEntry* getBuffers() const { return buffers; }
    int getCapacity() const { return capacity; }
    // True once a const add succeeded, until removeAll.
    bool holdsReadOnlyBuffers() const { return readOnly; }

private:
    int noOfBuffers;
    int capacity;
    tarnik::BufferEntry* buffers;
    bool readOnly;
};
