// All the tests' helpers at once, for the two tests that still include them
// this way; every other test includes the header of each helper it uses.
#pragma once

#include "support/console.h"
#include "support/files.h"
#include "support/sockets.h"
#include "support/test_run.h"
