#include "app/serving/connections.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "tarnik/net/socket_base.h"
#include "tarnik/runtime/process.h"

namespace {

// A handle for the multi-socket wait, which takes endpoints: a listener's
// socket, a connection's, or the stop request's.
class Waitable : public TARNIKnet_socketbase_c {
public:
    explicit Waitable(int handle) : handle_(handle) {}
    int socketHandle() override { return handle_; }

private:
    int handle_;
};

// Whether the handle has something to read now (data, the peer's end of the
// stream, a pending connection), without waiting.
bool readableNow(Waitable& entry) {
    TARNIKnet_socketbase_c* entries[] = {&entry};
    int flags[] = {0};
    tarnik::TimeValue now{0, 0};
    return TARNIKnet_socketbase_c::waitForReadable(entries, flags, 1, &now) == 1 && flags[0] == 1;
}

}  // namespace

bool OpenConnections::add(TARNIKnet_tcpClient_c& endpoint) {
    std::lock_guard<std::mutex> hold(lock_);
    return open_.push(Open{&endpoint, endpoint.socketHandle()});
}

void OpenConnections::remove(TARNIKnet_tcpClient_c& endpoint) {
    std::lock_guard<std::mutex> hold(lock_);
    Open* const at = std::find_if(open_.begin(), open_.end(),
                                  [&](const Open& open) { return open.endpoint == &endpoint; });
    if (at != open_.end()) {
        *at = open_.back();
        open_.pop();
    }
}

bool waitForConnection(TARNIKnet_tcpServer_c& listener, tarnik::TimeValue* timeout,
                       bool watchStop) {
    Waitable listening(listener.getSocketHandle());
    const int stopHandle = watchStop ? tarnik::stopRequestHandle() : -1;
    Waitable stop(stopHandle);
    TARNIKnet_socketbase_c* entries[] = {&listening, stopHandle > 0 ? &stop : nullptr};
    int flags[] = {0, 0};
    if (TARNIKnet_socketbase_c::waitForReadable(entries, flags, 2, timeout) == 0 && errno != 0) {
        // Nothing to wait on: the accept that follows waits instead.
        return !watchStop || !tarnik::stopRequested();
    }
    return flags[0] == 1 && (!watchStop || !tarnik::stopRequested());
}

bool connectionWaiting(TARNIKnet_tcpServer_c& listener) {
    Waitable listening(listener.getSocketHandle());
    return readableNow(listening);
}

void waitForStopRequest(tarnik::TimeValue& timeout) {
    const int stopHandle = tarnik::stopRequestHandle();
    if (stopHandle <= 0) {
        // No request can come: only the time passes.
        std::this_thread::sleep_for(std::chrono::seconds(timeout.seconds) +
                                    std::chrono::microseconds(timeout.microseconds));
        return;
    }
    Waitable stop(stopHandle);
    TARNIKnet_socketbase_c* entries[] = {&stop};
    int flags[] = {0};
    TARNIKnet_socketbase_c::waitForReadable(entries, flags, 1, &timeout);
}
