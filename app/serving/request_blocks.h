// The request blocks of one connection's byte stream, however the stream is
// split into reads: whole blocks are handed on in order, and the start of a
// block waits here for the rest. Only a connection in the middle of a block
// holds memory for it, so an idle connection costs a pointer and a count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "app/common/protocol.h"

class RequestBlocks {
public:
    // The bytes of the next block already received.
    std::size_t held() const { return held_; }

    // The most bytes the next read may take so that it completes at most
    // blocks whole blocks (at least one).
    std::size_t roomFor(std::size_t blocks) const { return blocks * kBlockBytes - held_; }

    // Takes the bytes that follow those taken before, and calls onBlock with
    // each block they complete, in stream order; a block that is not yet
    // whole is kept for the next call. onBlock gets a pointer to 512 bytes
    // that stay valid for the call only. False when no memory could be had
    // to keep the start of a block (the blocks before it were handed on):
    // the stream cannot be followed any further.
    template <typename OnBlock>
    bool take(const char* data, std::size_t length, OnBlock&& onBlock) {
        if (held_ > 0) {
            const std::size_t needed = kBlockBytes - held_;
            const std::size_t taken = length < needed ? length : needed;
            std::memcpy(partial_.get() + held_, data, taken);
            held_ = static_cast<std::uint16_t>(held_ + taken);
            data += taken;
            length -= taken;
            if (held_ < kBlockBytes) {
                return true;
            }
            onBlock(static_cast<const char*>(partial_.get()));
            release();
        }
        while (length >= kBlockBytes) {
            onBlock(data);
            data += kBlockBytes;
            length -= kBlockBytes;
        }
        if (length > 0) {
            partial_.reset(new (std::nothrow) char[kBlockBytes]);
            if (!partial_) {
                return false;
            }
            std::memcpy(partial_.get(), data, length);
            held_ = static_cast<std::uint16_t>(length);
        }
        return true;
    }

private:
    void release() {
        partial_.reset();
        held_ = 0;
    }

    std::unique_ptr<char[]> partial_;
    std::uint16_t held_ = 0;
};

// Every connection of the event mode holds one, idle or not.
static_assert(sizeof(RequestBlocks) <= sizeof(void*) + sizeof(std::size_t),
              "an idle connection's requests cost a pointer and a count");
