// Start and stop of the system's socket library. Kept apart from WSAStartup
// and WSACleanup, which a test may replace with stand-ins.
#include <cstring>

#include "platform/startup.h"
#include "platform/winsock.h"
// After the surface: the system's headers make macros of its names.
#include "platform/windows/system.h"

namespace platform {

int startSocketLibrary(std::uint16_t versionRequested, WSADATA* data) {
    ::WSADATA system{};
    const int result = ::WSAStartup(versionRequested, &system);
    if (data != nullptr) {
        // The system's record has more fields, in another order on 64 bits.
        std::memset(data, 0, sizeof *data);
        data->wVersion = system.wVersion;
        data->wHighVersion = system.wHighVersion;
        std::memcpy(data->szDescription, system.szDescription, sizeof data->szDescription);
        std::memcpy(data->szSystemStatus, system.szSystemStatus, sizeof data->szSystemStatus);
    }
    return result;
}

int stopSocketLibrary() { return ::WSACleanup(); }

}  // namespace platform
