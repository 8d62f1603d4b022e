// The system's part of reload_requests.h on Windows: the named event the
// library makes for a process that watches reload requests, by the name
// docs/platform.md gives the operator.
#include "support/reload_requests.h"
#include "support/system_windows.h"

#include <cstdio>

namespace testsupport {

ProcessId currentProcessId() { return static_cast<ProcessId>(::GetCurrentProcessId()); }

bool sendReloadRequest(ProcessId process) {
    char name[64];
    std::snprintf(name, sizeof name, "tarnik-reload-%d", process);
    const HANDLE event = ::OpenEventA(EVENT_MODIFY_STATE, FALSE, name);
    if (event == nullptr) {
        return false;
    }
    const bool set = ::SetEvent(event) != 0;
    ::CloseHandle(event);
    return set;
}

}  // namespace testsupport
