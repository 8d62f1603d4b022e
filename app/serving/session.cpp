#include "app/serving/session.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "app/common/protocol.h"
#include "app/serving/answer_request.h"
#include "app/serving/console.h"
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

ServingSession::ServingSession(ServedList& list, const ServerOptions& options)
    : list_(list),
      options_(options),
      outOfDescriptors_(kOutOfDescriptorsLine),
      outOfMemory_(kOutOfMemoryLine),
      noThread_(kNoThreadLine) {}

bool ServingSession::claimPlace() {
    const int limit = options_.maxConnections;
    if (open_.fetch_add(1) >= limit && limit > 0) {
        open_.fetch_sub(1);
        return false;
    }
    return true;
}

bool ServingSession::hasRoom() const {
    return options_.maxConnections == 0 || open_.load() < options_.maxConnections;
}

bool ServingSession::waitForPlace(Clock::time_point deadline) {
    std::unique_lock<std::mutex> hold(lock_);
    ++waiters_;
    bool claimed = false;
    const auto done = [&] {
        claimed = claimPlace();
        return claimed || tarnik::stopRequested();
    };
    if (deadline == Clock::time_point::max()) {
        changed_.wait(hold, done);
    } else {
        changed_.wait_until(hold, deadline, done);
    }
    --waiters_;
    return claimed;
}

bool ServingSession::waitForPlaceUntil(Clock::time_point deadline) {
    std::unique_lock<std::mutex> hold(lock_);
    ++waiters_;
    bool claimed = false;
    changed_.wait_until(hold, deadline, [&] { return claimed = claimPlace(); });
    --waiters_;
    return claimed;
}

void ServingSession::releasePlace() {
    open_.fetch_sub(1);
    // Only a waiter needs the lock: one that tested before this is woken, one
    // that tests after it sees the place given back.
    if (waiters_.load() > 0) {
        wake();
    }
}

void ServingSession::wake() {
    // Taken and left so that a waiter between its test and its wait sees it.
    { std::lock_guard<std::mutex> hold(lock_); }
    changed_.notify_all();
}

bool ServingSession::waitUntilNoneOpen(Clock::time_point deadline) {
    std::unique_lock<std::mutex> hold(lock_);
    ++waiters_;
    const bool none = changed_.wait_until(hold, deadline, [&] { return open_.load() == 0; });
    --waiters_;
    return none;
}

AcceptOutcome ServingSession::acceptFailed(int socketError, RequestCounter* counter) {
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

void ServingSession::waitFailed() { failedForGood(); }

void ServingSession::failedForGood() {
    // Said once, however many loops meet it.
    if (!failedForGood_.exchange(true)) {
        consoleLine("%s", kAcceptFailedLine);
    }
    tarnik::requestStop();
}

void ServingSession::outOfMemory(RequestCounter* refusedOn) {
    outOfMemory_.failed();
    if (refusedOn != nullptr) {
        refusedOn->refused(Refusal::Memory);
    }
}

void ServingSession::noThread(RequestCounter* counter) {
    noThread_.failed();
    if (counter != nullptr) {
        counter->refused(Refusal::Threads);
    }
}

void ServingSession::notWatched(RequestCounter* counter) {
    consoleLine("%s", kNotWatchedLine);
    if (counter != nullptr) {
        counter->refused(Refusal::Limit);
    }
}

ServingSession::Clock::duration ServingSession::timeLeft(const ConnectionPace& pace,
                                                         Clock::time_point now) const {
    if (options_.idleTimeoutSeconds <= 0) {
        return Clock::duration::max();
    }
    const Clock::time_point deadline = pace.since() + idleTimeout();
    return deadline > now ? deadline - now : Clock::duration::zero();
}

void ServingSession::beginStop() {
    std::call_once(stopOnce_, [this] {
        const auto now = Clock::now();
        const std::chrono::milliseconds bound = std::chrono::seconds(options_.stopSeconds);
        connectionsDeadline_ = now + bound * 3 / 4;
        stopDeadline_ = now + bound;
        stopping_.store(true, std::memory_order_release);
    });
}

bool ServingSession::finish(bool everyConnectionEnded) {
    beginStop();
    const bool written = flushConsole(stopDeadline_);
    return everyConnectionEnded && written;
}

SessionThread::SessionThread(ServingSession& session) : session_(session), reader_(session.list()) {
    if (MetricsRegistry* registry = session.metrics()) {
        counter_.emplace(*registry);
    }
}

SessionThread::~SessionThread() {
    endTurn();
    endConsoleThread();
}

void SessionThread::opened(TARNIKnet_tcpClient_c& endpoint) {
    // The connection line names the client: its address and its port.
    char address[kAddressText];
    endpoint.getPeerIPText(address);
    consoleConnection(address, endpoint.getPeerPort());
    if (counter_) {
        counter_->accepted();
    }
    if (session_.options().idleTimeoutSeconds > 0) {
        endpoint.setTimeOutSeconds(session_.options().idleTimeoutSeconds);
    }
}

int SessionThread::answer(const char* request, char* reply, bool* found) {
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

Received SessionThread::receive(TARNIKnet_tcpClient_c& endpoint, RequestBlocks& requests,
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
            const auto length = static_cast<std::size_t>(answer(request, reply, foundThere));
            // The replies of a loop share one buffer: what follows a text is
            // zeroed, so that no other client's reply ever shows through.
            std::memset(reply + length + 1, 0, kBlockBytes - length - 1);
            written += kBlockBytes;
        });
    *replies = written;
    return followed ? Received::Answered : Received::NoMemory;
}

bool SessionThread::awaitPeer(TARNIKnet_tcpClient_c& endpoint, const ConnectionPace& pace) {
    TARNIKnet_socketbase_c* entries[] = {&endpoint};
    int flags[] = {0};
    for (;;) {
        const ServingSession::Clock::duration left =
            session_.timeLeft(pace, ServingSession::Clock::now());
        if (left == ServingSession::Clock::duration::zero()) {
            return false;
        }
        const bool limited = left != ServingSession::Clock::duration::max();
        tarnik::TimeValue wait{};
        if (limited) {
            // Rounded up, so that the wait does not end just short of the time.
            const auto micro = std::chrono::ceil<std::chrono::microseconds>(left).count();
            wait = tarnik::TimeValue{static_cast<long>(micro / 1000000),
                                     static_cast<long>(micro % 1000000)};
        }
        if (TARNIKnet_socketbase_c::waitForReadable(entries, flags, 1, limited ? &wait : nullptr) ==
            1) {
            return true;
        }
        if (errno != 0) {
            return false;  // the wait failed: the connection cannot be followed
        }
    }
}

void SessionThread::endStream(TARNIKnet_tcpClient_c& endpoint, char* scratch, int size) {
    endpoint.Shutdown(TARNIKnet_tcpClient_c::Sending);
    const ServingSession::Clock::time_point deadline = session_.connectionsDeadline();
    for (int count = size; ServingSession::Clock::now() < deadline &&
                           endpoint.ReadNow(scratch, &count) == TARNIKnet_tcpClient_c::Ok;
         count = size) {
    }
}
