// The system's part of reload_requests.h on Linux: SIGHUP.
#include <signal.h>
#include <unistd.h>

#include "support/reload_requests.h"

namespace testsupport {

ProcessId currentProcessId() { return static_cast<ProcessId>(::getpid()); }

bool sendReloadRequest(ProcessId process) { return ::kill(process, SIGHUP) == 0; }

}  // namespace testsupport
