// Start-up and shutdown of the library's runtime: the socket library, the log
// lock, the clock's baseline, the banner and the debug level.
#pragma once

#include "tarnik/export.h"

// Set once by initRuntime from TARNIK_DEBUG; nothing in the library reads it.
extern TARNIK_API int debugLevel;

// The one start-up call of a program, before it creates any endpoint. Ends the
// process with status 1 when the socket library cannot be started.
TARNIK_API void initRuntime();
// Stops the socket library and deletes the log's lock; registered as an exit
// handler. A second call does nothing.
TARNIK_API void shutdownRuntime();
// Prints "TARNIK <version> (<date>) [<edition>] - [COMPILED <date> <time>]" and
// an empty line.
TARNIK_API void printBanner();
TARNIK_API void setDebugLevel(int level);

namespace tarnik {

// The socket library alone, for a program that makes endpoints without
// initRuntime, whose banner and end of the process on a failed start it
// cannot have (a client whose standard output carries data, say): 0, or the
// socket error number when the library cannot be started (nothing is
// printed). It also takes the clock's baseline where none is taken yet, as
// initRuntime does, so that readings and statistics keep their microsecond
// resolution. Starts may nest; each successful one is ended by one
// stopSockets, and sockets work while any start is not ended.
TARNIK_API int startSockets();
TARNIK_API void stopSockets();

}  // namespace tarnik
