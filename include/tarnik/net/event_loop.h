// The event loop: one thread waits on the readiness of many endpoints at
// once, without the multi-socket wait's limit of 64 and without walking them
// all per wait on Linux. Epoll on Linux, WSAPoll on Windows, in the same
// terms on both.
#pragma once

#include "tarnik/export.h"

#include <cstdint>

#include "tarnik/net/socket_types.h"
#include "tarnik/net/tcp_client.h"
#include "tarnik/net/tcp_server.h"

// Endpoints are watched for readiness (tarnik::kReadable, tarnik::kWritable)
// under a token of the caller's choice, and a wait reports every watched
// endpoint that is ready as a tarnik::ReadyEvent with its token. Readiness is
// level-triggered: an endpoint is reported for as long as it stays ready, so
// a loop may leave work for its next turn. Readable means data waits, the
// peer has ended its stream or reset (a receive then tells which), or, on a
// listener, a connection is pending; tarnik::kFailed (reset, or an error
// pending) is reported whether asked for or not. The transfers that go with
// it never wait: ReadNow and WriteNow, acceptNow.
//
// Every operation answers 0 or the socket error number, which it also
// leaves in errno (wait: the count of events, or tarnik::kSocketError). A
// loop is used by one thread at a time; a connection is watched by one loop,
// while a listener that several loops share (where the system does not
// spread connections, and they take from one with acceptNow) is watched by
// each of them.
// The loop keeps the socket handles of what it watches, never the
// endpoints: forget an endpoint before it is closed or deleted. Nothing is
// allocated per wait or per event; watching may allocate on Windows, and
// running out of memory there answers 10055.
class TARNIK_API TARNIKnet_eventLoop_c {
public:
    // Opens nothing and allocates nothing.
    TARNIKnet_eventLoop_c();
    // Closes the system's poller; the endpoints watched are left as they are.
    ~TARNIKnet_eventLoop_c();
    TARNIKnet_eventLoop_c(const TARNIKnet_eventLoop_c&) = delete;
    TARNIKnet_eventLoop_c& operator=(const TARNIKnet_eventLoop_c&) = delete;

    // Opens the system's poller, before anything is watched: 0, or the
    // socket error number (10055 when memory runs out, 10024 out of
    // descriptors). A second call does nothing. Before it every other
    // operation answers 10022.
    int open();

    // Watches a connection or a listener for the readiness in wanted (0:
    // only failures) and reports it with token. 10038 for an endpoint
    // without a socket, 10022 for one watched already (change it instead).
    int watch(TARNIKnet_tcpClient_c& connection, unsigned wanted, std::uint64_t token);
    int watch(TARNIKnet_tcpServer_c& listener, unsigned wanted, std::uint64_t token);
    // Watches for other readiness, or reports it with another token, from the
    // next wait on. 10038 for an endpoint not watched.
    int change(TARNIKnet_tcpClient_c& connection, unsigned wanted, std::uint64_t token);
    int change(TARNIKnet_tcpServer_c& listener, unsigned wanted, std::uint64_t token);
    // Watches the endpoint no more; before it is closed or deleted. 10038 for
    // an endpoint not watched.
    int forget(TARNIKnet_tcpClient_c& connection);
    int forget(TARNIKnet_tcpServer_c& listener);

    // Reports the process's stop request (tarnik/runtime/process.h) as
    // readable with token, from the request on and for good, so that a wait
    // without a time limit ends at a stop; a second call takes the new
    // token. 10022 until tarnik::watchStopRequests has succeeded.
    // forgetStopRequests watches it no more (10038 when it was not watched).
    int watchStopRequests(std::uint64_t token);
    int forgetStopRequests();
    // Reports the process's reload requests (tarnik/runtime/process.h) as
    // readable with token while one has come that was not taken
    // (tarnik::takeReloadRequests), so that the loop that takes them wakes
    // for one; a second call takes the new token. 10022 until
    // tarnik::watchReloadRequests has succeeded. forgetReloadRequests
    // watches them no more (10038 when they were not watched).
    int watchReloadRequests(std::uint64_t token);
    int forgetReloadRequests();

    // Waits up to timeoutMs milliseconds (negative: without limit; 0: only
    // looks) until at least one watched endpoint is ready, and writes one
    // event per ready endpoint, as many as capacity holds, on every system
    // (those beyond capacity are reported by the next waits); the rest of
    // the array is left as it was. The count of events, 0 when the time ran
    // out or a signal interrupted the wait, or tarnik::kSocketError with
    // errno the socket error number: 10022 for a capacity below 1, 10014
    // (tarnik::kBadAddress) for a null array. One system call on Linux.
    int wait(tarnik::ReadyEvent* events, int capacity, int timeoutMs);

private:
    // The connection layer watches its wake through the loop too.
    friend class TARNIKnet_connectionLoop_c;
    // Watches a handle of the platform's (not an endpoint's) as readable.
    TARNIK_INTERNAL int watchHandle(int handle, std::uint64_t token);

    struct State;
    State* state_;
};
