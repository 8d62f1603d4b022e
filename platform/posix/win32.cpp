// Lock, time of day, thread start and comparison over the system's calls.
#include "platform/win32.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <new>

namespace platform {

namespace {

int fileMode = kTextFileMode;

std::recursive_mutex& mutexOf(CRITICAL_SECTION* section) {
    return *std::launder(reinterpret_cast<std::recursive_mutex*>(section->storage));
}

std::atomic<unsigned> nextThreadId{1};

// What a new thread runs. The thread that starts threads frees it once the
// new one has taken it: a thread that frees or allocates nothing holds no
// allocator arena and cache of its own, which an idle one does not need.
struct ThreadStart {
    ThreadEntry entry;
    void* argument;
    std::atomic<bool> taken{false};
    ThreadStart* next = nullptr;
};

std::mutex startsLock;
ThreadStart* starts = nullptr;  // not yet freed, newest first

// Frees the starts their threads have taken; called with startsLock held.
void freeTakenStarts() {
    for (ThreadStart** link = &starts; *link != nullptr;) {
        ThreadStart* start = *link;
        if (start->taken.load(std::memory_order_acquire)) {
            *link = start->next;
            delete start;
        } else {
            link = &start->next;
        }
    }
}

void* runThread(void* argument) {
    auto* start = static_cast<ThreadStart*>(argument);
    const ThreadEntry entry = start->entry;
    void* const entryArgument = start->argument;
    start->taken.store(true, std::memory_order_release);
    entry(entryArgument);
    return nullptr;
}

char foldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

void InitializeCriticalSection(CRITICAL_SECTION* section) {
    new (section->storage) std::recursive_mutex();
}

void DeleteCriticalSection(CRITICAL_SECTION* section) { mutexOf(section).~recursive_mutex(); }

void EnterCriticalSection(CRITICAL_SECTION* section) { mutexOf(section).lock(); }

void LeaveCriticalSection(CRITICAL_SECTION* section) { mutexOf(section).unlock(); }

void _ftime64(__timeb64* reading) {
    std::timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    reading->time = static_cast<std::int64_t>(now.tv_sec);
    reading->millitm = static_cast<std::uint16_t>(now.tv_nsec / 1000000);
    reading->timezone = 0;
    reading->dstflag = 0;
}

std::uintptr_t _beginthreadex(void* /*security*/, unsigned stackSize, ThreadEntry entry,
                              void* argument, unsigned /*initFlags*/, unsigned* threadId) {
    std::lock_guard<std::mutex> hold(startsLock);
    freeTakenStarts();
    auto* start = new (std::nothrow) ThreadStart;
    if (start == nullptr) {
        errno = ENOMEM;
        return 0;
    }
    start->entry = entry;
    start->argument = argument;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (stackSize != 0) {
        pthread_attr_setstacksize(&attributes, stackSize);
    }
    // The identifier is written before the thread exists: a thread may delete
    // the object that holds it as soon as it runs.
    unsigned unused = 0;
    unsigned* idOut = threadId != nullptr ? threadId : &unused;
    const unsigned previous = *idOut;
    *idOut = nextThreadId.fetch_add(1, std::memory_order_relaxed);
    pthread_t thread{};
    const int result = pthread_create(&thread, &attributes, runThread, start);
    pthread_attr_destroy(&attributes);
    if (result != 0) {
        *idOut = previous;
        delete start;
        errno = result;
        return 0;
    }
    start->next = starts;
    starts = start;
    return static_cast<std::uintptr_t>(thread);
}

std::size_t currentThreadStackSize() {
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) {
        return 0;
    }
    std::size_t size = 0;
    if (pthread_attr_getstacksize(&attributes, &size) != 0) {
        size = 0;
    }
    pthread_attr_destroy(&attributes);
    return size;
}

void setDefaultFileMode(int mode) { fileMode = mode; }
int defaultFileMode() { return fileMode; }

bool isTerminal(std::FILE* stream) { return ::isatty(::fileno(stream)) == 1; }

std::FILE* divertStdoutToStderr() {
    std::fflush(stdout);
    const int kept = ::dup(STDOUT_FILENO);
    std::FILE* stream = kept >= 0 ? ::fdopen(kept, "w") : nullptr;
    if (stream == nullptr) {
        if (kept >= 0) {
            ::close(kept);
        }
        return nullptr;
    }
    if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        std::fclose(stream);
        return nullptr;
    }
    return stream;
}

int _stricmp(const char* left, const char* right) {
    for (;; ++left, ++right) {
        const unsigned char l = static_cast<unsigned char>(foldAscii(*left));
        const unsigned char r = static_cast<unsigned char>(foldAscii(*right));
        if (l != r || l == '\0') {
            return static_cast<int>(l) - static_cast<int>(r);
        }
    }
}

}  // namespace platform
