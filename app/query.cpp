#include "app/query.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace {

// Builds a reply text in the block, keeping the first 511 characters of
// whatever is appended: the same text that formatted printing into the block
// gives, without its cost on every query.
class ReplyText {
public:
    explicit ReplyText(char* block) : block_(block) {}

    void append(const char* text, std::size_t length) {
        const std::size_t room = kLongest - std::min(used_, kLongest);
        std::memcpy(block_ + std::min(used_, kLongest), text, std::min(length, room));
        used_ += length;
    }
    void append(const char* text) { append(text, std::strlen(text)); }
    void appendNumber(int value) {
        char digits[16];
        append(digits, static_cast<std::size_t>(
                           std::to_chars(digits, digits + sizeof digits, value).ptr - digits));
    }
    // As "%f" writes a float widened to double: fixed, six decimals, exactly
    // rounded, and "inf" or "nan" with their signs.
    void appendFixed(float value) {
        char digits[64];
        const auto result =
            std::to_chars(digits, digits + sizeof digits, static_cast<double>(value),
                          std::chars_format::fixed, kDecimals);
        append(digits, static_cast<std::size_t>(result.ptr - digits));
    }
    // Terminates the text and answers its length in the block.
    int finish() {
        const std::size_t length = std::min(used_, kLongest);
        block_[length] = '\0';
        return static_cast<int>(length);
    }

private:
    static constexpr std::size_t kLongest = kBlockSize - 1;
    static constexpr int kDecimals = 6;

    char* block_;
    std::size_t used_ = 0;
};

}  // namespace

int answerRequest(const WoEIDList& list, const char* request, char* reply) {
    // A request with its NUL is its own text; only one without is copied out,
    // with room for the terminator.
    char whole[kBlockSize + 1];
    const void* end = std::memchr(request, '\0', kBlockSize);
    const char* name = request;
    std::size_t length = kBlockSize;
    if (end != nullptr) {
        length = static_cast<std::size_t>(static_cast<const char*>(end) - request);
    } else {
        std::memcpy(whole, request, kBlockSize);
        whole[kBlockSize] = '\0';
        name = whole;
    }

    ReplyText text(reply);
    // The record is read in place: its few fields, not a copy of all of it.
    if (const WoEID* record = list.lookup(name)) {
        text.appendNumber(record->id);
        text.append(",");
        text.append(record->city);
        text.append(",");
        text.append(record->country);
        text.append(",");
        text.appendFixed(record->value1);
        text.append(",");
        text.appendFixed(record->value2);
    } else {
        text.append(name, length);
        text.append(" NOT FOUND");
    }
    return text.finish();
}
