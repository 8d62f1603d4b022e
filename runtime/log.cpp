/*
 * Prints printf-style messages to standard output, one call at a time while logLock exists. Each
 * function opens a LogSection before its first print, and the section's destructor flushes and
 * leaves the lock after the last. While there is no lock, the same path prints without one.
 */
#include "tarnik/runtime/log.h"

#include <cstdarg>
#include <cstdio>

#include "runtime/internal.h"
#include "tarnik/runtime/runtime.h"

namespace {

// Holds logLock, when it exists, for the life of one log call.
class LogSection {
public:
    LogSection() : locked_(enterLogLock()) {}
    ~LogSection() {
        // Flushed before the lock is left, so this call's text is out before another locked call
        // adds its own.
        std::fflush(stdout);
        leaveLogLock(locked_);
    }
    LogSection(const LogSection&) = delete;
    LogSection& operator=(const LogSection&) = delete;

private:
    // Kept from entry, because the lock may come into being before the destructor runs, and
    // leaving must match what entry did.
    bool locked_;
};

}  // namespace

// The message goes straight to the stream: no buffer of ours to overrun.
void logIndented(const char* tag, int number, const char* format, ...) {
    LogSection section;
    if (tag != nullptr) {
        std::printf("    tarnik(%d) %s: ", number, tag);
    } else {
        std::printf("    tarnik(%d) ", number);
    }
    va_list arguments;
    va_start(arguments, format);
    std::vprintf(format, arguments);
    va_end(arguments);
    std::printf("\n");
}

void logTagged(const char* tag, const char* format, ...) {
    LogSection section;
    if (tag != nullptr) {
        std::printf("TARNIK: %s: ", tag);
    } else {
        std::printf("TARNIK: ");
    }
    va_list arguments;
    va_start(arguments, format);
    std::vprintf(format, arguments);
    va_end(arguments);
    std::printf("\n");
}

void logRaw(const char* format, ...) {
    LogSection section;
    va_list arguments;
    va_start(arguments, format);
    std::vprintf(format, arguments);
    va_end(arguments);
}
