// The system's headers for the tests' Windows parts, which stand apart from
// the library's platform layer as a foreign peer does. Included after the
// project's headers: the system's make macros of common names. The build
// asks them for the lean set of headers without min and max.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
// windows.h after winsock2.h, which it would otherwise replace with the old header.
#include <windows.h>
