// Private to the Windows implementation: the system's socket and thread
// headers, included after the surface's own headers (whose names the
// system's macros would otherwise replace). Files that include this one name
// the system's types with :: and the surface's with platform::, and use the
// system's error macros only.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winsock2.h>

#include <cstdint>

namespace platform {
namespace windows {

// The system's INVALID_SOCKET, spelt out: inside namespace platform the
// macro's SOCKET would name the surface's type.
constexpr ::SOCKET kNoSocket = ~static_cast<::SOCKET>(0);

// The system's socket value in the design's signed 32-bit handle: -1 when
// there is none. Socket values are kernel handles, which fit in 32 bits.
inline std::int32_t handleOf(::SOCKET socket) {
    return socket == kNoSocket ? -1 : static_cast<std::int32_t>(socket);
}

// The handle's system socket value; a negative handle names no socket.
inline ::SOCKET socketOf(std::int32_t handle) {
    return handle < 0 ? kNoSocket : static_cast<::SOCKET>(static_cast<std::uint32_t>(handle));
}

}  // namespace windows
}  // namespace platform
