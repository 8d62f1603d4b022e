/*
 * Serves many non-blocking connections from one thread: a turn waits for ready sockets, acts on
 * each event and tells the handler, then expires what is due and ends with turnEnded. Callers name
 * a connection by a token of generation and slot index, looked up afresh on each call, so that a
 * token kept past the close finds nothing. Output goes straight to the socket while nothing is
 * queued, and otherwise into a bounded queue that writable events drain. Deadlines, timers and
 * listeners' rests share one heap, whose first entry bounds the wait. open must succeed before the
 * rest works; wake, post and quit leave requests that a turn picks up.
 */
#include "tarnik/net/connection_loop.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <type_traits>

#include "platform/wake.h"
#include "platform/winsock.h"
#include "tarnik/net/event_loop.h"
#include "tarnik/net/socket_errors.h"

using tarnik::ConnectionToken;

namespace {

// Marks the lack of an index: no slot, no listener, no place in the heap, or the end of the free
// list.
constexpr std::uint32_t kNone = ~std::uint32_t{0};
// No deadline. It is written to a slot's due and is not scheduled: expire drops the heap entry of
// a slot that holds it.
constexpr std::int64_t kNever = INT64_MAX;
constexpr int kEventsPerWait = 256;
// Accepts per readable listener and turn, so that a storm of new clients
// does not starve the connections already open.
constexpr int kAcceptsPerTurn = 64;
// The first room a send queue gets; it grows by doubling.
constexpr std::size_t kFirstQueueRoom = 1024;

// The tokens the poller reports under: a connection's own (its generation,
// never 0, above its slot), or generation 0 with one of these below.
constexpr std::uint32_t kWakeId = 0;
constexpr std::uint32_t kStopId = 1;
constexpr std::uint32_t kReloadId = 2;
// A listener's id is this plus its index, so the first listener reports under 16 and the third
// under 18. The ids below are kept for the loop's own handles.
constexpr std::uint32_t kFirstListenerId = 16;

// What a loop answers, also in errno.
int fail(int error) {
    errno = error;
    return error;
}

// An array of plain records that grows without an exception: a failed
// growth leaves it as it was.
template <typename T>
class Plain {
    static_assert(std::is_trivially_copyable<T>::value, "moved as bytes");

public:
    Plain() = default;
    ~Plain() { std::free(items_); }
    Plain(const Plain&) = delete;
    Plain& operator=(const Plain&) = delete;

