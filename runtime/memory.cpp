// Large-page advice of the public surface, over the platform's own.
#include "tarnik/runtime/memory.h"

#include "platform/pages.h"

namespace tarnik {

static_assert(kLargePageSize == platform::kLargePageSize, "one large page size");

void adviseLargePages(void* block, std::size_t bytes) { platform::adviseLargePages(block, bytes); }

}  // namespace tarnik
