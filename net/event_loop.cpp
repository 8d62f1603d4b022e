/*
 * Keeps sockets, listeners, plain handles and the process's stop and reload requests in one
 * platform poller and hands out the events it finds. The poller lives in a State that open()
 * creates and the destructor frees; until open() succeeds, the other calls fail with WSAEINVAL.
 * Endpoint calls pass the object's current handle straight to the poller, while stop and reload
 * requests go through helpers that also record which handle is watched. Errors end up in errno as
 * socket error numbers.
 */
#include "tarnik/net/event_loop.h"

#include <cerrno>
#include <new>

#include "platform/poller.h"
#include "platform/process.h"
#include "platform/winsock.h"

struct TARNIKnet_eventLoop_c::State {
    platform::Poller poller;
    // The stop and reload requests' handles while they are watched, else 0.
    int stopHandle = 0;
    int reloadHandle = 0;
};

namespace {

// What a loop that is not open answers, as the poller would fail.
int notOpen() {
    // Set here because errorNumberOf and wait take the reason from WSAGetLastError, not from the
    // returned value.
    platform::WSASetLastError(platform::WSAEINVAL);
    return platform::SOCKET_ERROR;
}

// A call of the poller as the loop answers it: 0, or the socket error
// number, also in errno.
int errorNumberOf(int result) {
    if (result == 0) {
        return 0;
    }
    errno = platform::WSAGetLastError();
    return errno;
}

// Watches a request's handle (the stop's, a reload's) as readable with
// token; watched is the handle while it is watched, else 0.
int watchRequests(platform::Poller& poller, int handle, int& watched, std::uint64_t token) {
    if (handle <= 0) {
        return errorNumberOf(notOpen());
    }
    // A second watch takes the new token, as change would.
    const int result =
        errorNumberOf(watched > 0 ? poller.change(handle, platform::kPollReadable, token)
                                  : poller.add(handle, platform::kPollReadable, token));
    // Recorded only once the poller has accepted it: after a failed first add, watched stays 0 and
    // the next call tries add again, not change.
    if (result == 0) {
        watched = handle;
    }
    return result;
}

// Removes the handle recorded by the watch rather than asking for it anew. The record is cleared
// only on success, so a failed removal can be repeated; a forget with nothing watched fails with
// WSAENOTSOCK.
int forgetRequests(platform::Poller& poller, int& watched) {
    if (watched <= 0) {
        platform::WSASetLastError(platform::WSAENOTSOCK);
        return errorNumberOf(platform::SOCKET_ERROR);
    }
    const int result = errorNumberOf(poller.remove(watched));
    if (result == 0) {
        watched = 0;
    }
    return result;
}

}  // namespace

TARNIKnet_eventLoop_c::TARNIKnet_eventLoop_c() : state_(nullptr) {}

TARNIKnet_eventLoop_c::~TARNIKnet_eventLoop_c() { delete state_; }

// A repeated call answers 0 and keeps the watches already made. state_ is set only after the
// poller has opened, so a non-null state_ means an open poller, and a failed call can be tried
// again.
int TARNIKnet_eventLoop_c::open() {
    if (state_ != nullptr) {
        return 0;
    }
    State* state = new (std::nothrow) State;
    if (state == nullptr) {
        errno = platform::WSAENOBUFS;
        return errno;
    }
    if (const int error = state->poller.open(); error != 0) {
        delete state;
        // Set after the delete, since freeing the state could change errno.
        errno = error;
        return error;
    }
    state_ = state;
    return 0;
}

// Only the handle's number reaches the poller. A client's Close sets its handle to 0, so call
// forget before Close, or the removal names a different handle.
int TARNIKnet_eventLoop_c::watch(TARNIKnet_tcpClient_c& connection, unsigned wanted,
                                 std::uint64_t token) {
    return errorNumberOf(state_ == nullptr
                             ? notOpen()
                             : state_->poller.add(connection.socketHandle(), wanted, token));
}

int TARNIKnet_eventLoop_c::watch(TARNIKnet_tcpServer_c& listener, unsigned wanted,
                                 std::uint64_t token) {
    return errorNumberOf(state_ == nullptr
                             ? notOpen()
                             : state_->poller.add(listener.getSocketHandle(), wanted, token));
}

int TARNIKnet_eventLoop_c::change(TARNIKnet_tcpClient_c& connection, unsigned wanted,
                                  std::uint64_t token) {
    return errorNumberOf(state_ == nullptr
                             ? notOpen()
                             : state_->poller.change(connection.socketHandle(), wanted, token));
}

int TARNIKnet_eventLoop_c::change(TARNIKnet_tcpServer_c& listener, unsigned wanted,
                                  std::uint64_t token) {
    return errorNumberOf(state_ == nullptr
                             ? notOpen()
                             : state_->poller.change(listener.getSocketHandle(), wanted, token));
}

int TARNIKnet_eventLoop_c::forget(TARNIKnet_tcpClient_c& connection) {
    return errorNumberOf(state_ == nullptr ? notOpen()
                                           : state_->poller.remove(connection.socketHandle()));
}

int TARNIKnet_eventLoop_c::forget(TARNIKnet_tcpServer_c& listener) {
    return errorNumberOf(state_ == nullptr ? notOpen()
                                           : state_->poller.remove(listener.getSocketHandle()));
}

int TARNIKnet_eventLoop_c::watchHandle(int handle, std::uint64_t token) {
    return errorNumberOf(
        state_ == nullptr ? notOpen() : state_->poller.add(handle, platform::kPollReadable, token));
}

int TARNIKnet_eventLoop_c::watchStopRequests(std::uint64_t token) {
    return state_ == nullptr ? errorNumberOf(notOpen())
                             : watchRequests(state_->poller, platform::stopRequestHandle(),
                                             state_->stopHandle, token);
}

int TARNIKnet_eventLoop_c::forgetStopRequests() {
    return state_ == nullptr ? errorNumberOf(notOpen())
                             : forgetRequests(state_->poller, state_->stopHandle);
}

int TARNIKnet_eventLoop_c::watchReloadRequests(std::uint64_t token) {
    return state_ == nullptr ? errorNumberOf(notOpen())
                             : watchRequests(state_->poller, platform::reloadRequestHandle(),
                                             state_->reloadHandle, token);
}

int TARNIKnet_eventLoop_c::forgetReloadRequests() {
    return state_ == nullptr ? errorNumberOf(notOpen())
                             : forgetRequests(state_->poller, state_->reloadHandle);
}

// Does not go through errorNumberOf, which would take a positive count for a failure: three ready
// events must come back as 3, and 0 is no error.
int TARNIKnet_eventLoop_c::wait(tarnik::ReadyEvent* events, int capacity, int timeoutMs) {
    const int count =
        state_ == nullptr ? notOpen() : state_->poller.wait(events, capacity, timeoutMs);
    if (count < 0) {
        errno = platform::WSAGetLastError();
        return tarnik::kSocketError;
    }
    return count;
}
