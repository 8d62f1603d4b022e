/*
 * Packs records into page-backed chunks as variable-length entries and finds them again by offset.
 * Adding makes room at the end, notes the start of every kStride-th record, then writes header and
 * text. Walking forward relies on each entry's stored text length, so a position is reached from
 * the nearest noted start. The used count of a chunk marks where its entries end, and the adding,
 * walking and truncating code must keep it, the noted starts and the record count in step.
 */
#include "app/places/place_records.h"

#include <algorithm>

#include "app/places/place.h"
#include "tarnik/runtime/memory.h"

void PlaceView::copyTo(WoEID& record) const {
    record.id = id();
    record.value1 = value1();
    record.value2 = value2();
    const std::string_view cityText = city();
    const std::string_view countryText = country();
    // Whole, as a record read into zeroed fields: nothing of what the
    // caller's record held before stays after the texts.
    std::memcpy(record.city, cityText.data(), cityText.size());
    // The subtraction is unsigned, so the city must fit its array; the zeros also end the text
    // whenever a byte is left over.
    std::memset(record.city + cityText.size(), 0, sizeof record.city - cityText.size());
    std::memcpy(record.country, countryText.data(), countryText.size());
    std::memset(record.country + countryText.size(), 0, sizeof record.country - countryText.size());
}

void PlaceRecords::FreeChunk::operator()(unsigned char* memory) const {
    tarnik::freePages(memory, bytes);
}

// On failure the chunk comes back with capacity 0, which is what makeRoom tests.
PlaceRecords::Chunk PlaceRecords::makeChunk(std::size_t units) {
    Chunk chunk;
    const std::size_t bytes = units * kUnit;
    // A full chunk starts on a large page, and asks for them: a lookup reads
    // it at random.
    void* memory = tarnik::allocatePages(bytes);
    chunk.memory = std::unique_ptr<unsigned char[], FreeChunk>(static_cast<unsigned char*>(memory),
                                                               FreeChunk{bytes});
    if (memory != nullptr) {
        chunk.capacity = units;
        if (units == kChunkUnits) {
            tarnik::adviseLargePages(memory, bytes);
        }
    }
    return chunk;
}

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
        // The old pages are freed here, so a PlaceView taken from the first chunk earlier no
        // longer points at live memory.
        first = std::move(grown);
        // Asks again because one doubling may not be enough; from kFirstUnits (4096) it takes
        // eight to reach kChunkUnits, after which new chunks are added instead.
        return makeRoom(units);
    }
    // One chunk more would need offsets past the 32 bits of a Ref: 4096 chunks of 2^20 units use
    // them all.
    if (chunks_.size() == kMostChunks) {
        return false;
    }
    Chunk chunk = makeChunk(chunks_.empty() ? kFirstUnits : kChunkUnits);
    return chunk.capacity != 0 && chunks_.push(std::move(chunk));
}

bool PlaceRecords::add(const RecordFields& fields, const char* text, std::size_t length, Ref& ref) {
    const std::size_t units = unitsFor(length);
    if (!makeRoom(units)) {
        return false;
    }
    Chunk& chunk = chunks_.back();
    // With three chunks and 100 units used in the last, ref is 2 * 1048576 + 100 = 2097252.
    ref = static_cast<Ref>(((chunks_.size() - 1) << kChunkShift) + chunk.used);
    // The place kept for byPosition first: a record it could not find again
    // is not stored.
    if (count_ % kStride == 0 && !strideStarts_.push(ref)) {
        return false;
    }
    unsigned char* entry = chunk.memory.get() + chunk.used * kUnit;
    const auto textLength =
        static_cast<std::uint16_t>(length | (fields.shownEscaped ? PlaceView::kShownEscaped : 0u));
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
    // Only now does the entry count: a failure above leaves used and count_ as they were.
    chunk.used += units;
    ++count_;
    return true;
}

PlaceRecords::Ref PlaceRecords::following(Ref ref) const {
    ref += static_cast<Ref>(unitsFor(at(ref).textLength()));
    // An entry that would not fit the rest of its chunk starts the next.
    const std::size_t chunk = ref >> kChunkShift;
    // At or past used there are no more entries in this chunk, so the walk moves to unit 0 of the
    // next one.
    if (chunk < chunks_.size() && (ref & kChunkMask) >= chunks_[chunk].used) {
        ref = static_cast<Ref>((chunk + 1) << kChunkShift);
    }
    return ref;
}

// Position 130 starts from strideStarts_[2], record 128, and takes two steps.
PlaceRecords::Ref PlaceRecords::refOf(std::size_t position) const {
    Ref ref = strideStarts_[position / kStride];
    for (std::size_t walk = position % kStride; walk > 0; --walk) {
        ref = following(ref);
    }
    return ref;
}

PlaceView PlaceRecords::byPosition(std::size_t position) const {
    return position < count_ ? at(refOf(position)) : PlaceView();
}

void PlaceRecords::truncate(std::size_t count) {
    if (count >= count_) {
        return;
    }
    // The first dropped record's start is the new end of its chunk, which stays allocated even
    // when left empty.
    const Ref end = refOf(count);
    const std::size_t chunk = end >> kChunkShift;
    while (chunks_.size() > chunk + 1) {
        chunks_.pop();
    }
    chunks_[chunk].used = end & kChunkMask;
    // Rounded up, since a partly filled stride has its start noted too: 65 records keep two
    // starts, 64 keep one.
    while (strideStarts_.size() > (count + kStride - 1) / kStride) {
        strideStarts_.pop();
    }
    count_ = count;
}

std::size_t PlaceRecords::reservedBytes() const {
    std::size_t bytes = strideStarts_.capacity() * sizeof(Ref);
    for (const Chunk& chunk : chunks_) {
        bytes += chunk.capacity * kUnit;
    }
    return bytes;
}
