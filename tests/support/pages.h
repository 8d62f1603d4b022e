// What the system records of large-page advice, for the tests of it.
#pragma once

namespace testsupport {

// Whether the mapping that holds the address carries the large-page advice,
// as Linux's /proc/self/smaps tells it; false where there is no such record.
bool largePagesAdvised(const void* address);

}  // namespace testsupport
