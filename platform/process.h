// What a long-running program needs of its process beyond sockets: requests
// from outside to stop or to reload, a send to a vanished reader that does
// not end the process, and standard output written without the C library's
// buffer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// Starts taking the system's stop requests instead of letting them end the
// process: SIGTERM, SIGINT and SIGHUP on POSIX; Ctrl+C, Ctrl+Break, closing
// the console window, log-off and shut-down on Windows. A request is only
// noted; the program decides how to stop. Answers 0, or the system's error
// number when the requests cannot be taken (they then end the process as
// before). A second call does nothing.
int watchStopRequests();

// The calling thread, and every thread it starts from now on, leaves the
// stop requests (and SIGHUP's reloads) to a thread that takes them: so that
// a call it waits in (an open, a write to a full pipe) is never where a
// request must be noted, and the one thread that takes them notes each at
// once. Nothing on Windows, where the system notes them on a thread of its
// own.
void holdStopRequests();
// The calling thread is where the stop requests are noted.
void takeStopRequests();

// True once a stop has been requested (or requestStop called).
bool stopRequested();

// What made the first stop request: kNoStopRequest until one came.
constexpr int kNoStopRequest = 0;
constexpr int kStopFromProgram = 1;    // requestStop
constexpr int kStopFromTerminate = 2;  // SIGTERM; a log-off or shut-down on Windows
constexpr int kStopFromInterrupt = 3;  // SIGINT; Ctrl+C or Ctrl+Break on Windows
constexpr int kStopFromHangUp = 4;     // SIGHUP; the console window closed on Windows
int stopRequestSource();

// A handle that the socket layer's select reports readable from the first
// stop request on, for good: a program waiting for connections waits on it
// too. -1 (the socket layer's INVALID_SOCKET) until watchStopRequests has
// succeeded. Kept an int so that this header needs no socket header.
int stopRequestHandle();

// Notes a stop request as the system's would; for a program's own reasons.
void requestStop();

// Starts taking the system's reload requests, beside the stop requests:
// SIGHUP on POSIX, which is then a reload and no longer a stop (whichever of
// the two watches came first); on Windows the named event whose name is
// kReloadEventPrefix and the process's number in decimal, which another
// program sets. Answers 0, or the system's error number when they cannot be
// taken (SIGHUP then stays what it was). A second call does nothing.
int watchReloadRequests();
constexpr const char* kReloadEventPrefix = "tarnik-reload-";

// The reload requests so far (with requestReload's). One atomic load.
std::uint64_t reloadRequestCount();

// Notes a reload request as the system's would.
void requestReload();

// A handle that select reports readable from a reload request until
// takeReloadRequests; -1 until watchReloadRequests has succeeded.
int reloadRequestHandle();

// Empties the handle and answers the count, read after it: a request that
// comes meanwhile is counted, or leaves the handle readable again.
std::uint64_t takeReloadRequests();

// A write to a pipe or socket whose reader has gone reports its error instead
// of ending the process (POSIX's SIGPIPE). Answers 0 or the error number.
int ignoreBrokenPipe();

// Writes all of data to standard output past the C library's buffer, waiting
// while the output is full and over interrupted calls. Answers 0, or the
// system's error number once the output refuses it (its reader has gone, the
// disk is full): nothing more will be written there.
int writeStandardOutput(const char* data, std::size_t length);

}  // namespace platform
