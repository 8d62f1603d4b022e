// The text of a reply block: whatever is appended, cut to the first 511
// characters and NUL-terminated, exactly as formatted printing into the block
// would give it, without its cost.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "app/number_text.h"

constexpr int kBlockSize = 512;

class ReplyText {
public:
    explicit ReplyText(char* block) : block_(block) {}

    void append(const char* text, std::size_t length) {
        const std::size_t room = kLongest - std::min(used_, kLongest);
        std::memcpy(block_ + std::min(used_, kLongest), text, std::min(length, room));
        used_ += length;
    }
    void append(const char* text) { append(text, std::strlen(text)); }
    void appendNumber(std::int32_t value) {
        char digits[numbertext::kNumberRoom];
        append(digits, static_cast<std::size_t>(numbertext::writeInteger(digits, value) - digits));
    }
    // As "%f" writes a float widened to double: fixed, six decimals, exactly
    // rounded, and "inf" or "nan" with their signs.
    void appendFixed(float value) {
        char digits[numbertext::kNumberRoom];
        append(digits, static_cast<std::size_t>(numbertext::writeFixed(digits, value) - digits));
    }
    // Terminates the text and answers its length in the block.
    int finish() {
        const std::size_t length = std::min(used_, kLongest);
        block_[length] = '\0';
        return static_cast<int>(length);
    }

private:
    static constexpr std::size_t kLongest = kBlockSize - 1;

    char* block_;
    std::size_t used_ = 0;
};
