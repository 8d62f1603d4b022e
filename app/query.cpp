#include "app/query.h"

#include <cstdio>
#include <cstring>

int answerRequest(const WoEIDList& list, const char* request, char* reply) {
    // The request may lack a NUL: copy it out with room for one.
    char name[kBlockSize + 1];
    const void* end = std::memchr(request, '\0', kBlockSize);
    const std::size_t length =
        end != nullptr ? static_cast<std::size_t>(static_cast<const char*>(end) - request)
                       : kBlockSize;
    std::memcpy(name, request, length);
    name[length] = '\0';

    WoEID record;
    int written = 0;
    if (list.find(name, record)) {
        written = std::snprintf(reply, kBlockSize, "%d,%s,%s,%f,%f", record.id, record.city,
                                record.country, static_cast<double>(record.value1),
                                static_cast<double>(record.value2));
    } else {
        written = std::snprintf(reply, kBlockSize, "%s NOT FOUND", name);
    }
    return written < kBlockSize ? written : kBlockSize - 1;
}
