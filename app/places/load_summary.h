// The line on standard error that says what a load of the list gave, at
// start-up and at every reload: one writer for both, so that an operator
// reads a reload's outcome as the start-up's.
#pragma once

#include <cstddef>

#include "app/places/place_list.h"

// Room for any of the lines with a file name of a few hundred bytes; a
// longer one is cut.
constexpr std::size_t kLoadLineRoom = 1024;

// The start-up's line, ending in a line feed:
// "woeid-server: FILE: N places, M lines skipped, loaded in S s", or, when
// the file could not be read, "woeid-server: cannot read FILE: REASON;
// serving an empty list", or "woeid-server: cannot read FILE to its end:
// REASON; serving the N places before". REASON is the system's text for the
// error. Writes at most room bytes, NUL included, and answers the length of
// the text written.
std::size_t writeStartupLoadLine(char* line, std::size_t room, const char* fileName,
                                 const ListLoad& outcome, double seconds);

// Whether a reload's list is to be served: read whole, with a record.
bool reloadServable(const ListLoad& outcome);

// A reload's line: for a servable list the start-up's summary; otherwise
// "woeid-server: cannot reload FILE: REASON; still serving the previous
// list", REASON the system's text for the error, or "no usable record".
std::size_t writeReloadLoadLine(char* line, std::size_t room, const char* fileName,
                                const ListLoad& outcome, double seconds);
