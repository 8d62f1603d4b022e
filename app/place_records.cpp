/*
 * Packs place records one after another into chunks of memory and reads them back by ref or by
 * position. add gets space from makeRoom, then writes a header and the record's text at the end of
 * the last chunk. A ref holds the chunk number above kChunkShift and an offset in units below it,
 * so it survives a move of the first chunk; a pointer into the old memory does not. byPosition
 * depends on the starts add notes every kStride records.
 */
#include "app/place_records.h"

#include <algorithm>
#include <new>

#include "app/place_list.h"
#include "app/record_line.h"
#include "platform/pages.h"

void PlaceView::copyTo(WoEID& record) const {
    record.id = id();
    record.value1 = value1();
    record.value2 = value2();
    // add stores each text's length in one byte, so at most 255 characters go into a 256-byte
    // field and the zero fill always leaves a terminator.
    const std::string_view cityText = city();
    const std::string_view countryText = country();
    // Whole, as a record read into zeroed fields: nothing of what the
    // caller's record held before stays after the texts.
    std::memcpy(record.city, cityText.data(), cityText.size());
    std::memset(record.city + cityText.size(), 0, sizeof record.city - cityText.size());
    std::memcpy(record.country, countryText.data(), countryText.size());
    std::memset(record.country + countryText.size(), 0, sizeof record.country - countryText.size());
}

// Memory from the aligned new must go back through the aligned delete, so the deleter carries the
// choice makeChunk made.
void PlaceRecords::FreeChunk::operator()(unsigned char* bytes) const {
    if (aligned) {
        ::operator delete[](bytes, std::align_val_t{platform::kLargePageSize});
    } else {
        ::operator delete[](bytes);
    }
}

PlaceRecords::Chunk PlaceRecords::makeChunk(std::size_t units) {
    Chunk chunk;
    const std::size_t bytes = units * kUnit;
    // Full chunks start on a large page: a lookup reads them at random.
    const bool aligned = units == kChunkUnits;
    void* memory =
        aligned ? ::operator new[](bytes, std::align_val_t{platform::kLargePageSize}, std::nothrow)
                : ::operator new[](bytes, std::nothrow);
    chunk.memory = std::unique_ptr<unsigned char[], FreeChunk>(static_cast<unsigned char*>(memory),
                                                               FreeChunk{aligned});
    // A failed allocation leaves capacity at 0, which is what the callers test; nothing is thrown.
    if (memory != nullptr) {
        chunk.capacity = units;
        if (aligned) {
            platform::adviseLargePages(memory, bytes);
        }
    }
    return chunk;
}

void PlaceRecords::reserve(std::size_t bytes) {
    if (chunks_.size() > 1) {
        return;
    }
    const std::size_t capacity = chunks_.empty() ? 0 : chunks_[0].capacity;
    std::size_t units = std::max(kFirstUnits, capacity);
    // Doubles until the request fits or a full chunk is reached: three times kFirstUnits ends at
    // four times, if kChunkUnits allows it. A larger request gets one full chunk, and makeRoom
    // adds the others as records come.
    while (units < kChunkUnits && units * kUnit < bytes) {
        units *= 2;
    }
    if (units == capacity) {
        return;
    }
    Chunk grown = makeChunk(units);
    if (grown.capacity == 0) {
        return;  // the records grow as they come instead
    }
    if (!chunks_.empty()) {
        std::memcpy(grown.memory.get(), chunks_[0].memory.get(), chunks_[0].used * kUnit);
        grown.used = chunks_[0].used;
        chunks_[0] = std::move(grown);
    } else {
        chunks_.push_back(std::move(grown));
    }
}

std::size_t PlaceRecords::usedBytes() const {
    std::size_t units = 0;
    for (const Chunk& chunk : chunks_) {
        units += chunk.used;
    }
    return units * kUnit;
}

