// The step from one request block to its reply block, apart from the socket
// calls: the name the request asks for looked up in the list, and the reply
// text the protocol gives for it.
#pragma once

#include "app/common/protocol.h"
#include "app/places/place_list.h"

// The request's name is the block up to its first NUL byte, or all of it.
// The reply is the found record's text or the name with the not-found
// suffix, cut and NUL-terminated as app/common/protocol.h says; bytes after
// the NUL are left as they were. Returns the reply text's length; *found,
// when given, says whether a record was found.
int answerRequest(const WoEIDList& list, const char* request, char* reply, bool* found = nullptr);
