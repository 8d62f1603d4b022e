// An index from city to the first record of that city in file order, with
// A-Z folded: the same answer as walking the list with a case-insensitive
// comparison, without the walk. With each city it keeps a text of the
// caller's (the reply to a query for it) beside the city, so that a lookup
// reads two places in memory, its slot and its entry, and not the record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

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
    // What find gives: the record's position and the text kept with it,
    // valid while the index lives and is not added to.
    struct Entry {
        std::uint32_t position;
        const char* text;
        std::size_t length;
    };

    // Records are added in file order; a city already present (in any letter
    // case) keeps its first record and text.
    void add(std::uint32_t position, const char* city, const char* text, std::size_t length);
    // Sizes the table for this many cities in all, and room for this many
    // bytes of cities and texts, so that adding them does not grow either.
    void reserve(std::size_t cities, std::size_t textBytes = 0);
    // The first record whose city equals name with A-Z folded: true and its
    // entry; false, entry untouched, when none does.
    bool find(const char* name, Entry& entry) const;
    void clear();

private:
    // A slot holds the city's hash in its high half and, in its low half, the
    // place of its entry (in words) + 1; 0 is an empty slot. Entries may thus
    // take up to 32 GiB.
    using Slot = std::uint64_t;
    // An entry: the record's position (4 bytes) and the text's length (4
    // bytes), then the city and the text, each with its NUL, padded to whole
    // words.
    using Word = std::uint64_t;
    static constexpr std::size_t kHeaderBytes = 8;

    static std::uint32_t hashOf(const char* text);
    const char* entryAt(Slot slot) const;
    void resize(std::size_t size);
    // The slot for name: its entry, or the empty slot where it would go.
    std::size_t probe(const char* name, std::uint32_t hash) const;

    std::vector<Slot, LargeTableAllocator<Slot>> slots_;
    std::vector<Word, LargeTableAllocator<Word>> entries_;
    std::size_t used_ = 0;
};
