// Start-up and shutdown of the library's runtime: the socket library, the log
// lock, the clock's baseline, the banner and the debug level.
#pragma once

#include "tarnik/export.h"

#include "tarnik/platform/win32.h"

// Serialises the console log; exists from the start of initRuntime until
// shutdownRuntime.
extern platform::CRITICAL_SECTION logLock;
// True while logLock exists.
TARNIK_API bool logLockExists();
// Enters logLock when it exists: true when it was entered. shutdownRuntime
// waits for every caller that entered to leave before it deletes the lock.
TARNIK_API bool enterLogLock();
// Leaves logLock if enterLogLock entered it.
TARNIK_API void leaveLogLock(bool entered);

extern bool winsockStarted;
// Set once by initRuntime from TARNIK_DEBUG; nothing in the library reads it.
extern int debugLevel;

// The one start-up call of a program, before it creates any endpoint. Ends the
// process with status 1 when the socket library cannot be started.
TARNIK_API void initRuntime();
// Step of initRuntime: starts the socket library and registers shutdownRuntime.
TARNIK_API void startWinsock();
// Stops the socket library and deletes logLock; registered as an exit handler.
// A second call does nothing.
TARNIK_API void shutdownRuntime();
// Prints "TARNIK <version> (<date>) [<edition>] - [COMPILED <date> <time>]" and
// an empty line.
TARNIK_API void printBanner();
TARNIK_API void setDebugLevel(int level);
