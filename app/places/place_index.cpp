#include "app/places/place_index.h"

#include "app/common/growable.h"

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
    const std::size_t mask = size_ - 1;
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

bool PlaceIndex::grow() {
    if (size_ == 0) {
        void* table = tarnik::allocatePages(kFirstSize * sizeof(Slot));
        if (table == nullptr) {
            return false;
        }
        slots_ = tableOf(table, kFirstSize);
        size_ = kFirstSize;
        return true;
    }
    const std::size_t half = size_;
    if (half > static_cast<std::size_t>(-1) / (2 * sizeof(Slot))) {
        return false;
    }
    // Where it stands, if the system can: the old slots' pages are kept,
    // and only the new half, zeroed, is fresh memory.
    // (The pages may be the doubled table's already, when its spread ran
    // out of memory before.)
    const std::size_t held = slots_.get_deleter().bytes;
    auto* table =
        static_cast<Slot*>(tarnik::resizePages(slots_.get(), held, 2 * half * sizeof(Slot)));
    if (table == nullptr) {
        return false;
    }
    static_cast<void>(slots_.release());
    slots_ = tableOf(table, 2 * half);
    if (!spreadIntoDoubled(table, half)) {
        return false;  // the first half is the table still
    }
    size_ = 2 * half;
    if (size_ * sizeof(Slot) >= tarnik::kLargePageSize) {
        tarnik::adviseLargePages(table, size_ * sizeof(Slot));
    }
    return true;
}

bool PlaceIndex::spreadIntoDoubled(Slot* table, std::size_t half) {
    const std::size_t size = 2 * half;
    const auto place = [&](Slot slot) {
        std::size_t i = static_cast<std::uint32_t>(slot >> 32) & (size - 1);
        while (table[i] != 0) {
            i = (i + 1) & (size - 1);
        }
        table[i] = slot;
    };
    // The cluster that may wrap past the end goes back last, from aside: put
    // back in its turn, a slot of it could pass over slots not yet taken
    // out, and be left behind a hole when they are.
    std::size_t front = 0;
    while (table[front] != 0) {
        ++front;
    }
    std::size_t back = half;
    while (table[back - 1] != 0) {
        --back;
    }
    Growable<Slot> aside;
    if (!aside.reserve(front + (half - back))) {
        return false;
    }
    const auto setAside = [&](std::size_t from, std::size_t to) {
        for (std::size_t at = from; at < to; ++at) {
            aside.push(table[at]);
            table[at] = 0;
        }
    };
    setAside(0, front);
    setAside(back, half);
    // Every other cluster, slot by slot in order: a slot's place in the
    // larger table is its old place or that place plus the old size, so it
    // goes back at or before where it was, or at or before that place plus
    // the old size, and never passes a slot still to be taken out.
    for (std::size_t at = front; at < back; ++at) {
        const Slot slot = table[at];
        if (slot != 0) {
            table[at] = 0;
            place(slot);
        }
    }
    for (const Slot slot : aside) {
        place(slot);
    }
    return true;
}

bool PlaceIndex::reserve(const PlaceRecords& records, std::size_t count) {
    std::size_t wanted = kFirstSize;
    while (wanted / 2 < count) {
        if (wanted > static_cast<std::size_t>(-1) / (4 * sizeof(Slot))) {
            return false;
        }
        wanted *= 2;
    }
    if (wanted <= size_) {
        return true;
    }
    if (used_ + pendingCount_ == 0) {
        // Nothing to keep: the table is made at its size, once.
        void* table = tarnik::allocatePages(wanted * sizeof(Slot));
        if (table == nullptr) {
            return growUntil(records, wanted);
        }
        slots_ = tableOf(table, wanted);
        size_ = wanted;
        if (size_ * sizeof(Slot) >= tarnik::kLargePageSize) {
            tarnik::adviseLargePages(table, size_ * sizeof(Slot));
        }
        return true;
    }
    return growUntil(records, wanted);
}

bool PlaceIndex::growUntil(const PlaceRecords& records, std::size_t size) {
    flush(records);
    while (size_ < size) {
        if (!grow()) {
            return false;
        }
    }
    return true;
}

bool PlaceIndex::roomForOneMore(const PlaceRecords& records) {
    if ((used_ + pendingCount_ + 1) * 2 <= size_) {
        return true;
    }
    // The records fetched for go in before the table moves.
    flush(records);
    return (used_ + 1) * 2 <= size_ || grow();
}

bool PlaceIndex::addSoon(const PlaceRecords& records, Ref ref) {
    if (!roomForOneMore(records)) {
        return false;
    }
    const std::string_view city = records.at(ref).city();
    const std::uint32_t hash = hashOf(city.data(), city.size());
    __builtin_prefetch(slots_.get() + (hash & (size_ - 1)), 1);
    if (pendingCount_ == kAhead) {
        const Pending oldest = pending_[pendingFirst_];
        pendingFirst_ = (pendingFirst_ + 1) % kAhead;
        --pendingCount_;
        insert(records, oldest.ref, oldest.hash);
    }
    pending_[(pendingFirst_ + pendingCount_) % kAhead] = Pending{ref, hash};
    ++pendingCount_;
    return true;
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
    if (size_ == 0) {
        return false;
    }
    const Slot slot = slots_[probe(records, name, length, hashOf(name, length))];
    if (slot == 0) {
        return false;
    }
    ref = static_cast<std::uint32_t>(slot) - 1;
    return true;
}
