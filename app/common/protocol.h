// The query protocol, for the server and its clients alike. A client sends a
// block of kBlockSize bytes holding a city name; the server answers each
// block, in order, with one block holding the reply text, NUL-terminated:
// the text of the first record of that city ("%d,%s,%s,%f,%f", written by
// app/places/place.h alone), or the name followed by kNotFoundSuffix, either
// cut to kLongestText characters.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

constexpr int kBlockSize = 512;
// The same, for byte counts and sizes.
constexpr std::size_t kBlockBytes = kBlockSize;
// A block's text leaves room for its NUL.
constexpr std::size_t kLongestText = kBlockSize - 1;

// The reply to a name that finds none is the name with this after it.
constexpr char kNotFoundSuffix[] = " NOT FOUND";

// The text a block holds, request or reply: up to its first NUL, or the
// whole block when it has none. A request's text is the name it asks for.
inline std::string_view blockText(const char* block) {
    const void* end = std::memchr(block, '\0', kBlockSize);
    return {block, end != nullptr ? static_cast<std::size_t>(static_cast<const char*>(end) - block)
                                  : kBlockBytes};
}

// A reply text put together in a block: whatever is appended, cut to the
// first kLongestText characters and NUL-terminated by finish, exactly as
// formatted printing into the block would give it, without its cost.
class ReplyText {
public:
    explicit ReplyText(char* block) : block_(block) {}

    void append(const char* text, std::size_t length) {
        const std::size_t room = kLongestText - std::min(used_, kLongestText);
        std::memcpy(block_ + std::min(used_, kLongestText), text, std::min(length, room));
        used_ += length;
    }
    void append(std::string_view text) { append(text.data(), text.size()); }
    // Terminates the text and answers its length in the block.
    int finish() {
        const std::size_t length = std::min(used_, kLongestText);
        block_[length] = '\0';
        return static_cast<int>(length);
    }

private:
    char* block_;
    std::size_t used_ = 0;
};

// The reply text to a name that finds nothing, as a client sees it.
inline std::string notFoundReply(std::string_view name) {
    std::string reply(name);
    reply += kNotFoundSuffix;
    reply.resize(std::min(reply.size(), kLongestText));
    return reply;
}
