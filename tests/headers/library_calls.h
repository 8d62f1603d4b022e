// What both consumers do with the library alone, after the system's headers
// (each consumer adds the system's own calls beside it): the library's
// names used where the system's macros are defined.
#pragma once

#include <tarnik/tarnik.h>

#include <cerrno>

// An event loop's turn: the stop request, a connection's readiness, a
// transfer that never waits, the end of a stream. errno after an accept
// that took nothing, or the status of the receive.
inline int consumerEventTurn(TARNIKnet_eventLoop_c& loop, TARNIKnet_tcpServer_c& listener) {
    tarnik::ReadyEvent events[4];
    const int count = loop.wait(events, 4, 0);
    for (int i = 0; i < count; ++i) {
        if ((events[i].ready & tarnik::kReadable) != 0 && tarnik::stopRequested()) {
            return -1;
        }
    }
    TARNIKnet_tcpClient_c* accepted = listener.acceptNow();
    if (accepted == nullptr) {
        return errno == tarnik::kWouldBlock ? 0 : errno;
    }
    char buffer[64];
    int size = sizeof buffer;
    const int status = accepted->ReadNow(buffer, &size);
    accepted->Shutdown(TARNIKnet_tcpClient_c::Sending);
    delete accepted;
    return status;
}
