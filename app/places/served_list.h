// The list requests are answered from, which a reload swaps whole for a new
// one while requests go on: a request reads the list it began on to its
// end, and a list that has been swapped out is freed once no request reads
// it any more.
//
// Serving costs no write that threads share: each serving thread (a
// connection's, an event loop's) reads through a ListReader of its own,
// which says in a cache line of its own which list it is inside a request
// on, and nothing between requests. Only the swap looks at them all: it
// publishes the new list, then waits until no reader is inside a request on
// the old one, and hands the old one back to be freed. A reader that waits
// for its client between requests holds no list.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "app/places/place_list.h"

class TARNIKnet_blockingTcpServer_c;
class ListReader;

class ServedList {
public:
    // Serves an empty list until the first serve.
    ServedList();
    // Every reader has ended.
    ~ServedList();
    ServedList(const ServedList&) = delete;
    ServedList& operator=(const ServedList&) = delete;

    // Serves next (not null) to every request that begins from now on, and
    // answers the list served before once no request reads it any more (null
    // for the empty list of the start): the caller frees it by dropping it.
    // Waits for the requests inside the old list meanwhile, which take no
    // longer than a lookup; one swap at a time.
    std::unique_ptr<WoEIDList> serve(std::unique_ptr<WoEIDList> next);

    // The records now served, and the count of lists served (0 before the
    // first serve, then 1, 2 ...): for the operator's figures, from any
    // thread. A request that begins after generation() has moved reads the
    // list that moved it, or a later one.
    std::size_t places() const { return places_.load(std::memory_order_relaxed); }
    std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

    // The listening endpoint, as the place list has it; the served list does
    // not own it.
    TARNIKnet_blockingTcpServer_c* server = nullptr;

private:
    friend class ListReader;

    // True while a reader is inside a request on list.
    bool read(const WoEIDList* list);
    void enroll(ListReader& reader);
    void leave(ListReader& reader);

    static constexpr std::size_t kCacheLine = 64;

    // What every request reads first, in a line no registration writes.
    alignas(kCacheLine) std::atomic<const WoEIDList*> current_;
    alignas(kCacheLine) std::atomic<std::size_t> places_{0};
    std::atomic<std::uint64_t> generation_{0};
    std::unique_ptr<WoEIDList> owned_;
    WoEIDList empty_;
    std::mutex swapping_;
    // The readers, linked through themselves, so that enrolling allocates
    // nothing and cannot fail.
    std::mutex readersLock_;
    ListReader* readers_ = nullptr;
};

// One serving thread's way to the served list: made when the thread (or its
// event loop) starts, ended when it ends, and used by that thread alone,
// one request at a time:
//
//     const WoEIDList& list = reader.begin();
//     answerRequest(list, request, reply);
//     reader.end();
//
// end comes before anything that may wait (the reply block holds a copy of
// the text): a reload waits for every reader that is inside a request. An
// event loop may take one begin and end around the requests of one turn,
// since nothing in between waits; so its lookups keep overlapping their
// memory reads, which begin's ordering would stop between requests.
class ListReader {
public:
    explicit ListReader(ServedList& list);
    // Outside a request.
    ~ListReader();
    ListReader(const ListReader&) = delete;
    ListReader& operator=(const ListReader&) = delete;

    // The list served now, kept for this request until end. A few
    // nanoseconds: a load, one store that orders it, and a load again.
    const WoEIDList& begin() {
        const WoEIDList* list = served_.current_.load(std::memory_order_acquire);
        for (;;) {
            // Said before the list is read again: a swap that published a
            // new list after that read finds this reader on the old one.
            using_.store(list, std::memory_order_seq_cst);
            const WoEIDList* now = served_.current_.load(std::memory_order_seq_cst);
            if (now == list) {
                return *list;
            }
            list = now;
        }
    }
    // The request is done with its list.
    void end() { using_.store(nullptr, std::memory_order_release); }

    // begin and end around one request, by scope.
    class Request {
    public:
        explicit Request(ListReader& reader) : reader_(reader), list_(reader.begin()) {}
        ~Request() { reader_.end(); }
        Request(const Request&) = delete;
        Request& operator=(const Request&) = delete;
        const WoEIDList& list() const { return list_; }

    private:
        ListReader& reader_;
        const WoEIDList& list_;
    };

private:
    friend class ServedList;

    static constexpr std::size_t kCacheLine = 64;

    // Written by this reader per request and read by a swap: a line of its
    // own, with what only this reader reads.
    alignas(kCacheLine) std::atomic<const WoEIDList*> using_{nullptr};
    ServedList& served_;
    // Written when readers enroll and leave, by other threads too.
    alignas(kCacheLine) ListReader* previous_ = nullptr;
    ListReader* next_ = nullptr;
};
