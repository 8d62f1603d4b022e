#include "app/serving/console.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "app/common/console_text.h"
#include "app/common/growable.h"
#include "app/metrics/registry.h"
#include "app/places/number_text.h"
#include "tarnik/runtime/process.h"
#include "tarnik/runtime/thread.h"

namespace {

// About two hundred query lines: a hand-over per two hundred queries at
// most, and little memory per connection thread.
constexpr std::size_t kGatherCapacity = 8 * 1024;
// What waits for a slow console: a few seconds of a busy server's lines, and
// a bounded amount of memory whatever the console does.
constexpr std::size_t kBacklogCapacity = 1024 * 1024;
// The backlog and the notice of a gap that may precede it.
constexpr std::size_t kBacklogRoom = kBacklogCapacity + 256;
// What the writer's own collecting may fill the backlog to: the rest is room
// for the buffers threads hand over themselves meanwhile.
constexpr std::size_t kCollectedCapacity = kBacklogCapacity / 2;
constexpr std::chrono::milliseconds kFlushPeriod{500};
// Buffers of threads that have ended that may wait for the writer, when the
// backlog had no room for them: 8 MiB at most.
constexpr std::size_t kMostEnded = 1024;
// The writer does little but write.
constexpr unsigned kWriterStackSize = 64 * 1024;
constexpr char kQueried[] = "queried ";
constexpr std::size_t kQueriedLength = sizeof kQueried - 1;

std::atomic<ConsoleMode> currentMode{ConsoleMode::Direct};
// Where dropped lines are counted for the metrics, if anywhere.
std::atomic<MetricsRegistry*> dropMetrics{nullptr};

// Every dropped line, whatever the cause, once.
void countDropped(std::size_t lines) {
    if (MetricsRegistry* registry = dropMetrics.load(std::memory_order_relaxed)) {
        registry->countConsoleLinesDropped(lines);
    }
}

// The buffers handed over, on their way to standard output. Never destroyed:
// threads may still print while the process runs its exit handlers.
class Backlog {
public:
    // Offers a buffer of lines, whole, followed by the count of lines its
    // thread could not gather after them. Before the writer runs it is
    // written at once; afterwards it waits for the writer when the backlog
    // holds at most limit with it. False, nothing taken, when it does not:
    // the lines stay where they are, to be offered again.
    bool offer(const char* text, std::size_t length, std::size_t lines, std::size_t dropped,
               std::size_t limit) {
        if (length == 0 || broken_.load(std::memory_order_relaxed)) {
            return true;
        }
        // A full backlog is refused without its lock: while it is full, a
        // thread that keeps its lines offers them again at each new line.
        const std::size_t held = pendingBytes_.load(std::memory_order_relaxed);
        if (held > 0 && held + length > limit) {
            return false;
        }
        std::unique_lock<std::mutex> hold(lock_);
        if (!writerRunning_) {
            // Written by the thread that hands it over, one buffer at a time.
            std::fflush(stdout);
            write(text, length);
            return true;
        }
        if (pending_.size() + length > limit) {
            return false;
        }
        append(text, length, lines);
        if (dropped > 0) {
            drops_.late(dropped);
            countDropped(dropped);
        }
        hold.unlock();
        work_.notify_one();
        return true;
    }

    // The same, and when there is no room the lines are dropped and counted.
    void take(const char* text, std::size_t length, std::size_t lines, std::size_t dropped = 0) {
        if (!offer(text, length, lines, dropped, kBacklogCapacity)) {
            late(lines + dropped);
        }
    }

    // Lines that found no room.
    void late(std::size_t lines) {
        if (lines > 0) {
            std::lock_guard<std::mutex> hold(lock_);
            drops_.late(lines);
            countDropped(lines);
        }
    }

