#include "tarnik/net/tcp_server.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/poller.h"
#include "platform/service.h"
#include "platform/winsock.h"

namespace {

// The system's largest accept queue: a burst of clients is queued, not
// dropped and retried seconds later.
constexpr int kListenBacklog = platform::WS_SOMAXCONN;

}  // namespace

TARNIKnet_tcpServer_c::TARNIKnet_tcpServer_c()
    : timeOutSeconds(WaitForever), handle(0), listenAddress{}, nonBlocking(false) {
    handle = platform::socket(platform::WS_AF_INET, platform::WS_SOCK_STREAM, 0);
    if (handle == platform::INVALID_SOCKET) {
        // The failures that follow from it do not say why: made before the
        // start (a global, say).
        if (platform::WSAGetLastError() == platform::WSANOTINITIALISED) {
            std::printf(
                "TARNIKnet_tcpServer_c: the runtime is not started: call initRuntime "
                "first\n");
        }
        std::printf("TARNIKnet_tcpServer_c::FAILED. Cannot create socket\n");
    }
    timeOutSeconds = WaitForever;
}

TARNIKnet_tcpServer_c::~TARNIKnet_tcpServer_c() {
    if (handle != 0) {
        close();
    }
}

int TARNIKnet_tcpServer_c::close() {
    int result = 0;
    // Handle 0 never names a socket here: the layer refuses to close it.
    if (handle >= 0) {
        result = platform::closesocket(handle);
    }
    handle = 0;
    return result;
}

int TARNIKnet_tcpServer_c::init(int port) {
    return bindAndListen(port, platform::htonl(platform::WS_INADDR_ANY));
}

int TARNIKnet_tcpServer_c::init(int port, const char* address) {
    std::uint32_t bound = 0;
    if (!tarnik::parseIPv4Address(address, &bound)) {
        std::printf("TARNIKnet_tcpServer_c::init: Not an IPv4 address.\n");
        platform::WSASetLastError(platform::WSAEINVAL);
        errno = platform::WSAEINVAL;
        return 0;
    }
    return bindAndListen(port, bound);
}

int TARNIKnet_tcpServer_c::bindAndListen(int port, std::uint32_t address) {
    setStreamOptions(handle, true,
                     {"TARNIKnet_tcpServer_c::init: Cannot set no delay, you may experience "
                      "sluggish performance.\n",
                      "TARNIKnet_tcpServer_c::init: Cannot reuse port address.\n",
                      "TARNIKnet_tcpServer_c::init: setsockopt: SO_LINGER failed.\n"});
    std::memset(&listenAddress, 0, sizeof listenAddress);
    listenAddress.family = tarnik::kAddressFamilyIPv4;
    listenAddress.address = address;
    listenAddress.port = platform::htons(static_cast<std::uint16_t>(port));
    if (platform::bind(handle, reinterpret_cast<const platform::sockaddr*>(&listenAddress),
                       sizeof listenAddress) < 0) {
        const int error = platform::WSAGetLastError();
        std::printf("TARNIKnet_tcpServer_c::init: Can't bind local address.\n");
        errno = error;
        return 0;
    }
    // For port 0 the system chose one: the record is to name the port bound.
    platform::sockaddr_in bound{};
    int length = sizeof bound;
    if (platform::getsockname(handle, reinterpret_cast<platform::sockaddr*>(&bound), &length) ==
        0) {
        listenAddress.port = bound.sin_port;
    }
    platform::listen(handle, kListenBacklog);
    return 1;
}

bool TARNIKnet_tcpServer_c::waitForPending(const tarnik::TimeValue* timeout) {
    platform::fd_set readSet;
    platform::fdZero(&readSet);
    platform::fdAdd(handle, &readSet);
    platform::timeval limit{};
    if (timeout != nullptr) {
        limit = platform::timevalOf(*timeout);
    }
    const int ready = platform::select(handle + 1, &readSet, nullptr, nullptr,
                                       timeout != nullptr ? &limit : nullptr);
    // errno tells a failure from a time-out.
    errno = ready == platform::SOCKET_ERROR ? platform::WSAGetLastError() : 0;
    return ready > 0 && platform::fdIsSet(handle, &readSet);
}

