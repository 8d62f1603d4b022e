#include "platform/pages.h"

namespace platform {

// Windows gives large pages only to a process holding the privilege to lock
// memory, and only when the block is allocated for them: as advice on a block
// already allocated there is nothing to ask for.
void adviseLargePages(void* /*block*/, std::size_t /*bytes*/) {}

}  // namespace platform
