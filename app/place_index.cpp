#include "app/place_index.h"

#include "platform/win32.h"

namespace {

constexpr std::size_t kFirstSize = 1024;  // a power of two
constexpr std::uint64_t kFnvOffset = 14695981039346656037ull;
constexpr std::uint64_t kFnvPrime = 1099511628211ull;

unsigned char foldAscii(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

}  // namespace

std::uint32_t PlaceIndex::hashOf(const char* text) {
    std::uint64_t hash = kFnvOffset;
    for (const char* c = text; *c != '\0'; ++c) {
        hash = (hash ^ foldAscii(static_cast<unsigned char>(*c))) * kFnvPrime;
    }
    // Fold the high bits in: the table uses the low ones to place a slot.
    return static_cast<std::uint32_t>(hash ^ (hash >> 32));
}

std::size_t PlaceIndex::probe(const char* name, std::uint32_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const Slot slot = slots_[i];
        if (slot == 0) {
            return i;
        }
        if (static_cast<std::uint32_t>(slot >> 32) == hash) {
            const auto position = static_cast<std::uint32_t>(slot) - 1;
            if (platform::_stricmp(cityAt_(owner_, position), name) == 0) {
                return i;
            }
        }
    }
}

void PlaceIndex::grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(old.empty() ? kFirstSize : old.size() * 2, 0);
    const std::size_t mask = slots_.size() - 1;
    for (const Slot slot : old) {
        if (slot == 0) {
            continue;
        }
        std::size_t i = static_cast<std::uint32_t>(slot >> 32) & mask;
        while (slots_[i] != 0) {
            i = (i + 1) & mask;
        }
        slots_[i] = slot;
    }
}

void PlaceIndex::add(std::uint32_t position) {
    // At most half full, so probes stay short.
    if ((used_ + 1) * 2 > slots_.size()) {
        grow();
    }
    const char* city = cityAt_(owner_, position);
    const std::uint32_t hash = hashOf(city);
    const std::size_t i = probe(city, hash);
    if (slots_[i] == 0) {
        slots_[i] = (static_cast<Slot>(hash) << 32) | (static_cast<Slot>(position) + 1);
        ++used_;
    }
}

std::int64_t PlaceIndex::find(const char* name) const {
    if (slots_.empty()) {
        return -1;
    }
    const Slot slot = slots_[probe(name, hashOf(name))];
    return slot == 0 ? -1 : static_cast<std::int64_t>(static_cast<std::uint32_t>(slot) - 1);
}

void PlaceIndex::clear() {
    slots_.clear();
    used_ = 0;
}
