// The place lookup server: loads and prints the list, starts the runtime,
// listens, and serves every connection until a stop is requested: each on a
// thread of its own (acceptLoop and serveConnection, below), or with
// --workers=N from N event loops (app/serving/event_loops.h). Both run the
// one connection session, app/serving/session.h. A reload request (SIGHUP;
// on Windows the event tarnik-reload-PID) reads the list again beside the
// one served and serves it once whole (app/serving/list_reload.h).
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

#include "app/common/growable.h"
#include "app/metrics/metrics_endpoint.h"
#include "app/metrics/registry.h"
#include "app/places/load_summary.h"
#include "app/places/place_list.h"
#include "app/places/served_list.h"
#include "app/programs/command_line.h"
#include "app/programs/server_command_line.h"
#include "app/serving/connections.h"
#include "app/serving/console.h"
#include "app/serving/event_loops.h"
#include "app/serving/list_reload.h"
#include "app/serving/request_blocks.h"
#include "app/serving/session.h"
#include "tarnik/net/event_loop.h"
#include "tarnik/net/socket_errors.h"
#include "tarnik/net/tcp_client.h"
#include "tarnik/net/tcp_server.h"
#include "tarnik/runtime/process.h"
#include "tarnik/runtime/runtime.h"
#include "tarnik/runtime/thread.h"

// Never destroyed: the stop watcher, the reload thread and connection
// threads may still read it while the process runs its exit handlers.
ServedList& placeList = *new ServedList;
TARNIKts_thread_c connectionStarter;

namespace {

constexpr const char* kProgram = "woeid-server";
constexpr const char* kListFile = "WOEIDLIST.csv";
// The status of a server that could not do what it was asked: no port, no
// socket library, no help written.
constexpr int kFailureStatus = 1;
// How soon an accept that found no descriptor is tried again.
constexpr long kAcceptRetryMicroseconds = 50000;

ServerOptions options;
// The event loops' listeners beside placeList.server, where each loop has
// its own.
Growable<std::unique_ptr<TARNIKnet_blockingTcpServer_c>> sharingListeners;
// Never destroyed: the stop watcher and connection threads may still touch
// them while the process runs its exit handlers.
ServingSession& session = *new ServingSession(placeList, options);
OpenConnections& openConnections = *new OpenConnections;
// With --metrics: the counts and their port, never destroyed either (a
// counter may leave the registry while the exit handlers run).
MetricsRegistry* metrics = nullptr;
MetricsEndpoint* metricsPort = nullptr;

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
        case tarnik::kAddressInUse: return "address in use";
        case tarnik::kPermissionDenied: return "permission denied";
        case tarnik::kAddressNotAvailable: return "address not available";
        default: return nullptr;
    }
}

