#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "support/pages.h"

namespace testsupport {

bool pageMapped(const void* address) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    void* start = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(address) & ~(page - 1));
    unsigned char resident = 0;
    // mincore refuses a page that is not mapped with ENOMEM.
    return ::mincore(start, 1, &resident) == 0 || errno != ENOMEM;
}

}  // namespace testsupport
