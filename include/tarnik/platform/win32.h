// The rest of the system surface the library is written against: a recursive
// lock, the high-resolution counter, the time of day with milliseconds, thread
// start, case-insensitive comparison and the default file mode.
#pragma once

#include "tarnik/export.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "tarnik/platform/native.h"

namespace platform {

// A lock that its owner may enter again; created and deleted explicitly. On
// Windows it is the system's critical section, which the storage holds; its
// size is the system's (tarnik/platform/native.h).
struct CRITICAL_SECTION {
    alignas(kCriticalSectionAlignment) unsigned char storage[kCriticalSectionBytes];
};

TARNIK_API void InitializeCriticalSection(CRITICAL_SECTION* section);
TARNIK_API void DeleteCriticalSection(CRITICAL_SECTION* section);
TARNIK_API void EnterCriticalSection(CRITICAL_SECTION* section);
TARNIK_API void LeaveCriticalSection(CRITICAL_SECTION* section);

// The counter runs on the system's monotonic clock, in nanoseconds. Both calls
// answer false when there is no counter. Kept in a unit of their own so that a
// test can link a stand-in counter it drives by hand.
TARNIK_API bool QueryPerformanceFrequency(std::int64_t* frequency);
TARNIK_API bool QueryPerformanceCounter(std::int64_t* count);

// The time of day: seconds since 1970-01-01 00:00 UTC and milliseconds. The
// record's name is the run-time's own, reserved to it: Windows uses the
// run-time's record itself, and Linux declares one of the same shape
// (tarnik/platform/native.h).
TARNIK_API void _ftime64(__timeb64* reading);

// Starts a detached thread running entry(argument) and writes its identifier.
// Answers a non-zero value, or 0 with errno set when no thread could start.
using ThreadEntry = unsigned (*)(void*);
TARNIK_API std::uintptr_t _beginthreadex(void* security, unsigned stackSize, ThreadEntry entry,
                                         void* argument, unsigned initFlags, unsigned* threadId);
// The size in bytes of the stack the calling thread runs on (what a non-zero
// stackSize above reserves); 0 when the system cannot tell.
TARNIK_API std::size_t currentThreadStackSize();

// Compares with A-Z folded to a-z and every other byte as it is, whatever the
// locale; answers <0, 0 or >0.
TARNIK_API int _stricmp(const char* left, const char* right);

// True when the stream writes to a terminal.
TARNIK_API bool isTerminal(std::FILE* stream);

// Points standard output at standard error and answers a new stream on what
// standard output was (null, errno set, on failure): a program that keeps its
// standard output for data sends everything printed there to standard error.
TARNIK_API std::FILE* divertStdoutToStderr();

// The run-time library's default file translation mode (_fmode): the mode of
// files opened from now on without an explicit text or binary flag. Linux
// files have no text mode; there the mode is only kept for callers that read
// it. (Windows' headers make _fmode and the mode names macros, so the surface
// names them in words.)
constexpr int kTextFileMode = 0x4000;
constexpr int kBinaryFileMode = 0x8000;
TARNIK_API void setDefaultFileMode(int mode);
TARNIK_API int defaultFileMode();

}  // namespace platform