template <typename Endpoint>
Endpoint* TARNIKnet_tcpServer_c::acceptInto(const char* lingerMessage) {
    tarnik::SocketAddress peer{};
    int length = sizeof peer;
    const int accepted =
        platform::accept(handle, reinterpret_cast<platform::sockaddr*>(&peer), &length);
    if (accepted <= 0) {
        errno = platform::WSAGetLastError();
        return nullptr;
    }
    if (!setLingerOn(accepted)) {
        std::printf("%s", lingerMessage);
    }
    // A want of memory is the caller's to report: the connection, which
    // nothing could serve, is closed, and the error says why there is none.
    auto* endpoint = new (std::nothrow) Endpoint();
    if (endpoint == nullptr) {
        platform::closesocket(accepted);
        platform::WSASetLastError(platform::WSA_NOT_ENOUGH_MEMORY);
        errno = platform::WSA_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    // The endpoint's construction opened a socket of its own; it is to hold
    // only the accepted one.
    endpoint->Close();
    endpoint->setTimeOutSeconds(timeOutSeconds);
    endpoint->setPeerAddress(peer);
    endpoint->setSocketHandle(accepted);
    return endpoint;
}

TARNIKnet_tcpClient_c* TARNIKnet_tcpServer_c::checkForNewConnections(int& seconds) {
    const tarnik::TimeValue timeout{seconds, 0};
    if (!waitForPending(&timeout)) {
        return nullptr;
    }
    return acceptInto<TARNIKnet_tcpClient_c>(
        "TARNIKnet_tcpServer_c::checkForNewConnections: setsockopt: SO_LINGER failed.\n");
}

TARNIKnet_tcpClient_c* TARNIKnet_tcpServer_c::waitForNewConnection() {
    if (!waitForPending(nullptr)) {
        return nullptr;
    }
    return acceptInto<TARNIKnet_tcpClient_c>(
        "TARNIKnet_tcpServer_c::waitForNewConnection: setsockopt: SO_LINGER failed.\n");
}

TARNIKnet_blockingTcpClient_c* TARNIKnet_blockingTcpServer_c::acceptConnection() {
    return acceptInto<TARNIKnet_blockingTcpClient_c>(
        "TARNIKnet_tcpServer_c::checkForNewConnections: setsockopt: SO_LINGER failed.\n");
}

int TARNIKnet_tcpServer_c::setNonBlocking() {
    // A closed endpoint's handle 0 is the number of standard input here; the
    // switch must not reach it.
    if (handle <= 0) {
        errno = platform::WSAENOTSOCK;
        return tarnik::kSocketError;
    }
    platform::u_long nonBlockingMode = 1;
    if (platform::ioctlsocket(handle, platform::WS_FIONBIO, &nonBlockingMode) != 0) {
        errno = platform::WSAGetLastError();
        return tarnik::kSocketError;
    }
    nonBlocking = true;
    return 0;
}

TARNIKnet_tcpClient_c* TARNIKnet_tcpServer_c::acceptNow() {
    // On a blocking socket the accept would wait, which this one never does.
    if (!nonBlocking) {
        errno = platform::WSAEINVAL;
        return nullptr;
    }
    tarnik::SocketAddress peer{};
    int length = sizeof peer;
    const int accepted =
        platform::acceptNonBlocking(handle, reinterpret_cast<platform::sockaddr*>(&peer), &length);
    if (accepted <= 0) {
        errno = platform::WSAGetLastError();
        return nullptr;
    }
    auto* endpoint = new (std::nothrow) TARNIKnet_tcpClient_c(accepted, peer, timeOutSeconds, true);
    if (endpoint == nullptr) {
        // As for the other accepts: the connection is closed, and the
        // library's own number says that memory, not a socket, ran out.
        platform::closesocket(accepted);
        platform::WSASetLastError(platform::WSA_NOT_ENOUGH_MEMORY);
        errno = platform::WSA_NOT_ENOUGH_MEMORY;
    }
    return endpoint;
}

int TARNIKnet_tcpServer_c::inheritedListeners() { return platform::inheritedListenerCount(); }

int TARNIKnet_tcpServer_c::initInherited(int index) {
    const int inherited = platform::adoptInheritedListener(index);
    if (inherited == platform::INVALID_SOCKET) {
        errno = platform::WSAGetLastError();
        return 0;
    }
    if (handle > 0) {
        platform::closesocket(handle);
    }
    handle = inherited;
    nonBlocking = false;
    // As init's: accepted connections take them from the listener.
    setStreamOptions(handle, true,
                     {"TARNIKnet_tcpServer_c::initInherited: Cannot set no delay, you may "
                      "experience sluggish performance.\n",
                      "TARNIKnet_tcpServer_c::initInherited: Cannot reuse port address.\n",
                      "TARNIKnet_tcpServer_c::initInherited: setsockopt: SO_LINGER failed.\n"});
    std::memset(&listenAddress, 0, sizeof listenAddress);
    int length = sizeof listenAddress;
    platform::getsockname(handle, reinterpret_cast<platform::sockaddr*>(&listenAddress), &length);
    return 1;
}

bool TARNIKnet_tcpServer_c::spreadsConnections() { return platform::spreadsConnections(); }

int TARNIKnet_tcpServer_c::sharePort() {
    if (platform::sharePort(handle) != 0) {
        errno = platform::WSAGetLastError();
        return tarnik::kSocketError;
    }
    return 0;
}

void TARNIKnet_tcpServer_c::setSockOptions(int option, int value) {
    if (option == ReadBufferSize || option == WriteBufferSize) {
        setBufferSize(handle, option == ReadBufferSize, value);
    }
}

int TARNIKnet_tcpServer_c::getLocalPort() { return localPortOf(handle); }
