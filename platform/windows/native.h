// The forms of the platform surface that follow the system, for Windows: the
// lock's storage is the system's critical section, the time-of-day record is
// the run-time's own (its name is reserved to it) and a handle set's entry
// has the width of the system's socket value, so that the set passes to the
// system's select unchanged. The build copies this file as
// platform/native.h among its private headers, beside the surface headers
// that include it.
#pragma once

#include <sys/timeb.h>

#include <cstddef>
#include <cstdint>

namespace platform {

constexpr std::size_t kCriticalSectionBytes = sizeof(void*) == 8 ? 40 : 24;
constexpr std::size_t kCriticalSectionAlignment = alignof(void*);

using ::__timeb64;

using SetEntry = std::uintptr_t;

// A listener holds its address exclusively (platform/winsock.h
// WS_SO_LISTENER_ADDRESS).
constexpr bool kListenersHoldAddressesExclusively = true;

// The run-time has no numbers for these four system errors of the socket
// error table: 0, no system error, stands in their place.
constexpr int kErrnoSocketTypeNotSupported = 0;
constexpr int kErrnoProtocolFamilyNotSupported = 0;
constexpr int kErrnoShutDown = 0;
constexpr int kErrnoHostDown = 0;

}  // namespace platform
