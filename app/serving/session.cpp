#include "app/serving/session.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "app/common/protocol.h"
#include "app/serving/answer_request.h"
#include "app/serving/console.h"
#include "tarnik/net/socket_base.h"
#include "tarnik/net/socket_errors.h"
#include "tarnik/runtime/process.h"

namespace {

// The lines of the accept policy and of connections that could not be
// served: each stands here alone.
constexpr const char* kOutOfDescriptorsLine =
    "out of descriptors while accepting a connection; retrying.\n";
constexpr const char* kOutOfMemoryLine = "out of memory for a connection; it was closed.\n";
constexpr const char* kNoThreadLine =
    "no thread could be started for a new connection; connections wait while it is retried.\n";
constexpr const char* kNotWatchedLine = "a new connection could not be watched; it was closed.\n";
constexpr const char* kAcceptFailedLine = "error occurred while waiting for a connection.\n";

// The stop request's handle as an entry of the library's multi-socket wait:
// readable for good once a stop is requested (negative where none exists).
class StopRequestEntry : public TARNIKnet_socketbase_c {
public:
    StopRequestEntry() : handle_(tarnik::stopRequestHandle()) {}
    int socketHandle() override { return handle_; }

private:
    int handle_;
};

// A dotted quad and its NUL.
constexpr int kAddressText = 16;

// Accepting fails for want of descriptors or memory while the machine is at
// its limits; that passes when connections close, so it is no reason to stop.
bool isExhaustion(int socketError) {
    return socketError == tarnik::kTooManyOpenSockets || socketError == tarnik::kNoBufferSpace;
}

// A client that reset or gave up its connection before it was accepted: the
// socket library reports it to accept (Windows does, some implementations as
// "not connected"; Linux drops it), and it says nothing about the next one.
bool isGoneBeforeAccept(int socketError) {
    return socketError == tarnik::kConnectionReset || socketError == tarnik::kConnectionAborted ||
           socketError == tarnik::kNotConnected;
}

}  // namespace

void AcceptShortage::failed() {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> hold(lock_);
    if (!seen_ || now - last_ >= kQuietGap) {
        consoleLine("%s", line_);
    }
    seen_ = true;
    last_ = now;
}

ServingPolicy::ServingPolicy(ServedList& list, const ServerOptions& options)
    : list_(list),
      options_(options),
      outOfDescriptors_(kOutOfDescriptorsLine),
      outOfMemory_(kOutOfMemoryLine),
      noThread_(kNoThreadLine) {}

bool ServingPolicy::claimPlace() {
    const int limit = options_.maxConnections;
    if (open_.fetch_add(1) >= limit && limit > 0) {
        open_.fetch_sub(1);
        return false;
    }
    return true;
}

bool ServingPolicy::hasRoom() const {
    return options_.maxConnections == 0 || open_.load() < options_.maxConnections;
}

bool ServingPolicy::waitForPlace(Clock::time_point deadline) {
    std::unique_lock<std::mutex> hold(lock_);
    ++waiters_;
    bool claimed = false;
    // During a drain the wait goes on: the stop watcher wakes it when the
    // drain ends.
    const auto done = [&] {
        claimed = claimPlace();
        return claimed || stopDue();
    };
    if (deadline == Clock::time_point::max()) {
        changed_.wait(hold, done);
    } else {
        changed_.wait_until(hold, deadline, done);
    }
    --waiters_;
    return claimed;
}

bool ServingPolicy::waitForPlaceUntil(Clock::time_point deadline) {
    std::unique_lock<std::mutex> hold(lock_);
    ++waiters_;
    bool claimed = false;
    changed_.wait_until(hold, deadline, [&] { return claimed = claimPlace(); });
    --waiters_;
    return claimed;
}

void ServingPolicy::releasePlace() {
    open_.fetch_sub(1);
    // Only a waiter needs the lock: one that tested before this is woken, one
    // that tests after it sees the place given back.
    if (waiters_.load() > 0) {
        wake();
    }
}

void ServingPolicy::releasePlaceToClose() {
    closing_.fetch_add(1);
    releasePlace();
}

void ServingPolicy::endClosing() {
    closing_.fetch_sub(1);
    if (waiters_.load() > 0) {
        wake();
    }
}

void ServingPolicy::wake() {
    // Taken and left so that a waiter between its test and its wait sees it.
    { std::lock_guard<std::mutex> hold(lock_); }
    changed_.notify_all();
}

bool ServingPolicy::waitUntilNoneOpen(Clock::time_point deadline) {
    std::unique_lock<std::mutex> hold(lock_);
    ++waiters_;
    const bool none = changed_.wait_until(
        hold, deadline, [&] { return open_.load() == 0 && closing_.load() == 0; });
    --waiters_;
    return none;
}

