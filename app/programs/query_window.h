// The requests woeid-query has in flight on its connection, oldest first:
// each name's request block from when it is added until its reply has come.
// The blocks are sent from here as the socket takes them, and the replies
// are matched to them in order. Unanswered requests keep their names, in
// order, so that they can be asked again on another connection.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "app/common/protocol.h"

class RequestWindow {
public:
    // The most requests in flight: enough that a fast server never waits for
    // the next (a round trip over loopback is a few microseconds of its
    // work), and 128 KiB of blocks.
    static constexpr std::size_t kRequests = 256;

    // Takes the window's memory: false when there is none.
    bool allocate();

    bool empty() const { return answered_ == added_; }
    bool full() const { return added_ - answered_ == kRequests; }
    // Requests added, answered, and the one being sent (its bytes partly
    // gone, or none), counted from the first.
    std::uint64_t added() const { return added_; }
    std::uint64_t answered() const { return answered_; }
    std::uint64_t sending() const { return sentBytes_ / kBlockBytes; }

    // Adds a request for a name of at most kLongestText bytes and no NUL;
    // only when not full.
    void add(const char* name, std::size_t length);

    // The bytes to send next, as many as lie together; 0 when all is sent.
    const char* unsent(std::size_t* length) const;
    void sent(std::size_t length) { sentBytes_ += length; }
    bool allSent() const { return sentBytes_ == added_ * kBlockBytes; }

    // The reply bytes still owed for the requests the server has whole.
    std::size_t dueBytes() const {
        return static_cast<std::size_t>((sending() - answered_) * kBlockBytes) - heldReply_;
    }

    // Takes reply bytes as they came, at most dueBytes(), and calls
    // onReply(name, nameLength, reply) with each reply block they complete,
    // in order, its request then answered; the start of a reply waits here
    // for its rest.
    template <typename OnReply>
    void received(const char* data, std::size_t length, OnReply&& onReply) {
        if (heldReply_ > 0) {
            const std::size_t taken = std::min(length, kBlockBytes - heldReply_);
            std::memcpy(reply_ + heldReply_, data, taken);
            heldReply_ += taken;
            data += taken;
            length -= taken;
            if (heldReply_ < kBlockBytes) {
                return;
            }
            heldReply_ = 0;
            matchToRequest(reply_, onReply);
        }
        for (; length >= kBlockBytes; data += kBlockBytes, length -= kBlockBytes) {
            matchToRequest(data, onReply);
        }
        std::memcpy(reply_, data, length);
        heldReply_ = length;
    }

    // For a new connection once the last has ended: the unanswered requests
    // are to be sent again from the oldest, and the start of a reply that
    // came on the old one is dropped (its rest never comes).
    void rewind() {
        sentBytes_ = answered_ * kBlockBytes;
        heldReply_ = 0;
    }

private:
    char* slot(std::uint64_t request) const {
        return blocks_.get() + (request % kRequests) * kBlockBytes;
    }

    // A whole reply, handed on with the request it answers: the next in order.
    template <typename OnReply>
    void matchToRequest(const char* reply, OnReply& onReply) {
        const std::size_t at = answered_ % kRequests;
        onReply(static_cast<const char*>(slot(answered_)), static_cast<std::size_t>(lengths_[at]),
                reply);
        ++answered_;
    }

    std::unique_ptr<char[]> blocks_;
    std::uint16_t lengths_[kRequests] = {};
    std::uint64_t added_ = 0;
    std::uint64_t answered_ = 0;
    // Request bytes handed to the system, from the first request's first.
    std::uint64_t sentBytes_ = 0;
    // The start of the next reply.
    char reply_[kBlockBytes];
    std::size_t heldReply_ = 0;
};