    // Takes one gathered line for the writer's next round, as if it came in
    // a gathered buffer; false, nothing taken, before the writer runs, when
    // lines wait for a flush in their thread's buffer.
    bool takeLoose(const char* text, std::size_t length) {
        std::lock_guard<std::mutex> hold(lock_);
        if (!writerRunning_) {
            return false;
        }
        if (broken_.load(std::memory_order_relaxed)) {
            return true;
        }
        if (pending_.size() + length > kBacklogCapacity) {
            drops_.late(1);
            countDropped(1);
            return true;
        }
        noteDropped(false);
        if (!pending_.append(text, length)) {
            drops_.noMemory(1, ConsoleClock::now());
            countDropped(1);
        }
        pendingBytes_.store(pending_.size(), std::memory_order_relaxed);
        return true;
    }

    // Lines for which no memory could be had.
    void countNoMemory(std::size_t lines) {
        const auto now = ConsoleClock::now();
        std::lock_guard<std::mutex> hold(lock_);
        drops_.noMemory(lines, now);
        countDropped(lines);
    }

    bool writerRunning() {
        std::lock_guard<std::mutex> hold(lock_);
        return writerRunning_;
    }

    // Once the writer runs, it collects every thread's lines for a flush, in
    // a round that begins after the flush is asked for, and writes them with
    // all handed over before.
    bool waitWritten(ConsoleClock::time_point deadline) {
        std::unique_lock<std::mutex> hold(lock_);
        if (!writerRunning_) {
            std::fflush(stdout);
            return true;
        }
        // What is not yet told goes with this flush, whether over or not.
        noteDropped(true);
        const std::uint64_t target = ++flushesAsked_;
        work_.notify_one();
        const auto done = [&] { return flushesDone_ >= target || broken_.load(); };
        if (deadline == ConsoleClock::time_point::max()) {
            writtenChanged_.wait(hold, done);
            return true;
        }
        return writtenChanged_.wait_until(hold, deadline, done);
    }

    void startWriter(bool (*collect)()) {
        std::lock_guard<std::mutex> hold(lock_);
        if (writerRunning_) {
            return;
        }
        // Both buffers the writer swaps hold a full backlog from the start, so
        // that taking a line never allocates: a thread short of memory still
        // prints, and an idle one holds no allocator arena of its own. Short
        // of memory now, they grow as lines come, or the lines are counted.
        pending_.reserve(kBacklogRoom);
        spare_.reserve(kBacklogRoom);
        collect_ = collect;
        TARNIKts_thread_c writer;
        writer.setStackSize(kWriterStackSize);
        // Without a writer, each buffer is written by whoever hands it over.
        writerRunning_ = writer.start(runWriter, this) == 0;
    }

    bool broken() const { return broken_.load(std::memory_order_relaxed); }

private:
    // Called with the lock held, the text known to fit.
    void append(const char* text, std::size_t length, std::size_t lines) {
        noteDropped(false);
        if (!pending_.append(text, length)) {
            drops_.noMemory(lines, ConsoleClock::now());
            countDropped(lines);
            return;
        }
        pendingBytes_.store(pending_.size(), std::memory_order_relaxed);
        ++taken_;
    }

    // Called with the lock held.
    void write(const char* text, std::size_t length) {
        if (!broken_.load() && tarnik::writeStandardOutput(text, length) != 0) {
            broken_.store(true);
        }
    }

    // Called with the lock held: the notice of a gap goes where the gap is,
    // and that of a shortage once it is over, or at a flush. A broken console
    // takes no notice, and its buffer is gone.
    void noteDropped(bool flushing) {
        if (!drops_.any() || broken_.load()) {
            return;
        }
        drops_.tell(ConsoleClock::now(), flushing, [this](const char* notice, std::size_t length) {
            return pending_.append(notice, length);
        });
    }

    static unsigned runWriter(void* self) {
        static_cast<Backlog*>(self)->run();
        return 0;
    }

