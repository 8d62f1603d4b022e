/*
 * Turns the outcome of a list load into one line of text in the caller's buffer, and decides
 * whether a reloaded list may replace the one being served. The reload writer hands servable
 * outcomes to the start-up writer, so both give the same summary.
 */
#include "app/places/load_summary.h"

#include <cstdio>
#include <cstring>

namespace {

// What snprintf wrote, cut to the room.
std::size_t written(int length, std::size_t room) {
    if (length < 0 || room == 0) {
        return 0;
    }
    // snprintf answers the length it wanted, without the NUL. With room 10, a wanted length of 25,
    // or of exactly 10, gives 9, since the NUL takes the last byte.
    const auto wanted = static_cast<std::size_t>(length);
    return wanted < room ? wanted : room - 1;
}

unsigned long long count(std::size_t n) { return static_cast<unsigned long long>(n); }

}  // namespace

std::size_t writeStartupLoadLine(char* line, std::size_t room, const char* fileName,
                                 const ListLoad& outcome, double seconds) {
    int length = 0;
    if (outcome.error != 0 && outcome.places == 0) {
        length =
            std::snprintf(line, room, "woeid-server: cannot read %s: %s; serving an empty list\n",
                          fileName, std::strerror(outcome.error));
    } else if (outcome.error != 0) {
        length = std::snprintf(
            line, room,
            "woeid-server: cannot read %s to its end: %s; serving the %llu places before\n",
            fileName, std::strerror(outcome.error), count(outcome.places));
    } else {
        length = std::snprintf(
            line, room, "woeid-server: %s: %llu places, %llu lines skipped, loaded in %.3f s\n",
            fileName, count(outcome.places), count(outcome.badLines), seconds);
    }
    return written(length, room);
}

// Stricter than start-up, which serves the places read before an error: a reload that fails part
// way keeps the previous list.
bool reloadServable(const ListLoad& outcome) {
    return outcome.opened && outcome.error == 0 && !outcome.abandoned && outcome.places > 0;
}

std::size_t writeReloadLoadLine(char* line, std::size_t room, const char* fileName,
                                const ListLoad& outcome, double seconds) {
    if (reloadServable(outcome)) {
        return writeStartupLoadLine(line, room, fileName, outcome, seconds);
    }
    // An error of 0 has no useful system text, as when a file was read to its end but gave no
    // places.
    const char* reason = outcome.error != 0 ? std::strerror(outcome.error) : "no usable record";
    return written(
        std::snprintf(line, room,
                      "woeid-server: cannot reload %s: %s; still serving the previous list\n",
                      fileName, reason),
        room);
}
