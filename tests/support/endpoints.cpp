/*
 * Sets up connections over loopback in which a library endpoint faces a peer the test holds. Each
 * constructor goes step by step and stops at the first failure, leaving the later members unset.
 * EndpointWithPeer builds one of the three kinds and offers its two sides in the same way for
 * each.
 */
#include "support/endpoints.h"

#include "support/console.h"
#include "support/surface_sockets.h"

#include "tarnik/net/tcp_server.h"

namespace testsupport {

bool libraryConnects(const char* address, int port) {
    StdoutCapture console;
    TARNIKnet_tcpClient_c client;
    const bool connected = client.Connect(address, port) > 0;
    console.finish();
    return connected;
}

ConnectedEndpoint::ConnectedEndpoint() {
    ensureRuntime();
    connectResult = endpoint.Connect("127.0.0.1", listener.port());
    if (connectResult > 0) {
        peer = listener.accept();
    }
}

AcceptedEndpoint::AcceptedEndpoint() {
    ensureRuntime();
    // The server lives only in this constructor, while the accepted endpoint stays with the
    // object.
    TARNIKnet_blockingTcpServer_c server;
    if (server.init(0) != 1) {
        return;
    }
    // Port 0 leaves the choice to the system, so the real number is read back from the socket.
    const int port = boundPort(server.getSocketHandle());
    if (port <= 0) {
        return;
    }
    // One thread can do both sides: the system completes the connection in the listen queue before
    // it is accepted.
    peer = connectTo(port);
    if (peer) {
        endpoint.reset(server.acceptConnection());
    }
}

AcceptedNowEndpoint::AcceptedNowEndpoint() {
    ensureRuntime();
    if (listener.init(0) != 1 || listener.setNonBlocking() != 0) {
        return;
    }
    peer = connectTo(listener.getLocalPort());
    // acceptNow does not wait: the connection is awaited first.
    if (peer && waitReadable(listener.getSocketHandle())) {
        endpoint.reset(listener.acceptNow());
    }
}

EndpointWithPeer::EndpointWithPeer(EndpointKind kind) {
    // The endpoint and peer pointers lead into the object created here, which the matching member
    // owns and keeps alive.
    switch (kind) {
        case EndpointKind::Accepted:
            accepted_ = std::make_unique<AcceptedEndpoint>();
            ready_ = accepted_->ready();
            endpoint = accepted_->endpoint.get();
            peer_ = &accepted_->peer;
            break;
        case EndpointKind::AcceptedNow:
            acceptedNow_ = std::make_unique<AcceptedNowEndpoint>();
            ready_ = acceptedNow_->ready();
            endpoint = acceptedNow_->endpoint.get();
            peer_ = &acceptedNow_->peer;
            break;
        case EndpointKind::Connected:
            connected_ = std::make_unique<ConnectedEndpoint>();
            ready_ = connected_->ready();
            endpoint = &connected_->endpoint;
            peer_ = &connected_->peer;
            break;
    }
    if (ready_) {
        sendAtOnce(peer_->get());
    }
}

}  // namespace testsupport
