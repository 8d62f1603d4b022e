// Asks the place lookup server for one name as query_example does, and asks
// again on a new connection when the connection ends before the reply came:
// a query changes nothing on the server, so asking twice is harmless, and a
// server that stops (a restart, a roll-out) leaves the requests without a
// reply to their clients.
//
//   resending_query_example HOST PORT NAME
//
// Exit status 0 when a reply came (found or NOT FOUND), 1 on a usage failure
// or when the tries ran out.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "tarnik/tarnik.h"

namespace {

constexpr int kBlockSize = 512;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: resending_query_example HOST PORT NAME\n");
        return 1;
    }
    const char* host = argv[1];
    const int port = std::atoi(argv[2]);
    const char* name = argv[3];
    initRuntime();

    char request[kBlockSize] = {};
    std::strncpy(request, name, kBlockSize - 1);

    // A few connections for the request, with a short pause before each
    // further one; a connection that ends before the reply (PeerClosed, a
    // reset among them, or a socket error) is no reply, and the request is
    // asked again.
    constexpr int kTries = 3;
    char reply[kBlockSize + 1] = {};
    int status = TARNIKnet_tcpClient_c::PeerClosed;
    for (int tries = 0; tries < kTries && status != TARNIKnet_tcpClient_c::Ok; ++tries) {
        if (tries > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100 * tries));
        }
        TARNIKnet_tcpClient_c connection;
        if (connection.Connect(host, port) <= 0) {
            continue;  // a refused connect is a try too
        }
        int size = kBlockSize;
        status = connection.Write(request, &size, TARNIKnet_tcpClient_c::Blocking);
        if (status == TARNIKnet_tcpClient_c::Ok) {
            size = kBlockSize;
            status = connection.Read(reply, &size, TARNIKnet_tcpClient_c::Blocking);
        }
        if (status == TARNIKnet_tcpClient_c::TimedOut) {
            break;  // no end of the connection: not asked again
        }
    }
    if (status != TARNIKnet_tcpClient_c::Ok) {
        std::fprintf(stderr, "no reply after %d tries\n", kTries);
        return 1;
    }
    std::printf("%s\n", reply);
    return 0;
}
