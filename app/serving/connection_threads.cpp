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

ConnectionThreads::ConnectionThreads(ServingPolicy& policy) : policy_(policy) {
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
    const bool holdsPlace = converse(*endpoint);
    open_.remove(*endpoint);
    delete endpoint;
    if (holdsPlace) {
        policy_.releasePlace();
    } else {
        policy_.endClosing();
    }
}

// Sends a batch's replies whole, with one send, and counts each: false
// when they could not be sent (replies not sent whole, a time-out, would
// leave the client out of step).
bool ConnectionThreads::sendReplies(ServingThread& thread, TARNIKnet_blockingTcpClient_c& endpoint,
                                    const Batch& batch, std::size_t bytes,
                                    MetricsClock::time_point whole) {
    int size = static_cast<int>(bytes);
    if (endpoint.Write(batch.replies, &size, TARNIKnet_tcpClient_c::Blocking) !=
        TARNIKnet_tcpClient_c::Ok) {
        return false;
    }
    for (std::size_t i = 0; i < bytes / kBlockBytes; ++i) {
        thread.handed(batch.found[i], whole);
    }
    return true;
}

// At a stop: every whole request the client has sent by now is answered, one
// only partly sent is not; a client that keeps sending is answered no longer
// than the connections' part of the stop's bound. Read without waiting.
void ConnectionThreads::answerWhatWasSent(ServingThread& thread,
                                          TARNIKnet_blockingTcpClient_c& endpoint,
                                          RequestBlocks& requests, Batch& batch) {
    while (ServingPolicy::Clock::now() < policy_.connectionsDeadline()) {
        std::size_t replies = 0;
        const MetricsClock::time_point whole = thread.requestWhole();
        const Received received =
            thread.receive(endpoint, requests, kConnectionBatch, batch.requests, batch.replies,
                           &replies, batch.found);
        if (replies > 0 && !sendReplies(thread, endpoint, batch, replies, whole)) {
            return;
        }
        if (received == Received::NoMemory) {
            policy_.outOfMemory();
        }
        if (received != Received::Answered) {
            return;
        }
    }
}

// One connection from its first request to its end, on its own thread: each
// receive takes what has come, up to a batch, and every whole request in it
// is answered, in order, with one send; the start of a request waits for its
// rest. True while it still holds its place among the open connections.
bool ConnectionThreads::converse(TARNIKnet_blockingTcpClient_c& endpoint) {
    ServingThread thread(policy_);
    thread.opened(endpoint);
    Batch batch;
    RequestBlocks requests;
    // A connection taken from the queue at a stop answers what its client
    // has sent, and ends.
    bool stopping = policy_.stopping();
    ConnectionPace pace(ServingPolicy::Clock::now());
    // A receive that filled the batch likely left more: it is read at once.
    bool more = false;
    // Closed by the idle time-out's rule (or a wait that failed).
    bool silent = false;
    while (!stopping) {
        if (!more) {
            // The one wait of a batch: for the peer, the stop and the drain's end.
            const ServingThread::Awaited awaited = thread.awaitPeer(endpoint, pace);
            if (awaited == ServingThread::Awaited::Stop) {
                beginStop();
                stopping = true;
                break;
            }
            if (awaited == ServingThread::Awaited::Closed) {
                silent = true;
                break;
            }
        }
        std::size_t replies = 0;
        const MetricsClock::time_point whole = thread.requestWhole();
        const Received received =
            thread.receive(endpoint, requests, kConnectionBatch, batch.requests, batch.replies,
                           &replies, batch.found);
        if (received == Received::Answered) {
            pace.received(ServingPolicy::Clock::now(), replies > 0, requests.held());
        }
        if (replies > 0) {
            if (!sendReplies(thread, endpoint, batch, replies, whole)) {
                break;
            }
            // The replies have gone: the time to the next request runs from now.
            pace.progressed(ServingPolicy::Clock::now());
        }
        if (received == Received::NoMemory) {
            policy_.outOfMemory();
            break;
        }
        if (received != Received::Answered && received != Received::Nothing) {
            break;
        }
        more = replies == sizeof batch.replies;
        stopping = received == Received::Answered && policy_.stopping();
    }
    // Once its stream ends a connection is served no more, and its place
    // goes to a queued client while it waits for its peer's close.
    bool holdsPlace = true;
    if (stopping) {
        answerWhatWasSent(thread, endpoint, requests, batch);
        policy_.releasePlaceToClose();
        holdsPlace = false;
        thread.endStream(endpoint, batch.requests, static_cast<int>(sizeof batch.requests));
    } else if (silent) {
        // Closed by the idle time-out's rule: a request that crosses the end
        // of the stream is dropped, not met with a reset.
        policy_.releasePlaceToClose();
        holdsPlace = false;
        thread.endStream(endpoint, batch.requests, static_cast<int>(sizeof batch.requests),
                         ServingPolicy::Clock::now() + ServingPolicy::kClosingBound);
    }
    thread.closed();
    return holdsPlace;
}