    // Doubles the capacity, or takes count when that is more: from 4, asking for 5 gives 8 and
    // asking for 20 gives 20. A growth may move the items, so a reference into the array must not
    // be used after it. For slots that means after a handler call too, since the handler may
    // connect and so add a slot.
    bool reserve(std::size_t count) {
        if (count <= capacity_) {
            return true;
        }
        const std::size_t grown = count < capacity_ * 2 ? capacity_ * 2 : count;
        void* moved = std::realloc(items_, grown * sizeof(T));
        if (moved == nullptr) {
            return false;
        }
        items_ = static_cast<T*>(moved);
        capacity_ = grown;
        return true;
    }
    // After reserve.
    void push(const T& item) { items_[size_++] = item; }
    void pop() { --size_; }
    // Keeps the memory, so that refilling up to the same size needs no allocation.
    void clear() { size_ = 0; }
    T& operator[](std::size_t at) { return items_[at]; }
    const T& operator[](std::size_t at) const { return items_[at]; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void swap(Plain& other) {
        std::swap(items_, other.items_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }

private:
    T* items_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

enum SlotFlag : std::uint8_t {
    // The handler wants input; while it is clear, updateWatch leaves kReadable out.
    kReading = 1u << 0,
    // The connect is not finished: the socket is watched for writing alone, and what send is given
    // waits in the queue.
    kConnecting = 1u << 1,
    kEndPending = 1u << 2,  // the stream ends once the queue has gone
    // endNow has shut the sending side; send refuses data from then on.
    kEnded = 1u << 3,
};

// One connection. Its send queue exists only while something waits in it.
struct Slot {
    TARNIKnet_tcpClient_c* endpoint;  // null: a free slot
    void* context;
    char* queue;
    // The bytes that wait lie from queueStart up to queueEnd. A partial send moves queueStart
    // forward, and the gap in front is closed when send needs the room.
    std::uint32_t queueStart;
    std::uint32_t queueEnd;
    std::uint32_t queueRoom;
    // Raised at each close, so that tokens of the slot's earlier connections no longer match. It
    // outlives the connection, which is why takeSlot carries it over.
    std::uint32_t generation;
    // The deadline; the heap's entry for it may be earlier (a later
    // deadline is only written here, and the entry moved when it comes).
    std::int64_t due;
    // Where the slot's entry stands in the heap, or kNone. place keeps it in step, so that an
    // entry is moved or removed without a search.
    std::uint32_t heapAt;
    // The next free slot, read while this one is on the free list.
    std::uint32_t nextFree;
    // The turn in which its watch last changed: an event of that turn may
    // have been ready before the change.
    std::uint32_t changedIn;
    // The readiness last set with the poller, kept so that updateWatch calls it only for a change.
    std::uint8_t watching;
    std::uint8_t flags;
};

struct Timer {
    std::uint64_t id;
    std::uint32_t heapAt;
    // False for an entry that startTimer may use again; it then has no place in the heap.
    bool running;
};

struct Listener {
    TARNIKnet_tcpServer_c* server;  // null: a free entry
    std::uint32_t heapAt;           // the end of its rest
    bool paused;                    // by the server
    bool resting;                   // for want of descriptors or memory
    bool watched;
};

// What a heap entry stands for: its kind in the top two bits, its index in
// the rest.
constexpr std::uint32_t kKindShift = 30;
constexpr std::uint32_t kIndexMask = (1u << kKindShift) - 1;
// Packed above the index: timer 5 is 1 << 30 | 5, which is 1,073,741,829. Shifting right by 30
// gives the kind back and kIndexMask gives the 5.
enum Kind : std::uint32_t { kSlotKind = 0, kTimerKind = 1, kListenerKind = 2 };

struct HeapEntry {
    std::int64_t due;
    std::uint32_t what;
};

struct Posted {
    void (*function)(void*);
    void* argument;
};

// A steady clock, so that a change of the system's time of day neither fires nor delays a
// deadline.
std::int64_t milliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

constexpr std::uint64_t specialToken(std::uint32_t id) { return id; }

}  // namespace

// The defaults do nothing, so that a handler overrides just the events it acts on. admit answers
// true, which lets clients in without a limit.
TARNIKnet_connectionHandler_c::~TARNIKnet_connectionHandler_c() = default;
bool TARNIKnet_connectionHandler_c::admit(TARNIKnet_tcpServer_c& /*listener*/) { return true; }
void TARNIKnet_connectionHandler_c::accepted(TARNIKnet_tcpServer_c& /*listener*/,
                                             ConnectionToken /*token*/) {}
void TARNIKnet_connectionHandler_c::acceptFailed(TARNIKnet_tcpServer_c& /*listener*/,
                                                 int /*error*/) {}
void TARNIKnet_connectionHandler_c::connected(ConnectionToken /*token*/, int /*error*/) {}
void TARNIKnet_connectionHandler_c::readable(ConnectionToken /*token*/) {}
void TARNIKnet_connectionHandler_c::drained(ConnectionToken /*token*/) {}
void TARNIKnet_connectionHandler_c::closed(ConnectionToken /*token*/, int /*error*/) {}
void TARNIKnet_connectionHandler_c::deadlinePassed(ConnectionToken /*token*/) {}
void TARNIKnet_connectionHandler_c::timerExpired(std::uint64_t /*id*/) {}
void TARNIKnet_connectionHandler_c::woken() {}
void TARNIKnet_connectionHandler_c::stopRequested() {}
void TARNIKnet_connectionHandler_c::reloadRequested() {}
void TARNIKnet_connectionHandler_c::turnEnded() {}

// What the loop keeps between turns, and the work of a turn. A slot, timer or listener is named
// here by its index, which stays the same while arrays grow, unlike its address.
struct TARNIKnet_connectionLoop_c::State {
    explicit State(TARNIKnet_connectionHandler_c& h) : handler(h) {}

    // Connections belong to the loop and are deleted with it, without a word to the handler.
    // Listeners belong to the caller: the poller forgets them, and they stay open.
    ~State() {
        for (std::size_t i = 0; i < slots.size(); ++i) {
            if (slots[i].endpoint != nullptr) {
                closeSlot(static_cast<std::uint32_t>(i));
            }
        }
        for (std::size_t i = 0; i < listeners.size(); ++i) {
            if (listeners[i].server != nullptr && listeners[i].watched) {
                loop.forget(*listeners[i].server);
            }
        }
        delete[] events;
    }

    // --- Tokens ---

    ConnectionToken tokenOf(std::uint32_t index) const {
        // The generation fills the upper 32 bits: generation 3 in slot 5 gives 3 * 4,294,967,296 +
        // 5 = 12,884,901,893. Once that connection closes the slot is at generation 4, and find
        // refuses the old token.
        return static_cast<std::uint64_t>(slots[index].generation) << 32 | index;
    }

    // The slot a token names while its connection is open, else kNone.
    std::uint32_t find(ConnectionToken token) const {
        const auto index = static_cast<std::uint32_t>(token);
        const auto generation = static_cast<std::uint32_t>(token >> 32);
        // Generation 0 is refused first, which covers the loop's own tokens. The index is checked
        // against the size before the slot is read, so a made-up token is answered with kNone too.
        if (generation == 0 || index >= slots.size() || slots[index].endpoint == nullptr ||
            slots[index].generation != generation) {
            return kNone;
        }
        return index;
    }

    // --- The heap of deadlines, timers and listeners' rests ---

    std::uint32_t& heapAtOf(std::uint32_t what) {
        const std::uint32_t index = what & kIndexMask;
        switch (what >> kKindShift) {
            case kSlotKind: return slots[index].heapAt;
            case kTimerKind: return timers[index].heapAt;
            default: return listeners[index].heapAt;
        }
    }

    // Writes go through here so that the entry and its owner's heapAt change together. An entry
    // moved without it would leave schedule and unschedule working on another owner's entry.
    void place(std::size_t at, const HeapEntry& entry) {
        heap[at] = entry;
        heapAtOf(entry.what) = static_cast<std::uint32_t>(at);
    }

    // Carries the entry towards the root while its parent is due later. Parents are shifted down
    // into the hole and the entry is written once, at the end; the last place also records the
    // position when nothing moved, which a fresh push relies on.
    void siftUp(std::size_t at) {
        const HeapEntry entry = heap[at];
        while (at > 0) {
            const std::size_t parent = (at - 1) / 2;
            if (heap[parent].due <= entry.due) {
                break;
            }
            place(at, heap[parent]);
            at = parent;
        }
        place(at, entry);
    }

    void siftDown(std::size_t at) {
        const HeapEntry entry = heap[at];
        const std::size_t count = heap.size();
        for (;;) {
            std::size_t child = 2 * at + 1;
            if (child >= count) {
                break;
            }
            // The earlier of the two children moves up, since it has to be due no later than its
            // new sibling.
            if (child + 1 < count && heap[child + 1].due < heap[child].due) {
                ++child;
            }
            if (heap[child].due >= entry.due) {
                break;
            }
            place(at, heap[child]);
            at = child;
        }
        place(at, entry);
    }

    // Room was made for every entry that may be, so that no deadline needs
    // memory: see roomInHeap.
    void schedule(std::uint32_t what, std::int64_t due) {
        const std::uint32_t at = heapAtOf(what);
        // A new entry goes to the end and rises. One already in the heap is changed where it
        // stands, so an owner has at most one entry, the count roomInHeap reckons with.
        if (at == kNone) {
            heap.push(HeapEntry{due, what});
            siftUp(heap.size() - 1);
            return;
        }
        const std::int64_t before = heap[at].due;
        heap[at].due = due;
        if (due < before) {
            siftUp(at);
        } else {
            siftDown(at);
        }
    }

    void unschedule(std::uint32_t what) {
        const std::uint32_t at = heapAtOf(what);
        if (at == kNone) {
            return;
        }
        // Marked as gone before the hole is filled, because place then writes the heapAt of the
        // entry that fills it.
        heapAtOf(what) = kNone;
        const HeapEntry last = heap[heap.size() - 1];
        heap.pop();
        // The last entry fills the hole unless the hole was the last place. It comes from another
        // branch, so it may be due before the new parent or after the new children: both ways are
        // tried, and at most one of them moves it.
        if (at < heap.size()) {
            place(at, last);
            siftUp(at);
            siftDown(heapAtOf(last.what));
        }
    }

    bool roomInHeap() {
        // One entry for each slot, timer and listener there is, and one more of each kind for the
        // one about to be added. With 10 slots, 2 timers and 1 listener that is 11 + 3 + 2 = 16.
        return heap.reserve(slots.size() + 1 + timers.size() + 1 + listeners.size() + 1);
    }

    // --- Slots ---

    // Room for one connection more, before it is accepted or made.
    bool roomForOneMore() {
        // A free slot needs no new memory in slots; otherwise the array grows by one. Memory that
        // runs out shows here, while there is no slot to give back.
        return (freeSlot != kNone || slots.reserve(slots.size() + 1)) && roomInHeap();
    }

    // After roomForOneMore.
    std::uint32_t takeSlot(TARNIKnet_tcpClient_c* endpoint, void* context, std::uint8_t flags) {
        // The slot freed last is used first. A new slot starts at generation 1, because 0 in the
        // upper half of a token marks the loop's own handles.
        std::uint32_t index = freeSlot;
        std::uint32_t generation = 1;
        if (index != kNone) {
            freeSlot = slots[index].nextFree;
            generation = slots[index].generation;
        } else {
            index = static_cast<std::uint32_t>(slots.size());
            slots.push(Slot{});
        }
        // The slot counts as changed in this turn and has no deadline and no heap entry. watching
        // is 0 until the caller has registered the socket and writes what it asked for.
        slots[index] = Slot{endpoint, context, nullptr, 0,    0, 0,    generation,
                            kNever,   kNone,   kNone,   turn, 0, flags};
        ++live;
        return index;
    }

    void freeQueue(Slot& slot) {
        std::free(slot.queue);
        slot.queue = nullptr;
        slot.queueStart = slot.queueEnd = slot.queueRoom = 0;
    }

    // Ends a connection without telling the handler; what still waits in its queue is dropped.
    // Events of the same wait that name it are ignored later, because its generation has moved on.
    void closeSlot(std::uint32_t index) {
        Slot& slot = slots[index];
        TARNIKnet_tcpClient_c* endpoint = slot.endpoint;
        // Forgotten before the socket closes; its linger is off, so the
        // close never waits for the peer.
        loop.forget(*endpoint);
        unschedule(kSlotKind << kKindShift | index);
        freeQueue(slots[index]);
        slots[index].endpoint = nullptr;
        slots[index].context = nullptr;
        // A token of the connection names nothing from now on.
        if (++slots[index].generation == 0) {
            slots[index].generation = 1;
        }
        slots[index].nextFree = freeSlot;
        freeSlot = index;
        --live;
        delete endpoint;
    }

    // Brings the poller in line with the slot; called after a change to its flags or queue. With
    // reading on and 10 bytes queued it asks for both directions; once the queue is empty
    // kWritable goes, since a socket with room to write would otherwise be reported ready turn
    // after turn.
    void updateWatch(std::uint32_t index) {
        Slot& slot = slots[index];
        unsigned wanted = 0;
        if ((slot.flags & kConnecting) != 0) {
            wanted = tarnik::kWritable;
        } else {
            if ((slot.flags & kReading) != 0) {
                wanted |= tarnik::kReadable;
            }
            if (slot.queueEnd > slot.queueStart) {
                wanted |= tarnik::kWritable;
            }
        }
        // The new state is recorded when the poller took it; after a failure the old one stays,
        // and the next call tries again.
        if (wanted != slot.watching && loop.change(*slot.endpoint, wanted, tokenOf(index)) == 0) {
            slot.watching = static_cast<std::uint8_t>(wanted);
            slot.changedIn = turn;
        }
    }

    // The error the system holds for the socket, 0 when there is none. Reading SO_ERROR also
    // clears it, so the result has to be kept: asking again would give 0.
    static int pendingError(TARNIKnet_tcpClient_c& endpoint) {
        int error = 0;
        int length = sizeof error;
        if (platform::getsockopt(endpoint.socketHandle(), platform::WS_SOL_SOCKET,
                                 platform::WS_SO_ERROR, reinterpret_cast<char*>(&error),
                                 &length) != 0) {
            return platform::WSAGetLastError();
        }
        return error;
    }

    // Sends what is queued: 0, or the send's socket error number.
    int flush(std::uint32_t index) {
        Slot& slot = slots[index];
        const std::size_t waiting = slot.queueEnd - slot.queueStart;
        int count = waiting > INT_MAX ? INT_MAX : static_cast<int>(waiting);
        const int status = slot.endpoint->WriteNow(slot.queue + slot.queueStart, &count);
        if (status == TARNIKnet_tcpClient_c::Ok) {
            slot.queueStart += static_cast<std::uint32_t>(count);
            if (slot.queueStart == slot.queueEnd) {
                freeQueue(slot);
            }
            return 0;
        }
        // A full socket is no error: the queue stays as it is.
        return status == TARNIKnet_tcpClient_c::NotReadyToWrite ? 0 : errno;
    }

    // Shuts the sending side; input can still arrive. kEnded is set before the outcome is known,
    // so the end is tried once.
    int endNow(Slot& slot) {
        slot.flags = static_cast<std::uint8_t>((slot.flags & ~kEndPending) | kEnded);
        return slot.endpoint->Shutdown(TARNIKnet_tcpClient_c::Sending) == 0 ? 0 : errno;
    }

    // Closes a connection and then tells the handler: while it is told,
    // context(token) still gives the server's pointer, so that the server
    // can free what it keeps for the connection.
    template <typename Tell>
    void closeAndTell(std::uint32_t index, Tell&& tell) {
        const ConnectionToken token = tokenOf(index);
        // Copied first, because closeSlot clears the slot's context and raises its generation. The
        // handler may connect anew while it is told, and the new connection may take this very
        // slot, so the pair is kept apart from it.
        endingToken = token;
        endingContext = slots[index].context;
        closeSlot(index);
        tell(token);
        endingToken = tarnik::kNoConnection;
        endingContext = nullptr;
    }

    // Closed by the loop: the handler is told why.
    void closeFor(std::uint32_t index, int error) {
        closeAndTell(index, [&](ConnectionToken token) { handler.closed(token, error); });
    }

    // A connect that failed: the handler is told how.
    void failConnect(std::uint32_t index, int error) {
        closeAndTell(index, [&](ConnectionToken token) { handler.connected(token, error); });
    }

    // --- Events ---

    void serveConnection(std::uint32_t index, unsigned ready) {
        const ConnectionToken token = tokenOf(index);
        if ((slots[index].flags & kConnecting) != 0) {
            finishConnect(index, ready);
            return;
        }
        // The queue is checked as well as the event, as an earlier handler call in this turn may
        // have changed it after the wait.
        if ((ready & tarnik::kWritable) != 0 && slots[index].queueEnd > slots[index].queueStart) {
            if (const int error = flush(index); error != 0) {
                closeFor(index, error);
                return;
            }
            if (slots[index].queueEnd == slots[index].queueStart) {
                int error = 0;
                // The last byte has been handed over, so an end asked for meanwhile can follow it
                // without cutting anything off.
                if ((slots[index].flags & kEndPending) != 0) {
                    error = endNow(slots[index]);
                }
                if (error != 0) {
                    closeFor(index, error);
                    return;
                }
                // Before drained is called: the handler may send again from there, and that send
                // updates the watch by itself.
                updateWatch(index);
                handler.drained(token);
                // The handler may have closed the connection in drained. The token tells this even
                // when the slot has been taken again, which the index alone would not.
                if (find(token) == kNone) {
                    return;
                }
            }
        }
        if ((ready & (tarnik::kReadable | tarnik::kFailed)) == 0) {
            return;
        }
        // A failure goes to readable as well while reading is on, so the handler meets the error
        // or the end of the stream through its own read, after any data that came before it.
        if ((slots[index].flags & kReading) != 0) {
            handler.readable(token);
            return;
        }
        // Not read, yet reported: the peer has ended both directions or
        // reset (the system reports that unasked), and nothing sent or
        // received would come of it; it would be reported for good. Unless
        // reading stopped in this turn, after the wait saw it readable.
        if (slots[index].changedIn != turn || (ready & tarnik::kFailed) != 0) {
            closeFor(index, pendingError(*slots[index].endpoint));
        }
    }

    // A connect reports its outcome by waking the socket: the pending error tells success from
    // failure.
    void finishConnect(std::uint32_t index, unsigned ready) {
        const ConnectionToken token = tokenOf(index);
        int error = pendingError(*slots[index].endpoint);
        // The poller saw a failure that left no error to read. A reason is given all the same,
        // since connected with 0 would mean success.
        if (error == 0 && (ready & tarnik::kFailed) != 0) {
            error = tarnik::kConnectionRefused;
        }
        if (error != 0) {
            failConnect(index, error);
            return;
        }
        Slot& slot = slots[index];
        // A connection that has been made starts with reading on.
        slot.flags = static_cast<std::uint8_t>((slot.flags & ~kConnecting) | kReading);
        slot.due = kNever;  // the connect's time-out
        // What send queued during the connect goes out now rather than a turn later. A failure
        // here is told through connected, as the handler has not yet heard that the connection was
        // made.
        if (slot.queueEnd > slot.queueStart) {
            if (const int failed = flush(index); failed != 0) {
                failConnect(index, failed);
                return;
            }
        }
        updateWatch(index);
        // Last, because the handler may close the connection in it, after which the slot must not
        // be touched.
        handler.connected(token, 0);
    }

    // A listener is watched while it is neither paused nor resting. The two are kept apart so that
    // the end of a rest does not undo a pause the server asked for.
    void updateListenerWatch(std::uint32_t index) {
        Listener& listener = listeners[index];
        const bool wanted = !listener.paused && !listener.resting;
        if (wanted != listener.watched &&
            loop.change(*listener.server, wanted ? tarnik::kReadable : 0,
                        specialToken(kFirstListenerId + index)) == 0) {
            listener.watched = wanted;
        }
    }

    // Stops watching the listener for acceptPauseMs; expire ends the rest and watches it again. At
    // a turn's time of 10,000 and a pause of 100, the rest is over in the first turn at 10,100 or
    // later.
    void rest(std::uint32_t index) {
        listeners[index].resting = true;
        schedule(kListenerKind << kKindShift | index, now + acceptPauseMs);
        updateListenerWatch(index);
    }

    // Errors that concern one client which left while it was queued. They say nothing about the
    // listener, so the round goes on to the next client.
    static bool goneBeforeAccept(int error) {
        return error == tarnik::kConnectionReset || error == tarnik::kConnectionAborted ||
               error == tarnik::kNotConnected || error == tarnik::kNetworkReset;
    }

    // Takes up to kAcceptsPerTurn clients. evenPaused is for acceptWaiting, which takes waiting
    // clients although the listener is paused or rests.
    void acceptRound(std::uint32_t index, bool evenPaused) {
        for (int taken = 0; taken < kAcceptsPerTurn; ++taken) {
            // Checked anew for each client: the handler calls of the client before may have
            // stopped or paused this listener.
            if (index >= listeners.size() || listeners[index].server == nullptr) {
                return;
            }
            if (!evenPaused && (listeners[index].paused || listeners[index].resting)) {
                return;
            }
            TARNIKnet_tcpServer_c& server = *listeners[index].server;
            // Asked before the accept, so that a refused client stays in the listener's queue. The
            // listener is then paused until resumeAccepting: left watched, it would be reported
            // ready again at once.
            if (!handler.admit(server)) {
                if (index < listeners.size() && listeners[index].server == &server) {
                    listeners[index].paused = true;
                    updateListenerWatch(index);
                }
                return;
            }
            TARNIKnet_tcpClient_c* endpoint = server.acceptNow();
            if (endpoint == nullptr) {
                // Saved before rest and the handler run, since either may change errno.
                const int error = errno;
                if (error != tarnik::kWouldBlock && !goneBeforeAccept(error)) {
                    // Out of descriptors or memory, or worse: the clients
                    // stay queued, and the listener is looked at again
                    // after a rest rather than reported ready at once.
                    rest(index);
                }
                handler.acceptFailed(server, error);
                // An empty queue ends the round, and the handler hears of that too, as
                // kWouldBlock. Of the errors, just those of goneBeforeAccept let it continue.
                if (error == tarnik::kWouldBlock || !goneBeforeAccept(error)) {
                    return;
                }
                continue;
            }
            // Linger off: a close returns at once, and the system still
            // delivers what was sent.
            endpoint->setLinger(false, 0);
            endpoint->setNoDelay(true);
            if (!roomForOneMore()) {
                // No memory to keep it: closed, as an accept that finds no
                // memory for its endpoint closes the connection, so that the
                // client learns at once; the next waits for a rest.
                delete endpoint;
                rest(index);
                handler.acceptFailed(server, tarnik::kNotEnoughMemory);
                return;
            }
            // Room was made above, so this cannot fail. An accepted connection starts with reading
            // on and no context; the handler sets one from accepted with setContext.
            const std::uint32_t slot = takeSlot(endpoint, nullptr, kReading);
            slots[slot].watching = static_cast<std::uint8_t>(tarnik::kReadable);
            if (const int error = loop.watch(*endpoint, tarnik::kReadable, tokenOf(slot));
                error != 0) {
                // Not watched, so not forgotten either.
                slots[slot].watching = 0;
                closeUnwatched(slot);
                handler.acceptFailed(server, error);
                continue;
            }
            handler.accepted(server, tokenOf(slot));
        }
    }

    // closeSlot for a connection the poller did not take: there is nothing to forget, and no
    // deadline or queue exists yet.
    void closeUnwatched(std::uint32_t index) {
        TARNIKnet_tcpClient_c* endpoint = slots[index].endpoint;
        slots[index].endpoint = nullptr;
        if (++slots[index].generation == 0) {
            slots[index].generation = 1;
        }
        slots[index].nextFree = freeSlot;
        freeSlot = index;
        --live;
        delete endpoint;
    }

    void runPosted() {
        {
            // The lock covers the swap alone. The functions run without it, so one that posts
            // again does not lock itself out; its new entry goes to incoming and is run in a later
            // turn.
            std::lock_guard<std::mutex> hold(postLock);
            running.swap(incoming);
        }
        for (std::size_t i = 0; i < running.size(); ++i) {
            running[i].function(running[i].argument);
        }
        running.clear();
    }

    void dispatch(const tarnik::ReadyEvent& event) {
        const auto id = static_cast<std::uint32_t>(event.token);
        // A connection's token. An earlier event of the same turn may have closed it, in which
        // case find answers kNone and the event is dropped.
        if ((event.token >> 32) != 0) {
            const std::uint32_t index = find(event.token);
            if (index != kNone) {
                serveConnection(index, event.ready);
            }
            return;
        }
        switch (id) {
            case kWakeId:
                // Emptied before the flag and the list are read. A request that comes after this
                // signals again and is seen next turn; taken afterwards, its signal could be lost
                // with the request still waiting.
                wake.take();
                if (wakeAsked.exchange(false)) {
                    handler.woken();
                }
                runPosted();
                return;
            case kStopId:
                // The stop handle stays readable for good once a stop has come. Left in the
                // poller, it would end each later wait at once.
                loop.forgetStopRequests();
                handler.stopRequested();
                return;
            // The handle stays readable until takeReloadRequests, which the handler has to call;
            // otherwise the request is reported again.
            case kReloadId: handler.reloadRequested(); return;
            default:
                // watched is asked again because an earlier event of this turn may have paused or
                // stopped the listener.
                if (id >= kFirstListenerId && id - kFirstListenerId < listeners.size() &&
                    listeners[id - kFirstListenerId].watched) {
                    acceptRound(id - kFirstListenerId, false);
                }
                return;
        }
    }

    // Deadlines, timers and rests that have come, each once: one set again
    // for now comes in the next turn.
    void expire() {
        // At most as many entries are handled as the heap held at the start, so a handler that
        // keeps starting a timer of 0 milliseconds cannot hold the loop here.
        for (std::size_t budget = heap.size(); budget > 0 && !heap.empty() && heap[0].due <= now;
             --budget) {
            const HeapEntry entry = heap[0];
            const std::uint32_t index = entry.what & kIndexMask;
            switch (entry.what >> kKindShift) {
                case kSlotKind: {
                    Slot& slot = slots[index];
                    if (slot.due > now) {
                        // Moved later since: the entry follows.
                        if (slot.due == kNever) {
                            unschedule(entry.what);
                        } else {
                            // A deadline first set for 5,000 and then moved to 9,000 still has its
                            // entry at 5,000. When that comes up, it is set to 9,000 and sinks to
                            // its place; the handler hears nothing.
                            heap[0].due = slot.due;
                            siftDown(0);
                        }
                        break;
                    }
                    unschedule(entry.what);
                    // Cleared before the handler is told, so that a new deadline it sets in
                    // deadlinePassed is not overwritten.
                    slot.due = kNever;
                    if ((slot.flags & kConnecting) != 0) {
                        failConnect(index, tarnik::kConnectionTimedOut);
                    } else {
                        handler.deadlinePassed(tokenOf(index));
                    }
                    break;
                }
                case kTimerKind:
                    // The timer is marked as not running first, so the handler may start the same
                    // id again from timerExpired.
                    unschedule(entry.what);
                    timers[index].running = false;
                    handler.timerExpired(timers[index].id);
                    break;
                default:
                    unschedule(entry.what);
                    if (listeners[index].server != nullptr) {
                        // The rest is over; updateListenerWatch leaves the listener unwatched if
                        // the server has paused it.
                        listeners[index].resting = false;
                        updateListenerWatch(index);
                    }
                    break;
            }
        }
    }

    int waitMs(int timeoutMs) const {
        if (heap.empty()) {
            return timeoutMs;
        }
        // Read from the clock rather than from now, which is as old as the start of the last turn:
        // the work done since then would lengthen the wait.
        const std::int64_t left = heap[0].due - milliseconds();
        // A millisecond past it, so that the turn after the wait finds it
        // passed.
        const std::int64_t until = left < 0 ? 0 : (left > INT_MAX - 1 ? INT_MAX - 1 : left + 1);
        // The shorter of the two, a negative timeoutMs meaning no limit. With 300 milliseconds
        // left, a caller's -1 gives 301, and 100 stays 100.
        return timeoutMs < 0 || until < timeoutMs ? static_cast<int>(until) : timeoutMs;
    }

    // Held by reference: the handler must live as long as the loop.
    TARNIKnet_connectionHandler_c& handler;
    TARNIKnet_eventLoop_c loop;
    platform::Wake wake;
    tarnik::ReadyEvent* events = nullptr;
    Plain<Slot> slots;
    // The first slot of the free list, which goes on through nextFree.
    std::uint32_t freeSlot = kNone;
    // Slots in use. slots.size() also counts the free ones and does not shrink.
    std::size_t live = 0;
    // Ordered by due with the earliest at the front, so that waitMs and expire need to look at the
    // first entry alone.
    Plain<HeapEntry> heap;
    Plain<Timer> timers;
    Plain<Listener> listeners;
    // The most bytes that may wait in one connection's queue.
    std::size_t sendBound = kDefaultSendBound;
    std::int64_t acceptPauseMs = kDefaultAcceptPauseMs;
    // The time of the current turn, read once after the wait. Deadlines, timers and rests count
    // from it and expire compares with it, so that one turn works with a single time.
    std::int64_t now = milliseconds();
    std::uint32_t turn = 0;
    // The connection the loop closed and is telling its handler of.
    ConnectionToken endingToken = tarnik::kNoConnection;
    void* endingContext = nullptr;
    // Guards incoming, which post fills; running belongs to the loop's turn and needs no lock.
    std::mutex postLock;
    Plain<Posted> incoming;
    Plain<Posted> running;
    // Atomic, as are the quit requests, because they are set outside the turn that takes them.
    // Several wakes before a turn become one call of woken.
    std::atomic<bool> wakeAsked{false};
    std::atomic<bool> quitAsked{false};
};

TARNIKnet_connectionLoop_c::TARNIKnet_connectionLoop_c() : state_(nullptr) {}

TARNIKnet_connectionLoop_c::~TARNIKnet_connectionLoop_c() { delete state_; }

int TARNIKnet_connectionLoop_c::open(TARNIKnet_connectionHandler_c& handler) {
    if (state_ != nullptr) {
        return fail(tarnik::kInvalidArgument);
    }
    // The state is built apart and stored in state_ when all of it works. A failed open thus
    // leaves the loop closed, and it may be tried again.
    State* state = new (std::nothrow) State(handler);
    if (state == nullptr) {
        return fail(tarnik::kNoBufferSpace);
    }
    state->events = new (std::nothrow) tarnik::ReadyEvent[kEventsPerWait];
    int error = state->events == nullptr ? tarnik::kNoBufferSpace : 0;
    if (error == 0) {
        error = state->loop.open();
    }
    if (error == 0) {
        error = state->wake.open();
    }
    if (error == 0) {
        // The wake handle is watched like a socket, so that a signal ends a wait that has no
        // time-out.
        error = state->loop.watchHandle(state->wake.handle(), specialToken(kWakeId));
    }
    if (error != 0) {
        delete state;
        return fail(error);
    }
    state_ = state;
    return 0;
}

int TARNIKnet_connectionLoop_c::setSendBound(std::size_t bytes) {
    if (state_ == nullptr) {
        return fail(tarnik::kInvalidArgument);
    }
    // The queue's offsets are 32 bits.
    state_->sendBound = bytes > UINT32_MAX / 2 ? UINT32_MAX / 2 : bytes;
    return 0;
}

int TARNIKnet_connectionLoop_c::setAcceptPause(int milliseconds) {
    if (state_ == nullptr) {
        return fail(tarnik::kInvalidArgument);
    }
    // At least 1, so that a rest outlasts the turn it began in: with 0 the expire of the same turn
    // would end it.
    state_->acceptPauseMs = milliseconds < 1 ? 1 : milliseconds;
    return 0;
}

namespace {

// The index of listener among the loop's, or kNone.
template <typename Listeners>
std::uint32_t listenerIndex(const Listeners& listeners, const TARNIKnet_tcpServer_c& listener) {
    for (std::size_t i = 0; i < listeners.size(); ++i) {
        if (listeners[i].server == &listener) {
            return static_cast<std::uint32_t>(i);
        }
    }
    return kNone;
}

}  // namespace

int TARNIKnet_connectionLoop_c::listen(TARNIKnet_tcpServer_c& listener) {
    if (state_ == nullptr || listenerIndex(state_->listeners, listener) != kNone) {
        return fail(tarnik::kInvalidArgument);
    }
    State& s = *state_;
    std::uint32_t index = kNone;
    // An entry left by stopListening is used again. Entries are not moved together, because a
    // listener's index is part of the token it is watched under.
    for (std::size_t i = 0; i < s.listeners.size() && index == kNone; ++i) {
        if (s.listeners[i].server == nullptr) {
            index = static_cast<std::uint32_t>(i);
        }
    }
    if (index == kNone) {
        if (s.listeners.size() >= kIndexMask || !s.listeners.reserve(s.listeners.size() + 1) ||
            !s.roomInHeap()) {
            return fail(tarnik::kNoBufferSpace);
        }
        index = static_cast<std::uint32_t>(s.listeners.size());
        s.listeners.push(Listener{nullptr, kNone, false, false, false});
    }
    // An accept round goes on until it meets kWouldBlock, which a blocking socket would not
    // answer: it would hold the loop until the next client came.
    if (listener.setNonBlocking() != 0) {
        return fail(errno);
    }
    if (const int error =
            s.loop.watch(listener, tarnik::kReadable, specialToken(kFirstListenerId + index));
        error != 0) {
        return fail(error);
    }
    // Filled in last: after a failure above, the entry is still free and the next listen can take
    // it.
    s.listeners[index] = Listener{&listener, kNone, false, false, true};
    return 0;
}

int TARNIKnet_connectionLoop_c::stopListening(TARNIKnet_tcpServer_c& listener) {
    const std::uint32_t index =
        state_ == nullptr ? kNone : listenerIndex(state_->listeners, listener);
    if (index == kNone) {
        return fail(tarnik::kInvalidArgument);
    }
    // The listener is forgotten, not closed, and remains the caller's. Its rest goes with it, as
    // expire would otherwise act on the entry's next user.
    state_->loop.forget(listener);
    state_->unschedule(kListenerKind << kKindShift | index);
    state_->listeners[index] = Listener{nullptr, kNone, false, false, false};
    return 0;
}

int TARNIKnet_connectionLoop_c::pauseAccepting(TARNIKnet_tcpServer_c& listener) {
    const std::uint32_t index =
        state_ == nullptr ? kNone : listenerIndex(state_->listeners, listener);
    if (index == kNone) {
        return fail(tarnik::kInvalidArgument);
    }
    state_->listeners[index].paused = true;
    state_->updateListenerWatch(index);
    return 0;
}

int TARNIKnet_connectionLoop_c::resumeAccepting(TARNIKnet_tcpServer_c& listener) {
    const std::uint32_t index =
        state_ == nullptr ? kNone : listenerIndex(state_->listeners, listener);
    if (index == kNone) {
        return fail(tarnik::kInvalidArgument);
    }
    // Both reasons for not watching are cleared, so this also cuts short a rest that is still
    // running.
    state_->listeners[index].paused = false;
    state_->listeners[index].resting = false;
    state_->unschedule(kListenerKind << kKindShift | index);
    state_->updateListenerWatch(index);
    return 0;
}

int TARNIKnet_connectionLoop_c::acceptWaiting(TARNIKnet_tcpServer_c& listener) {
    const std::uint32_t index =
        state_ == nullptr ? kNone : listenerIndex(state_->listeners, listener);
    if (index == kNone) {
        return fail(tarnik::kInvalidArgument);
    }
    // One round, bounded by kAcceptsPerTurn like the loop's own. It does not lift the pause, and
    // admit is still asked for each client.
    state_->acceptRound(index, true);
    return 0;
}

int TARNIKnet_connectionLoop_c::connect(const char* address, int port, int timeoutMs, void* context,
                                        ConnectionToken* token) {
    std::uint32_t bound = 0;
    // Checked before the token is written, so after a bad argument the caller's token is
    // unchanged; after a later failure it is kNoConnection.
    if (state_ == nullptr || token == nullptr || port < 0 || port > 0xffff ||
        !tarnik::parseIPv4Address(address, &bound)) {
        return fail(tarnik::kInvalidArgument);
    }
    *token = tarnik::kNoConnection;
    State& s = *state_;
    // Made before the socket exists, so that takeSlot cannot fail once the connect is under way.
    if (!s.roomForOneMore()) {
        return fail(tarnik::kNoBufferSpace);
    }
    auto* endpoint = new (std::nothrow) TARNIKnet_tcpClient_c;
    if (endpoint == nullptr) {
        return fail(tarnik::kNoBufferSpace);
    }
    if (endpoint->socketHandle() <= 0 || endpoint->setNonBlocking() != 0) {
        // Read before the delete, which closes the socket and may replace the system's last error.
        const int error = platform::WSAGetLastError();
        delete endpoint;
        return fail(error != 0 ? error : tarnik::kNotASocket);
    }
    endpoint->setLinger(false, 0);
    endpoint->setNoDelay(true);
    tarnik::SocketAddress peer{};
    peer.family = tarnik::kAddressFamilyIPv4;
    peer.address = bound;
    // Ports travel in network byte order: 80 is stored as the bytes 0x00 0x50.
    peer.port = platform::htons(static_cast<std::uint16_t>(port));
    endpoint->setPeerAddress(peer);
    if (platform::connect(endpoint->socketHandle(),
                          reinterpret_cast<const platform::sockaddr*>(&peer), sizeof peer) != 0) {
        const int error = platform::WSAGetLastError();
        // A non-blocking connect that is under way answers WSAEWOULDBLOCK. Any other error is
        // answered here, and the handler is not called for it.
        if (error != platform::WSAEWOULDBLOCK) {
            delete endpoint;
            return fail(error);
        }
    }
    // Whether it is made already or not, the writable socket says so.
    const std::uint32_t index = s.takeSlot(endpoint, context, kConnecting);
    if (const int error = s.loop.watch(*endpoint, tarnik::kWritable, s.tokenOf(index));
        error != 0) {
        s.closeUnwatched(index);
        return fail(error);
    }
    s.slots[index].watching = static_cast<std::uint8_t>(tarnik::kWritable);
    // A negative time-out leaves the connect to the system's own limit. Otherwise it uses the
    // slot's deadline, which expire reports as kConnectionTimedOut while kConnecting is set.
    if (timeoutMs >= 0) {
        s.slots[index].due = s.now + timeoutMs;
        s.schedule(kSlotKind << kKindShift | index, s.slots[index].due);
    }
    *token = s.tokenOf(index);
    return 0;
}

int TARNIKnet_connectionLoop_c::close(ConnectionToken token) {
    const std::uint32_t index = state_ == nullptr ? kNone : state_->find(token);
    if (index == kNone) {
        return fail(state_ == nullptr ? tarnik::kInvalidArgument : tarnik::kNotASocket);
    }
    // The handler is not told, as the caller knows. Bytes still queued are dropped; to have them
    // sent first, call endStream and close later.
    state_->closeSlot(index);
    return 0;
}

TARNIKnet_tcpClient_c* TARNIKnet_connectionLoop_c::endpoint(ConnectionToken token) {
    const std::uint32_t index = state_ == nullptr ? kNone : state_->find(token);
    return index == kNone ? nullptr : state_->slots[index].endpoint;
}

int TARNIKnet_connectionLoop_c::setContext(ConnectionToken token, void* context) {
    const std::uint32_t index = state_ == nullptr ? kNone : state_->find(token);
    if (index == kNone) {
        return fail(state_ == nullptr ? tarnik::kInvalidArgument : tarnik::kNotASocket);
    }
    state_->slots[index].context = context;
    return 0;
}

void* TARNIKnet_connectionLoop_c::context(ConnectionToken token) {
    if (state_ == nullptr) {
        return nullptr;
    }
    const std::uint32_t index = state_->find(token);
    if (index == kNone) {
        // The connection the handler is being told of is closed already, but its context is still
        // given. kNoConnection is excluded because endingToken holds it at other times.
        return token != tarnik::kNoConnection && token == state_->endingToken
                   ? state_->endingContext
                   : nullptr;
    }
    return state_->slots[index].context;
}

int TARNIKnet_connectionLoop_c::setReading(ConnectionToken token, bool on) {
    const std::uint32_t index = state_ == nullptr ? kNone : state_->find(token);
    if (index == kNone) {
        return fail(state_ == nullptr ? tarnik::kInvalidArgument : tarnik::kNotASocket);
    }
    Slot& slot = state_->slots[index];
    slot.flags = static_cast<std::uint8_t>(on ? (slot.flags | kReading) : (slot.flags & ~kReading));
    state_->updateWatch(index);
    return 0;
}

int TARNIKnet_connectionLoop_c::send(ConnectionToken token, const char* data, std::size_t length) {
    const std::uint32_t index = state_ == nullptr ? kNone : state_->find(token);
    if (index == kNone) {
        return fail(state_ == nullptr ? tarnik::kInvalidArgument : tarnik::kNotASocket);
    }
    State& s = *state_;
    Slot& slot = s.slots[index];
    if ((slot.flags & (kEnded | kEndPending)) != 0) {
        return fail(tarnik::kShutDown);
    }
    const std::size_t waiting = slot.queueEnd - slot.queueStart;
    if (length > s.sendBound - waiting) {
        return fail(tarnik::kNoBufferSpace);
    }
    std::size_t sent = 0;
    // Straight to the socket when nothing waits. With bytes queued the new ones must go behind
    // them, or the peer would get them out of order.
    if (waiting == 0 && (slot.flags & kConnecting) == 0 && length > 0) {
        int count = static_cast<int>(length);
        const int status = slot.endpoint->WriteNow(data, &count);
        if (status == TARNIKnet_tcpClient_c::Ok) {
            // A short write is normal: of 5,000 bytes the socket may take 3,000, and the other
            // 2,000 are queued below.
            sent = static_cast<std::size_t>(count);
        } else if (status != TARNIKnet_tcpClient_c::NotReadyToWrite) {
            return fail(errno);
        }
    }
    const std::size_t rest = length - sent;
    if (rest == 0) {
        return 0;
    }
    // Room at the end of the queue, what was sent moved out first.
    if (slot.queueEnd + rest > slot.queueRoom) {
        if (slot.queueStart > 0) {
            std::memmove(slot.queue, slot.queue + slot.queueStart, waiting);
            slot.queueEnd = static_cast<std::uint32_t>(waiting);
            slot.queueStart = 0;
        }
        if (waiting + rest > slot.queueRoom) {
            // Doubled until it fits: 900 waiting and 600 more need 1,500, so 1,024 becomes 2,048.
            // The bound then trims the room, which still suffices because the length was checked
            // against it.
            std::size_t room = slot.queueRoom == 0 ? kFirstQueueRoom : slot.queueRoom * 2;
            while (room < waiting + rest) {
                room *= 2;
            }
            room = room > s.sendBound ? s.sendBound : room;
            void* grown = std::realloc(slot.queue, room);
            if (grown == nullptr) {
                return fail(tarnik::kNoBufferSpace);
            }
            slot.queue = static_cast<char*>(grown);
            slot.queueRoom = static_cast<std::uint32_t>(room);
        }
    }
    std::memcpy(slot.queue + slot.queueEnd, data + sent, rest);
    slot.queueEnd += static_cast<std::uint32_t>(rest);
    // Turns kWritable on, so that the loop goes on sending as the socket takes more.
    s.updateWatch(index);
    return 0;
}

std::size_t TARNIKnet_connectionLoop_c::queued(ConnectionToken token) {
    const std::uint32_t index = state_ == nullptr ? kNone : state_->find(token);
    return index == kNone ? 0 : state_->slots[index].queueEnd - state_->slots[index].queueStart;
}

int TARNIKnet_connectionLoop_c::endStream(ConnectionToken token) {
    const std::uint32_t index = state_ == nullptr ? kNone : state_->find(token);
    if (index == kNone) {
        return fail(state_ == nullptr ? tarnik::kInvalidArgument : tarnik::kNotASocket);
    }
    Slot& slot = state_->slots[index];
    // A second call is no error, whether the end is made or still waits.
    if ((slot.flags & (kEnded | kEndPending)) != 0) {
        return 0;
    }
    // Shutting down now would cut off the bytes still queued. The end is marked instead, and send
    // refuses more data from here on.
    if (slot.queueEnd > slot.queueStart || (slot.flags & kConnecting) != 0) {
        slot.flags = static_cast<std::uint8_t>(slot.flags | kEndPending);
        return 0;
    }
    const int error = state_->endNow(slot);
    return error == 0 ? 0 : fail(error);
}

int TARNIKnet_connectionLoop_c::setDeadline(ConnectionToken token, int milliseconds) {
    const std::uint32_t index = state_ == nullptr ? kNone : state_->find(token);
    if (index == kNone) {
        return fail(state_ == nullptr ? tarnik::kInvalidArgument : tarnik::kNotASocket);
    }
    State& s = *state_;
    Slot& slot = s.slots[index];
    if (milliseconds < 0) {
        // The entry, if any, finds no deadline when it comes.
        slot.due = kNever;
        return 0;
    }
    slot.due = s.now + milliseconds;
    // The heap is touched when the deadline comes earlier than its entry or there is none. Moving
    // a deadline later, as a server does at each piece of input, costs one store.
    if (slot.heapAt == kNone || slot.due < s.heap[slot.heapAt].due) {
        s.schedule(kSlotKind << kKindShift | index, slot.due);
    }
    return 0;
}

std::size_t TARNIKnet_connectionLoop_c::connections() const {
    return state_ == nullptr ? 0 : state_->live;
}

ConnectionToken TARNIKnet_connectionLoop_c::nextConnection(ConnectionToken after) const {
    if (state_ == nullptr) {
        return tarnik::kNoConnection;
    }
    // Goes on after the token's slot, without asking whether that connection is still open, so a
    // caller may close each one as it walks. A connection made meanwhile in a slot already passed
    // is not seen.
    const std::size_t from =
        after == tarnik::kNoConnection ? 0 : static_cast<std::size_t>(after & 0xffffffffu) + 1;
    for (std::size_t i = from; i < state_->slots.size(); ++i) {
        if (state_->slots[i].endpoint != nullptr) {
            return state_->tokenOf(static_cast<std::uint32_t>(i));
        }
    }
    return tarnik::kNoConnection;
}

int TARNIKnet_connectionLoop_c::startTimer(std::uint64_t id, int milliseconds) {
    if (state_ == nullptr || milliseconds < 0) {
        return fail(tarnik::kInvalidArgument);
    }
    State& s = *state_;
    std::uint32_t index = kNone;
    std::uint32_t unused = kNone;
    // A running timer of the same id is set anew; otherwise the first idle entry is used, and the
    // array grows when there is none. With 7 running, an idle entry and 9 running, starting 9
    // takes the third entry and starting 4 takes the second.
    for (std::size_t i = 0; i < s.timers.size(); ++i) {
        if (s.timers[i].running && s.timers[i].id == id) {
            index = static_cast<std::uint32_t>(i);
        } else if (!s.timers[i].running && unused == kNone) {
            unused = static_cast<std::uint32_t>(i);
        }
    }
    if (index == kNone) {
        index = unused;
    }
    if (index == kNone) {
        if (s.timers.size() >= kIndexMask || !s.timers.reserve(s.timers.size() + 1) ||
            !s.roomInHeap()) {
            return fail(tarnik::kNoBufferSpace);
        }
        index = static_cast<std::uint32_t>(s.timers.size());
        s.timers.push(Timer{id, kNone, false});
    }
    s.timers[index].id = id;
    s.timers[index].running = true;
    // Moves the entry of a running timer, or adds one for an idle timer, so a restarted timer
    // fires once, at the new time.
    s.schedule(kTimerKind << kKindShift | index, s.now + milliseconds);
    return 0;
}

int TARNIKnet_connectionLoop_c::cancelTimer(std::uint64_t id) {
    if (state_ != nullptr) {
        for (std::size_t i = 0; i < state_->timers.size(); ++i) {
            if (state_->timers[i].running && state_->timers[i].id == id) {
                state_->unschedule(kTimerKind << kKindShift | static_cast<std::uint32_t>(i));
                state_->timers[i].running = false;
                return 0;
            }
        }
    }
    // Also the answer for a timer that has expired already, since it no longer runs.
    return fail(tarnik::kInvalidArgument);
}

int TARNIKnet_connectionLoop_c::watchStopRequests() {
    if (state_ == nullptr) {
        return fail(tarnik::kInvalidArgument);
    }
    const int error = state_->loop.watchStopRequests(specialToken(kStopId));
    return error == 0 ? 0 : fail(error);
}

int TARNIKnet_connectionLoop_c::watchReloadRequests() {
    if (state_ == nullptr) {
        return fail(tarnik::kInvalidArgument);
    }
    const int error = state_->loop.watchReloadRequests(specialToken(kReloadId));
    return error == 0 ? 0 : fail(error);
}

int TARNIKnet_connectionLoop_c::wake() {
    if (state_ == nullptr) {
        return fail(tarnik::kInvalidArgument);
    }
    // Set before the signal: the other way round, the loop could wake, find the flag clear and
    // wait again with the request unseen.
    state_->wakeAsked.store(true);
    state_->wake.signal();
    return 0;
}

int TARNIKnet_connectionLoop_c::post(void (*function)(void*), void* argument) {
    if (state_ == nullptr || function == nullptr) {
        return fail(tarnik::kInvalidArgument);
    }
    {
        std::lock_guard<std::mutex> hold(state_->postLock);
        // Both lists grow together, so that the swap at the turn never
        // leaves the next post without room it had.
        if (!state_->incoming.reserve(state_->incoming.size() + 1)) {
            return fail(tarnik::kNoBufferSpace);
        }
        state_->incoming.push(Posted{function, argument});
    }
    // After the lock is released, so that a loop woken by it does not have to wait for this
    // thread.
    state_->wake.signal();
    return 0;
}

int TARNIKnet_connectionLoop_c::quit() {
    if (state_ == nullptr) {
        return fail(tarnik::kInvalidArgument);
    }
    // Read by run between turns, so the turn under way is finished first. It stays set until a run
    // takes it; runOnce does not look at it.
    state_->quitAsked.store(true);
    state_->wake.signal();
    return 0;
}

int TARNIKnet_connectionLoop_c::run() {
    for (;;) {
        // Also answers for a loop that is not open, so state_ is not null below.
        if (const int error = runOnce(-1); error != 0) {
            return error;
        }
        // Taken and cleared in one step, so that run may be called again afterwards.
        if (state_->quitAsked.exchange(false)) {
            return 0;
        }
    }
}

int TARNIKnet_connectionLoop_c::runOnce(int timeoutMs) {
    if (state_ == nullptr) {
        return fail(tarnik::kInvalidArgument);
    }
    State& s = *state_;
    const int count = s.loop.wait(s.events, kEventsPerWait, s.waitMs(timeoutMs));
    if (count < 0) {
        return fail(errno);
    }
    s.now = milliseconds();
    // Raised before the events are served, so that a watch changed by one of them carries this
    // turn's number and serveConnection can tell that a later event may be out of date.
    ++s.turn;
    for (int i = 0; i < count; ++i) {
        s.dispatch(s.events[i]);
    }
    // After the events, so that a connection whose data came in time can have its deadline moved
    // by readable before the deadline is looked at.
    s.expire();
    s.handler.turnEnded();
    return 0;
}
