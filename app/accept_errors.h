// What a failed accept means for the server, in both of its modes.
#pragma once

#include "platform/winsock.h"

// Accepting fails for want of descriptors or memory while the machine is at
// its limits; that passes when connections close, so it is no reason to stop.
inline bool isExhaustion(int socketError) {
    return socketError == platform::WSAEMFILE || socketError == platform::WSAENOBUFS;
}

// A client that reset or gave up its connection before it was accepted: the
// socket library reports it to accept (Windows does, some implementations as
// "not connected"; Linux drops it), and it says nothing about the next one.
inline bool isGoneBeforeAccept(int socketError) {
    return socketError == platform::WSAECONNRESET || socketError == platform::WSAECONNABORTED ||
           socketError == platform::WSAENOTCONN;
}
