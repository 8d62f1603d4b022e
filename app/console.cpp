#include "app/console.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/win32.h"

namespace {

// About two hundred query lines: a hand-over to standard output per two
// hundred queries at most, and little memory per connection thread.
constexpr std::size_t kGatherCapacity = 8 * 1024;
constexpr std::chrono::milliseconds kFlushPeriod{500};

std::atomic<ConsoleMode> currentMode{ConsoleMode::Direct};

class ThreadLines;

// Every thread's buffer, for the flush. Never destroyed: connection threads
// may still print while the process runs its exit handlers.
struct Gatherers {
    std::mutex lock;
    std::vector<ThreadLines*> all;
};

Gatherers& gatherers() {
    static Gatherers* const everyone = new Gatherers;
    return *everyone;
}

// One thread's gathered lines. Its lock is taken by its own thread on every
// line and by the flush twice a second, so it is all but never contended.
// Locks are always taken in the order: the gatherers, a buffer, stdout.
class ThreadLines {
public:
    ThreadLines() {
        Gatherers& everyone = gatherers();
        std::lock_guard<std::mutex> hold(everyone.lock);
        everyone.all.push_back(this);
    }
    // The thread ends: what it gathered goes out now.
    ~ThreadLines() {
        Gatherers& everyone = gatherers();
        std::lock_guard<std::mutex> hold(everyone.lock);
        everyone.all.erase(std::find(everyone.all.begin(), everyone.all.end(), this));
        handOver();
    }
    ThreadLines(const ThreadLines&) = delete;
    ThreadLines& operator=(const ThreadLines&) = delete;

    __attribute__((format(printf, 2, 0))) void print(const char* format, std::va_list arguments) {
        std::lock_guard<std::mutex> hold(lock_);
        std::va_list again;
        va_copy(again, arguments);
        const std::size_t room = kGatherCapacity - used_;
        const int length = std::vsnprintf(text_ + used_, room, format, arguments);
        if (length >= 0 && static_cast<std::size_t>(length) < room) {
            used_ += static_cast<std::size_t>(length);
        } else if (length >= 0) {
            // It does not fit after what is gathered: that goes first, and
            // a line longer than the whole buffer goes out alone.
            handOverLocked();
            if (static_cast<std::size_t>(length) < kGatherCapacity) {
                std::vsnprintf(text_, kGatherCapacity, format, again);
                used_ = static_cast<std::size_t>(length);
            } else {
                std::vfprintf(stdout, format, again);
            }
        }
        va_end(again);
    }

    void handOver() {
        std::lock_guard<std::mutex> hold(lock_);
        handOverLocked();
    }

private:
    void handOverLocked() {
        if (used_ > 0) {
            std::fwrite(text_, 1, used_, stdout);
            used_ = 0;
        }
    }

    std::mutex lock_;
    std::size_t used_ = 0;
    char text_[kGatherCapacity];
};

ThreadLines& myLines() {
    thread_local ThreadLines lines;
    return lines;
}

}  // namespace

ConsoleMode consoleModeFor(std::FILE* stream) {
    return platform::isTerminal(stream) ? ConsoleMode::Direct : ConsoleMode::Gathered;
}

void setConsoleMode(ConsoleMode mode) { currentMode.store(mode, std::memory_order_relaxed); }

void consoleLine(const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    if (currentMode.load(std::memory_order_relaxed) == ConsoleMode::Direct) {
        std::vprintf(format, arguments);
    } else {
        myLines().print(format, arguments);
    }
    va_end(arguments);
}

void flushConsole() {
    {
        Gatherers& everyone = gatherers();
        std::lock_guard<std::mutex> hold(everyone.lock);
        for (ThreadLines* lines : everyone.all) {
            lines->handOver();
        }
    }
    std::fflush(stdout);
}

void startConsoleFlusher() {
    std::thread([] {
        for (;;) {
            std::this_thread::sleep_for(kFlushPeriod);
            flushConsole();
        }
    }).detach();
}
