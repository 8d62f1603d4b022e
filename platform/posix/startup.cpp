// WSAStartup and WSACleanup. Kept in a unit of its own so that a test can
// link stand-ins that refuse to start.
#include "platform/startup.h"
#include "platform/winsock.h"

namespace platform {

int WSAStartup(std::uint16_t versionRequested, WSADATA* data) {
    return startSocketLibrary(versionRequested, data);
}

int WSACleanup() { return stopSocketLibrary(); }

}  // namespace platform
