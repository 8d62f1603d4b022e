// An index from city to the first record of that city in file order, with
// A-Z folded: the same answer as walking the list with a case-insensitive
// comparison, without the walk. A slot points straight at the record's
// entry, which holds the city inside its reply text, so that a lookup reads
// two places in memory: its slot and its entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "app/places/place_records.h"
#include "tarnik/runtime/memory.h"

class PlaceIndex {
public:
    using Ref = PlaceRecords::Ref;

    // Records are added in file order; a city already present (in any letter
    // case) keeps its first record. False when the table had to grow and
    // memory ran out: the record is then not in the index. Its slot is
    // fetched now and filled a few records later, so that loading does not
    // wait on a memory read per record. Call flush before find.
    bool addSoon(const PlaceRecords& records, Ref ref);
    // Makes sure the next addSoon will not need memory (the table grows now
    // if it must): false when memory ran out.
    bool roomForOneMore(const PlaceRecords& records);
    // Makes room for count cities in all, at once: an empty table is made
    // that large, a filled one grows where it stands. False when memory ran
    // out; the table is then as large as it could be made.
    bool reserve(const PlaceRecords& records, std::size_t count);
    // The cities in the index, and those on their way in.
    std::size_t cities() const { return used_ + pendingCount_; }
    void flush(const PlaceRecords& records);
    // The first record whose city equals name (length bytes, no NUL among
    // them) with A-Z folded: true and its place; false, ref untouched, when
    // none does.
    bool find(const PlaceRecords& records, const char* name, std::size_t length, Ref& ref) const;
    // Bytes taken for the table.
    std::size_t reservedBytes() const { return size_ * sizeof(Slot); }

    // A slot holds the city's hash in its high half and, in its low half, the
    // place of its entry + 1; 0 is an empty slot. A slot's place is the
    // first free one from its hash's, going round at the end.
    using Slot = std::uint64_t;
    // The table's growth: table holds 2 * half slots, of which the first half
    // is a table of half slots (a power of two, at most half full) and the
    // rest is zero. Moves every slot where a table of 2 * half slots has it,
    // so that the table grows where it stands, with no more fresh memory
    // than its new half. False, nothing moved, when memory ran out.
    static bool spreadIntoDoubled(Slot* table, std::size_t half);

private:
    static std::uint32_t hashOf(const char* text, std::size_t length);
    // Doubles the table (or makes the first), at most half full, so that
    // probes stay short and the table grows with the cities: false, the
    // table as it was, when memory ran out.
    bool grow();
    bool growUntil(const PlaceRecords& records, std::size_t size);
    // The slot for name: its entry, or the empty slot where it would go.
    std::size_t probe(const PlaceRecords& records, const char* name, std::size_t length,
                      std::uint32_t hash) const;

    // Fills the slot of a record whose hash is known (first in file order).
    void insert(const PlaceRecords& records, Ref ref, std::uint32_t hash);

    // The table is the system's pages, so that it grows where it stands
    // (or its pages move) and is given back whole when the list goes: the
    // C library's heap would keep a large block freed at a reload, and
    // serve later ones from the heap that keeps them. It asks for large
    // pages once it is a large page or more: a lookup reads a table of
    // millions of entries at random, and small pages would make most of its
    // reads miss the address translation cache as well.
    struct FreeTable {
        std::size_t bytes;
        void operator()(Slot* table) const { tarnik::freePages(table, bytes); }
    };
    using Table = std::unique_ptr<Slot[], FreeTable>;
    static Table tableOf(void* pages, std::size_t size) {
        return Table(static_cast<Slot*>(pages), FreeTable{size * sizeof(Slot)});
    }
    Table slots_{nullptr, FreeTable{0}};
    std::size_t size_ = 0;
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
