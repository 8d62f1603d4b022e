/*
 * Keeps a hash table with linear probing from a city, its A-Z folded, to a ready reply text. A
 * slot packs the city's hash above the word offset of its entry plus one, and the entries lie one
 * after another in a single array. Adding makes room first, then probes, and writes an entry only
 * when the probe ends at an empty slot; a lookup takes the same probe and reads the entry it stops
 * at.
 */
#include "app/place_index.h"

#include <cstring>

#include "tarnik/platform/win32.h"

namespace {

constexpr std::size_t kFirstSize = 1024;  // a power of two
constexpr std::uint64_t kFnvOffset = 14695981039346656037ull;
constexpr std::uint64_t kFnvPrime = 1099511628211ull;

unsigned char foldAscii(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

}  // namespace

// Names that the comparison in probe takes as equal must hash alike, hence the folding before each
// byte is mixed in.
std::uint32_t PlaceIndex::hashOf(const char* text) {
    std::uint64_t hash = kFnvOffset;
    for (const char* c = text; *c != '\0'; ++c) {
        hash = (hash ^ foldAscii(static_cast<unsigned char>(*c))) * kFnvPrime;
    }
    // Fold the high bits in: the table uses the low ones to place a slot.
    return static_cast<std::uint32_t>(hash ^ (hash >> 32));
}

const char* PlaceIndex::entryAt(Slot slot) const {
    const auto word = static_cast<std::uint32_t>(slot) - 1;
    return reinterpret_cast<const char*>(entries_.data() + word);
}

// Needs a table that is not empty, its size a power of two for the mask. The loop ends because
// reserve leaves at least half the slots empty.
std::size_t PlaceIndex::probe(const char* name, std::uint32_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const Slot slot = slots_[i];
        if (slot == 0) {
            return i;
        }
        // The stored hash is compared first, so an entry is read only when all 32 bits agree.
        if (static_cast<std::uint32_t>(slot >> 32) == hash &&
            platform::_stricmp(entryAt(slot) + kHeaderBytes, name) == 0) {
            return i;
        }
    }
}

void PlaceIndex::resize(std::size_t size) {
    std::vector<Slot, LargeTableAllocator<Slot>> old;
    old.swap(slots_);
    slots_.assign(size, 0);
    const std::size_t mask = slots_.size() - 1;
    for (const Slot slot : old) {
        if (slot == 0) {
            continue;
        }
        // The hash kept in the slot gives the new place without reading the entry; the cities are
        // already distinct, so only an empty slot is sought.
        std::size_t i = static_cast<std::uint32_t>(slot >> 32) & mask;
        while (slots_[i] != 0) {
            i = (i + 1) & mask;
        }
        slots_[i] = slot;
    }
}

void PlaceIndex::reserve(std::size_t cities, std::size_t textBytes) {
    entries_.reserve(entries_.size() + (textBytes + sizeof(Word) - 1) / sizeof(Word));
    // At most half full, so probes stay short.
    std::size_t size = slots_.empty() ? kFirstSize : slots_.size();
    // 512 cities fit in 1024 slots; 513 need 2048.
    while (size < cities * 2) {
        size *= 2;
    }
    if (size != slots_.size()) {
        resize(size);
    }
}

void PlaceIndex::add(std::uint32_t position, const char* city, const char* text,
                     std::size_t length) {
    // Must come before the probe: a resize moves slots, and i would then be stale.
    reserve(used_ + 1);
    const std::uint32_t hash = hashOf(city);
    const std::size_t i = probe(city, hash);
    if (slots_[i] != 0) {
        return;
    }
    const std::size_t cityBytes = std::strlen(city) + 1;
    const std::size_t bytes = kHeaderBytes + cityBytes + length + 1;
    const std::size_t at = entries_.size();
    // Rounded up to whole words, so that each entry starts at a word offset. The zero fill also
    // supplies the NUL after the text.
    entries_.resize(at + (bytes + sizeof(Word) - 1) / sizeof(Word), 0);
    char* entry = reinterpret_cast<char*>(entries_.data() + at);
    const auto textLength = static_cast<std::uint32_t>(length);
    std::memcpy(entry, &position, sizeof position);
    std::memcpy(entry + sizeof position, &textLength, sizeof textLength);
    std::memcpy(entry + kHeaderBytes, city, cityBytes);
    std::memcpy(entry + kHeaderBytes + cityBytes, text, length);
    // The first entry, at offset 0, is stored as 1, so a used slot is never 0.
    slots_[i] = (static_cast<Slot>(hash) << 32) | (static_cast<Slot>(at) + 1);
    ++used_;
}

// The text handed out points into entries_, so it holds only until a later add or reserve moves
// that array, or clear empties it.
bool PlaceIndex::find(const char* name, Entry& entry) const {
    if (slots_.empty()) {
        return false;
    }
    const Slot slot = slots_[probe(name, hashOf(name))];
    if (slot == 0) {
        return false;
    }
    const char* found = entryAt(slot);
    std::uint32_t textLength = 0;
    std::memcpy(&entry.position, found, sizeof entry.position);
    std::memcpy(&textLength, found + sizeof entry.position, sizeof textLength);
    const char* city = found + kHeaderBytes;
    entry.text = city + std::strlen(city) + 1;
    entry.length = textLength;
    return true;
}

void PlaceIndex::clear() {
    slots_.clear();
    entries_.clear();
    used_ = 0;
}
