// Names as the console shows them: a name comes from a client or a list file,
// and must neither forge console lines nor send controls to a terminal. Bytes
// below 0x20 and 0x7f print as \xNN and a backslash as \\; every other byte,
// UTF-8 included, prints as it is.
#pragma once

#include <cstddef>

// The most a byte can take once escaped.
constexpr std::size_t kEscapedByteSize = 4;

inline bool needsEscape(unsigned char c) { return c < 0x20 || c == 0x7f || c == '\\'; }

// Whether any byte of text is shown escaped.
inline bool anyShownEscaped(const char* text, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        if (needsEscape(static_cast<unsigned char>(text[i]))) {
            return true;
        }
    }
    return false;
}

// Writes text, escaped, to out, which holds at least kEscapedByteSize bytes
// per byte of text; answers the length written (no terminator).
inline std::size_t escapeForConsole(const char* text, std::size_t length, char* out) {
    constexpr char kHex[] = "0123456789abcdef";
    std::size_t used = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!needsEscape(c)) {
            out[used++] = static_cast<char>(c);
        } else if (c == '\\') {
            out[used++] = '\\';
            out[used++] = '\\';
        } else {
            out[used++] = '\\';
            out[used++] = 'x';
            out[used++] = kHex[c >> 4];
            out[used++] = kHex[c & 0xf];
        }
    }
    return used;
}