    // Writes what is handed over, and collects what the threads have
    // gathered twice a second and for every flush. A round of collecting
    // that fills the backlog goes on as soon as the backlog is written, so
    // that however many threads have gathered lines, none is dropped for
    // want of room while the console takes what it is given.
    void run() {
        bool (*const collect)() = collect_;
        Growable<char> writing;
        writing.swap(spare_);
        auto nextCollect = ConsoleClock::now() + kFlushPeriod;
        bool roundUnderWay = false;
        // The flushes asked for before the round under way began: it serves them.
        std::uint64_t roundServes = 0;
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            work_.wait_until(hold, nextCollect, [&] {
                return roundUnderWay || taken_ > written_ || flushesAsked_ > flushesDone_;
            });
            const bool collecting =
                roundUnderWay || flushesAsked_ > flushesDone_ || ConsoleClock::now() >= nextCollect;
            if (collecting) {
                if (!roundUnderWay) {
                    roundServes = flushesAsked_;
                }
                // Collecting takes each thread's lock and then this one.
                hold.unlock();
                roundUnderWay = !collect();
                hold.lock();
                if (!roundUnderWay) {
                    nextCollect = ConsoleClock::now() + kFlushPeriod;
                }
            }
            noteDropped(false);
            writing.clear();
            writing.swap(pending_);
            pendingBytes_.store(0, std::memory_order_relaxed);
            const std::uint64_t upTo = taken_;
            hold.unlock();
            // What the main thread printed through the C library goes first;
            // a console that blocks blocks this thread alone.
            std::fflush(stdout);
            if (!writing.empty() && !broken_.load() &&
                tarnik::writeStandardOutput(writing.data(), writing.size()) != 0) {
                broken_.store(true);
            }
            hold.lock();
            if (broken_.load()) {
                pending_.release();
            }
            written_ = upTo;
            if (collecting && !roundUnderWay) {
                // The round's lines, and all handed over before them, are written.
                flushesDone_ = std::max(flushesDone_, roundServes);
            }
            writtenChanged_.notify_all();
        }
    }

    std::mutex lock_;
    std::condition_variable work_;
    std::condition_variable writtenChanged_;
    Growable<char> pending_;
    // pending_'s size, read without the lock to refuse a full backlog.
    std::atomic<std::size_t> pendingBytes_{0};
    Growable<char> spare_;  // the writer's, until it runs
    bool (*collect_)() = nullptr;
    ConsoleDrops drops_;
    // Hand-overs taken, and those the writer has written.
    std::uint64_t taken_ = 0;
    std::uint64_t written_ = 0;
    // Flushes asked for, and those whose round of collecting is written.
    std::uint64_t flushesAsked_ = 0;
    std::uint64_t flushesDone_ = 0;
    bool writerRunning_ = false;
    std::atomic<bool> broken_{false};
};

// Made at its first use in storage of its own, not on the heap, whichever
// thread that is and however short of memory, and never destroyed: threads
// may still print while the process runs its exit handlers.
template <typename T>
T& lasting() {
    alignas(T) static unsigned char storage[sizeof(T)];
    static T* const made = new (storage) T;
    return *made;
}

Backlog& backlog() { return lasting<Backlog>(); }

class ThreadLines;

// Every thread's buffer, for the flush. Never destroyed, as the backlog.
struct Gatherers {
    std::mutex lock;
    // A list through the buffers themselves: joining it never allocates.
    ThreadLines* first = nullptr;
    // The writer's round of collecting: whether one is under way, and the
    // buffer it goes on from (null: it is at the end).
    bool collecting = false;
    ThreadLines* collectNext = nullptr;
    // Buffers whose thread has ended, waiting for the writer to collect them.
    std::size_t ended = 0;
};

// The writer's first round of collecting, or the first buffer made, may
// come when no memory can be had.
Gatherers& gatherers() { return lasting<Gatherers>(); }

// One thread's gathered lines. Its lock is taken by its own thread on every
// line and by the flush twice a second, so it is all but never contended.
// Locks are always taken in the order: the gatherers, a buffer, the backlog.
class ThreadLines {
public:
    ThreadLines() {
        Gatherers& everyone = gatherers();
        std::lock_guard<std::mutex> hold(everyone.lock);
        next_ = everyone.first;
        if (next_ != nullptr) {
            next_->previous_ = this;
        }
        everyone.first = this;
    }
    ThreadLines(const ThreadLines&) = delete;
    ThreadLines& operator=(const ThreadLines&) = delete;

