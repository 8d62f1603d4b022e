// An index from city to the first record of that city in file order, with
// A-Z folded: the same answer as walking the list with a case-insensitive
// comparison, without the walk. A slot points straight at the record's
// entry, which holds the city inside its reply text, so that a lookup reads
// two places in memory: its slot and its entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "app/place_records.h"
#include "platform/pages.h"

// Allocates as std::allocator does, and asks for large pages for a block of
// a large page or more: a lookup reads a table of millions of entries at
// random, and small pages would make most of its reads miss the address
// translation cache as well.
template <typename T>
struct LargeTableAllocator {
    using value_type = T;

    LargeTableAllocator() = default;
    template <typename U>
    explicit LargeTableAllocator(const LargeTableAllocator<U>&) {}

    T* allocate(std::size_t count) {
        T* block = std::allocator<T>().allocate(count);
        if (count * sizeof(T) >= platform::kLargePageSize) {
            platform::adviseLargePages(block, count * sizeof(T));
        }
        return block;
    }
    void deallocate(T* block, std::size_t count) { std::allocator<T>().deallocate(block, count); }

    friend bool operator==(const LargeTableAllocator&, const LargeTableAllocator&) { return true; }
    friend bool operator!=(const LargeTableAllocator&, const LargeTableAllocator&) { return false; }
};

class PlaceIndex {
public:
    using Ref = PlaceRecords::Ref;

    // Records are added in file order; a city already present (in any letter
    // case) keeps its first record.
    void add(const PlaceRecords& records, Ref ref);
    // The same for a record of a list being loaded: its slot is fetched now
    // and filled a few records later, so that loading does not wait on a
    // memory read per record. Call flush before find.
    void addSoon(const PlaceRecords& records, Ref ref);
    void flush(const PlaceRecords& records);
    // The first record whose city equals name (length bytes, no NUL among
    // them) with A-Z folded: true and its place; false, ref untouched, when
    // none does.
    bool find(const PlaceRecords& records, const char* name, std::size_t length, Ref& ref) const;
    void clear();
    // Makes room for count cities at once, so that a large list is not
    // rehashed on its way; a table already as large stays.
    void reserve(std::size_t count);
    // Bytes taken for the table.
    std::size_t reservedBytes() const { return slots_.capacity() * sizeof(Slot); }

private:
    // A slot holds the city's hash in its high half and, in its low half, the
    // place of its entry + 1; 0 is an empty slot.
    using Slot = std::uint64_t;

    static std::uint32_t hashOf(const char* text, std::size_t length);
    void resize(std::size_t size);
    // The slot for name: its entry, or the empty slot where it would go.
    std::size_t probe(const PlaceRecords& records, const char* name, std::size_t length,
                      std::uint32_t hash) const;

    // Fills the slot of a record whose hash is known (first in file order).
    void insert(const PlaceRecords& records, Ref ref, std::uint32_t hash);

    std::vector<Slot, LargeTableAllocator<Slot>> slots_;
    std::size_t used_ = 0;
    // Records addSoon took and has not filled in yet, oldest first.
    struct Pending {
        Ref ref;
        std::uint32_t hash;
    };
    static constexpr std::size_t kAhead = 16;
    Pending pending_[kAhead] = {};
    std::size_t pendingFirst_ = 0;
    std::size_t pendingCount_ = 0;
};
