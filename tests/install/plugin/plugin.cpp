// A plugin on the library's static archive: one message over a connection
// within the process, through the library's endpoints.
#include <tarnik/tarnik.h>

#include <cstring>
#include <memory>

// The bytes the message came through with, or -1.
extern "C" int tarnikPluginRoundTrip() {
    initRuntime();
    TARNIKnet_tcpServer_c server;
    if (server.init(0) != 1) {
        return -1;
    }
    TARNIKnet_tcpClient_c client;
    if (client.Connect("127.0.0.1", server.getLocalPort()) <= 0) {
        return -1;
    }
    int seconds = 60;
    std::unique_ptr<TARNIKnet_tcpClient_c> peer(server.checkForNewConnections(seconds));
    if (peer == nullptr) {
        return -1;
    }
    char message[] = "from the plugin";
    int count = sizeof message;
    if (client.Write(message, &count, TARNIKnet_tcpClient_c::Blocking) !=
        TARNIKnet_tcpClient_c::Ok) {
        return -1;
    }
    char received[sizeof message] = {};
    count = sizeof received;
    if (peer->Read(received, &count, TARNIKnet_tcpClient_c::Blocking) !=
            TARNIKnet_tcpClient_c::Ok ||
        std::memcmp(received, message, sizeof message) != 0) {
        return -1;
    }
    return count;
}
