#include "app/place_index.h"

namespace {

constexpr std::size_t kFirstSize = 1024;  // a power of two
constexpr std::uint64_t kFnvOffset = 14695981039346656037ull;
constexpr std::uint64_t kFnvPrime = 1099511628211ull;

unsigned char foldAscii(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// Equal with A-Z folded and every other byte as it is: what the platform's
// case-insensitive comparison answers 0 for, on texts of the same length.
bool equalFolded(const char* left, const char* right, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        if (foldAscii(static_cast<unsigned char>(left[i])) !=
            foldAscii(static_cast<unsigned char>(right[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::uint32_t PlaceIndex::hashOf(const char* text, std::size_t length) {
    std::uint64_t hash = kFnvOffset;
    for (std::size_t i = 0; i < length; ++i) {
        hash = (hash ^ foldAscii(static_cast<unsigned char>(text[i]))) * kFnvPrime;
    }
    // Fold the high bits in: the table uses the low ones to place a slot.
    return static_cast<std::uint32_t>(hash ^ (hash >> 32));
}

std::size_t PlaceIndex::probe(const PlaceRecords& records, const char* name, std::size_t length,
                              std::uint32_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const Slot slot = slots_[i];
        if (slot == 0) {
            return i;
        }
        if (static_cast<std::uint32_t>(slot >> 32) == hash) {
            const std::string_view city = records.at(static_cast<std::uint32_t>(slot) - 1).city();
            if (city.size() == length && equalFolded(city.data(), name, length)) {
                return i;
            }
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
        std::size_t i = static_cast<std::uint32_t>(slot >> 32) & mask;
        while (slots_[i] != 0) {
            i = (i + 1) & mask;
        }
        slots_[i] = slot;
    }
}

void PlaceIndex::reserve(std::size_t count) {
    std::size_t size = slots_.empty() ? kFirstSize : slots_.size();
    while (size < count * 2) {
        size *= 2;
    }
    if (size > slots_.size()) {
        resize(size);
    }
}

void PlaceIndex::add(const PlaceRecords& records, Ref ref) {
    flush(records);
    // At most half full, so probes stay short; the table grows with the
    // cities, not with the lines read.
    if (slots_.empty() || (used_ + 1) * 2 > slots_.size()) {
        resize(slots_.empty() ? kFirstSize : slots_.size() * 2);
    }
    const std::string_view city = records.at(ref).city();
    insert(records, ref, hashOf(city.data(), city.size()));
}

void PlaceIndex::addSoon(const PlaceRecords& records, Ref ref) {
    if (slots_.empty() || (used_ + pendingCount_ + 1) * 2 > slots_.size()) {
        flush(records);
        resize(slots_.empty() ? kFirstSize : slots_.size() * 2);
    }
    const std::string_view city = records.at(ref).city();
    const std::uint32_t hash = hashOf(city.data(), city.size());
    __builtin_prefetch(slots_.data() + (hash & (slots_.size() - 1)), 1);
    if (pendingCount_ == kAhead) {
        const Pending oldest = pending_[pendingFirst_];
        pendingFirst_ = (pendingFirst_ + 1) % kAhead;
        --pendingCount_;
        insert(records, oldest.ref, oldest.hash);
    }
    pending_[(pendingFirst_ + pendingCount_) % kAhead] = Pending{ref, hash};
    ++pendingCount_;
}

void PlaceIndex::flush(const PlaceRecords& records) {
    for (; pendingCount_ > 0; --pendingCount_) {
        const Pending oldest = pending_[pendingFirst_];
        pendingFirst_ = (pendingFirst_ + 1) % kAhead;
        insert(records, oldest.ref, oldest.hash);
    }
}

void PlaceIndex::insert(const PlaceRecords& records, Ref ref, std::uint32_t hash) {
    const std::string_view city = records.at(ref).city();
    const std::size_t i = probe(records, city.data(), city.size(), hash);
    if (slots_[i] != 0) {
        return;
    }
    slots_[i] = (static_cast<Slot>(hash) << 32) | (static_cast<Slot>(ref) + 1);
    ++used_;
}

bool PlaceIndex::find(const PlaceRecords& records, const char* name, std::size_t length,
                      Ref& ref) const {
    if (slots_.empty()) {
        return false;
    }
    const Slot slot = slots_[probe(records, name, length, hashOf(name, length))];
    if (slot == 0) {
        return false;
    }
    ref = static_cast<std::uint32_t>(slot) - 1;
    return true;
}

void PlaceIndex::clear() {
    slots_.clear();
    used_ = 0;
    pendingCount_ = 0;
}
