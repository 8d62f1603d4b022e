// The thread-per-connection mode's own waits: the open connections, so that
// a stop wakes every thread that waits for a request, and the accept loop's
// waits on the listener and the stop request. What a connection is and how
// it is served is the session's (app/serving/session.h).
#pragma once

#include <mutex>

#include "app/common/growable.h"
#include "tarnik/net/socket_types.h"
#include "tarnik/net/tcp_client.h"
#include "tarnik/net/tcp_server.h"

// The stack of a connection thread. Its deepest path (a request without a
// NUL looked up and answered, the connection and query lines formatted, a
// write that fails, a read that waits for readiness) takes 3.6 KiB below
// the thread's body in a Release build and 5.5 KiB under AddressSanitizer;
// a signal handler may take a few more. 64 KiB leaves ten times that, and
// 2,000 connections reserve 128 MiB of address space instead of 16 GiB.
// tests/app/connection_stack_test.cpp runs that path on such a stack.
constexpr unsigned kConnectionStackSize = 64 * 1024;

class OpenConnections {
public:
    // A connection is open from before its thread starts until its thread has
    // printed its last line and is about to close it. False, the connection
    // not added, when memory ran out. Added by the thread that accepted it,
    // before the connection's thread runs.
    bool add(TARNIKnet_tcpClient_c& endpoint);
    void remove(TARNIKnet_tcpClient_c& endpoint);

    // At a stop: the receiving side of each that has nothing to read is
    // shut, so that a thread waiting for a request sees its peer closed; one
    // with something to read takes it first (shut now, a request on its way
    // in, or the start of one, could not be read, and on some systems it
    // would reset the connection).
    void wakeForStop();

private:
    struct Open {
        TARNIKnet_tcpClient_c* endpoint;
        // Read once, when added: another thread uses the endpoint meanwhile.
        tarnik::SocketHandle handle;
    };

    std::mutex lock_;
    Growable<Open> open_;
};

// Waits until the listener has a connection or a stop is requested, without
// limit (a null time-out) or for the time-out: true when a connection is
// there to take and no stop has been requested.
bool waitForConnection(TARNIKnet_tcpServer_c& listener, tarnik::TimeValue* timeout);
// Whether a connection waits on the listener now.
bool connectionWaiting(TARNIKnet_tcpServer_c& listener);
// Waits until a stop is requested, at most for the time-out.
void waitForStopRequest(tarnik::TimeValue& timeout);
