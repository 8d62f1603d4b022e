/*
 * Keeps request blocks in a ring of slots indexed from totals that only grow: add fills the slot
 * after the newest request, and unsent points at the first byte not yet sent.
 */
#include "app/programs/query_window.h"

#include <new>

bool RequestWindow::allocate() {
    blocks_.reset(new (std::nothrow) char[kRequests * kBlockBytes]);
    return blocks_ != nullptr;
}

void RequestWindow::add(const char* name, std::size_t length) {
    char* block = slot(added_);
    std::memcpy(block, name, length);
    std::memset(block + length, 0, kBlockBytes - length);
    lengths_[added_ % kRequests] = static_cast<std::uint16_t>(length);
    ++added_;
}

// With requests 254 to 257 unsent, one call gives two blocks and, after sent, the next gives the
// two from slot 0.
const char* RequestWindow::unsent(std::size_t* length) const {
    const std::uint64_t end = added_ * kBlockBytes;
    if (sentBytes_ == end) {
        *length = 0;
        return nullptr;
    }
    // Up to the end of the ring, where the next block is the first slot's.
    const std::uint64_t ringEnd =
        (sentBytes_ / (kRequests * kBlockBytes) + 1) * kRequests * kBlockBytes;
    *length = static_cast<std::size_t>(std::min(end, ringEnd) - sentBytes_);
    return blocks_.get() + sentBytes_ % (kRequests * kBlockBytes);
}
