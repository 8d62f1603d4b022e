// Windows has no service manager that hands over sockets or reads state
// messages: nothing is handed, nothing is told.
#include "platform/service.h"

namespace platform {

int notifyServiceManager(const char* /*state*/) { return 0; }

int inheritedListenerCount() { return 0; }

SOCKET adoptInheritedListener(int /*index*/) {
    WSASetLastError(WSAEOPNOTSUPP);
    return INVALID_SOCKET;
}

}  // namespace platform
