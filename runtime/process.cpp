// The process features of the public surface, over the platform's own.
#include "tarnik/runtime/process.h"

#include <cerrno>

#include "platform/process.h"
#include "platform/service.h"
#include "platform/win32.h"

namespace tarnik {

// stopRequestSource casts the platform's number straight to StopSource, so both sets must hold the
// same values; a number changed on one side alone stops the build here instead of reporting the
// wrong source.
static_assert(static_cast<int>(StopSource::NotRequested) == platform::kNoStopRequest &&
                  static_cast<int>(StopSource::Program) == platform::kStopFromProgram &&
                  static_cast<int>(StopSource::Terminate) == platform::kStopFromTerminate &&
                  static_cast<int>(StopSource::Interrupt) == platform::kStopFromInterrupt &&
                  static_cast<int>(StopSource::HangUp) == platform::kStopFromHangUp,
              "the sources are the platform's");

int watchStopRequests() { return platform::watchStopRequests(); }

void holdStopRequests() { platform::holdStopRequests(); }

void takeStopRequests() { platform::takeStopRequests(); }

bool stopRequested() { return platform::stopRequested(); }

// Nothing checks the number at run time: a platform source with no enumerator would pass through
// the cast unnamed. A new source therefore needs an enumerator and a line in the assertion above.
StopSource stopRequestSource() { return static_cast<StopSource>(platform::stopRequestSource()); }

void requestStop() { platform::requestStop(); }

int stopRequestHandle() { return platform::stopRequestHandle(); }

int watchReloadRequests() { return platform::watchReloadRequests(); }

std::uint64_t reloadRequestCount() { return platform::reloadRequestCount(); }

void requestReload() { platform::requestReload(); }

int reloadRequestHandle() { return platform::reloadRequestHandle(); }

std::uint64_t takeReloadRequests() { return platform::takeReloadRequests(); }

// Zero and positive results go back unchanged; a negative one, whatever its value, becomes -1 with
// the cause in errno.
int notifyServiceManager(const char* state) {
    const int sent = platform::notifyServiceManager(state);
    if (sent < 0) {
        // The platform's error is read straight after the failure, before another call can replace
        // it.
        errno = platform::WSAGetLastError();
        return -1;
    }
    return sent;
}

int ignoreBrokenPipe() { return platform::ignoreBrokenPipe(); }

int writeStandardOutput(const char* data, std::size_t length) {
    return platform::writeStandardOutput(data, length);
}

bool isTerminal(std::FILE* stream) { return platform::isTerminal(stream); }

std::FILE* divertStdoutToStderr() { return platform::divertStdoutToStderr(); }

}  // namespace tarnik
