// The place lookup server: loads and prints the list, starts the runtime,
// listens, and serves every connection on a thread of its own until a stop
// is requested.
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "app/accept_errors.h"
#include "app/answer_request.h"
#include "app/connections.h"
#include "app/console.h"
#include "app/event_loops.h"
#include "app/place_list.h"
#include "app/server_options.h"
#include "platform/poller.h"
#include "platform/process.h"
#include "platform/winsock.h"
#include "tarnik/net/tcp_client.h"
#include "tarnik/net/tcp_server.h"
#include "tarnik/runtime/runtime.h"
#include "tarnik/runtime/thread.h"
#include "tarnik/version.h"

WoEIDList placeList;
TARNIKts_thread_c connectionStarter;

namespace {

constexpr const char* kListFile = "WOEIDLIST.csv";
// A dotted quad and its NUL.
constexpr int kAddressText = 16;
constexpr long kAcceptRetryMicroseconds = 50000;

ServerOptions options;
// The event loops' listeners beside placeList.server, where each loop has
// its own.
std::vector<std::unique_ptr<TARNIKnet_blockingTcpServer_c>> sharingListeners;
// Never destroyed: the stop watcher and connection threads may still touch
// it while the process runs its exit handlers.
OpenConnections& openConnections = *new OpenConnections;

// Messages for the operator go to standard error; what standard output has
// gathered goes first, so that a shared terminal shows them in order.
__attribute__((format(printf, 1, 2))) void reportError(const char* format, ...) {
    std::fflush(stdout);
    std::va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
}

const char* listenErrorText(int socketError) {
    switch (socketError) {
        case platform::WSAEADDRINUSE: return "address in use";
        case platform::WSAEACCES: return "permission denied";
        case platform::WSAEADDRNOTAVAIL: return "address not available";
        default: return nullptr;
    }
}

void loadList() {
    const auto start = std::chrono::steady_clock::now();
    const ListLoad outcome = placeList.load(kListFile);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (outcome.error != 0 && outcome.places == 0) {
        reportError("woeid-server: cannot read %s: %s; serving an empty list\n", kListFile,
                    std::strerror(outcome.error));
    } else if (outcome.error != 0) {
        reportError("woeid-server: cannot read %s to its end: %s; serving the %llu places before\n",
                    kListFile, std::strerror(outcome.error),
                    static_cast<unsigned long long>(outcome.places));
    } else {
        reportError("woeid-server: %s: %llu places, %llu lines skipped, loaded in %.3f s\n",
                    kListFile, static_cast<unsigned long long>(outcome.places),
                    static_cast<unsigned long long>(outcome.badLines), took.count());
    }
}

// Says on standard error why the port cannot be listened on, and ends.
[[noreturn]] void failToListen(int port) {
    const int error = platform::WSAGetLastError();
    const char* reason = listenErrorText(error);
    if (reason != nullptr) {
        reportError("woeid-server: cannot listen on port %d: %s\n", port, reason);
    } else {
        reportError("woeid-server: cannot listen on port %d: socket error %d\n", port, error);
    }
    std::exit(1);
}

// Waits until the listener has a connection or a stop is requested (with a
// time-out, or none): true when a connection is there to take.
bool waitForConnection(int listener, const platform::timeval* timeout) {
    platform::fd_set readable;
    platform::fdZero(&readable);
    if (listener > 0) {
        platform::fdAdd(listener, &readable);
    }
    const int stop = platform::stopRequestHandle();
    if (stop > 0) {
        platform::fdAdd(stop, &readable);
    }
    if (platform::select(0, &readable, nullptr, nullptr, timeout) < 0) {
        // Nothing to wait on: the accept that follows waits instead.
        return listener > 0 && !platform::stopRequested();
    }
    return listener > 0 && platform::fdIsSet(listener, &readable) && !platform::stopRequested();
}

// Wakes a wait for room among the connections when a stop is requested.
void watchForStop() {
    std::thread([] {
        while (!platform::stopRequested()) {
            waitForConnection(-1, nullptr);
        }
        openConnections.wake();
    }).detach();
}

// The last reply is sent: the end of the stream follows it. Requests the
// client sent meanwhile are read and left unanswered, since closing with
// them unread would reset the connection and lose the replies still on their
// way.
void finishForStop(TARNIKnet_blockingTcpClient_c& endpoint, char* buffer) {
    constexpr int kSendingSide = 1;
    platform::shutdown(endpoint.socketHandle(), kSendingSide);
    int size = kBlockSize;
    while (endpoint.Read(buffer, &size, TARNIKnet_tcpClient_c::Immediate) ==
           TARNIKnet_tcpClient_c::Ok) {
        size = kBlockSize;
    }
}

}  // namespace

