// A command-line number of the bench tools.
#pragma once

#include <cerrno>
#include <cstdlib>

// The decimal number of text, from 0 to highest and nothing after it: true
// with it in value.
inline bool parse_number(const char* text, long highest, long& value) {
    char* end = nullptr;
    errno = 0;
    const long parsed = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || parsed < 0 || parsed > highest) {
        return false;
    }
    value = parsed;
    return true;
}
