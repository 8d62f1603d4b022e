// The socket library's own start and stop, which WSAStartup and WSACleanup
// pass on to. Kept apart from those two so that a test can link stand-ins for
// them that refuse to start, or else pass on here and count as real starts.
#pragma once

#include <cstdint>

#include "platform/winsock.h"

namespace platform {

int startSocketLibrary(std::uint16_t versionRequested, WSADATA* data);
int stopSocketLibrary();

}  // namespace platform
