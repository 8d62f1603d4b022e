// The thread-per-connection mode's own waits: the open connections and the
// accept loop's waits on the listener and the stop request. A connection
// thread's wait for its peer, which sees the stop too, and what a connection
// is and how it is served are the session's (app/serving/session.h).
#pragma once

#include <cstddef>
#include <mutex>

#include "app/common/growable.h"
#include "tarnik/net/socket_types.h"
#include "tarnik/net/tcp_client.h"
#include "tarnik/net/tcp_server.h"

// The most requests a connection thread answers with one send: what one
// receive may take. The batch's requests and replies (16 KiB) are on the
// thread's stack; 16 answer a pipelining client at about 0.8 of the event
// mode's rate, where one at a time gave 0.15.
constexpr std::size_t kConnectionBatch = 16;

// The stack of a connection thread. Its deepest path (a request without a
// NUL looked up and answered, the connection and query lines formatted, a
// write that fails, a read that waits for readiness, with the batch on the
// stack) takes 19 KiB below the thread's body in a Release build and 21 KiB
// under AddressSanitizer (the compilers' frame sizes, -fstack-usage); a
// signal handler may take a few more. 64 KiB
// leaves three times that, and 2,000 connections reserve 128 MiB of address
// space instead of 16 GiB. tests/app/connection_stack_test.cpp runs that
// path on such a stack.
constexpr unsigned kConnectionStackSize = 64 * 1024;

class OpenConnections {
public:
    // A connection is open from before its thread starts until its thread has
    // printed its last line and is about to close it. False, the connection
    // not added, when memory ran out. Added by the thread that accepted it,
    // before the connection's thread runs.
    bool add(TARNIKnet_tcpClient_c& endpoint);
    void remove(TARNIKnet_tcpClient_c& endpoint);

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
// there to take and no stop has been requested. During a drain (watchStop
// false) the stop request is not waited on, and a connection is taken.
bool waitForConnection(TARNIKnet_tcpServer_c& listener, tarnik::TimeValue* timeout,
                       bool watchStop = true);
// Whether a connection waits on the listener now.
bool connectionWaiting(TARNIKnet_tcpServer_c& listener);
// Waits until a stop is requested, at most for the time-out.
void waitForStopRequest(tarnik::TimeValue& timeout);
