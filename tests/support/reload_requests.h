// Reload requests as an operator sends them to a process: on Linux SIGHUP,
// on Windows the named event the library watches there. What needs the
// system is in reload_requests_posix.cpp and reload_requests_windows.cpp.
#pragma once

#include <string>

#include "support/server_process.h"

namespace testsupport {

// The number of the test's own process.
ProcessId currentProcessId();

// Sends the process the system's reload request: SIGHUP on Linux; on Windows
// sets the event "tarnik-reload-PID", which exists once the process watches
// reload requests. True when it was sent.
bool sendReloadRequest(ProcessId process);

// What an operator does to serve a new list: puts it in place of the
// server's list file at once (TempDir::replaceList) and sends the server the
// reload request. True when both were done.
bool reloadWithList(const RunningServer& server, const std::string& list);

}  // namespace testsupport