    // Its thread prints no more: what it gathered goes out now. When the
    // backlog has no room for it, the buffer outlives its thread in the
    // list, and the writer's collecting hands it over and frees it, so that
    // connections that end together while the writer runs late lose no
    // line; beyond kMostEnded such buffers the lines are dropped and
    // counted. True when the buffer has left the list, to be deleted.
    bool end() {
        Gatherers& everyone = gatherers();
        std::lock_guard<std::mutex> hold(everyone.lock);
        std::lock_guard<std::mutex> mine(lock_);
        offerGathered();
        if (used_ > 0 && everyone.ended < kMostEnded) {
            ended_ = true;
            ++everyone.ended;
            return false;
        }
        handOverLocked();
        leave(everyone);
        return true;
    }

    __attribute__((format(printf, 2, 0))) void print(const char* format, std::va_list arguments) {
        std::lock_guard<std::mutex> hold(lock_);
        std::va_list again;
        va_copy(again, arguments);
        const std::size_t room = kGatherCapacity - used_;
        const int length = std::vsnprintf(text_ + used_, room, format, arguments);
        if (length >= 0 && static_cast<std::size_t>(length) < room) {
            used_ += static_cast<std::size_t>(length);
            ++lines_;
        } else if (length >= 0 && static_cast<std::size_t>(length) < kGatherCapacity) {
            // It does not fit after what is gathered: that goes first.
            if (makeRoom(static_cast<std::size_t>(length) + 1)) {
                std::vsnprintf(text_ + used_, kGatherCapacity - used_, format, again);
                used_ += static_cast<std::size_t>(length);
                ++lines_;
            }
        } else if (length >= 0) {
            // Longer than the whole buffer, it goes out alone, after what is
            // gathered; dropped and counted, as one the backlog has no room
            // for, when that cannot go first or no memory can be had for it.
            offerGathered();
            const std::size_t size = static_cast<std::size_t>(length) + 1;
            const std::unique_ptr<char[]> alone(used_ == 0 ? new (std::nothrow) char[size]
                                                           : nullptr);
            if (used_ > 0) {
                ++dropped_;
            } else if (alone) {
                std::vsnprintf(alone.get(), size, format, again);
                backlog().take(alone.get(), static_cast<std::size_t>(length), 1);
            } else {
                backlog().countNoMemory(1);
            }
        }
        va_end(again);
        handOverIfDirect();
    }

    // One line as it stands, far shorter than the buffer.
    void printText(const char* text, std::size_t length) {
        std::lock_guard<std::mutex> hold(lock_);
        if (makeRoom(length)) {
            std::memcpy(text_ + used_, text, length);
            used_ += length;
            ++lines_;
        }
        handOverIfDirect();
    }

    void printQueried(const char* text, std::size_t length) {
        std::lock_guard<std::mutex> hold(lock_);
        const std::size_t longest = kQueriedLength + kEscapedByteSize * length + 1;
        if (makeRoom(std::min(longest, kGatherCapacity))) {
            if (longest > kGatherCapacity) {
                // Replies are far shorter than a buffer; cut rather than overrun.
                length = (kGatherCapacity - kQueriedLength - 1) / kEscapedByteSize;
            }
            char* out = text_ + used_;
            std::memcpy(out, kQueried, kQueriedLength);
            std::size_t added = kQueriedLength;
            added += escapeForConsole(text, length, out + added);
            out[added++] = '\n';
            used_ += added;
            ++lines_;
        }
        handOverIfDirect();
    }

