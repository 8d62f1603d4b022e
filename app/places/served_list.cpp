#include "app/places/served_list.h"

#include <chrono>
#include <thread>
#include <utility>

namespace {

// A request inside the old list is a lookup: the swap looks again at once a
// few times, then every little while, not to take a processor from the
// readers it waits for.
constexpr int kEagerLooks = 64;
constexpr std::chrono::microseconds kLookAgainAfter{100};

}  // namespace

ServedList::ServedList() : current_(&empty_) {}

ServedList::~ServedList() = default;

std::unique_ptr<WoEIDList> ServedList::serve(std::unique_ptr<WoEIDList> next) {
    if (!next) {
        return next;  // nothing to serve: the list served stays
    }
    std::lock_guard<std::mutex> oneAtATime(swapping_);
    std::unique_ptr<WoEIDList> old = std::move(owned_);
    owned_ = std::move(next);
    const WoEIDList* const before = current_.load(std::memory_order_relaxed);
    // Published before the readers are looked at: a reader that has not
    // said it is on the old list by now reads the new one.
    current_.store(owned_.get(), std::memory_order_seq_cst);
    places_.store(owned_->size(), std::memory_order_relaxed);
    generation_.fetch_add(1, std::memory_order_release);
    for (int looks = 0; read(before); ++looks) {
        if (looks < kEagerLooks) {
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(kLookAgainAfter);
        }
    }
    return old;
}

bool ServedList::read(const WoEIDList* list) {
    std::lock_guard<std::mutex> hold(readersLock_);
    for (const ListReader* reader = readers_; reader != nullptr; reader = reader->next_) {
        if (reader->using_.load(std::memory_order_seq_cst) == list) {
            return true;
        }
    }
    return false;
}

void ServedList::enroll(ListReader& reader) {
    std::lock_guard<std::mutex> hold(readersLock_);
    reader.next_ = readers_;
    if (readers_ != nullptr) {
        readers_->previous_ = &reader;
    }
    readers_ = &reader;
}

void ServedList::leave(ListReader& reader) {
    std::lock_guard<std::mutex> hold(readersLock_);
    if (reader.previous_ != nullptr) {
        reader.previous_->next_ = reader.next_;
    } else {
        readers_ = reader.next_;
    }
    if (reader.next_ != nullptr) {
        reader.next_->previous_ = reader.previous_;
    }
}

ListReader::ListReader(ServedList& list) : served_(list) { served_.enroll(*this); }

ListReader::~ListReader() { served_.leave(*this); }
