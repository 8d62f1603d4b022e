/*
 * Looks up the name in a request block and writes either the record's ready-made text or a
 * not-found text into the caller's reply block.
 */
#include "app/serving/answer_request.h"

#include <cstring>

int answerRequest(const WoEIDList& list, const char* request, char* reply, bool* found) {
    const std::string_view name = blockText(request);
    // A found record's reply was made while loading.
    std::size_t length = 0;
    const char* text = list.replyFor(name.data(), name.size(), length);
    if (found != nullptr) {
        *found = text != nullptr;
    }
    if (text != nullptr) {
        // The reply needs room for length + 1 bytes; the returned length leaves out the NUL.
        std::memcpy(reply, text, length);
        reply[length] = '\0';
        return static_cast<int>(length);
    }
    ReplyText notFound(reply);
    notFound.append(name);
    notFound.append(kNotFoundSuffix);
    return notFound.finish();
}