// On true, the last chunk has the units free in one piece. An entry is never split between chunks;
// the units left over at a chunk's end stay unused.
bool PlaceRecords::makeRoom(std::size_t units) {
    if (!chunks_.empty() && chunks_.back().capacity - chunks_.back().used >= units) {
        return true;
    }
    if (chunks_.size() == 1 && chunks_[0].capacity < kChunkUnits) {
        // The first chunk grows: refs are offsets, so they stay valid.
        Chunk& first = chunks_[0];
        Chunk grown = makeChunk(std::min(kChunkUnits, first.capacity * 2));
        if (grown.capacity == 0) {
            return false;
        }
        std::memcpy(grown.memory.get(), first.memory.get(), first.used * kUnit);
        grown.used = first.used;
        first = std::move(grown);
        // One doubling may not be enough, so this asks again; once the first chunk is full size,
        // the code below appends another instead.
        return makeRoom(units);
    }
    if (chunks_.size() == kMostChunks) {
        return false;
    }
    Chunk chunk = makeChunk(chunks_.empty() ? kFirstUnits : kChunkUnits);
    if (chunk.capacity == 0) {
        return false;
    }
    chunks_.push_back(std::move(chunk));
    return true;
}

bool PlaceRecords::add(const RecordFields& fields, const char* text, std::size_t length, Ref& ref) {
    const std::size_t units = unitsFor(length);
    if (!makeRoom(units)) {
        return false;
    }
    Chunk& chunk = chunks_.back();
    // With three chunks and 5 units used in the last, ref is (2 << kChunkShift) + 5.
    ref = static_cast<Ref>(((chunks_.size() - 1) << kChunkShift) + chunk.used);
    unsigned char* entry = chunk.memory.get() + chunk.used * kUnit;
    const auto textLength = static_cast<std::uint16_t>(length);
    std::memcpy(entry + PlaceView::kIdAt, &fields.id, sizeof fields.id);
    std::memcpy(entry + PlaceView::kValue1At, &fields.value1, sizeof fields.value1);
    std::memcpy(entry + PlaceView::kValue2At, &fields.value2, sizeof fields.value2);
    std::memcpy(entry + PlaceView::kTextLengthAt, &textLength, sizeof textLength);
    // The city follows the id's text and its comma.
    entry[PlaceView::kCityAt] =
        static_cast<unsigned char>(std::find(text, text + length, ',') - text + 1);
    entry[PlaceView::kCityLengthAt] = static_cast<unsigned char>(fields.cityLength);
    entry[PlaceView::kCountryLengthAt] = static_cast<unsigned char>(fields.countryLength);
    std::memcpy(entry + PlaceView::kHeaderBytes, text, length);
    chunk.used += units;
    // count_ is still this record's own position here, so strideStarts_[n] is the ref of record n
    // * kStride. Counting first would shift every start by one.
    if (count_ % kStride == 0) {
        strideStarts_.push_back(ref);
    }
    ++count_;
    return true;
}

PlaceView PlaceRecords::byPosition(std::size_t position) const {
    if (position >= count_) {
        return PlaceView();
    }
    // Position 2 * kStride + 3 starts from strideStarts_[2] and steps over three entries, using
    // the same unitsFor that add advanced by.
    Ref ref = strideStarts_[position / kStride];
    for (std::size_t walk = position % kStride; walk > 0; --walk) {
        const PlaceView place = at(ref);
        ref += static_cast<Ref>(unitsFor(place.textLength()));
        // An entry that would not fit the rest of its chunk starts the next.
        const Chunk& chunk = chunks_[ref >> kChunkShift];
        // An offset at or past used means this chunk holds no more entries. A next chunk exists
        // then, because position is below count_.
        if ((ref & kChunkMask) >= chunk.used) {
            ref = static_cast<Ref>(((ref >> kChunkShift) + 1) << kChunkShift);
        }
    }
    return at(ref);
}

std::size_t PlaceRecords::reservedBytes() const {
    std::size_t bytes = strideStarts_.capacity() * sizeof(Ref);
    for (const Chunk& chunk : chunks_) {
        bytes += chunk.capacity * kUnit;
    }
    return bytes;
}
