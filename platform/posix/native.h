// The forms of the platform surface that follow the system, for Linux: the
// lock's storage, the time-of-day record, the width of a handle set's entry
// and the system error numbers that not every C run-time has. The build
// copies this file as platform/native.h among its private headers, beside
// the surface headers that include it.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace platform {

// The critical section holds a recursive mutex.
constexpr std::size_t kCriticalSectionBytes = sizeof(std::recursive_mutex);
constexpr std::size_t kCriticalSectionAlignment = alignof(std::recursive_mutex);

// The time-of-day record, in the run-time's shape: seconds since 1970-01-01
// 00:00 UTC, milliseconds, and the zone fields.
struct __timeb64 {
    std::int64_t time;
    std::uint16_t millitm;
    std::int16_t timezone;
    std::int16_t dstflag;
};

// A listener reuses its address (platform/winsock.h WS_SO_LISTENER_ADDRESS):
// the system refuses a second listener on a port in use of itself.
constexpr bool kListenersHoldAddressesExclusively = false;

// A handle set's entry is the handle itself.
using SetEntry = std::int32_t;

// System error numbers of the socket error table that Windows' run-time
// lacks.
constexpr int kErrnoSocketTypeNotSupported = ESOCKTNOSUPPORT;
constexpr int kErrnoProtocolFamilyNotSupported = EPFNOSUPPORT;
constexpr int kErrnoShutDown = ESHUTDOWN;
constexpr int kErrnoHostDown = EHOSTDOWN;

}  // namespace platform
