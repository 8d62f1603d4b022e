// A single-threaded echo server: one thread serves up to 64 clients by
// waiting on all of them at once with waitForReadable.
//
//   echo_server [PORT]
//
// PORT 0, or none, lets the system pick one; the port is printed as
// "echo server listening on <port>". Clients send messages of exactly 64
// bytes and get each one back unchanged, in order. A fixed size keeps the
// loop simple: a readable client has a message (or part of one) waiting, and
// Read collects exactly one. A client that leaves a message unfinished, or
// stops taking its echoes, for kStallSeconds is dropped, since it holds up
// everybody else while it stalls.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "tarnik/tarnik.h"

namespace {

constexpr int kMessageSize = 64;
constexpr int kStallSeconds = 5;
// The wait watches at most 64 handles: the clients and, while there is room
// for one more, the listening endpoint.
constexpr int kMaxClients = 64;

// waitForReadable asks every entry for its handle through socketHandle(). A
// listening endpoint keeps the base class's answer (0), so the listener takes
// part in the wait through this small entry that answers its real handle.
class ListenerEntry : public TARNIKnet_socketbase_c {
public:
    explicit ListenerEntry(const TARNIKnet_tcpServer_c& listener) : server(listener) {}
    int socketHandle() override { return server.getSocketHandle(); }

private:
    const TARNIKnet_tcpServer_c& server;
};

// The port init bound: the one the system chose when it was given 0. The
// address record holds it in network byte order, high byte first.
int boundPort(const TARNIKnet_tcpServer_c& server) {
    unsigned char bytes[2];
    std::memcpy(bytes, &server.getListenAddress().port, sizeof bytes);
    return bytes[0] << 8 | bytes[1];
}

// Echoes one message: false when the client has gone or stalled.
bool echoOne(TARNIKnet_tcpClient_c& client) {
    char message[kMessageSize];
    int count = kMessageSize;
    if (client.Read(message, &count, TARNIKnet_tcpClient_c::Blocking) !=
        TARNIKnet_tcpClient_c::Ok) {
        return false;
    }
    return client.Write(message, &count, TARNIKnet_tcpClient_c::Blocking) ==
           TARNIKnet_tcpClient_c::Ok;
}

}  // namespace

int main(int argc, char** argv) {
    const int port = argc > 1 ? std::atoi(argv[1]) : 0;

    // Once per process, before the first endpoint.
    initRuntime();

    TARNIKnet_tcpServer_c server;
    if (server.init(port) != 1) {
        return 1;
    }
    std::printf("echo server listening on %d\n", boundPort(server));
    std::fflush(stdout);

    ListenerEntry listener(server);
    std::array<std::unique_ptr<TARNIKnet_tcpClient_c>, kMaxClients> clients;
    for (;;) {
        // The clients' slots (null where free) and then the listener, unless
        // all slots are taken: new clients then wait in the listen queue
        // until somebody leaves.
        std::array<TARNIKnet_socketbase_c*, kMaxClients + 1> entries{};
        std::array<int, kMaxClients + 1> readable{};
        int count = 0;
        bool roomLeft = false;
        for (auto& client : clients) {
            entries[count++] = client.get();
            roomLeft = roomLeft || client == nullptr;
        }
        if (roomLeft) {
            entries[count++] = &listener;
        }

        // Without a time limit the wait answers 0 only when it fails.
        if (TARNIKnet_socketbase_c::waitForReadable(entries.data(), readable.data(), count,
                                                    nullptr) == 0) {
            std::printf("echo server: the wait failed\n");
            return 1;
        }

        for (int i = 0; i < kMaxClients; ++i) {
            if (clients[i] != nullptr && readable[i] == 1 && !echoOne(*clients[i])) {
                clients[i].reset();  // closes the connection
            }
        }

        if (roomLeft && readable[kMaxClients] == 1) {
            int noWait = 0;
            std::unique_ptr<TARNIKnet_tcpClient_c> client(server.checkForNewConnections(noWait));
            if (client != nullptr) {
                // Bounds every wait of the client's Read and Write: without
                // it a client that stops taking its echoes would hold the
                // one thread in a Write for as long as it pleases.
                client->setTimeOutSeconds(kStallSeconds);
                // The accept turns linger on for 1000 seconds, which makes
                // closing a stalled client wait for it; one thread cannot
                // afford that, so the system finishes closes on its own.
                client->setLinger(false, 0);
                for (auto& slot : clients) {
                    if (slot == nullptr) {
                        slot = std::move(client);
                        break;
                    }
                }
            }
        }
    }
}
