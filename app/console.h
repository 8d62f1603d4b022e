// The connection threads' console lines ("new connection from ...",
// "queried ..."): one formatted print per line, never torn, each thread's
// lines in the order it printed them.
//
// Direct prints every line to standard output at once: the way for a
// terminal, where a line shows as it is printed. Gathered is for a console
// that is not a terminal (a log file, a pipe to a service manager): each
// thread keeps its lines in a buffer of its own, so that connection threads
// do not contend for standard output on every query. A buffer goes to
// standard output when it fills, when its thread ends, and at every
// flushConsole, which the server runs twice a second; lines of different
// threads then interleave in runs instead of one by one.
#pragma once

#include <cstdio>

enum class ConsoleMode { Direct, Gathered };

// Direct when the stream is a terminal, Gathered otherwise.
ConsoleMode consoleModeFor(std::FILE* stream);

// Chooses the way for the lines printed from now on. Lines already gathered
// wait for their buffer's next hand-over.
void setConsoleMode(ConsoleMode mode);

// One formatted print of a whole line (or several), the format checked as
// printf's is.
void consoleLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Hands every thread's gathered lines to standard output, each thread's in
// its order, and flushes standard output.
void flushConsole();

// Runs flushConsole twice a second on a thread of its own, so that a
// redirected console shows every line within about a second.
void startConsoleFlusher();
