// The connection threads' console lines ("new connection from ...",
// "queried ..."): each line whole, never torn, each thread's lines in the
// order it printed them, and serving never waits for the console.
//
// Every thread formats its lines into a buffer of its own, so that connection
// threads do not contend for one stream on every query. Direct hands a line
// over at once: the way for a terminal, where a line shows as it is printed.
// Gathered is for a console that is not a terminal (a log file, a pipe to a
// service manager): a buffer is handed over when it fills, when its thread
// ends, and at every flush (twice a second once the writer runs); lines of
// different threads then interleave in runs instead of one by one.
//
// Until startConsoleWriter, a handed-over buffer is written to standard
// output by the thread that hands it over. From then on a writer thread
// writes them: a buffer waits in a backlog of at most 1 MiB. One that does
// not fit stays with its thread, and so does that of a thread that ends
// (up to 1,024 of those), until the writer collects it; only a line that
// finds no room in its thread's buffer either is dropped and counted, and
// once the console takes output again, one line says how many were dropped.
// The writer's own collecting (twice a second, and for a flush) fills at
// most half the backlog at a time and goes on once it is written. So a
// console that takes what it is given (a file) loses nothing however many
// threads have lines gathered, and a writer that runs late, one thread among
// thousands of connections, loses nothing while their buffers hold the
// lines. Lines for which no memory could be had are counted apart and said
// with a line of their own, once the shortage is over (ConsoleDrops, below).
// A console that refuses output for good (its reader has gone) is written no
// more, and lines printed afterwards are discarded.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <utility>

enum class ConsoleMode { Direct, Gathered };

// Direct when the stream is a terminal, Gathered otherwise.
ConsoleMode consoleModeFor(std::FILE* stream);

// Chooses the way for the lines printed from now on. Lines already gathered
// wait for their buffer's next hand-over.
void setConsoleMode(ConsoleMode mode);

// One formatted print of a whole line (or several), the format checked as
// printf's is. Counts as one line when it has to be dropped.
void consoleLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// "\n\nnew connection from ADDRESS PORT\n", as consoleLine would print it,
// with little of the calling thread's stack.
void consoleConnection(const char* address, int port);
// "queried TEXT\n", the text escaped as the console shows names
// (app/common/console_text.h): the reply may hold a client's bytes.
void consoleQueried(const char* text, std::size_t length);

// The calling thread prints no more: what it gathered is handed over and its
// buffer freed (by the writer, once it has collected it, when the backlog has
// no room for it now). A thread that never calls it keeps its buffer, which
// every flush still hands over.
void endConsoleThread();

// Hands every thread's gathered lines over and waits until they and all
// handed over before are written, standard output's own buffer first. True
// when they are, or can never be (the console is broken); false when the
// deadline passed first.
using ConsoleClock = std::chrono::steady_clock;
bool flushConsole(ConsoleClock::time_point deadline = ConsoleClock::time_point::max());

class MetricsRegistry;

// Counts every line dropped from now on, whatever the cause, into the
// registry's woeid_console_lines_dropped_total (null: nowhere).
void countConsoleDropsInto(MetricsRegistry* registry);

// Starts the writer thread, which also hands over every thread's gathered
// lines twice a second, so that a redirected console shows every line within
// about a second. A second call does nothing.
void startConsoleWriter();

// The lines the console dropped, counted by why, and the notice of each
// cause. Lines the console did not take in time (the backlog was full) are
// told as soon as it takes output again: "dropped N console lines: the
// console did not take them in time". Lines for which no memory could be had
// are told once for each episode of the shortage, when it is over (a second
// after the last such drop) or at a flush: "dropped N console lines: no
// memory to hold them". Not locked: the console's backlog holds it under its
// own lock.
class ConsoleDrops {
public:
    using Clock = ConsoleClock;
    static constexpr std::chrono::seconds kQuietGap{1};

    void late(std::size_t lines) { late_ += lines; }
    void noMemory(std::size_t lines, Clock::time_point now) {
        noMemory_ += lines;
        lastNoMemory_ = now;
    }
    bool any() const { return late_ > 0 || noMemory_ > 0; }

    // Hands each notice due now to append(text, length), which answers false
    // when it could not keep it: its count then waits for the next time.
    template <typename Append>
    void tell(Clock::time_point now, bool flushing, Append&& append) {
        if (late_ > 0 && tellOne(late_, "the console did not take them in time", append)) {
            late_ = 0;
        }
        if (noMemory_ > 0 && (flushing || now - lastNoMemory_ >= kQuietGap) &&
            tellOne(noMemory_, "no memory to hold them", append)) {
            noMemory_ = 0;
        }
    }

private:
    template <typename Append>
    static bool tellOne(unsigned long long lines, const char* why, Append&& append) {
        char notice[128];
        const int length =
            std::snprintf(notice, sizeof notice, "dropped %llu console lines: %s\n", lines, why);
        return std::forward<Append>(append)(notice, static_cast<std::size_t>(length));
    }

    unsigned long long late_ = 0;
    unsigned long long noMemory_ = 0;
    Clock::time_point lastNoMemory_;
};