AcceptOutcome ServingPolicy::acceptFailed(int socketError, RequestCounter* counter) {
    releasePlace();
    if (socketError == tarnik::kWouldBlock) {
        return AcceptOutcome::Empty;
    }
    if (isGoneBeforeAccept(socketError)) {
        return AcceptOutcome::Again;
    }
    if (socketError == tarnik::kNotEnoughMemory) {
        outOfMemory(counter);  // the library closed the connection
        return AcceptOutcome::Again;
    }
    if (isExhaustion(socketError)) {
        outOfDescriptors_.failed();
        if (counter != nullptr) {
            counter->refused(Refusal::Descriptors);
        }
        return AcceptOutcome::Later;
    }
    failedForGood();
    return AcceptOutcome::End;
}

void ServingPolicy::waitFailed() { failedForGood(); }

void ServingPolicy::failedForGood() {
    // Said once, however many loops meet it.
    if (!failedForGood_.exchange(true)) {
        consoleLine("%s", kAcceptFailedLine);
    }
    tarnik::requestStop();
}

void ServingPolicy::outOfMemory(RequestCounter* refusedOn) {
    outOfMemory_.failed();
    if (refusedOn != nullptr) {
        refusedOn->refused(Refusal::Memory);
    }
}

void ServingPolicy::noThread(RequestCounter* counter) {
    noThread_.failed();
    if (counter != nullptr) {
        counter->refused(Refusal::Threads);
    }
}

void ServingPolicy::notWatched(RequestCounter* counter) {
    consoleLine("%s", kNotWatchedLine);
    if (counter != nullptr) {
        counter->refused(Refusal::Limit);
    }
}

ServingPolicy::Clock::duration ServingPolicy::timeLeft(const ConnectionPace& pace,
                                                       Clock::time_point now) const {
    if (options_.idleTimeoutSeconds <= 0) {
        return Clock::duration::max();
    }
    const Clock::time_point deadline = pace.since() + idleTimeout();
    return deadline > now ? deadline - now : Clock::duration::zero();
}

void ServingPolicy::noteStopRequest() {
    if (requestNoted_.load(std::memory_order_acquire)) {
        return;
    }
    std::call_once(requestOnce_, [this] {
        // A stop the program asked for (accepting failed) has nothing to
        // drain for.
        const bool fromOutside = tarnik::stopRequestSource() != tarnik::StopSource::Program;
        drainEnd_ = Clock::now() + std::chrono::seconds(fromOutside ? options_.drainSeconds : 0);
        if (metrics_ != nullptr) {
            metrics_->setStopping();
        }
        tarnik::notifyServiceManager("STOPPING=1");
        requestNoted_.store(true, std::memory_order_release);
    });
}

bool ServingPolicy::stopDue() {
    if (!tarnik::stopRequested()) {
        return false;
    }
    noteStopRequest();
    return options_.drainSeconds == 0 || Clock::now() >= drainEnd_;
}

void ServingPolicy::beginStop() {
    std::call_once(stopOnce_, [this] {
        const auto now = Clock::now();
        const std::chrono::milliseconds bound = std::chrono::seconds(options_.stopSeconds);
        connectionsDeadline_ = now + bound * 3 / 4;
        stopDeadline_ = now + bound;
        stopping_.store(true, std::memory_order_release);
    });
}

bool ServingPolicy::finish(bool everyConnectionEnded) {
    beginStop();
    const bool written = flushConsole(stopDeadline_);
    return everyConnectionEnded && written;
}

ServingThread::ServingThread(ServingPolicy& policy) : policy_(policy), reader_(policy.list()) {
    if (MetricsRegistry* registry = policy.metrics()) {
        counter_.emplace(*registry);
    }
}

ServingThread::~ServingThread() {
    endTurn();
    endConsoleThread();
}

void ServingThread::opened(TARNIKnet_tcpClient_c& endpoint) {
    // The connection line names the client: its address and its port.
    char address[kAddressText];
    endpoint.getPeerIPText(address);
    consoleConnection(address, endpoint.getPeerPort());
    if (counter_) {
        counter_->accepted();
    }
    if (policy_.options().idleTimeoutSeconds > 0) {
        endpoint.setTimeOutSeconds(policy_.options().idleTimeoutSeconds);
    }
}

int ServingThread::replyTo(const char* request, char* reply, bool* found) {
    int length = 0;
    if (inTurn_) {
        if (turnList_ == nullptr) {
            turnList_ = &reader_.begin();
        }
        length = answerRequest(*turnList_, request, reply, found);
    } else {
        // Held for the lookup alone: the reply block keeps a copy of the text.
        const ListReader::Request lookup(reader_);
        length = answerRequest(lookup.list(), request, reply, found);
    }
    consoleQueried(reply, static_cast<std::size_t>(length));
    return length;
}

