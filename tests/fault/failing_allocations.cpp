// The allocator of a test build of the server (woeid-server-alloc-faults,
// which tests/fault/allocation_faults_test.cpp runs): the C library's malloc
// family and every form of the global operator new and delete, replaced by
// symbol interposition, so that allocations anywhere in the process (the
// server's, the C++ library's, the C library's own) can be made to fail
// while the server serves. Each passes through to the C library's allocator
// (glibc's __libc_ entry points) unless it is to fail. Linux, glibc.
//
// WOEID_FAIL_ALLOCATIONS=N: from the moment the server says it is ready (the
// one printf whose format begins "waiting for a connection in "), one
// allocation in N fails, spread over them; 1 fails them all. SIGUSR2 lets allocations succeed
// again, SIGUSR1 makes them fail again. Each change is said at once on
// standard error, "allocations fail" or "allocations succeed", so that a
// test can wait for it.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* block);
}

namespace {

constexpr char kReadyFormat[] = "waiting for a connection in ";
constexpr char kFailing[] = "allocations fail\n";
constexpr char kSucceeding[] = "allocations succeed\n";

// 0 until the environment asks for failures, and then for ever.
std::atomic<unsigned long> failEvery{0};
std::atomic<bool> failing{false};
std::atomic<std::uint64_t> allocations{0};

static_assert(std::atomic<bool>::is_always_lock_free &&
                  std::atomic<unsigned long>::is_always_lock_free,
              "the signal handler touches them");

// One in every: which ones, by a mix of their count, so that a path that
// makes a fixed number of allocations does not always meet the failure at
// the same one of them.
bool failsNow() {
    if (!failing.load(std::memory_order_relaxed)) {
        return false;
    }
    const unsigned long every = failEvery.load(std::memory_order_relaxed);
    if (every <= 1) {
        return every == 1;
    }
    std::uint64_t mixed = allocations.fetch_add(1, std::memory_order_relaxed);
    mixed = (mixed ^ (mixed >> 30)) * 0xbf58476d1ce4e5b9u;
    mixed = (mixed ^ (mixed >> 27)) * 0x94d049bb133111ebu;
    return (mixed ^ (mixed >> 31)) % every == 0;
}

// Safe in a signal handler: an atomic store and a write.
void setFailing(bool fail) {
    if (failEvery.load(std::memory_order_relaxed) == 0) {
        return;
    }
    failing.store(fail, std::memory_order_relaxed);
    const char* const said = fail ? kFailing : kSucceeding;
    const std::size_t length = fail ? sizeof kFailing - 1 : sizeof kSucceeding - 1;
    while (::write(STDERR_FILENO, said, length) < 0 && errno == EINTR) {
    }
}

void onSignal(int number) {
    const int saved = errno;
    setFailing(number == SIGUSR1);
    errno = saved;
}

// Before main: the environment read, the signals taken. Allocations made
// before it (the loader's, the C++ library's set-up) pass.
__attribute__((constructor)) void takeFailureRequests() {
    const char* every = std::getenv("WOEID_FAIL_ALLOCATIONS");
    if (every == nullptr) {
        return;
    }
    failEvery.store(std::strtoul(every, nullptr, 10), std::memory_order_relaxed);
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGUSR1, &action, nullptr);
    ::sigaction(SIGUSR2, &action, nullptr);
}

void* failed() {
    errno = ENOMEM;
    return nullptr;
}

bool isPowerOfTwo(std::size_t value) { return value != 0 && (value & (value - 1)) == 0; }

void* allocateAligned(std::size_t alignment, std::size_t size) {
    if (!isPowerOfTwo(alignment)) {
        errno = EINVAL;
        return nullptr;
    }
    return failsNow() ? failed() : __libc_memalign(alignment, size);
}

void* newOrNull(std::size_t size) { return malloc(size == 0 ? 1 : size); }

void* newAlignedOrNull(std::size_t size, std::align_val_t alignment) {
    return allocateAligned(static_cast<std::size_t>(alignment), size == 0 ? 1 : size);
}

// What a throwing new does when no memory can be had.
void* orThrow(void* block) {
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}

// The server's printf, as it stands: once it has said it is ready,
// allocations fail (the line first, so that the console shows them in that
// order). A build with fortified sources calls the checking form.
__attribute__((format(printf, 1, 0))) int printAndWatch(const char* format,
                                                        std::va_list arguments) {
    const int written = std::vprintf(format, arguments);
    if (std::strncmp(format, kReadyFormat, sizeof kReadyFormat - 1) == 0) {
        std::fflush(stdout);
        setFailing(true);
    }
    return written;
}

}  // namespace

extern "C" int printf(const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    const int written = printAndWatch(format, arguments);
    va_end(arguments);
    return written;
}

extern "C" __attribute__((format(printf, 2, 3))) int __printf_chk(int, const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    const int written = printAndWatch(format, arguments);
    va_end(arguments);
    return written;
}

extern "C" {

void* malloc(std::size_t size) noexcept { return failsNow() ? failed() : __libc_malloc(size); }

void* calloc(std::size_t count, std::size_t size) noexcept {
    return failsNow() ? failed() : __libc_calloc(count, size);
}

void* realloc(void* block, std::size_t size) noexcept {
    // A realloc to nothing frees, and cannot fail.
    if (block != nullptr && size == 0) {
        return __libc_realloc(block, 0);
    }
    return failsNow() ? failed() : __libc_realloc(block, size);
}

void* reallocarray(void* block, std::size_t count, std::size_t size) noexcept {
    if (size != 0 && count > static_cast<std::size_t>(-1) / size) {
        return failed();
    }
    return realloc(block, count * size);
}

void free(void* block) noexcept { __libc_free(block); }

void* memalign(std::size_t alignment, std::size_t size) noexcept {
    return allocateAligned(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    return allocateAligned(alignment, size);
}

int posix_memalign(void** block, std::size_t alignment, std::size_t size) noexcept {
    if (!isPowerOfTwo(alignment) || alignment % sizeof(void*) != 0) {
        return EINVAL;
    }
    void* const made = allocateAligned(alignment, size);
    if (made == nullptr) {
        return ENOMEM;
    }
    *block = made;
    return 0;
}

void* valloc(std::size_t size) noexcept {
    return allocateAligned(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)), size);
}

void* pvalloc(std::size_t size) noexcept {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return allocateAligned(page, (size + page - 1) / page * page);
}

}  // extern "C"

void* operator new(std::size_t size) { return orThrow(newOrNull(size)); }
void* operator new[](std::size_t size) { return orThrow(newOrNull(size)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return newOrNull(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return newOrNull(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
    return orThrow(newAlignedOrNull(size, alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return orThrow(newAlignedOrNull(size, alignment));
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return newAlignedOrNull(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return newAlignedOrNull(size, alignment);
}

void operator delete(void* block) noexcept { free(block); }
void operator delete[](void* block) noexcept { free(block); }
void operator delete(void* block, std::size_t) noexcept { free(block); }
void operator delete[](void* block, std::size_t) noexcept { free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { free(block); }
void operator delete(void* block, std::align_val_t) noexcept { free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { free(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { free(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { free(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
    free(block);
}
