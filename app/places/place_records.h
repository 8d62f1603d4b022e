// The records of the list, stored as what their texts cost: each entry holds
// the id, the two values, the lengths of its fields and its reply text, in
// which the city and the country are the second and third columns (neither
// holds a comma). The listing line is that text and a line feed. Entries sit
// one after another in chunks that are taken as records come, so memory
// follows the records kept, whatever else the file holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "app/common/growable.h"

struct RecordFields;
struct WoEID;

// One stored record, read in place; valid while its list lives. A default
// one is no record.
class PlaceView {
public:
    PlaceView() = default;
    explicit PlaceView(const unsigned char* entry) : entry_(entry) {}

    explicit operator bool() const { return entry_ != nullptr; }
    std::int32_t id() const { return field<std::int32_t>(kIdAt); }
    float value1() const { return field<float>(kValue1At); }
    float value2() const { return field<float>(kValue2At); }
    // The reply text, "%d,%s,%s,%f,%f", and its length.
    std::string_view text() const { return {textStart(), textLength()}; }
    // Whether the city or the country holds a byte the console shows
    // escaped.
    bool shownEscaped() const { return (field<std::uint16_t>(kTextLengthAt) & kShownEscaped) != 0; }
    std::string_view city() const { return {textStart() + entry_[kCityAt], entry_[kCityLengthAt]}; }
    std::string_view country() const {
        return {textStart() + entry_[kCityAt] + entry_[kCityLengthAt] + 1,
                entry_[kCountryLengthAt]};
    }
    // The whole record, as find gives it.
    void copyTo(WoEID& record) const;

    // The layout of an entry: a header, then the text.
    static constexpr std::size_t kIdAt = 0;
    static constexpr std::size_t kValue1At = 4;
    static constexpr std::size_t kValue2At = 8;
    // Two bytes: the text's length (at most a block), and in the top bit
    // whether it is shown escaped.
    static constexpr std::size_t kTextLengthAt = 12;
    static constexpr std::uint16_t kShownEscaped = 0x8000;
    static constexpr std::size_t kCityAt = 14;  // where the city starts in the text
    static constexpr std::size_t kCityLengthAt = 15;
    static constexpr std::size_t kCountryLengthAt = 16;
    static constexpr std::size_t kHeaderBytes = 17;

    std::size_t textLength() const {
        return field<std::uint16_t>(kTextLengthAt) & (kShownEscaped - 1u);
    }
    const char* textStart() const { return reinterpret_cast<const char*>(entry_ + kHeaderBytes); }

private:
    template <typename T>
    T field(std::size_t at) const {
        T value;
        std::memcpy(&value, entry_ + at, sizeof value);
        return value;
    }

    const unsigned char* entry_ = nullptr;
};

class PlaceRecords {
public:
    // Where an entry is, in units of kUnit bytes from the start of the first
    // chunk as if the chunks followed one another: 32 bits reach 16 GiB.
    using Ref = std::uint32_t;
    static constexpr std::size_t kUnit = 4;

    PlaceRecords() = default;
    PlaceRecords(const PlaceRecords&) = delete;
    PlaceRecords& operator=(const PlaceRecords&) = delete;

    // Stores a record whose reply text is text (length bytes, at most a
    // block's text); false when the storage is full or memory ran out.
    bool add(const RecordFields& fields, const char* text, std::size_t length, Ref& ref);

    PlaceView at(Ref ref) const {
        return PlaceView(chunks_[ref >> kChunkShift].bytes() + (ref & kChunkMask) * kUnit);
    }
    // The record at a position in file order: a walk of at most kStride
    // entries from the nearest kept start.
    PlaceView byPosition(std::size_t position) const;
    std::size_t size() const { return count_; }
    // Bytes taken from the system for the records, whatever is in use.
    std::size_t reservedBytes() const;

    // Calls visit with the place of every record from the one at position
    // on, in file order, for as long as it answers true.
    template <typename Visit>
    void forEachFrom(std::size_t position, Visit visit) const {
        if (position >= count_) {
            return;
        }
        Ref ref = refOf(position);
        for (std::size_t left = count_ - position; left > 0 && visit(ref); --left) {
            ref = following(ref);
        }
    }
    // Keeps the first count records and forgets the rest.
    void truncate(std::size_t count);

    // Visits every record in file order.
    template <typename Visit>
    void forEach(Visit visit) const {
        for (const Chunk& chunk : chunks_) {
            const unsigned char* at = chunk.bytes();
            const unsigned char* end = at + chunk.used * kUnit;
            while (at < end) {
                const PlaceView place(at);
                visit(place);
                at += unitsFor(place.textLength()) * kUnit;
            }
        }
    }

private:
    // Chunks of 4 MiB: two large pages, and few enough for a list of any
    // size; the first grows to it from a small start, so a small list takes
    // little.
    static constexpr unsigned kChunkShift = 20;
    static constexpr std::size_t kChunkUnits = std::size_t{1} << kChunkShift;
    static constexpr std::size_t kChunkMask = kChunkUnits - 1;
    static constexpr std::size_t kFirstUnits = 4096;
    static constexpr std::size_t kMostChunks = std::size_t{1} << (32 - kChunkShift);
    // Every kStride-th record's place is kept, for byPosition.
    static constexpr std::size_t kStride = 64;

    static std::size_t unitsFor(std::size_t textLength) {
        return (PlaceView::kHeaderBytes + textLength + kUnit - 1) / kUnit;
    }

    // Chunks are the system's pages, given back whole when the list goes:
    // from the C library's heap, freed ones would stay resident, held by
    // the heap of the thread that loaded them.
    struct FreeChunk {
        std::size_t bytes;
        void operator()(unsigned char* memory) const;
    };
    struct Chunk {
        std::unique_ptr<unsigned char[], FreeChunk> memory;
        std::size_t capacity = 0;  // units
        std::size_t used = 0;      // units
        const unsigned char* bytes() const { return memory.get(); }
    };
    static Chunk makeChunk(std::size_t units);
    // The place of the record at a position (below size()): a walk of at
    // most kStride entries from the nearest kept start.
    Ref refOf(std::size_t position) const;
    // The place of the record after the one at ref.
    Ref following(Ref ref) const;
    // Room for units more at the end: grows the first chunk or adds one.
    bool makeRoom(std::size_t units);

    Growable<Chunk> chunks_;
    Growable<Ref> strideStarts_;
    std::size_t count_ = 0;
};
