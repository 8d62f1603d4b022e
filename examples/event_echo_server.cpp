// An echo server on the library's connection layer: every byte a client
// sends comes back to it, in order, for as many clients as the system lets
// it open, on one thread.
//
//   event_echo_server [PORT]
//
// PORT 0, or none, lets the system pick one; the port is printed as "event
// echo server listening on <port>". On a stop request (SIGTERM, SIGINT or
// SIGHUP; Ctrl+C or closing the console on Windows) it takes no new client,
// sends every client what it still owes, ends its stream, reads and drops
// what the client sends after that until the client closes (for at most two
// seconds), prints "event echo server stopped" and exits with status 0.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "tarnik/tarnik.h"

namespace {

using Endpoint = TARNIKnet_tcpClient_c;
using tarnik::ConnectionToken;

constexpr int kChunk = 16 * 1024;
// Echoes a client has not taken yet; while this much waits, its input is not
// read, so a client that never reads holds no more than this here.
constexpr std::size_t kMostOwed = 256 * 1024;

struct EchoServer : TARNIKnet_connectionHandler_c {
    // 0 after a stop; 1 when the loop cannot be set up or its wait fails.
    int run(TARNIKnet_tcpServer_c& listener) {
        listener_ = &listener;
        if (loop_.open(*this) != 0 || loop_.setSendBound(kMostOwed) != 0 ||
            loop_.listen(listener) != 0 || loop_.watchStopRequests() != 0 || loop_.run() != 0) {
            std::printf("event echo server: the loop failed (error %d)\n", errno);
            return 1;
        }
        std::printf("event echo server stopped\n");
        return 0;
    }

    void readable(ConnectionToken client) override {
        char chunk[kChunk];
        int count = kChunk;
        const int status = loop_.endpoint(client)->ReadNow(chunk, &count);
        if (status == Endpoint::PeerClosed) {
            // Its echoes go first, then the end of its stream, then the close.
            loop_.setContext(client, this);  // its mark: it has ended
            loop_.setReading(client, false);
            loop_.endStream(client);
            drained(client);
        } else if (status != Endpoint::Ok && status != Endpoint::NoData) {
            close(client);                                  // a reset, or another error
        } else if (status == Endpoint::Ok && !stopping_ &&  // at a stop, dropped
                   loop_.send(client, chunk, static_cast<std::size_t>(count)) != 0) {
            close(client);  // it is gone
        } else if (loop_.queued(client) + kChunk > kMostOwed) {
            loop_.setReading(client, false);  // until it takes its echoes
        }
    }

    void drained(ConnectionToken client) override {
        if (loop_.context(client) != this) {
            loop_.setReading(client, true);
        } else if (loop_.queued(client) == 0) {
            close(client);
        }
    }

    // A close never waits: the system delivers what was sent on its own.
    void close(ConnectionToken client) {
        loop_.close(client);
        if (stopping_ && loop_.connections() == 0) {
            loop_.quit();
        }
    }

    // No new client; every client gets its echoes, then its stream ends.
    void stopRequested() override {
        stopping_ = true;
        loop_.stopListening(*listener_);
        for (ConnectionToken c = loop_.nextConnection(0); c != 0; c = loop_.nextConnection(c)) {
            loop_.endStream(c);
        }
        loop_.startTimer(0, 2000);     // two seconds; then the rest are closed unfinished
        close(tarnik::kNoConnection);  // quits when there is none
    }

    void timerExpired(std::uint64_t) override { loop_.quit(); }

    TARNIKnet_connectionLoop_c loop_;
    TARNIKnet_tcpServer_c* listener_ = nullptr;
    bool stopping_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    const int port = argc > 1 ? std::atoi(argv[1]) : 0;
    initRuntime();
    TARNIKnet_tcpServer_c listener;
    // Stop requests are noted rather than ending the process, and a client
    // that vanishes makes a send fail rather than raise a signal.
    if (tarnik::watchStopRequests() != 0 || tarnik::ignoreBrokenPipe() != 0 ||
        listener.init(port) != 1) {
        std::printf("event echo server: cannot start on port %d (error %d)\n", port, errno);
        return 1;
    }
    std::printf("event echo server listening on %d\n", listener.getLocalPort());
    std::fflush(stdout);
    return EchoServer().run(listener);
}