    void handOver() {
        std::lock_guard<std::mutex> hold(lock_);
        handOverLocked();
    }
    // Takes the buffer out of the list; called with the gatherers' lock held.
    void leave(Gatherers& everyone) {
        (previous_ != nullptr ? previous_->next_ : everyone.first) = next_;
        if (next_ != nullptr) {
            next_->previous_ = previous_;
        }
        if (everyone.collectNext == this) {
            everyone.collectNext = next_;
        }
    }
    // Whether its thread has ended; read with the gatherers' lock held.
    bool ended() const { return ended_; }
    // The writer's collecting: false, the lines kept, when the backlog has
    // no room for them now.
    bool handOverCollected() {
        std::lock_guard<std::mutex> hold(lock_);
        if (used_ > 0 && !backlog().offer(text_, used_, lines_, dropped_, kCollectedCapacity)) {
            return false;
        }
        used_ = 0;
        lines_ = 0;
        dropped_ = 0;
        return true;
    }
    // The next in the gatherers' list; read with their lock held.
    ThreadLines* next() const { return next_; }

private:
    void handOverIfDirect() {
        if (currentMode.load(std::memory_order_relaxed) == ConsoleMode::Direct) {
            offerGathered();
        }
    }

    // Room for length bytes after what is gathered, handed over first if
    // need be. When the backlog has no room for it either, what is gathered
    // stays, in order, for the next line or the writer's collecting, and the
    // line that wanted the room is dropped and counted: the buffer that held
    // the lines before it is kept rather than dropped, so that a writer that
    // runs late (one thread among thousands of connections) loses no line
    // while the threads' buffers can hold them.
    bool makeRoom(std::size_t length) {
        if (kGatherCapacity - used_ < length) {
            offerGathered();
        }
        if (kGatherCapacity - used_ < length) {
            ++dropped_;
            return false;
        }
        return true;
    }

    void offerGathered() {
        if (used_ > 0 && backlog().offer(text_, used_, lines_, dropped_, kBacklogCapacity)) {
            used_ = 0;
            lines_ = 0;
            dropped_ = 0;
        }
    }

    // At the thread's end and at a flush before the writer runs: what finds
    // no room is dropped and counted.
    void handOverLocked() {
        if (used_ > 0) {
            backlog().take(text_, used_, lines_, dropped_);
        } else {
            backlog().late(dropped_);
        }
        used_ = 0;
        lines_ = 0;
        dropped_ = 0;
    }

    std::mutex lock_;
    ThreadLines* previous_ = nullptr;
    ThreadLines* next_ = nullptr;
    std::size_t used_ = 0;
    std::size_t lines_ = 0;
    // Lines that found no room after those gathered: counted when they go.
    std::size_t dropped_ = 0;
    // Its thread has ended, and the writer's collecting frees it.
    bool ended_ = false;
    char text_[kGatherCapacity];
};

// A thread's buffer lives on the heap, reached through a plain pointer: a
// thread-local object with a destructor may be destroyed after the run-time
// has freed its thread-local storage (mingw-w64 does), so the buffer ends
// when its thread says so (endConsoleThread), or never. It is taken when the
// thread first gathers a line, so a thread that prints little (an idle
// connection, which has printed only its connection line) holds none, and a
// thread that never gathers allocates nothing at all, which would give it an
// allocator arena and cache of its own.
thread_local ThreadLines* threadLines = nullptr;

// The thread's buffer; null when no memory could be had for it, and then the
// line is counted as dropped, as one that finds the backlog full.
ThreadLines* myLines() {
    if (threadLines == nullptr) {
        threadLines = new (std::nothrow) ThreadLines;
        if (threadLines == nullptr) {
            backlog().countNoMemory(1);
        }
    }
    return threadLines;
}

// A line taken whole while this thread has nothing gathered: in order before
// any line it gathers later. False when it has to be gathered instead.
bool takeLoneLine(const char* line, std::size_t length) {
    if (threadLines != nullptr) {
        return false;
    }
    if (currentMode.load(std::memory_order_relaxed) == ConsoleMode::Direct) {
        backlog().take(line, length, 1);
        return true;
    }
    return backlog().takeLoose(line, length);
}

// A line short enough to be formatted on the stack.
constexpr std::size_t kLoneLine = 256;

