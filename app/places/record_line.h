// One line of the list read into a record's fields.
#pragma once

#include "app/places/place.h"

// Reads a NUL-terminated line, its leading blanks already trimmed, as the id
// ("%d" refusing values outside 32 bits) and
// "%255[^,],%255[^,],%f,%f". Plain lines are read here; any other goes to
// sscanf with that pattern, into scratch. True when all five columns were
// read.
bool readRecordLine(const char* line, RecordFields& fields, WoEID& scratch);
