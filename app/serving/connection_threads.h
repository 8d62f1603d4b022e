// The thread-per-connection mode of the server, the default: one accept
// loop that waits on the listener and the stop request, and a thread for
// every connection it accepts, blocked in each transfer. It serves through
// the connection session (app/serving/session.h), as the event mode does
// (app/serving/event_loops.h): only the waiting differs.
#pragma once

#include <cstddef>

#include "app/common/protocol.h"
#include "app/serving/connections.h"
#include "app/serving/request_blocks.h"
#include "app/serving/session.h"
#include "tarnik/net/tcp_client.h"
#include "tarnik/net/tcp_server.h"
#include "tarnik/runtime/thread.h"

class ConnectionThreads {
public:
    // Connection threads start with kConnectionStackSize.
    explicit ConnectionThreads(ServingPolicy& policy);
    ConnectionThreads(const ConnectionThreads&) = delete;
    ConnectionThreads& operator=(const ConnectionThreads&) = delete;

    // Accepts until a stop is requested, then takes the clients the system
    // had accepted already, so that they are answered too; or accepts until
    // accepting fails. Either way the stop has begun when it returns, and
    // the listener may be closed; the connections still open end by the
    // session's deadline for them (ServingPolicy::waitUntilNoneOpen).
    void acceptUntilStop(TARNIKnet_blockingTcpServer_c& listener);

    // One connection from its first request to its end, on the calling
    // thread, then closed and deleted: the body of every connection thread.
    void serve(TARNIKnet_blockingTcpClient_c* endpoint);

    // What one receive takes and its replies, on the connection thread's
    // stack: the thread answers up to kConnectionBatch requests with one send.
    struct Batch {
        char requests[kConnectionBatch * kBlockBytes];
        // Each reply block is written whole (text, NUL, zeros) before it is sent.
        char replies[kConnectionBatch * kBlockBytes];
        bool found[kConnectionBatch];
    };

private:
    struct Handover;
    static unsigned runConnection(void* threads);

    // The stop has begun: the connections that wait for a request see it too.
    void beginStop();
    // Starts the thread of an accepted connection (its handover), trying
    // again a little later for as long as none can start, the stop's wake
    // included: false, the connection closed, only once a stop's bound for
    // the connections has passed. A stop met meanwhile begins (draining).
    bool startConnection(Handover* handover, ServingThread& accepting, bool& draining);
    bool converse(TARNIKnet_blockingTcpClient_c& endpoint);
    bool sendReplies(ServingThread& thread, TARNIKnet_blockingTcpClient_c& endpoint,
                     const Batch& batch, std::size_t bytes, MetricsClock::time_point whole);
    void answerWhatWasSent(ServingThread& thread, TARNIKnet_blockingTcpClient_c& endpoint,
                           RequestBlocks& requests, Batch& batch);

    ServingPolicy& policy_;
    OpenConnections open_;
    TARNIKts_thread_c starter_;
};