unsigned serveConnection(void* argument) {
    auto* endpoint = static_cast<TARNIKnet_blockingTcpClient_c*>(argument);
    if (endpoint == nullptr) {
        return 0;
    }
    // The connection line names the client: its address and its port.
    char clientAddress[kAddressText];
    endpoint->getPeerIPText(clientAddress);
    consoleConnection(clientAddress, endpoint->getPeerPort());

    char buffer[kBlockSize];
    // Zeroed once, so that no byte of the thread's stack ever reaches a peer.
    char sendbuffer[kBlockSize] = {};
    int size = kBlockSize;
    int status = endpoint->Read(buffer, &size, TARNIKnet_tcpClient_c::Blocking);
    while (status == TARNIKnet_tcpClient_c::Ok) {
        const int length = answerRequest(placeList, buffer, sendbuffer);
        consoleQueried(sendbuffer, static_cast<std::size_t>(length));
        size = kBlockSize;
        // A reply not sent whole (a time-out) would leave the client out of
        // step; on a stop, the request answered is the last.
        if (endpoint->Write(sendbuffer, &size, TARNIKnet_tcpClient_c::Blocking) !=
            TARNIKnet_tcpClient_c::Ok) {
            break;
        }
        if (openConnections.stopping()) {
            finishForStop(*endpoint, buffer);
            break;
        }
        size = kBlockSize;
        status = endpoint->Read(buffer, &size, TARNIKnet_tcpClient_c::Blocking);
    }
    endConsoleThread();
    openConnections.remove(endpoint->socketHandle());
    delete endpoint;
    return 0;
}

// Accepts until a stop is requested (true) or accepting fails (false).
bool acceptLoop() {
    bool exhausted = false;
    const int listener = placeList.server->getSocketHandle();
    for (;;) {
        if (!openConnections.waitForRoom(static_cast<std::size_t>(options.maxConnections)) ||
            !waitForConnection(listener, nullptr)) {
            return true;
        }
        TARNIKnet_blockingTcpClient_c* endpoint = placeList.server->acceptConnection();
        if (endpoint == nullptr) {
            // Read once: on Windows the next system call may overwrite it.
            const int error = platform::WSAGetLastError();
            if (isGoneBeforeAccept(error)) {
                continue;
            }
            if (!isExhaustion(error)) {
                consoleLine("error occurred while waiting for a connection.\n");
                return false;
            }
            // Wait a little rather than spin; the pending clients stay queued.
            if (!exhausted) {
                consoleLine("out of descriptors while accepting a connection; retrying.\n");
                exhausted = true;
            }
            const platform::timeval retry{0, kAcceptRetryMicroseconds};
            waitForConnection(-1, &retry);
            continue;
        }
        exhausted = false;
        if (options.idleTimeoutSeconds > 0) {
            endpoint->setTimeOutSeconds(options.idleTimeoutSeconds);
        }
        const int handle = endpoint->socketHandle();
        openConnections.add(handle);
        if (connectionStarter.start(serveConnection, endpoint) != 0) {
            // Nothing would serve or close it: close it now and go on.
            openConnections.remove(handle);
            delete endpoint;
            consoleLine("no thread could be started for a new connection; it was closed.\n");
        }
    }
}

