// Asks the place lookup server for one name: connects, sends one 512-byte
// request block, reads the 512-byte reply block and prints its text.
//
//   query_example HOST PORT NAME
//
// Exit status 0 when a reply came (found or NOT FOUND), 1 on a usage,
// connection or transfer failure.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tarnik/tarnik.h"

namespace {

constexpr int kBlockSize = 512;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: query_example HOST PORT NAME\n");
        return 1;
    }
    const char* host = argv[1];
    const int port = std::atoi(argv[2]);
    const char* name = argv[3];

    // Once per process, before the first endpoint: starts the socket library,
    // the clock and the log, and prints the banner.
    initRuntime();

    TARNIKnet_tcpClient_c connection;
    if (connection.Connect(host, port) <= 0) {
        // Connect has printed why.
        return 1;
    }

    // The request: the name, cut to 511 characters, and NULs up to 512 bytes.
    char request[kBlockSize] = {};
    std::strncpy(request, name, kBlockSize - 1);
    int size = kBlockSize;
    int status = connection.Write(request, &size, TARNIKnet_tcpClient_c::Blocking);
    if (status != TARNIKnet_tcpClient_c::Ok) {
        connection.showStatus(status, size);
        return 1;
    }

    // The reply: exactly 512 bytes, a text ending at its first NUL.
    char reply[kBlockSize + 1] = {};
    size = kBlockSize;
    status = connection.Read(reply, &size, TARNIKnet_tcpClient_c::Blocking);
    if (status != TARNIKnet_tcpClient_c::Ok) {
        connection.showStatus(status, size);
        return 1;
    }
    std::printf("%s\n", reply);
    // The endpoint's destructor closes the connection, which ends the
    // conversation for the server.
    return 0;
}
