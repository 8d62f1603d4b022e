// Lock, time of day, thread start, comparison, console and file mode passed
// through to the system and its run-time library.
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/timeb.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/win32.h"
// After the surface: the system's headers make macros of its names.
#include "platform/windows/system.h"

namespace platform {

namespace {

static_assert(sizeof(::CRITICAL_SECTION) == kCriticalSectionBytes &&
                  alignof(::CRITICAL_SECTION) <= kCriticalSectionAlignment,
              "the storage holds the system's critical section");
static_assert(kTextFileMode == _O_TEXT && kBinaryFileMode == _O_BINARY,
              "the file modes are the run-time library's");

::CRITICAL_SECTION* systemSection(platform::CRITICAL_SECTION* section) {
    return reinterpret_cast<::CRITICAL_SECTION*>(section->storage);
}

}  // namespace

void InitializeCriticalSection(platform::CRITICAL_SECTION* section) {
    ::InitializeCriticalSection(systemSection(section));
}

void DeleteCriticalSection(platform::CRITICAL_SECTION* section) {
    ::DeleteCriticalSection(systemSection(section));
}

void EnterCriticalSection(platform::CRITICAL_SECTION* section) {
    ::EnterCriticalSection(systemSection(section));
}

void LeaveCriticalSection(platform::CRITICAL_SECTION* section) {
    ::LeaveCriticalSection(systemSection(section));
}

void _ftime64(platform::__timeb64* reading) { ::_ftime64(reading); }

std::uintptr_t _beginthreadex(void* security, unsigned stackSize, ThreadEntry entry, void* argument,
                              unsigned initFlags, unsigned* threadId) {
    // The thread is created suspended and its identifier written before it
    // runs: a thread may delete the object that holds the identifier as soon
    // as it runs, and the system would write it after the thread started.
    // A size given is the stack's reservation, as on other systems, not only
    // its first commit, so many threads of a small stack take little address
    // space.
    unsigned id = 0;
    const unsigned flags =
        initFlags | CREATE_SUSPENDED | (stackSize != 0 ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0u);
    const std::uintptr_t thread =
        ::_beginthreadex(security, stackSize, entry, argument, flags, &id);
    if (thread == 0) {
        return 0;
    }
    if (threadId != nullptr) {
        *threadId = id;
    }
    const auto handle = reinterpret_cast<::HANDLE>(thread);
    if ((initFlags & CREATE_SUSPENDED) == 0) {
        ::ResumeThread(handle);
    }
    // Detached: nothing keeps the handle, so the system may release the
    // thread's record when it ends. The value only tells success.
    ::CloseHandle(handle);
    return thread;
}

std::size_t currentThreadStackSize() {
    ::ULONG_PTR low = 0;
    ::ULONG_PTR high = 0;
    ::GetCurrentThreadStackLimits(&low, &high);
    return static_cast<std::size_t>(high - low);
}

// In the default locale, which the library never changes: A-Z fold to a-z.
int _stricmp(const char* left, const char* right) { return ::_stricmp(left, right); }

void setDefaultFileMode(int mode) { _fmode = mode; }
int defaultFileMode() { return _fmode; }

bool isTerminal(std::FILE* stream) { return ::_isatty(::_fileno(stream)) != 0; }

std::FILE* divertStdoutToStderr() {
    std::fflush(stdout);
    const int kept = ::_dup(::_fileno(stdout));
    std::FILE* stream = kept >= 0 ? ::_fdopen(kept, "w") : nullptr;
    if (stream == nullptr) {
        if (kept >= 0) {
            ::_close(kept);
        }
        return nullptr;
    }
    if (::_dup2(::_fileno(stderr), ::_fileno(stdout)) < 0) {
        std::fclose(stream);
        return nullptr;
    }
    return stream;
}

}  // namespace platform
