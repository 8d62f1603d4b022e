// One place, at the bottom of the place model: the record a lookup copies
// out (WoEID), the fields of a record as a list line gives them, and the one
// writer of a record's text, "%d,%s,%s,%f,%f": the reply to a query that
// finds the record and, escaped as the console shows names, its line of the
// listing. The rest of app/places/ stands on this file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "app/common/console_text.h"

constexpr int kPlaceTextSize = 256;

// One place record, copied whole.
struct WoEID {
    std::int32_t id;
    char city[kPlaceTextSize];
    char country[kPlaceTextSize];
    float value1;
    float value2;

    // Prints the record's line of the listing, as WoEIDList::printAll
    // prints it: "%d,%s,%s,%f,%f" cut as a reply is, the city and the
    // country escaped as the console shows names, and a line feed. Kept as
    // the record's own print, though the server prints the stored texts.
    void print() const;
};

// A record's fields; the texts point into the line read, or into the scratch
// record the general reading filled.
struct RecordFields {
    std::int32_t id = 0;
    const char* city = nullptr;
    std::size_t cityLength = 0;
    const char* country = nullptr;
    std::size_t countryLength = 0;
    float value1 = 0;
    float value2 = 0;
    // The city or the country holds a byte the console shows escaped
    // (app/common/console_text.h): noted while the line is read, so that the
    // listing need not look at every byte again.
    bool shownEscaped = false;
};

// Writes the reply text of the fields (cut to kLongestText, not
// terminated) into out, which has kBlockSize bytes; answers its length.
std::size_t writeRecordText(const RecordFields& fields, char* out);

// The room a record's line of the listing may take: its text, every byte
// escaped when any byte of its city or country is, and the line feed.
inline std::size_t listingLineRoom(std::size_t textLength, bool shownEscaped) {
    return (shownEscaped ? kEscapedByteSize * textLength : textLength) + 1;
}

// Writes a record's line of the listing, its text as writeRecordText wrote
// it and a line feed, into out, which has listingLineRoom bytes; answers
// its length. The city and the country come from a list file: escaped, so
// that a list cannot send controls to a terminal. The other columns are
// digits, signs and points, so the text is escaped whole.
inline std::size_t writeListingLine(const char* text, std::size_t length, bool shownEscaped,
                                    char* out) {
    std::size_t used = length;
    if (shownEscaped) {
        used = escapeForConsole(text, length, out);
    } else {
        std::memcpy(out, text, length);
    }
    out[used++] = '\n';
    return used;
}
