// The rest of the system surface the library is written against: a recursive
// lock, the high-resolution counter, the time of day with milliseconds, thread
// start, case-insensitive comparison and the default file mode. Private to
// the library, its programs and its tests, as platform/winsock.h is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/native.h"

namespace platform {

// A lock that its owner may enter again; created and deleted explicitly. On
// Windows it is the system's critical section, which the storage holds; its
// size is the system's (platform/native.h).
struct CRITICAL_SECTION {
    alignas(kCriticalSectionAlignment) unsigned char storage[kCriticalSectionBytes];
};

void InitializeCriticalSection(CRITICAL_SECTION* section);
void DeleteCriticalSection(CRITICAL_SECTION* section);
void EnterCriticalSection(CRITICAL_SECTION* section);
void LeaveCriticalSection(CRITICAL_SECTION* section);

// The counter runs on the system's monotonic clock, in nanoseconds. Both calls
// answer false when there is no counter. Kept in a unit of their own so that a
// test can link a stand-in counter it drives by hand.
bool QueryPerformanceFrequency(std::int64_t* frequency);
bool QueryPerformanceCounter(std::int64_t* count);

// The time of day: seconds since 1970-01-01 00:00 UTC and milliseconds. The
// record's name is the run-time's own, reserved to it: Windows uses the
// run-time's record itself, and Linux declares one of the same shape
// (platform/native.h).
void _ftime64(__timeb64* reading);

// Starts a detached thread running entry(argument) and writes its identifier.
// Answers a non-zero value, or 0 with errno set when no thread could start.
using ThreadEntry = unsigned (*)(void*);
std::uintptr_t _beginthreadex(void* security, unsigned stackSize, ThreadEntry entry, void* argument,
                              unsigned initFlags, unsigned* threadId);
// The size in bytes of the stack the calling thread runs on (what a non-zero
// stackSize above reserves); 0 when the system cannot tell.
std::size_t currentThreadStackSize();

// Compares with A-Z folded to a-z and every other byte as it is, whatever the
// locale; answers <0, 0 or >0.
int _stricmp(const char* left, const char* right);

// True when the stream writes to a terminal.
bool isTerminal(std::FILE* stream);

// Points standard output at standard error and answers a new stream on what
// standard output was (null, errno set, on failure): a program that keeps its
// standard output for data sends everything printed there to standard error.
std::FILE* divertStdoutToStderr();

// The run-time library's default file translation mode (_fmode): the mode of
// files opened from now on without an explicit text or binary flag. Linux
// files have no text mode; there the mode is only kept for callers that read
// it. (Windows' headers make _fmode and the mode names macros, so the surface
// names them in words.)
constexpr int kTextFileMode = 0x4000;
constexpr int kBinaryFileMode = 0x8000;
void setDefaultFileMode(int mode);
int defaultFileMode();

}  // namespace platform
