// The place lookup server: loads and prints the list, starts the runtime,
// listens, and serves every connection on a thread of its own until a stop
// is requested.
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "app/places/place_list.h"
#include "app/programs/command_line.h"
#include "app/programs/server_command_line.h"
#include "app/serving/accept_errors.h"
#include "app/serving/answer_request.h"
#include "app/serving/connections.h"
#include "app/serving/console.h"
#include "app/serving/event_loops.h"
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

constexpr const char* kProgram = "woeid-server";
constexpr const char* kListFile = "WOEIDLIST.csv";
// The status of a server that could not do what it was asked: no port, no
// socket library, no help written.
constexpr int kFailureStatus = 1;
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
    std::exit(kFailureStatus);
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

// Where the server stands for a stop request. Until it serves, nothing
// needs an orderly end: no client is served yet, and what is not printed
// need not be. So a stop during start-up ends the process at once, whatever
// the main thread waits on: a console nobody reads, a list file that is a
// pipe nobody writes, a long load.
enum class Stage { StartingUp, Serving, Ended };
std::atomic<Stage> stage{Stage::StartingUp};

// The stop watcher's thread: ends a start-up, or wakes a wait for room
// among the connections.
unsigned watchForStop(void* /*unused*/) {
    platform::takeStopRequests();
    while (!platform::stopRequested()) {
        waitForConnection(-1, nullptr);
    }
    Stage starting = Stage::StartingUp;
    if (stage.compare_exchange_strong(starting, Stage::Ended)) {
        std::_Exit(0);
    }
    openConnections.wake();
    return 0;
}

// Start-up is over: from now on a stop is the serving's to carry out.
void startServing() {
    Stage starting = Stage::StartingUp;
    if (!stage.compare_exchange_strong(starting, Stage::Serving)) {
        std::_Exit(0);  // the watcher is ending the process for a stop
    }
}

// The watcher does little but wait.
constexpr unsigned kWatcherStackSize = 64 * 1024;

// The deadlines of a stop, from its beginning: the connections get three
// quarters of the bound, the console the rest and whatever they leave.
struct StopDeadlines {
    OpenConnections::Clock::time_point connections;
    OpenConnections::Clock::time_point all;
};

StopDeadlines stopDeadlinesFromNow() {
    const auto now = OpenConnections::Clock::now();
    const std::chrono::milliseconds bound = std::chrono::seconds(options.stopSeconds);
    return {now + bound * 3 / 4, now + bound};
}

// Answers one request block and sends the reply whole: false when it could
// not be sent (a reply not sent whole, a time-out, would leave the client
// out of step).
bool answer(TARNIKnet_blockingTcpClient_c& endpoint, const char* request, char* reply) {
    const int length = answerRequest(placeList, request, reply);
    consoleQueried(reply, static_cast<std::size_t>(length));
    int size = kBlockSize;
    return endpoint.Write(reply, &size, TARNIKnet_tcpClient_c::Blocking) ==
           TARNIKnet_tcpClient_c::Ok;
}

// At a stop: every whole request the client has sent by now is answered,
// one only partly sent is not; a client that keeps sending is answered no
// longer than the connections' part of the stop's bound.
void answerWhatWasSent(TARNIKnet_blockingTcpClient_c& endpoint, char* request, char* reply) {
    const int handle = endpoint.socketHandle();
    std::size_t held = 0;
    while (OpenConnections::Clock::now() < openConnections.deadline() &&
           hasSomethingToRead(handle)) {
        // What is there, and no more: the receive does not wait.
        const int got =
            platform::recv(handle, request + held, static_cast<int>(kBlockBytes - held), 0);
        if (got <= 0) {
            return;
        }
        held += static_cast<std::size_t>(got);
        if (held == kBlockBytes) {
            held = 0;
            if (!answer(endpoint, request, reply)) {
                return;
            }
        }
    }
}

