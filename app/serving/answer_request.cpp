#include "app/serving/answer_request.h"

#include <cstring>

int answerRequest(const WoEIDList& list, const char* request, char* reply) {
    const std::string_view name = blockText(request);
    // A found record's reply was made while loading.
    std::size_t found = 0;
    if (const char* text = list.replyFor(name.data(), name.size(), found)) {
        std::memcpy(reply, text, found);
        reply[found] = '\0';
        return static_cast<int>(found);
    }
    ReplyText text(reply);
    text.append(name);
    text.append(kNotFoundSuffix);
    return text.finish();
}
