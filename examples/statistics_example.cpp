// A transfer inside one process, with the statistics every endpoint carries:
// a listening endpoint on a port the system picks, a client that connects to
// it over 127.0.0.1, a few request and answer rounds recorded on both sides,
// and the figures printed at the end.
#include <cstdio>

#include "tarnik/tarnik.h"

namespace {

constexpr int kRounds = 10;
constexpr int kRequestSize = 1024;
constexpr int kAnswerSize = 256;

// One round: the client sends a request and the server side answers. Each
// side records what it moved; a transfer's count holds the bytes it moved.
bool oneRound(TARNIKnet_tcpClient_c& client, TARNIKnet_tcpClient_c& peer) {
    static char request[kRequestSize];
    static char answer[kAnswerSize];
    const double start = getTimeInSeconds();

    int size = kRequestSize;
    if (client.Write(request, &size, TARNIKnet_tcpClient_c::Blocking) !=
        TARNIKnet_tcpClient_c::Ok) {
        return false;
    }
    client.recordBytesSent(size);

    size = kRequestSize;
    if (peer.Read(request, &size, TARNIKnet_tcpClient_c::Blocking) != TARNIKnet_tcpClient_c::Ok) {
        return false;
    }
    peer.recordBytesReceived(size);

    size = kAnswerSize;
    if (peer.Write(answer, &size, TARNIKnet_tcpClient_c::Blocking) != TARNIKnet_tcpClient_c::Ok) {
        return false;
    }
    peer.recordBytesSent(size);

    size = kAnswerSize;
    if (client.Read(answer, &size, TARNIKnet_tcpClient_c::Blocking) != TARNIKnet_tcpClient_c::Ok) {
        return false;
    }
    client.recordBytesReceived(size);

    // A sample is any figure the caller chooses: here the round trip in
    // microseconds.
    client.recordSample((getTimeInSeconds() - start) * 1e6);
    return true;
}

void printStatistics(const char* who, const TARNIKnet_socketbase_c& endpoint) {
    std::printf("%s: sent %u bytes in %u sends, received %u bytes in %u receives\n", who,
                endpoint.getBytesSent(), endpoint.getNoOfSends(), endpoint.getBytesReceived(),
                endpoint.getNoOfReceives());
    std::printf("%s: average send bandwidth %.0f bytes/s, average receive bandwidth %.0f bytes/s\n",
                who, endpoint.getAverageSendBandwidth(), endpoint.getAverageReceiveBandwidth());
    std::printf("%s: inter-arrival time min %.6f s, average %.6f s, max %.6f s\n", who,
                endpoint.getMinInterArrivalTime(), endpoint.getAverageInterArrivalTime(),
                endpoint.getMaxInterArrivalTime());
}

}  // namespace

int main() {
    initRuntime();

    // Port 0: the system picks a free port.
    TARNIKnet_tcpServer_c server;
    if (server.init(0) == 0) {
        return 1;
    }
    const int port = server.getLocalPort();

    TARNIKnet_tcpClient_c client;
    if (client.Connect("127.0.0.1", port) <= 0) {
        return 1;
    }
    int seconds = 10;
    TARNIKnet_tcpClient_c* peer = server.checkForNewConnections(seconds);
    if (peer == nullptr) {
        std::printf("no connection arrived\n");
        return 1;
    }

    for (int round = 0; round < kRounds; ++round) {
        if (!oneRound(client, *peer)) {
            std::printf("a transfer failed\n");
            delete peer;
            return 1;
        }
    }

    printStatistics("client", client);
    printStatistics("server side", *peer);
    std::printf("client: round trip average %.1f us, latest %.1f us, window mean %.1f us\n",
                client.getAverageSample(), client.getLastSample(), client.getSampleWindowMean());

    // The accepted endpoint belongs to the caller.
    delete peer;
    return 0;
}
