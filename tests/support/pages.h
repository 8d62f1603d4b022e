// What the system records of memory pages, for the tests of them: the
// large-page advice, and whether an address is mapped at all.
#pragma once

namespace testsupport {

// Whether the page that holds the address belongs to the process (mapped,
// or reserved), as the system tells it.
bool pageMapped(const void* address);

// Whether the mapping that holds the address carries the large-page advice,
// as Linux's /proc/self/smaps tells it; false where there is no such record.
bool largePagesAdvised(const void* address);

}  // namespace testsupport