// The last reply is sent: the end of the stream follows it. What the client
// sent meanwhile is read and left unanswered, since closing with it unread
// would reset the connection and lose the replies still on their way; read
// no longer than the stop's bound allows.
void finishForStop(TARNIKnet_blockingTcpClient_c& endpoint, char* buffer) {
    const int handle = endpoint.socketHandle();
    platform::shutdown(handle, platform::WS_SD_SEND);
    while (OpenConnections::Clock::now() < openConnections.deadline() &&
           hasSomethingToRead(handle) && platform::recv(handle, buffer, kBlockSize, 0) > 0) {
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
    // A connection taken from the queue at a stop answers what its client
    // has sent, and ends.
    bool stopping = openConnections.stopping();
    int size = kBlockSize;
    int status = stopping ? TARNIKnet_tcpClient_c::NotOpen
                          : endpoint->Read(buffer, &size, TARNIKnet_tcpClient_c::Blocking);
    while (status == TARNIKnet_tcpClient_c::Ok && answer(*endpoint, buffer, sendbuffer)) {
        if (openConnections.stopping()) {
            stopping = true;
            break;
        }
        size = kBlockSize;
        status = endpoint->Read(buffer, &size, TARNIKnet_tcpClient_c::Blocking);
    }
    if (stopping) {
        answerWhatWasSent(*endpoint, buffer, sendbuffer);
        finishForStop(*endpoint, buffer);
    }
    endConsoleThread();
    openConnections.remove(endpoint->socketHandle());
    delete endpoint;
    return 0;
}

// Accepts until a stop is requested, then takes the clients the system had
// accepted already, so that they are answered too (true); or accepts until
// accepting fails (false). Either way the stop has begun when it returns.
bool acceptLoop(StopDeadlines& stop) {
    AcceptShortage outOfDescriptors(kOutOfDescriptorsLine);
    AcceptShortage outOfMemory(kOutOfMemoryLine);
    const int listener = placeList.server->getSocketHandle();
    const auto limit = static_cast<std::size_t>(options.maxConnections);
    const auto beginStop = [&] {
        stop = stopDeadlinesFromNow();
        openConnections.beginStop(stop.connections);
    };
    bool draining = false;
    for (;;) {
        if (!draining && platform::stopRequested()) {
            // The queue is emptied before the listener closes, within the
            // connections' part of the bound: closing it on the clients
            // waiting there would reset them.
            beginStop();
            draining = true;
        }
        if (draining) {
            if (OpenConnections::Clock::now() >= stop.connections ||
                !openConnections.waitForRoomUntil(limit, stop.connections) ||
                !hasSomethingToRead(listener)) {
                return true;
            }
        } else if (!openConnections.waitForRoom(limit) || !waitForConnection(listener, nullptr)) {
            continue;  // a stop: the queue is drained
        }
        TARNIKnet_blockingTcpClient_c* endpoint = placeList.server->acceptConnection();
        if (endpoint == nullptr) {
            // Read once: on Windows the next system call may overwrite it.
            const int error = platform::WSAGetLastError();
            if (isGoneBeforeAccept(error)) {
                continue;
            }
            if (error == platform::WSA_NOT_ENOUGH_MEMORY) {
                outOfMemory.failed();  // the library closed the connection
                continue;
            }
            if (!isExhaustion(error)) {
                consoleLine("error occurred while waiting for a connection.\n");
                if (!draining) {
                    beginStop();
                }
                return false;
            }
            // Wait a little rather than spin; the pending clients stay queued.
            outOfDescriptors.failed();
            if (draining) {
                std::this_thread::sleep_for(std::chrono::microseconds(kAcceptRetryMicroseconds));
            } else {
                const platform::timeval retry{0, kAcceptRetryMicroseconds};
                waitForConnection(-1, &retry);
            }
            continue;
        }
        if (options.idleTimeoutSeconds > 0) {
            endpoint->setTimeOutSeconds(options.idleTimeoutSeconds);
        }
        const int handle = endpoint->socketHandle();
        if (!openConnections.add(handle)) {
            delete endpoint;
            outOfMemory.failed();
            continue;
        }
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
        return writeInformation(kProgram, kServerUsage, kFailureStatus);
    }
    if (options.version) {
        char version[64];
        std::snprintf(version, sizeof version, "%s %s\n", kProgram, tarnik::kVersionString);
        return writeInformation(kProgram, version, kFailureStatus);
    }
    // A console whose reader has gone is written no more; it ends nothing.
    platform::ignoreBrokenPipe();
    TARNIKts_thread_c stopWatcher;
    stopWatcher.setStackSize(kWatcherStackSize);
    if (const int error = platform::watchStopRequests(); error != 0) {
        reportError(
            "woeid-server: cannot take stop signals (error %d); they end the server at once\n",
            error);
    } else {
        // Every thread but the watcher leaves the stop requests to it.
        platform::holdStopRequests();
        if (const int failed = stopWatcher.start(watchForStop, nullptr); failed != 0) {
            reportError("woeid-server: cannot start the stop watcher: %s\n", std::strerror(failed));
            return kFailureStatus;
        }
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
            reportError("woeid-server: cannot start %d event loops: error %d\n", options.workers,
                        error);
            std::exit(kFailureStatus);
        }
    }
    std::printf("waiting for a connection in %d\n", port);
    // A script or service manager reading a redirected console learns at once
    // that the server is ready.
    std::fflush(stdout);
    startServing();
    // A terminal shows each line as it is printed. A redirected console gets
    // the connection threads' lines in runs, within about a second, and
    // without a write to the system per query. Either way a writer thread
    // writes them, so that no connection waits for the console.
    setConsoleMode(consoleModeFor(stdout));
    startConsoleWriter();
    if (options.workers > 0) {
        return serveFromEventLoops(loops);
    }

    connectionStarter.setStackSize(kConnectionStackSize);
    StopDeadlines stop{};
    acceptLoop(stop);
    // Stop: no new connection, every open one answers what its client has
    // sent and ends, and every line printed reaches the console, all within
    // the bound.
    placeList.server->close();
    const bool allClosed = openConnections.waitUntilNone(stop.connections);
    const bool allWritten = flushConsole(stop.all);
    if (!allClosed || !allWritten) {
        // A connection or the console still waits on a peer: the exit
        // handlers would wait with it, or free what it uses.
        std::_Exit(0);
    }
    return 0;
}