// The event mode, until a stop: the loops end their connections within three
// quarters of the bound, the console gets the rest.
int serveFromEventLoops(EventLoops& loops) {
    loops.go();
    loops.waitUntilNotAccepting();
    const auto start = std::chrono::steady_clock::now();
    placeList.server->close();
    for (const auto& listener : sharingListeners) {
        listener->close();
    }
    loops.join();
    if (!flushConsole(start + std::chrono::seconds(options.stopSeconds))) {
        std::_Exit(0);
    }
    return 0;
}

int main(int argc, char** argv) {
    const int usable = parseServerOptions(argc, argv, options);
    if (usable != 0) {
        return usable;
    }
    if (options.help) {
        std::fputs(kServerUsage, stdout);
        return 0;
    }
    if (options.version) {
        std::printf("woeid-server %s\n", tarnik::kVersionString);
        return 0;
    }
    // A console whose reader has gone is written no more; it ends nothing.
    platform::ignoreBrokenPipe();
    if (const int error = platform::watchStopRequests(); error != 0) {
        reportError(
            "woeid-server: cannot take stop signals (error %d); they end the server at once\n",
            error);
    }
    loadList();
    placeList.printAll();
    initRuntime();
    placeList.server = new TARNIKnet_blockingTcpServer_c();
    if (placeList.server->init(options.port) == 0) {
        failToListen(options.port);
    }
    // Port 0 lets the system choose: the console names the port it chose.
    int port = options.port;
    platform::sockaddr_in bound{};
    int boundSize = sizeof bound;
    if (platform::getsockname(placeList.server->getSocketHandle(),
                              reinterpret_cast<platform::sockaddr*>(&bound), &boundSize) == 0) {
        port = platform::ntohs(bound.sin_port);
    }
    // Where the system spreads connections, every event loop has a listener
    // of its own on the port. The first was bound alone, so that a port
    // another program holds is refused as in the default mode; the others
    // join it.
    std::vector<int> listeners{placeList.server->getSocketHandle()};
    if (options.workers > 1 && platform::spreadsConnections()) {
        platform::sharePort(listeners.front());
    }
    while (options.workers > 0 && platform::spreadsConnections() &&
           static_cast<int>(listeners.size()) < options.workers) {
        sharingListeners.push_back(std::make_unique<TARNIKnet_blockingTcpServer_c>());
        TARNIKnet_blockingTcpServer_c& another = *sharingListeners.back();
        platform::sharePort(another.getSocketHandle());
        if (another.init(port) == 0) {
            failToListen(port);
        }
        listeners.push_back(another.getSocketHandle());
    }
    // Every thread of the server exists before it says it is ready.
    EventLoops loops(placeList, options);
    if (options.workers > 0) {
        if (const int error = loops.start(listeners, options.workers); error != 0) {
            reportError("woeid-server: cannot start %d event loops: socket error %d\n",
                        options.workers, error);
            std::exit(1);
        }
    }
    std::printf("waiting for a connection in %d\n", port);
    // A script or service manager reading a redirected console learns at once
    // that the server is ready.
    std::fflush(stdout);
    // A terminal shows each line as it is printed. A redirected console gets
    // the connection threads' lines in runs, within about a second, and
    // without a write to the system per query. Either way a writer thread
    // writes them, so that no connection waits for the console.
    setConsoleMode(consoleModeFor(stdout));
    startConsoleWriter();
    if (options.workers > 0) {
        return serveFromEventLoops(loops);
    }
    watchForStop();

    connectionStarter.setStackSize(kConnectionStackSize);
    acceptLoop();
    // Stop: no new connection, every open one answers the request it holds,
    // and every line printed reaches the console, all within the bound.
    // The connections get three quarters of the bound, the console the rest
    // and whatever they leave.
    const auto start = std::chrono::steady_clock::now();
    const std::chrono::milliseconds stopBound = std::chrono::seconds(options.stopSeconds);
    placeList.server->close();
    openConnections.beginStop();
    const bool allClosed = openConnections.waitUntilNone(start + stopBound * 3 / 4);
    const bool allWritten = flushConsole(start + stopBound);
    if (!allClosed || !allWritten) {
        // A connection or the console still waits on a peer: the exit
        // handlers would wait with it, or free what it uses.
        std::_Exit(0);
    }
    return 0;
}
