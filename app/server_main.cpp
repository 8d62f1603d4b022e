// The place lookup server: loads and prints the list, starts the runtime,
// listens, and serves every connection on a thread of its own.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/console.h"
#include "app/place_list.h"
#include "app/query.h"
#include "tarnik.h"

WoEIDList placeList;
TARNIKts_thread_c connectionStarter;

namespace {

constexpr int kDefaultPort = 7002;
constexpr const char* kListFile = "WOEIDLIST.csv";
constexpr int kTextBuffer = 256;
constexpr std::chrono::milliseconds kAcceptRetryDelay{50};

// Accepting fails for want of descriptors or memory while the machine is at
// its limits; that passes when connections close, so it is no reason to stop.
bool isExhaustion(int socketError) {
    return socketError == platform::WSAEMFILE || socketError == platform::WSAENOBUFS;
}

}  // namespace

unsigned serveConnection(void* argument) {
    auto* endpoint = static_cast<TARNIKnet_blockingTcpClient_c*>(argument);
    if (endpoint == nullptr) {
        return 0;
    }
    // The connection line names the client: its address and its port.
    char clientAddress[kTextBuffer];
    char clientPort[kTextBuffer];
    endpoint->getPeerIPText(clientAddress);
    std::snprintf(clientPort, sizeof clientPort, "%d", endpoint->getPeerPort());
    consoleLine("\n\nnew connection from %s %s\n", clientAddress, clientPort);

    char buffer[kBlockSize];
    // Zeroed once, so that no byte of the thread's stack ever reaches a peer.
    char sendbuffer[kBlockSize] = {};
    int size = kBlockSize;
    int status = endpoint->Read(buffer, &size, TARNIKnet_tcpClient_c::Blocking);
    while (status == TARNIKnet_tcpClient_c::Ok) {
        answerRequest(placeList, buffer, sendbuffer);
        consoleLine("queried %s\n", sendbuffer);
        size = kBlockSize;
        endpoint->Write(sendbuffer, &size, TARNIKnet_tcpClient_c::Blocking);
        size = kBlockSize;
        status = endpoint->Read(buffer, &size, TARNIKnet_tcpClient_c::Blocking);
    }
    delete endpoint;
    return 0;
}

void acceptLoop() {
    bool exhausted = false;
    for (;;) {
        TARNIKnet_blockingTcpClient_c* endpoint = placeList.server->acceptConnection();
        if (endpoint == nullptr) {
            if (!isExhaustion(platform::WSAGetLastError())) {
                std::printf("error occurred while waiting for a connection.\n");
                return;
            }
            // Wait a little rather than spin; the pending clients stay queued.
            if (!exhausted) {
                std::printf("out of descriptors while accepting a connection; retrying.\n");
                exhausted = true;
            }
            std::this_thread::sleep_for(kAcceptRetryDelay);
            continue;
        }
        exhausted = false;
        if (connectionStarter.start(serveConnection, endpoint) != 0) {
            // Nothing would serve or close it: close it now and go on.
            delete endpoint;
            std::printf("no thread could be started for a new connection; it was closed.\n");
        }
    }
}

int main(int argc, char** argv) {
    placeList.load(kListFile);
    placeList.printAll();
    initRuntime();
    int port = kDefaultPort;
    if (argc > 1) {
        port = std::atoi(argv[1]);
    }
    placeList.server = new TARNIKnet_blockingTcpServer_c();
    if (placeList.server->init(port) == 0) {
        std::exit(1);
    }
    std::printf("waiting for a connection in %d\n", port);
    // A script or service manager reading a redirected console learns at once
    // that the server is ready.
    std::fflush(stdout);
    // A terminal shows each line as it is printed. A redirected console gets
    // the connection threads' lines in runs, within about a second, and
    // without a write to the system per query.
    const ConsoleMode console = consoleModeFor(stdout);
    setConsoleMode(console);
    if (console == ConsoleMode::Gathered) {
        startConsoleFlusher();
    }
    acceptLoop();
    // Lines still gathered by connection threads go out with the process.
    flushConsole();
    return 0;
}