void ConnectionThreads::beginStop() {
    // The connection threads that wait for a request wait on the stop too.
    policy_.beginStop();
}

void ConnectionThreads::acceptUntilStop(TARNIKnet_blockingTcpServer_c& listener) {
    // Counts the connections turned away.
    ServingThread accepting(policy_);
    bool draining = false;
    for (;;) {
        if (!draining && policy_.stopDue()) {
            // The queue is emptied before the listener closes, within the
            // connections' part of the bound: closing it on the clients
            // waiting there would reset them. A listener a service manager
            // handed over stays open past this process, and the clients
            // queued there are the next instance's.
            beginStop();
            draining = true;
            if (!policy_.takesQueueAtStop()) {
                return;
            }
        }
        // During the drain the stop request is not waited on (its handle
        // stays readable): the wait ends when the drain does.
        const bool inDrain = !draining && tarnik::stopRequested();
        tarnik::TimeValue untilDrainEnds =
            timeUntil(inDrain ? policy_.drainEnd() : ServingPolicy::Clock::now());
        if (draining) {
            if (ServingPolicy::Clock::now() >= policy_.connectionsDeadline() ||
                !policy_.waitForPlaceUntil(policy_.connectionsDeadline())) {
                return;
            }
            if (!connectionWaiting(listener)) {
                policy_.releasePlace();
                return;
            }
        } else if (!policy_.waitForPlace()) {
            continue;  // a stop: the queue is drained
        } else if (!waitForConnection(listener, inDrain ? &untilDrainEnds : nullptr, !inDrain)) {
            policy_.releasePlace();
            continue;
        }
        TARNIKnet_blockingTcpClient_c* endpoint = listener.acceptConnection();
        if (endpoint == nullptr) {
            switch (policy_.acceptFailed(errno, accepting.counter())) {
                case AcceptOutcome::Again: continue;
                case AcceptOutcome::Later: pauseBeforeRetry(draining || inDrain); continue;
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
            policy_.releasePlace();
            policy_.outOfMemory(accepting.counter());
            continue;
        }
        if (!startConnection(handover, accepting, draining)) {
            return;  // the stop's bound for the connections has passed
        }
        if (draining && !policy_.takesQueueAtStop()) {
            return;  // a stop met while the thread waited: the queue is the next instance's
        }
    }
}

bool ConnectionThreads::startConnection(Handover* handover, ServingThread& accepting,
                                        bool& draining) {
    // No thread can start while the system is short of memory or threads:
    // that passes as connections end. Meanwhile this connection waits, and
    // the clients after it wait in the accept queue, as at the limit.
    while (starter_.start(runConnection, handover) != 0) {
        policy_.noThread(accepting.counter());
        if (!draining && policy_.stopDue()) {
            // The connections that end at the stop give their threads back.
            beginStop();
            draining = true;
        }
        if (draining && ServingPolicy::Clock::now() >= policy_.connectionsDeadline()) {
            // Nothing would serve or close it: closed now.
            TARNIKnet_blockingTcpClient_c* endpoint = handover->endpoint;
            delete handover;
            open_.remove(*endpoint);
            delete endpoint;
            policy_.releasePlace();
            return false;
        }
        // During a drain the stop request's handle stays readable: a wait
        // on it would not wait.
        pauseBeforeRetry(draining || tarnik::stopRequested());
    }
    return true;
}
