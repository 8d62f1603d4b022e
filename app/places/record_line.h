// One line of the list read into a record's fields, and a record's fields
// written as its reply text ("%d,%s,%s,%f,%f"), the text the listing prints
// and a query is answered with.
#pragma once

#include <cstddef>
#include <cstdint>

#include "app/common/protocol.h"
#include "app/places/place_list.h"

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

// Reads a NUL-terminated line, its leading blanks already trimmed, as the id
// ("%d" refusing values outside 32 bits) and
// "%255[^,],%255[^,],%f,%f". Plain lines are read here; any other goes to
// sscanf with that pattern, into scratch. True when all five columns were
// read.
bool readRecordLine(const char* line, RecordFields& fields, WoEID& scratch);

// The same, always with sscanf: the reading the fast one must equal.
bool readRecordLineGenerally(const char* line, RecordFields& fields, WoEID& scratch);

// Writes the reply text of the fields (cut to kLongestText, not
// terminated) into out, which has kBlockSize bytes; answers its length.
std::size_t writeRecordText(const RecordFields& fields, char* out);
