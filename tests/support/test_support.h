// The console capture and the temporary folders, for the two tests that
// include them through this header (app/answer_request_test.cpp and
// app/reply_format_test.cpp); every other test includes the header of each
// helper it uses.
#pragma once

#include "support/console.h"
#include "support/files.h"