Received ServingThread::receive(TARNIKnet_tcpClient_c& endpoint, RequestBlocks& requests,
                                std::size_t blocks, char* in, char* out, std::size_t* replies,
                                bool* found) {
    *replies = 0;
    int count = static_cast<int>(requests.roomFor(blocks));
    const int status = endpoint.ReadNow(in, &count);
    if (status == TARNIKnet_tcpClient_c::NoData) {
        return Received::Nothing;
    }
    if (status == TARNIKnet_tcpClient_c::PeerClosed) {
        return Received::PeerEnded;
    }
    if (status != TARNIKnet_tcpClient_c::Ok) {
        return Received::Failed;
    }
    std::size_t written = 0;
    const bool followed =
        requests.take(in, static_cast<std::size_t>(count), [&](const char* request) {
            char* reply = out + written;
            bool* foundThere = found != nullptr ? found + written / kBlockBytes : nullptr;
            const auto length = static_cast<std::size_t>(replyTo(request, reply, foundThere));
            // The replies of a loop share one buffer: what follows a text is
            // zeroed, so that no other client's reply ever shows through.
            std::memset(reply + length + 1, 0, kBlockBytes - length - 1);
            written += kBlockBytes;
        });
    *replies = written;
    return followed ? Received::Answered : Received::NoMemory;
}

ServingThread::Awaited ServingThread::awaitPeer(TARNIKnet_tcpClient_c& endpoint,
                                                const ConnectionPace& pace) {
    using Clock = ServingPolicy::Clock;
    StopRequestEntry stop;
    TARNIKnet_socketbase_c* entries[] = {&endpoint, nullptr};
    int flags[] = {0, 0};
    for (;;) {
        // Once a stop is requested its handle stays readable: during a drain
        // the wait is on the connection alone, until the drain ends.
        const bool requested = tarnik::stopRequested();
        if (requested && policy_.stopDue()) {
            return Awaited::Stop;
        }
        const Clock::time_point now = Clock::now();
        Clock::duration left = policy_.timeLeft(pace, now);
        if (left == Clock::duration::zero()) {
            return Awaited::Closed;
        }
        if (requested) {
            const Clock::time_point drainEnd = policy_.drainEnd();
            left = std::min(left, drainEnd > now ? drainEnd - now : Clock::duration::zero());
        }
        entries[1] = !requested && stop.socketHandle() > 0 ? &stop : nullptr;
        const bool limited = left != Clock::duration::max();
        tarnik::TimeValue wait{};
        if (limited) {
            // Rounded up, so that the wait does not end just short of the time.
            const auto micro = std::chrono::ceil<std::chrono::microseconds>(left).count();
            wait = tarnik::TimeValue{static_cast<long>(micro / 1000000),
                                     static_cast<long>(micro % 1000000)};
        }
        flags[0] = 0;
        const int ready =
            TARNIKnet_socketbase_c::waitForReadable(entries, flags, 2, limited ? &wait : nullptr);
        if (flags[0] == 1) {
            return Awaited::Readable;
        }
        if (ready == 0 && errno != 0) {
            return Awaited::Closed;  // the wait failed: the connection cannot be followed
        }
        // The stop request, the drain's end or the time: seen at the top.
    }
}

bool ServingThread::dropArrived(TARNIKnet_tcpClient_c& endpoint, char* scratch, int size) {
    // A few reads a call, so that a peer that sends without pause does not
    // hold a loop's turn.
    constexpr int kReadsPerCall = 16;
    for (int reads = 0; reads < kReadsPerCall; ++reads) {
        int count = size;
        const int status = endpoint.ReadNow(scratch, &count);
        if (status == TARNIKnet_tcpClient_c::NoData) {
            return false;
        }
        if (status != TARNIKnet_tcpClient_c::Ok) {
            return true;  // the peer closed, or the connection failed
        }
    }
    return false;
}

bool ServingThread::endStreamNow(TARNIKnet_tcpClient_c& endpoint, char* scratch, int size) {
    endpoint.Shutdown(TARNIKnet_tcpClient_c::Sending);
    return dropArrived(endpoint, scratch, size);
}

void ServingThread::endStream(TARNIKnet_tcpClient_c& endpoint, char* scratch, int size,
                              ServingPolicy::Clock::time_point deadline) {
    if (endStreamNow(endpoint, scratch, size)) {
        return;
    }
    TARNIKnet_socketbase_c* entries[] = {&endpoint};
    while (ServingPolicy::Clock::now() < deadline) {
        tarnik::TimeValue timeout = timeUntil(deadline);
        int readable[] = {0};
        const int ready = TARNIKnet_socketbase_c::waitForReadable(entries, readable, 1, &timeout);
        if (ready == 0 && errno != 0) {
            return;  // nothing to wait on: closed as it is
        }
        if (readable[0] == 1 && dropArrived(endpoint, scratch, size)) {
            return;
        }
    }
}
