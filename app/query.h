// One request block in, one reply block out: the lookup step of a connection,
// apart from the socket calls.
#pragma once

#include "app/place_list.h"
#include "app/reply_text.h"

// The request text is the block up to its first NUL byte, or all 512 bytes.
// The reply is the found record "%d,%s,%s,%f,%f" or "<request> NOT FOUND",
// cut to 511 characters and NUL-terminated; bytes after the NUL are left as
// they were. Returns the reply text's length.
int answerRequest(const WoEIDList& list, const char* request, char* reply);