void handOverAll() {
    Gatherers& everyone = gatherers();
    std::lock_guard<std::mutex> hold(everyone.lock);
    for (ThreadLines* lines = everyone.first; lines != nullptr; lines = lines->next()) {
        lines->handOver();
    }
}

// The writer's round through every thread's buffer, from where its last
// call stopped: true once the round has reached the end, false when it
// stopped because the backlog is as full as collecting may make it.
bool collectSome() {
    Gatherers& everyone = gatherers();
    std::lock_guard<std::mutex> hold(everyone.lock);
    if (!everyone.collecting) {
        everyone.collecting = true;
        everyone.collectNext = everyone.first;
    }
    while (ThreadLines* const lines = everyone.collectNext) {
        if (!lines->handOverCollected()) {
            return false;
        }
        everyone.collectNext = lines->next();
        if (lines->ended()) {
            lines->leave(everyone);
            --everyone.ended;
            delete lines;
        }
    }
    everyone.collecting = false;
    return true;
}

}  // namespace

ConsoleMode consoleModeFor(std::FILE* stream) {
    return tarnik::isTerminal(stream) ? ConsoleMode::Direct : ConsoleMode::Gathered;
}

void setConsoleMode(ConsoleMode mode) { currentMode.store(mode, std::memory_order_relaxed); }

void consoleLine(const char* format, ...) {
    if (backlog().broken()) {
        return;
    }
    std::va_list arguments;
    va_start(arguments, format);
    if (threadLines == nullptr) {
        // Nothing of this thread's waits: its first line goes out without a
        // buffer of its own.
        char line[kLoneLine];
        std::va_list again;
        va_copy(again, arguments);
        const int length = std::vsnprintf(line, sizeof line, format, again);
        va_end(again);
        if (length >= 0 && static_cast<std::size_t>(length) < sizeof line &&
            takeLoneLine(line, static_cast<std::size_t>(length))) {
            va_end(arguments);
            return;
        }
    }
    if (ThreadLines* lines = myLines()) {
        lines->print(format, arguments);
    }
    va_end(arguments);
}

void consoleConnection(const char* address, int port) {
    if (backlog().broken()) {
        return;
    }
    // Put together by hand: formatted printing would take more of a
    // connection thread's stack than all else an idle connection does.
    constexpr char kIntro[] = "\n\nnew connection from ";
    constexpr std::size_t kIntroLength = sizeof kIntro - 1;
    constexpr std::size_t kLongestAddress = kLoneLine - kIntroLength - numbertext::kNumberRoom - 2;
    char line[kLoneLine];
    const std::size_t addressLength = std::min(std::strlen(address), kLongestAddress);
    std::memcpy(line, kIntro, kIntroLength);
    std::memcpy(line + kIntroLength, address, addressLength);
    char* end = line + kIntroLength + addressLength;
    *end++ = ' ';
    end = numbertext::writeInteger(end, port);
    *end++ = '\n';
    const auto length = static_cast<std::size_t>(end - line);
    if (!takeLoneLine(line, length)) {
        if (ThreadLines* lines = myLines()) {
            lines->printText(line, length);
        }
    }
}

void consoleQueried(const char* text, std::size_t length) {
    if (!backlog().broken()) {
        if (ThreadLines* lines = myLines()) {
            lines->printQueried(text, length);
        }
    }
}

void countConsoleDropsInto(MetricsRegistry* registry) {
    dropMetrics.store(registry, std::memory_order_relaxed);
}

bool flushConsole(ConsoleClock::time_point deadline) {
    // Without a writer, every buffer is written as it is handed over.
    if (!backlog().writerRunning()) {
        handOverAll();
    }
    return backlog().waitWritten(deadline);
}

void endConsoleThread() {
    ThreadLines* const lines = threadLines;
    threadLines = nullptr;
    if (lines != nullptr && lines->end()) {
        delete lines;
    }
}

void startConsoleWriter() { backlog().startWriter(collectSome); }
