// What a long-running program needs of its process beyond sockets: the
// system's requests to stop, taken as requests rather than as the end of the
// process, and to reload, counted; a write to a vanished reader that does not end the process;
// standard output written past the C library's buffer, and told apart from
// a terminal; and standard output kept for data while everything printed
// there goes to standard error.
#pragma once

#include "tarnik/export.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace tarnik {

// --- Stop requests ---
//
// A stop is one kind of request from outside the program, noted once and for
// good. Its source says which of the system's requests it was, so that a
// program can tell them apart; a request of another kind is watched with
// calls of its own, beside these, and a stop stays what these report.

// What made the first stop request.
enum class StopSource : int {
    NotRequested = 0,
    Program = 1,    // requestStop
    Terminate = 2,  // SIGTERM on POSIX; a log-off or shut-down on Windows
    Interrupt = 3,  // SIGINT on POSIX; Ctrl+C or Ctrl+Break on Windows
    HangUp = 4,     // SIGHUP on POSIX, unless reloads are watched; the console window was
                    // closed on Windows
};

// Takes the system's stop requests from now on instead of letting them end
// the process: SIGTERM, SIGINT and SIGHUP (unless watchReloadRequests makes
// it a reload) on POSIX; Ctrl+C, Ctrl+Break,
// closing the console window, log-off and shut-down on Windows (where the
// system ends the process 4 seconds after the last three whatever it does).
// A request is only noted; the program decides how to stop. 0, or the
// system's error number when the requests cannot be taken (they then end
// the process as before). A second call does nothing and answers 0.
TARNIK_API int watchStopRequests();

// True once a stop has been requested, by the system or by requestStop. One
// atomic load: cheap enough to ask in every turn of a loop.
TARNIK_API bool stopRequested();

// What made the first request; NotRequested until one came.
TARNIK_API StopSource stopRequestSource();

// Requests a stop as the system would, for the program's own reasons (a
// failure that must end the server as a signal does). Any thread may call it.
TARNIK_API void requestStop();

// Which thread the system's requests come to, for a program that leaves
// them to one thread of its own: holdStopRequests makes the calling thread,
// and every thread it starts from then on, leave them to a thread that takes
// them, and takeStopRequests makes the calling thread one that takes them.
// A thread that waits in a call the system would interrupt for a request (an
// open of a pipe nobody writes, a write to a full one) then never sees one,
// and the thread that takes them notes each at once. A request that comes
// while every thread holds them waits, and is noted once one takes them.
// POSIX signals are blocked and unblocked so; on Windows, where the system
// notes requests on a thread of its own, both do nothing.
TARNIK_API void holdStopRequests();
TARNIK_API void takeStopRequests();

// A socket handle that waits report readable from the first stop request on,
// for good, so that a thread waiting for connections or data wakes for a
// stop too: an event loop watches it with watchStopRequests(token), the
// multi-socket wait through an entry whose socketHandle() answers it. -1
// until watchStopRequests has succeeded. Never read from it or close it.
TARNIK_API int stopRequestHandle();

// --- Reload requests ---
//
// A reload is a request from outside to read again what the program serves,
// without a stop. It may come any number of times: each request is counted,
// and a program compares the count with the one it last acted on. One thread
// takes them (the one that reloads): it waits on the handle, takes the
// requests, reloads, and waits again; requests that come while it reloads
// make the handle readable again, so that they are one more reload after it.
// A program that does not watch them is not changed: SIGHUP stays a stop.

// Takes the system's reload requests from now on, before or after
// watchStopRequests: on POSIX SIGHUP, which is then a reload request and no
// stop; on Windows, which has no such signal, the named event
// "tarnik-reload-PID" (PID the process's number in decimal) in the session's
// namespace, which another program sets (docs/platform.md names a command).
// Ctrl+Break stays a stop there. 0, or the system's error number when they
// cannot be taken (SIGHUP then stays what it was). A second call does
// nothing and answers 0.
TARNIK_API int watchReloadRequests();

// The count of reload requests so far, the system's and requestReload's,
// before or after the watch. One atomic load.
TARNIK_API std::uint64_t reloadRequestCount();

// Requests a reload as the system would. Any thread may call it.
TARNIK_API void requestReload();

// A socket handle that waits report readable once a reload request has come
// and until takeReloadRequests, so that the thread that reloads wakes for
// one: an event loop watches it with watchReloadRequests(token), the
// multi-socket wait through an entry whose socketHandle() answers it. -1
// until watchReloadRequests has succeeded. Never read from it or close it.
TARNIK_API int reloadRequestHandle();

// Takes the requests that have come: the handle is readable no more until
// the next one, and the count is answered, read after the handle was
// emptied (a request that comes meanwhile is in it, or makes the handle
// readable again). For the one thread that takes reload requests.
TARNIK_API std::uint64_t takeReloadRequests();

// --- A service manager ---

// Tells the service manager that started the process how it stands: state
// is one or more NAME=VALUE lines ("READY=1", "RELOADING=1", "STOPPING=1"),
// sent as one datagram to the Unix datagram socket that NOTIFY_SOCKET names
// (a path, or an abstract name written with a leading '@'). 1 when sent; 0
// when no manager asked (NOTIFY_SOCKET unset or empty, and always on
// Windows): nothing is done; -1 when it could not be sent, with errno the
// socket error number (10022 for a name that is neither a path nor
// abstract, or too long). Any thread may call it. A listening socket the
// manager hands over is TARNIKnet_tcpServer_c::initInherited's.
TARNIK_API int notifyServiceManager(const char* state);

// --- Output ---

// A write to a pipe or socket whose reader has gone reports its error
// instead of ending the process (POSIX's SIGPIPE, which is ignored from now
// on; Windows raises nothing). 0, or the system's error number.
TARNIK_API int ignoreBrokenPipe();

// Writes all of data to standard output past the C library's buffer
// (descriptor 1 itself, in the mode the C run-time gives it: text mode on
// Windows turns each LF into CR LF), waiting while the output is full and
// over interrupted calls. 0, or the system's error number once the output
// refuses it (its reader has gone, the disk is full): nothing more will be
// written there. Mixing it with the C library's output of the same stream
// needs a flush of that first.
TARNIK_API int writeStandardOutput(const char* data, std::size_t length);

// True when the stream writes to a terminal (a console window on Windows).
TARNIK_API bool isTerminal(std::FILE* stream);

// Points standard output (descriptor 1, and so stdout and the library's
// diagnostics) at standard error, and answers a new stream on what standard
// output was: a program that keeps its standard output for data (a client
// whose replies a script reads) writes those to the stream, and everything
// else printed reaches the user on standard error. Null, with errno set,
// when it cannot; standard output is then as it was. The caller closes the
// stream.
TARNIK_API std::FILE* divertStdoutToStderr();

}  // namespace tarnik
