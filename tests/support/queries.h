// One query as a client sends it over a raw connection: the request block,
// the reply block's text, and a whole ask and answer.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "support/test_run.h"

namespace testsupport {

// A request block holding text (cut to fit with its NUL).
std::vector<char> requestBlock(const std::string& text);
// The request blocks of the names one after another, for a single send.
std::vector<char> requestBlocks(const std::vector<std::string>& names);
// Blocks one after another, for a single send.
std::vector<char> joined(const std::vector<std::vector<char>>& blocks);
// The text of a reply block, up to its first NUL.
std::string replyText(const std::vector<char>& block);

// Takes one whole reply block within the wait and gives its text; false when
// no whole block comes.
bool receiveReply(int fd, std::string* text, std::chrono::milliseconds wait = kGenerousWait);

// One query on an open connection: sends the request block (or a block
// holding the name) and takes the whole reply block. False when the send
// fails, no whole block comes within the wait, or the block holds no NUL;
// otherwise *reply is the block's text.
bool ask(int fd, const std::vector<char>& request, std::string* reply,
         std::chrono::milliseconds wait = kGenerousWait);
bool ask(int fd, const std::string& name, std::string* reply);
// Several queries in one piece: sends the names' request blocks in a single
// send and takes one reply for each, in order. False when the send fails or
// a reply does not come within the wait; *replies holds those that came.
bool askInOnePiece(int fd, const std::vector<std::string>& names, std::vector<std::string>* replies,
                   std::chrono::milliseconds wait = kGenerousWait);
// The same for an EXPECT: the reply text, or "<no reply>" on any failure.
std::string ask(int fd, const std::vector<char>& request);
std::string ask(int fd, const std::string& name);

}  // namespace testsupport
