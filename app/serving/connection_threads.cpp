#include "app/serving/connection_threads.h"

#include <cerrno>
#include <chrono>
#include <new>
#include <thread>

#include "app/common/protocol.h"
#include "app/serving/request_blocks.h"
#include "tarnik/runtime/process.h"

namespace {

// How soon an accept that found no descriptor is tried again.
constexpr long kAcceptRetryMicroseconds = 50000;

// Waits a little before an accept is tried again, or less at a stop.
void pauseBeforeRetry(bool draining) {
    if (draining) {
        std::this_thread::sleep_for(std::chrono::microseconds(kAcceptRetryMicroseconds));
    } else {
        tarnik::TimeValue retry{0, kAcceptRetryMicroseconds};
        waitForStopRequest(retry);
    }
}

}  // namespace

// What a connection thread is handed: the thread start takes one argument.
struct ConnectionThreads::Handover {
    ConnectionThreads* threads;
    TARNIKnet_blockingTcpClient_c* endpoint;
};

ConnectionThreads::ConnectionThreads(ServingSession& session) : session_(session) {
    starter_.setStackSize(kConnectionStackSize);
}

unsigned ConnectionThreads::runConnection(void* argument) {
    auto* handover = static_cast<Handover*>(argument);
    ConnectionThreads* threads = handover->threads;
    TARNIKnet_blockingTcpClient_c* endpoint = handover->endpoint;
    delete handover;
    threads->serve(endpoint);
    return 0;
}

void ConnectionThreads::serve(TARNIKnet_blockingTcpClient_c* endpoint) {
    if (endpoint == nullptr) {
        return;
    }
    converse(*endpoint);
    open_.remove(*endpoint);
    delete endpoint;
    session_.releasePlace();
}

// Receives one request block whole: Ok, or why not (PeerClosed, TimedOut
// when the idle time-out's rule closes the connection first, NotOpen, or a
// socket error number). The block must come whole within the idle time-out
// from its first byte, however its bytes are spread.
int ConnectionThreads::receiveBlock(SessionThread& thread, TARNIKnet_blockingTcpClient_c& endpoint,
                                    char* block, ConnectionPace& pace) {
    if (session_.idleTimeout().count() == 0) {
        // Nothing to bound: one receive that waits for the whole block.
        int size = kBlockSize;
        return endpoint.Read(block, &size, TARNIKnet_tcpClient_c::Blocking);
    }
    int got = 0;
    while (got < kBlockSize) {
        if (!thread.awaitPeer(endpoint, pace)) {
            return TARNIKnet_tcpClient_c::TimedOut;
        }
        int count = kBlockSize - got;
        const int status = endpoint.ReadNow(block + got, &count);
        if (status == TARNIKnet_tcpClient_c::NoData) {
            continue;
        }
        if (status != TARNIKnet_tcpClient_c::Ok) {
            return status;
        }
        got += count;
        pace.received(ServingSession::Clock::now(), got == kBlockSize,
                      static_cast<std::size_t>(got % kBlockSize));
    }
    return TARNIKnet_tcpClient_c::Ok;
}

// Answers one request block and sends the reply whole: false when it could
// not be sent (a reply not sent whole, a time-out, would leave the client
// out of step).
bool ConnectionThreads::answer(SessionThread& thread, TARNIKnet_blockingTcpClient_c& endpoint,
                               const char* request, char* reply) {
    // The block has just come whole.
    const MetricsClock::time_point whole = thread.requestWhole();
    bool found = false;
    thread.answer(request, reply, &found);
    int size = kBlockSize;
    if (endpoint.Write(reply, &size, TARNIKnet_tcpClient_c::Blocking) !=
        TARNIKnet_tcpClient_c::Ok) {
        return false;
    }
    thread.handed(found, whole);
    return true;
}

// At a stop: every whole request the client has sent by now is answered, one
// only partly sent is not; a client that keeps sending is answered no longer
// than the connections' part of the stop's bound. Read a block at a time,
// without waiting, into the thread's own two blocks.
void ConnectionThreads::answerWhatWasSent(SessionThread& thread,
                                          TARNIKnet_blockingTcpClient_c& endpoint, char* request,
                                          char* reply) {
    RequestBlocks requests;
    while (ServingSession::Clock::now() < session_.connectionsDeadline()) {
        std::size_t replies = 0;
        bool found = false;
        const MetricsClock::time_point whole = thread.requestWhole();
        const Received received =
            thread.receive(endpoint, requests, 1, request, reply, &replies, &found);
        int size = static_cast<int>(replies);
        if (replies > 0 && endpoint.Write(reply, &size, TARNIKnet_tcpClient_c::Blocking) !=
                               TARNIKnet_tcpClient_c::Ok) {
            return;
        }
        if (replies > 0) {
            thread.handed(found, whole);
        }
        if (received == Received::NoMemory) {
            session_.outOfMemory();
        }
        if (received != Received::Answered) {
            return;
        }
    }
}

