// Library endpoints on one end of a loopback connection, with the raw socket
// of the other end, for the socket layer's tests.
#pragma once

#include <memory>

#include "support/sockets.h"
#include "tarnik/net/tcp_client.h"
#include "tarnik/net/tcp_server.h"

namespace testsupport {

// Whether the library's client connects to port at address, a dotted IPv4
// address of this machine ("127.0.0.2", say, to learn whether a listener
// bound one address alone); its messages are kept off the console.
bool libraryConnects(const char* address, int port);

// A library client that connected with Connect to a raw listener.
struct ConnectedEndpoint {
    ConnectedEndpoint();
    bool ready() const { return connectResult > 0 && peer; }
    int fd() { return endpoint.socketHandle(); }

    RawListener listener;
    TARNIKnet_tcpClient_c endpoint;
    Descriptor peer;
    int connectResult = -1;
};

// An endpoint the library's server accepted from a raw peer.
struct AcceptedEndpoint {
    AcceptedEndpoint();
    bool ready() const { return endpoint != nullptr && peer; }
    int fd() const { return endpoint->socketHandle(); }

    std::unique_ptr<TARNIKnet_tcpClient_c> endpoint;
    Descriptor peer;
};

// An endpoint taken as an event loop takes it: a library listener in
// non-blocking mode accepted it with acceptNow from a raw peer. The listener
// stays, for tests that watch it too.
struct AcceptedNowEndpoint {
    AcceptedNowEndpoint();
    bool ready() const { return endpoint != nullptr && peer; }
    int fd() const { return endpoint->socketHandle(); }
    int port() { return listener.getLocalPort(); }

    TARNIKnet_tcpServer_c listener;
    std::unique_ptr<TARNIKnet_tcpClient_c> endpoint;
    Descriptor peer;
};

// How a library endpoint came to be: accepted by the library's server from
// a raw peer (acceptConnection: blocking mode), accepted as an event loop
// accepts (acceptNow: non-blocking mode), or connected by the library's
// client to a raw listener (Connect: blocking mode).
enum class EndpointKind { Accepted, AcceptedNow, Connected };

// A library endpoint of a kind, with the raw peer at the other end, which
// sends every piece at once, so that pieces stay pieces.
class EndpointWithPeer {
public:
    explicit EndpointWithPeer(EndpointKind kind);
    bool ready() const { return ready_; }
    int fd() const { return endpoint->socketHandle(); }
    Descriptor& peer() { return *peer_; }

    TARNIKnet_tcpClient_c* endpoint = nullptr;

private:
    std::unique_ptr<AcceptedEndpoint> accepted_;
    std::unique_ptr<AcceptedNowEndpoint> acceptedNow_;
    std::unique_ptr<ConnectedEndpoint> connected_;
    Descriptor* peer_ = nullptr;
    bool ready_ = false;
};

}  // namespace testsupport
