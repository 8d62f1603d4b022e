// An index from city to the first record of that city in file order, with
// A-Z folded: the same answer as walking the list with a case-insensitive
// comparison, without the walk.
#pragma once

#include <cstdint>
#include <vector>

class PlaceIndex {
public:
    // Looks a city up by the position of its record: cityAt(i) is the city of
    // record i. Records are added in file order; a city already present (in
    // any letter case) keeps its first record.
    using CityAt = const char* (*)(const void* owner, std::uint32_t position);

    PlaceIndex(CityAt cityAt, const void* owner) : cityAt_(cityAt), owner_(owner) {}

    void add(std::uint32_t position);
    // The position of the first record whose city equals name with A-Z
    // folded, or -1.
    std::int64_t find(const char* name) const;
    void clear();

private:
    // A slot holds the city's hash in its high half and position + 1 in its
    // low half; 0 is an empty slot.
    using Slot = std::uint64_t;

    static std::uint32_t hashOf(const char* text);
    void grow();
    // The slot for name: its entry, or the empty slot where it would go.
    std::size_t probe(const char* name, std::uint32_t hash) const;

    CityAt cityAt_;
    const void* owner_;
    std::vector<Slot> slots_;
    std::size_t used_ = 0;
};
