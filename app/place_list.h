// The place list: records loaded from the list file, printed, and looked up by
// city without regard to letter case.
#pragma once

#include <cstdint>
#include <vector>

#include "app/place_index.h"

class TARNIKnet_blockingTcpServer_c;

constexpr int kPlaceTextSize = 256;

// One place record, copied whole.
struct WoEID {
    std::int32_t id;
    char city[kPlaceTextSize];
    char country[kPlaceTextSize];
    float value1;
    float value2;

    // Prints the record as one line: "%d,%s,%s,%f,%f\n".
    void print() const;
};

class WoEIDList {
public:
    using Places = std::vector<WoEID>;

    WoEIDList();
    virtual ~WoEIDList() = default;
    // The index refers to this object's records.
    WoEIDList(const WoEIDList&) = delete;
    WoEIDList& operator=(const WoEIDList&) = delete;

    // Appends the records of the file, in file order. A file that cannot be
    // opened adds nothing and prints nothing. A line that does not give five
    // columns, or is longer than 255 characters, prints "Error reading
    // problem" and is skipped; blank lines are skipped silently.
    void load(const char* fileName);
    void printAll() const;
    // Copies the first record whose city equals name, A-Z folded, into
    // record: true. False, record untouched, when none does. An index built
    // while loading answers without walking the list.
    bool find(const char* name, WoEID& record) const;
    // The record find would copy, in place (valid while the list lives), or
    // null: for a caller that only reads a few of its fields.
    const WoEID* lookup(const char* name) const;
    // Removes leading blanks, tabs, line feeds and carriage returns in place.
    static char* trimLeft(char* line);

    const Places& getPlaces() const { return places; }

    // The listening endpoint; the list does not own it.
    TARNIKnet_blockingTcpServer_c* server = nullptr;

private:
    static const char* cityAt(const void* list, std::uint32_t position);

    Places places;
    PlaceIndex index;
};
