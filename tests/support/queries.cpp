/*
 * Builds request blocks of kBlockBytes and exchanges them for reply blocks of the same size over a
 * connected descriptor. The fixed size is the only framing, so each receive must take a whole
 * block for the next reply to start in the right place. After a failed ask, a late reply may still
 * arrive on that connection and be taken for the next one's.
 */
#include "support/queries.h"

#include <algorithm>
#include <cstring>

#include "app/common/protocol.h"
#include "support/sockets.h"

namespace testsupport {

// The block starts out all NUL, so whatever the text leaves free already ends it; an empty text
// gives a block of NULs.
std::vector<char> requestBlock(const std::string& text) {
    std::vector<char> block(kBlockBytes, '\0');
    std::memcpy(block.data(), text.data(), std::min(text.size(), kLongestText));
    return block;
}

std::vector<char> requestBlocks(const std::vector<std::string>& names) {
    std::vector<std::vector<char>> blocks;
    for (const std::string& name : names) {
        blocks.push_back(requestBlock(name));
    }
    return joined(blocks);
}

// Sizes are not checked, so blocks of any length can be joined.
std::vector<char> joined(const std::vector<std::vector<char>>& blocks) {
    std::vector<char> all;
    for (const std::vector<char>& block : blocks) {
        all.insert(all.end(), block.begin(), block.end());
    }
    return all;
}

// Without a NUL the whole block becomes the text, which is why ask() looks for the NUL itself.
std::string replyText(const std::vector<char>& block) {
    const auto end = std::find(block.begin(), block.end(), '\0');
    return std::string(block.begin(), end);
}

// Unlike ask(), this accepts a block without a NUL. On failure *text is left as it was.
bool receiveReply(int fd, std::string* text, std::chrono::milliseconds wait) {
    std::vector<char> block(kBlockBytes);
    if (!receiveExactly(fd, block.data(), block.size(), wait)) {
        return false;
    }
    *text = replyText(block);
    return true;
}

bool ask(int fd, const std::vector<char>& request, std::string* reply,
         std::chrono::milliseconds wait) {
    if (!sendAll(fd, request.data(), request.size())) {
        return false;
    }
    std::vector<char> block(kBlockBytes);
    if (!receiveExactly(fd, block.data(), block.size(), wait) ||
        std::find(block.begin(), block.end(), '\0') == block.end()) {
        return false;
    }
    *reply = replyText(block);
    return true;
}

bool ask(int fd, const std::string& name, std::string* reply) {
    return ask(fd, requestBlock(name), reply);
}

bool askInOnePiece(int fd, const std::vector<std::string>& names, std::vector<std::string>* replies,
                   std::chrono::milliseconds wait) {
    replies->clear();
    const std::vector<char> all = requestBlocks(names);
    if (!sendAll(fd, all.data(), all.size())) {
        return false;
    }
    // The wait applies to each reply separately: three names may take up to three times as long.
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::string reply;
        if (!receiveReply(fd, &reply, wait)) {
            return false;
        }
        replies->push_back(reply);
    }
    return true;
}

std::string ask(int fd, const std::vector<char>& request) {
    std::string reply;
    return ask(fd, request, &reply) ? reply : "<no reply>";
}

std::string ask(int fd, const std::string& name) { return ask(fd, requestBlock(name)); }

}  // namespace testsupport