// Loads and prints the list, says what it gave, and serves it.
void loadList() {
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<WoEIDList> first(new (std::nothrow) WoEIDList);
    ListLoad outcome;
    if (first) {
        outcome = first->load(kListFile);
    } else {
        outcome.error = ENOMEM;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    char line[kLoadLineRoom];
    writeStartupLoadLine(line, sizeof line, kListFile, outcome, took.count());
    reportError("%s", line);
    if (first) {
        first->printAll();
        placeList.serve(std::move(first));
    }
    if (metrics != nullptr) {
        metrics->setPlaces(placeList.places());
        metrics->setListLoadedTime(std::chrono::system_clock::now());
    }
}

// Counting from the first serving thread on, when the metrics are asked for.
void countForMetrics() {
    if (!options.metrics.wanted) {
        return;
    }
    metrics = new (std::nothrow) MetricsRegistry;
    metricsPort = metrics != nullptr ? new (std::nothrow) MetricsEndpoint(*metrics) : nullptr;
    if (metricsPort == nullptr) {
        reportError("woeid-server: no memory for the metrics\n");
        std::exit(kFailureStatus);
    }
    metrics->setMode(options.workers > 0 ? "events" : "threads");
    session.countInto(metrics);
    countConsoleDropsInto(metrics);
}

// Serves the metrics port, once the socket library is up; a port that cannot
// be had ends the server, as the serving port does.
void serveMetrics() {
    if (metricsPort == nullptr) {
        return;
    }
    const MetricsAddress& where = options.metrics;
    if (const int error = metricsPort->start(where); error != 0) {
        const char* reason = listenErrorText(error);
        if (reason != nullptr) {
            reportError("woeid-server: cannot serve metrics on %s:%d: %s\n", where.address,
                        where.port, reason);
        } else {
            reportError("woeid-server: cannot serve metrics on %s:%d: socket error %d\n",
                        where.address, where.port, error);
        }
        std::exit(kFailureStatus);
    }
    // Port 0 lets the system choose: the console names the port it chose.
    std::printf("metrics on http://%s:%d/metrics\n", where.address, metricsPort->port());
}

// The stop has ended the serving: the metrics port closes too.
void stopMetrics() {
    if (metricsPort != nullptr) {
        metricsPort->stop();
    }
}

// Says on standard error why the port cannot be listened on (init left the
// socket error number in errno), and ends.
[[noreturn]] void failToListen(int port) {
    const int error = errno;
    const char* reason = listenErrorText(error);
    if (reason != nullptr) {
        reportError("woeid-server: cannot listen on port %d: %s\n", port, reason);
    } else {
        reportError("woeid-server: cannot listen on port %d: socket error %d\n", port, error);
    }
    std::exit(kFailureStatus);
}

// Where the server stands for a stop request. Until it serves, nothing
// needs an orderly end: no client is served yet, and what is not printed
// need not be. So a stop during start-up ends the process at once, whatever
// the main thread waits on: a console nobody reads, a list file that is a
// pipe nobody writes, a long load.
enum class Stage { StartingUp, Serving, Ended };
std::atomic<Stage> stage{Stage::StartingUp};

// The stop watcher's wait: an event loop of its own, which touches nothing
// the runtime's start sets up (an endpoint for the multi-socket wait would
// read the clock before its baseline is taken). Set up by the main thread
// before the watcher starts, so that its descriptor is there before the
// server says it is ready; null when it cannot be. Held here and never
// destroyed: the watcher may still wait on it while the process runs its
// exit handlers.
TARNIKnet_eventLoop_c* stopWait = nullptr;

TARNIKnet_eventLoop_c* openStopWait() {
    auto* loop = new (std::nothrow) TARNIKnet_eventLoop_c;
    if (loop != nullptr && (loop->open() != 0 || loop->watchStopRequests(0) != 0)) {
        delete loop;
        loop = nullptr;
    }
    stopWait = loop;
    return loop;
}

// The stop watcher's thread, on that wait: ends a start-up, or wakes a wait
// for room among the connections.
unsigned watchForStop(void* argument) {
    tarnik::takeStopRequests();
    auto* loop = static_cast<TARNIKnet_eventLoop_c*>(argument);
    while (!tarnik::stopRequested()) {
        tarnik::ReadyEvent event{};
        if (loop == nullptr || loop->wait(&event, 1, -1) < 0) {
            // Nothing to wait on: look again a little later.
            std::this_thread::sleep_for(std::chrono::microseconds(kAcceptRetryMicroseconds));
        }
    }
    Stage starting = Stage::StartingUp;
    if (stage.compare_exchange_strong(starting, Stage::Ended)) {
        std::_Exit(0);
    }
    session.wake();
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

// Answers one request block and sends the reply whole: false when it could
// not be sent (a reply not sent whole, a time-out, would leave the client
// out of step).
bool answer(SessionThread& thread, TARNIKnet_blockingTcpClient_c& endpoint, const char* request,
            char* reply) {
    // The block has just come whole.
    const MetricsClock::time_point whole = thread.requestWhole();
    bool found = false;
    thread.answer(request, reply, &found);
    int size = kBlockSize;
    if (endpoint.Write(reply, &size, TARNIKnet_tcpClient_c::Blocking) !=
        TARNIKnet_tcpClient_c::Ok) {
        return false;
    }
    thread.handed(found, whole);
    return true;
}

// At a stop: every whole request the client has sent by now is answered, one
// only partly sent is not; a client that keeps sending is answered no longer
// than the connections' part of the stop's bound. Read a block at a time,
// without waiting, into the thread's own two blocks.
void answerWhatWasSent(SessionThread& thread, TARNIKnet_blockingTcpClient_c& endpoint,
                       char* request, char* reply) {
    RequestBlocks requests;
    while (ServingSession::Clock::now() < session.connectionsDeadline()) {
        std::size_t replies = 0;
        bool found = false;
        const MetricsClock::time_point whole = thread.requestWhole();
        const Received received =
            thread.receive(endpoint, requests, 1, request, reply, &replies, &found);
        int size = static_cast<int>(replies);
        if (replies > 0 && endpoint.Write(reply, &size, TARNIKnet_tcpClient_c::Blocking) !=
                               TARNIKnet_tcpClient_c::Ok) {
            return;
        }
        if (replies > 0) {
            thread.handed(found, whole);
        }
        if (received == Received::NoMemory) {
            session.outOfMemory();
        }
        if (received != Received::Answered) {
            return;
        }
    }
}

// One connection from its first request to its end, on its own thread.
void converse(TARNIKnet_blockingTcpClient_c& endpoint) {
    SessionThread thread(session);
    thread.opened(endpoint);
    char buffer[kBlockSize];
    // Zeroed once, so that no byte of the thread's stack ever reaches a peer.
    char sendbuffer[kBlockSize] = {};
    // A connection taken from the queue at a stop answers what its client
    // has sent, and ends.
    bool stopping = session.stopping();
    int size = kBlockSize;
    int status = stopping ? TARNIKnet_tcpClient_c::NotOpen
                          : endpoint.Read(buffer, &size, TARNIKnet_tcpClient_c::Blocking);
    while (status == TARNIKnet_tcpClient_c::Ok && answer(thread, endpoint, buffer, sendbuffer)) {
        if (session.stopping()) {
            stopping = true;
            break;
        }
        size = kBlockSize;
        status = endpoint.Read(buffer, &size, TARNIKnet_tcpClient_c::Blocking);
    }
    if (stopping) {
        answerWhatWasSent(thread, endpoint, buffer, sendbuffer);
        thread.endStream(endpoint, buffer, kBlockSize);
    }
    thread.closed();
}

// The stop has begun: the connections that wait for a request see it too.
void beginStop() {
    session.beginStop();
    openConnections.wakeForStop();
}

// Waits a little before an accept is tried again, or less at a stop.
void pauseBeforeRetry(bool draining) {
    if (draining) {
        std::this_thread::sleep_for(std::chrono::microseconds(kAcceptRetryMicroseconds));
    } else {
        tarnik::TimeValue retry{0, kAcceptRetryMicroseconds};
        waitForStopRequest(retry);
    }
}

}  // namespace

unsigned serveConnection(void* argument) {
    auto* endpoint = static_cast<TARNIKnet_blockingTcpClient_c*>(argument);
    if (endpoint == nullptr) {
        return 0;
    }
    converse(*endpoint);
    openConnections.remove(*endpoint);
    delete endpoint;
    session.releasePlace();
    return 0;
}

// Accepts until a stop is requested, then takes the clients the system had
// accepted already, so that they are answered too; or accepts until
// accepting fails. Either way the stop has begun when it returns.
void acceptLoop() {
    TARNIKnet_blockingTcpServer_c& listener = *placeList.server;
    // Counts the connections turned away.
    SessionThread accepting(session);
    bool draining = false;
    for (;;) {
        if (!draining && tarnik::stopRequested()) {
            // The queue is emptied before the listener closes, within the
            // connections' part of the bound: closing it on the clients
            // waiting there would reset them.
            beginStop();
            draining = true;
        }
        if (draining) {
            if (ServingSession::Clock::now() >= session.connectionsDeadline() ||
                !session.waitForPlaceUntil(session.connectionsDeadline())) {
                return;
            }
            if (!connectionWaiting(listener)) {
                session.releasePlace();
                return;
            }
        } else if (!session.waitForPlace()) {
            continue;  // a stop: the queue is drained
        } else if (!waitForConnection(listener, nullptr)) {
            session.releasePlace();
            continue;
        }
        TARNIKnet_blockingTcpClient_c* endpoint = listener.acceptConnection();
        if (endpoint == nullptr) {
            switch (session.acceptFailed(errno, accepting.counter())) {
                case AcceptOutcome::Again: continue;
                case AcceptOutcome::Later: pauseBeforeRetry(draining); continue;
                case AcceptOutcome::Empty:
                    if (draining) {
                        return;
                    }
                    continue;
                case AcceptOutcome::End:
                    if (!draining) {
                        beginStop();
                    }
                    return;
            }
        }
        if (!openConnections.add(*endpoint)) {
            delete endpoint;
            session.releasePlace();
            session.outOfMemory(accepting.counter());
            continue;
        }
        if (connectionStarter.start(serveConnection, endpoint) != 0) {
            // Nothing would serve or close it: close it now and go on.
            openConnections.remove(*endpoint);
            delete endpoint;
            session.releasePlace();
            session.noThread(accepting.counter());
        }
    }
}

namespace {

// The event mode, until a stop: the loops end their connections by the
// connections' deadline, the console and the reload thread get the rest.
int serveFromEventLoops(EventLoops& loops, ListReloader& reloader) {
    loops.go();
    loops.waitUntilNotAccepting();
    placeList.server->close();
    for (const auto& listener : sharingListeners) {
        listener->close();
    }
    loops.join();
    stopMetrics();
    if (!session.finish(true) || !reloader.join(session.stopDeadline())) {
        std::_Exit(0);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int usable = parseServerOptions(argc, argv, options);
    if (usable != 0) {
        return usable;
    }
    if (options.help) {
        return writeInformation(kProgram, kServerUsage, kFailureStatus);
    }
    if (options.version) {
        return writeVersion(kProgram, kFailureStatus);
    }
    // A console whose reader has gone is written no more; it ends nothing.
    tarnik::ignoreBrokenPipe();
    TARNIKts_thread_c stopWatcher;
    stopWatcher.setStackSize(kWatcherStackSize);
    // Reloads first: SIGHUP is then never a stop, not even between the two.
    const int reloadsWatched = tarnik::watchReloadRequests();
    if (reloadsWatched != 0) {
        reportError(
            "woeid-server: cannot take reload requests (error %d); the list will not be "
            "reloaded\n",
            reloadsWatched);
    }
    if (const int error = tarnik::watchStopRequests(); error != 0) {
        reportError(
            "woeid-server: cannot take stop signals (error %d); they end the server at once\n",
            error);
    } else {
        // Every thread but the watcher leaves the stop requests to it.
        tarnik::holdStopRequests();
        if (const int failed = stopWatcher.start(watchForStop, openStopWait()); failed != 0) {
            reportError("woeid-server: cannot start the stop watcher: %s\n", std::strerror(failed));
            return kFailureStatus;
        }
    }
    countForMetrics();
    loadList();
    initRuntime();
    placeList.server = new TARNIKnet_blockingTcpServer_c();
    if (placeList.server->init(options.port) == 0) {
        failToListen(options.port);
    }
    // Port 0 lets the system choose: the console names the port it chose.
    const int bound = placeList.server->getLocalPort();
    const int port = bound > 0 ? bound : options.port;
    // Where the system spreads connections, every event loop has a listener
    // of its own on the port. The first was bound alone, so that a port
    // another program holds is refused as in the default mode; the others
    // join it.
    const bool spread = TARNIKnet_tcpServer_c::spreadsConnections();
    Growable<TARNIKnet_tcpServer_c*> listeners;
    if (!listeners.push(placeList.server)) {
        failToListen(port);
    }
    if (options.workers > 1 && spread) {
        placeList.server->sharePort();
    }
    while (options.workers > 0 && spread && static_cast<int>(listeners.size()) < options.workers) {
        std::unique_ptr<TARNIKnet_blockingTcpServer_c> another(new (std::nothrow)
                                                                   TARNIKnet_blockingTcpServer_c);
        if (!another || !listeners.reserve(listeners.size() + 1)) {
            errno = tarnik::kNoBufferSpace;
            failToListen(port);
        }
        another->sharePort();
        if (another->init(port) == 0) {
            failToListen(port);
        }
        listeners.push(another.get());
        if (!sharingListeners.push(std::move(another))) {
            errno = tarnik::kNoBufferSpace;
            failToListen(port);
        }
    }
    // Every thread of the server exists before it says it is ready. The
    // reload thread takes the requests that came during start-up, if any
    // did, once it runs.
    ListReloader reloader(placeList, kListFile);
    reloader.countInto(metrics);
    if (reloadsWatched == 0) {
        if (const int error = reloader.start(); error != 0) {
            reportError(
                "woeid-server: cannot start the reload thread (error %d); the list will "
                "not be reloaded\n",
                error);
        }
    }
    EventLoops loops(session);
    if (options.workers > 0) {
        if (const int error = loops.start(listeners, options.workers); error != 0) {
            reportError("woeid-server: cannot start %d event loops: error %d\n", options.workers,
                        error);
            std::exit(kFailureStatus);
        }
    }
    // A terminal shows each line as it is printed. A redirected console gets
    // the connection threads' lines in runs, within about a second, and
    // without a write to the system per query. Either way a writer thread
    // writes them, so that no connection waits for the console; it is one of
    // the threads that exist before the ready line.
    setConsoleMode(consoleModeFor(stdout));
    startConsoleWriter();
    serveMetrics();
    std::printf("waiting for a connection in %d\n", port);
    // A script or service manager reading a redirected console learns at once
    // that the server is ready.
    std::fflush(stdout);
    startServing();
    if (options.workers > 0) {
        return serveFromEventLoops(loops, reloader);
    }

    connectionStarter.setStackSize(kConnectionStackSize);
    acceptLoop();
    // Stop: no new connection, every open one answers what its client has
    // sent and ends, and every line printed reaches the console, all within
    // the bound.
    placeList.server->close();
    const bool allClosed = session.waitUntilNoneOpen(session.connectionsDeadline());
    stopMetrics();
    // The reload thread, told of the stop too, has ended by now unless a read
    // of the list holds it (a pipe nobody writes).
    if (!session.finish(allClosed) || !reloader.join(session.stopDeadline())) {
        // A connection or the console still waits on a peer: the exit
        // handlers would wait with it, or free what it uses.
        std::_Exit(0);
    }
    return 0;
}
