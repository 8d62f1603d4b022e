#include "app/query.h"

#include <cstring>

#include "app/reply_text.h"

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

    // A found record's reply was made while loading.
    std::size_t found = 0;
    if (const char* text = list.replyFor(name, length, found)) {
        std::memcpy(reply, text, found);
        reply[found] = '\0';
        return static_cast<int>(found);
    }
    ReplyText text(reply);
    text.append(name, length);
    text.append(" NOT FOUND");
    return text.finish();
}
