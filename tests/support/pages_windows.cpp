/*
 * Answers whether an address lies in reserved or committed memory, by asking VirtualQuery.
 */
#include <windows.h>

#include "support/pages.h"

namespace testsupport {

bool pageMapped(const void* address) {
    MEMORY_BASIC_INFORMATION about{};
    return ::VirtualQuery(address, &about, sizeof about) == sizeof about && about.State != MEM_FREE;
}

}  // namespace testsupport
