// The calling thread's socket error is the system's own. The translation of
// the run-time library's error numbers is the table's
// (platform/socket_errors.h).
#include "platform/winsock.h"
// After the surface: the system's headers make macros of its names.
#include "platform/windows/system.h"

namespace platform {

int WSAGetLastError() { return ::WSAGetLastError(); }
void WSASetLastError(int error) { ::WSASetLastError(error); }

}  // namespace platform