// One connection from its first request to its end, on its own thread.
void ConnectionThreads::converse(TARNIKnet_blockingTcpClient_c& endpoint) {
    SessionThread thread(session_);
    thread.opened(endpoint);
    char buffer[kBlockSize];
    // Zeroed once, so that no byte of the thread's stack ever reaches a peer.
    char sendbuffer[kBlockSize] = {};
    // A connection taken from the queue at a stop answers what its client
    // has sent, and ends.
    bool stopping = session_.stopping();
    ConnectionPace pace(ServingSession::Clock::now());
    int status =
        stopping ? TARNIKnet_tcpClient_c::NotOpen : receiveBlock(thread, endpoint, buffer, pace);
    while (status == TARNIKnet_tcpClient_c::Ok && answer(thread, endpoint, buffer, sendbuffer)) {
        if (session_.stopping()) {
            stopping = true;
            break;
        }
        // The reply has gone: the time to the next request runs from now.
        pace.progressed(ServingSession::Clock::now());
        status = receiveBlock(thread, endpoint, buffer, pace);
    }
    if (stopping) {
        answerWhatWasSent(thread, endpoint, buffer, sendbuffer);
        thread.endStream(endpoint, buffer, kBlockSize);
    }
    thread.closed();
}

void ConnectionThreads::beginStop() {
    session_.beginStop();
    open_.wakeForStop();
}

void ConnectionThreads::acceptUntilStop(TARNIKnet_blockingTcpServer_c& listener) {
    // Counts the connections turned away.
    SessionThread accepting(session_);
    bool draining = false;
    for (;;) {
        if (!draining && tarnik::stopRequested()) {
            // The queue is emptied before the listener closes, within the
            // connections' part of the bound: closing it on the clients
            // waiting there would reset them.
            beginStop();
            draining = true;
        }
        if (draining) {
            if (ServingSession::Clock::now() >= session_.connectionsDeadline() ||
                !session_.waitForPlaceUntil(session_.connectionsDeadline())) {
                return;
            }
            if (!connectionWaiting(listener)) {
                session_.releasePlace();
                return;
            }
        } else if (!session_.waitForPlace()) {
            continue;  // a stop: the queue is drained
        } else if (!waitForConnection(listener, nullptr)) {
            session_.releasePlace();
            continue;
        }
        TARNIKnet_blockingTcpClient_c* endpoint = listener.acceptConnection();
        if (endpoint == nullptr) {
            switch (session_.acceptFailed(errno, accepting.counter())) {
                case AcceptOutcome::Again: continue;
                case AcceptOutcome::Later: pauseBeforeRetry(draining); continue;
                case AcceptOutcome::Empty:
                    if (draining) {
                        return;
                    }
                    continue;
                case AcceptOutcome::End:
                    if (!draining) {
                        beginStop();
                    }
                    return;
            }
        }
        auto* handover = new (std::nothrow) Handover{this, endpoint};
        if (handover == nullptr || !open_.add(*endpoint)) {
            delete handover;
            delete endpoint;
            session_.releasePlace();
            session_.outOfMemory(accepting.counter());
            continue;
        }
        if (!startConnection(handover, accepting, draining)) {
            return;  // the stop's bound for the connections has passed
        }
    }
}

bool ConnectionThreads::startConnection(Handover* handover, SessionThread& accepting,
                                        bool& draining) {
    // No thread can start while the system is short of memory or threads:
    // that passes as connections end. Meanwhile this connection waits, and
    // the clients after it wait in the accept queue, as at the limit.
    while (starter_.start(runConnection, handover) != 0) {
        session_.noThread(accepting.counter());
        if (!draining && tarnik::stopRequested()) {
            // The connections that end at the stop give their threads back.
            beginStop();
            draining = true;
        }
        if (draining && ServingSession::Clock::now() >= session_.connectionsDeadline()) {
            // Nothing would serve or close it: closed now.
            TARNIKnet_blockingTcpClient_c* endpoint = handover->endpoint;
            delete handover;
            open_.remove(*endpoint);
            delete endpoint;
            session_.releasePlace();
            return false;
        }
        pauseBeforeRetry(draining);
    }
    return true;
}
