#include "support/endpoints.h"

#include "tarnik/net/tcp_server.h"
#include "tarnik/platform/winsock.h"

namespace testsupport {

ConnectedEndpoint::ConnectedEndpoint() {
    ensureRuntime();
    connectResult = endpoint.Connect("127.0.0.1", listener.port());
    if (connectResult > 0) {
        peer = listener.accept();
    }
}

AcceptedEndpoint::AcceptedEndpoint() {
    ensureRuntime();
    TARNIKnet_blockingTcpServer_c server;
    if (server.init(0) != 1) {
        return;
    }
    platform::sockaddr_in address{};
    int size = sizeof address;
    if (platform::getsockname(server.getSocketHandle(),
                              reinterpret_cast<platform::sockaddr*>(&address), &size) != 0) {
        return;
    }
    peer = connectTo(platform::ntohs(address.sin_port));
    if (peer) {
        endpoint.reset(server.acceptConnection());
    }
}

}  // namespace testsupport
