// The calling thread's latest socket error. The translation of the system's
// error numbers is the table's (platform/socket_errors.h).
#include "platform/winsock.h"

namespace platform {

namespace {

thread_local int lastError = 0;

}  // namespace

int WSAGetLastError() { return lastError; }
void WSASetLastError(int error) { lastError = error; }

}  // namespace platform
