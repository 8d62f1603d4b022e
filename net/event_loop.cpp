#include "tarnik/net/event_loop.h"

#include <cerrno>
#include <new>

#include "platform/poller.h"
#include "platform/process.h"
#include "platform/winsock.h"

struct TARNIKnet_eventLoop_c::State {
    platform::Poller poller;
    // The stop request's handle while it is watched, else 0.
    int stopHandle = 0;
};

namespace {

// What a loop that is not open answers, as the poller would fail.
int notOpen() {
    platform::WSASetLastError(platform::WSAEINVAL);
    return platform::SOCKET_ERROR;
}

// A call of the poller as the loop answers it: 0, or the socket error
// number, also in errno.
int answer(int result) {
    if (result == 0) {
        return 0;
    }
    errno = platform::WSAGetLastError();
    return errno;
}

}  // namespace

TARNIKnet_eventLoop_c::TARNIKnet_eventLoop_c() : state_(nullptr) {}

TARNIKnet_eventLoop_c::~TARNIKnet_eventLoop_c() { delete state_; }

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
        errno = error;
        return error;
    }
    state_ = state;
    return 0;
}

int TARNIKnet_eventLoop_c::watch(TARNIKnet_tcpClient_c& connection, unsigned wanted,
                                 std::uint64_t token) {
    return answer(state_ == nullptr ? notOpen()
                                    : state_->poller.add(connection.socketHandle(), wanted, token));
}

int TARNIKnet_eventLoop_c::watch(TARNIKnet_tcpServer_c& listener, unsigned wanted,
                                 std::uint64_t token) {
    return answer(state_ == nullptr
                      ? notOpen()
                      : state_->poller.add(listener.getSocketHandle(), wanted, token));
}

int TARNIKnet_eventLoop_c::change(TARNIKnet_tcpClient_c& connection, unsigned wanted,
                                  std::uint64_t token) {
    return answer(state_ == nullptr
                      ? notOpen()
                      : state_->poller.change(connection.socketHandle(), wanted, token));
}

int TARNIKnet_eventLoop_c::change(TARNIKnet_tcpServer_c& listener, unsigned wanted,
                                  std::uint64_t token) {
    return answer(state_ == nullptr
                      ? notOpen()
                      : state_->poller.change(listener.getSocketHandle(), wanted, token));
}

int TARNIKnet_eventLoop_c::forget(TARNIKnet_tcpClient_c& connection) {
    return answer(state_ == nullptr ? notOpen() : state_->poller.remove(connection.socketHandle()));
}

int TARNIKnet_eventLoop_c::forget(TARNIKnet_tcpServer_c& listener) {
    return answer(state_ == nullptr ? notOpen()
                                    : state_->poller.remove(listener.getSocketHandle()));
}

int TARNIKnet_eventLoop_c::watchStopRequests(std::uint64_t token) {
    const int handle = platform::stopRequestHandle();
    if (state_ == nullptr || handle <= 0) {
        return answer(notOpen());
    }
    // A second watch takes the new token, as change would.
    const int result = answer(state_->stopHandle > 0
                                  ? state_->poller.change(handle, platform::kPollReadable, token)
                                  : state_->poller.add(handle, platform::kPollReadable, token));
    if (result == 0) {
        state_->stopHandle = handle;
    }
    return result;
}

int TARNIKnet_eventLoop_c::forgetStopRequests() {
    if (state_ == nullptr) {
        return answer(notOpen());
    }
    if (state_->stopHandle <= 0) {
        platform::WSASetLastError(platform::WSAENOTSOCK);
        return answer(platform::SOCKET_ERROR);
    }
    const int result = answer(state_->poller.remove(state_->stopHandle));
    if (result == 0) {
        state_->stopHandle = 0;
    }
    return result;
}

int TARNIKnet_eventLoop_c::wait(tarnik::ReadyEvent* events, int capacity, int timeoutMs) {
    const int count =
        state_ == nullptr ? notOpen() : state_->poller.wait(events, capacity, timeoutMs);
    if (count < 0) {
        errno = platform::WSAGetLastError();
        return tarnik::kSocketError;
    }
    return count;
}
