// The console log: prefixed diagnostic lines that never mix between threads.
// Each call holds logLock for its prefix, message, line end and flush. Before
// initRuntime and after shutdownRuntime there is no lock: the call still
// prints, unserialised.
#pragma once

#include "tarnik/export.h"

// The compiler checks callers' formats as it does printf's.

// "    tarnik(<number>) <tag>: " (or "    tarnik(<number>) " for a null tag),
// the message and a line end.
TARNIK_API void logIndented(const char* tag, int number, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// "TARNIK: <tag>: " (or "TARNIK: " for a null tag), the message and a line end.
TARNIK_API void logTagged(const char* tag, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// The message alone, without a line end.
TARNIK_API void logRaw(const char* format, ...) __attribute__((format(printf, 1, 2)));
