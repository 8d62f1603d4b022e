// The metrics as the text a scraper reads (the exposition format 0.0.4):
// for every family a HELP line, a TYPE line and its samples; the duration
// histogram with cumulative buckets up to +Inf, its sum and its count.
#pragma once

#include <cstddef>

#include "app/common/growable.h"
#include "app/metrics/registry.h"

// The media type of the text, for the reply's Content-Type.
constexpr const char* kMetricsContentType = "text/plain; version=0.0.4";

// Appends the snapshot's text to out: true, or false when memory ran out
// (out then holds a part of it, to be thrown away).
bool writeMetricsText(const MetricsSnapshot& snapshot, Growable<char>& out);

// A label value as the text gives it, between its quotes: a backslash, a
// double quote and a line feed escaped with a backslash. The same for a HELP
// text, whose quotes stay as they are. False when memory ran out.
bool appendLabelValue(const char* value, Growable<char>& out);
bool appendHelpText(const char* text, Growable<char>& out);
