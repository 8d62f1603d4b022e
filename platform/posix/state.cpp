// The layer's record of each socket, in pages allocated on first use and kept
// for the life of the process, so that a read never waits on a lock or an
// allocation and a record never moves while another thread reads it.
#include <atomic>
#include <new>

#include "platform/posix/internal.h"
#include "platform/winsock.h"

namespace platform {
namespace posix {

namespace {

struct Record {
    std::atomic<unsigned> flags;
    std::atomic<int> receiveBuffer;
    std::atomic<int> sendBuffer;
};

constexpr int kPageBits = 12;
constexpr int kPageSize = 1 << kPageBits;
// 4 Mi descriptors: beyond any open-file limit met in practice.
constexpr int kPageCount = 1024;

std::atomic<Record*> pages[kPageCount];

Record* recordOf(SOCKET handle, bool create) {
    if (handle < 0 || (handle >> kPageBits) >= kPageCount) {
        return nullptr;
    }
    std::atomic<Record*>& slot = pages[handle >> kPageBits];
    Record* page = slot.load(std::memory_order_acquire);
    if (page == nullptr && create) {
        Record* fresh = new (std::nothrow) Record[kPageSize]();
        if (fresh == nullptr) {
            return nullptr;
        }
        if (slot.compare_exchange_strong(page, fresh, std::memory_order_acq_rel)) {
            page = fresh;
        } else {
            delete[] fresh;  // another thread's page won; page holds it
        }
    }
    return page == nullptr ? nullptr : &page[handle & (kPageSize - 1)];
}

std::atomic<int>* bufferOf(Record* record, int option) {
    return option == WS_SO_RCVBUF ? &record->receiveBuffer : &record->sendBuffer;
}

}  // namespace

void resetSocketState(SOCKET handle, unsigned flags) {
    // Closing a handle without a record needs no page.
    Record* record = recordOf(handle, flags != 0);
    if (record != nullptr) {
        record->receiveBuffer.store(0, std::memory_order_relaxed);
        record->sendBuffer.store(0, std::memory_order_relaxed);
        record->flags.store(flags, std::memory_order_release);
    }
}

unsigned socketState(SOCKET handle) {
    const Record* record = recordOf(handle, false);
    return record == nullptr ? 0 : record->flags.load(std::memory_order_acquire);
}

void addSocketState(SOCKET handle, unsigned flags) {
    Record* record = recordOf(handle, false);
    if (record != nullptr) {
        record->flags.fetch_or(flags, std::memory_order_acq_rel);
    }
}

void removeSocketState(SOCKET handle, unsigned flags) {
    Record* record = recordOf(handle, false);
    if (record != nullptr) {
        record->flags.fetch_and(~flags, std::memory_order_acq_rel);
    }
}

int askedBufferSize(SOCKET handle, int option) {
    Record* record = recordOf(handle, false);
    return record == nullptr ? 0 : bufferOf(record, option)->load(std::memory_order_relaxed);
}

void rememberBufferSize(SOCKET handle, int option, int size) {
    Record* record = recordOf(handle, false);
    if (record != nullptr) {
        bufferOf(record, option)->store(size, std::memory_order_relaxed);
    }
}

int brokenPipeError(SOCKET handle) {
    const unsigned flags = socketState(handle);
    if ((flags & kShutSend) != 0) {
        return WSAESHUTDOWN;
    }
    if ((flags & kLayerSocket) != 0 && (flags & (kConnected | kConnecting)) == 0) {
        return WSAENOTCONN;
    }
    // The peer reset the connection (or it is a socket the layer has no record of).
    return WSAECONNRESET;
}

}  // namespace posix
}  // namespace platform
