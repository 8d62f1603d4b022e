// The place lookup server: loads and prints the list, starts the runtime,
// listens, and serves every connection until a stop is requested: each on a
// thread of its own (app/serving/connection_threads.h), or with
// --workers=N from N event loops (app/serving/event_loops.h). Both run the
// one connection session, app/serving/session.h. A reload request (SIGHUP;
// on Windows the event tarnik-reload-PID) reads the list again beside the
// one served and serves it once whole (app/serving/list_reload.h).
#include <algorithm>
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
#include "app/serving/connection_threads.h"
#include "app/serving/console.h"
#include "app/serving/event_loops.h"
#include "app/serving/list_loading.h"
#include "app/serving/list_reload.h"
#include "app/serving/session.h"
#include "tarnik/net/connection_loop.h"
#include "tarnik/net/socket_errors.h"
#include "tarnik/net/tcp_client.h"
#include "tarnik/net/tcp_server.h"
#include "tarnik/runtime/memory.h"
#include "tarnik/runtime/process.h"
#include "tarnik/runtime/runtime.h"
#include "tarnik/runtime/thread.h"

// Never destroyed: the stop watcher, the reload thread and connection
// threads may still read it while the process runs its exit handlers.
ServedList& placeList = *new ServedList;

namespace {

constexpr const char* kProgram = "woeid-server";
constexpr const char* kListFile = "WOEIDLIST.csv";
// The status of a server that could not do what it was asked: no port, no
// socket library, no help written.
constexpr int kFailureStatus = 1;
// How soon the stop watcher looks again when it has nothing to wait on.
constexpr long kWatchRetryMicroseconds = 50000;

ServerOptions options;
// Never destroyed: the stop watcher and connection threads may still touch
// them while the process runs its exit handlers.
ServingPolicy& policy = *new ServingPolicy(placeList, options);
// The default mode's accept loop and connection threads, never destroyed
// either: a connection thread may still end while the exit handlers run.
ConnectionThreads* connectionThreads = nullptr;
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

// The metrics port's start also answers the C library's number of a thread
// that could not start (EAGAIN, ENOMEM), which no socket error number shares.
const char* listenErrorText(int socketError) {
    switch (socketError) {
        case tarnik::kAddressInUse: return "address in use";
        case tarnik::kPermissionDenied: return "permission denied";
        case tarnik::kAddressNotAvailable: return "address not available";
        case tarnik::kTooManyOpenSockets:
        case tarnik::kNoBufferSpace:
        case tarnik::kNotEnoughMemory: return tarnik::socketErrorText(socketError);
        case EAGAIN: return "no thread could be started";
        case ENOMEM: return tarnik::socketErrorText(tarnik::kNotEnoughMemory);
        default: return nullptr;
    }
}

// Loads and prints the list, says what it gave, and serves it.
void loadList() {
    ListLoading loading(placeList, kListFile, metrics);
    const ListLoad& outcome = loading.load(LoadSettings());
    char line[kLoadLineRoom];
    writeStartupLoadLine(line, sizeof line, kListFile, outcome, loading.seconds());
    reportError("%s", line);
    if (WoEIDList* first = loading.loaded()) {
        first->printAll();
    }
    loading.serve();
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
    policy.countInto(metrics);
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

// The stop watcher's wait: a loop of the connection layer that watches the
// stop requests alone, and touches nothing the runtime's start sets up (an
// endpoint for the multi-socket wait would read the clock before its
// baseline is taken). Opened by the main thread before the watcher starts,
// so that its descriptors are there before the server says it is ready;
// null when it cannot be. Never destroyed: the watcher may still wait on it
// while the process runs its exit handlers.
class StopWait : public TARNIKnet_connectionHandler_c {
public:
    static StopWait* open() {
        auto* wait = new (std::nothrow) StopWait;
        if (wait != nullptr &&
            (wait->loop_.open(*wait) != 0 || wait->loop_.watchStopRequests() != 0)) {
            delete wait;
            wait = nullptr;
        }
        held = wait;
        return wait;
    }

    // Until the stop request, which ends the turn it comes in: false when
    // the wait failed.
    bool waitForStop() { return loop_.runOnce(-1) == 0; }

private:
    static StopWait* held;
    TARNIKnet_connectionLoop_c loop_;
};
StopWait* StopWait::held = nullptr;

// The stop watcher's thread, on that wait: ends a start-up, or wakes a wait
// for room among the connections.
unsigned watchForStop(void* argument) {
    tarnik::takeStopRequests();
    auto* wait = static_cast<StopWait*>(argument);
    while (!tarnik::stopRequested()) {
        if (wait == nullptr || !wait->waitForStop()) {
            // Nothing to wait on: look again a little later.
            std::this_thread::sleep_for(std::chrono::microseconds(kWatchRetryMicroseconds));
        }
    }
    Stage starting = Stage::StartingUp;
    if (stage.compare_exchange_strong(starting, Stage::Ended)) {
        std::_Exit(0);
    }
    // Not ready from now on; with a drain the serving goes on until it
    // ends, and a wait for room among the connections is woken then.
    policy.noteStopRequest();
    policy.wake();
    std::this_thread::sleep_until(policy.drainEnd());
    policy.wake();
    return 0;
}

// Tells a service manager that watches the process (NOTIFY_SOCKET) how it
// stands; one that asked and cannot be told is said so, once.
void notifyManager(const char* state) {
    static std::atomic<bool> said{false};
    if (tarnik::notifyServiceManager(state) < 0 && !said.exchange(true)) {
        reportError("woeid-server: cannot notify the service manager: socket error %d\n", errno);
    }
}

// The listener a service manager handed over (socket activation), in place
// of the port: false when none was handed.
bool listenOnInherited() {
    if (TARNIKnet_tcpServer_c::inheritedListeners() == 0) {
        return false;
    }
    if (placeList.server->initInherited(0) == 0) {
        const int error = errno;
        reportError(
            "woeid-server: cannot serve the listener the service manager handed over: "
            "socket error %d\n",
            error);
        std::exit(kFailureStatus);
    }
    policy.listenerInherited();
    return true;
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

// The C library's heaps for threads, which the threads share: one for each
// processor, as many as allocate at once, and at most eight. Left to
// itself it gives up to eight for each processor, each reserving 64 MiB of
// address space, so that under an address-space limit connection threads
// would fail to start long before memory ran out: bounded, a thread costs
// the address space of its stack.
constexpr unsigned kMostThreadHeaps = 8;

unsigned threadHeaps() {
    return std::clamp(std::thread::hardware_concurrency(), 1u, kMostThreadHeaps);
}

// The event mode, until a stop: the loops end their connections by the
// connections' deadline, the console and the reload thread get the rest.
int serveFromEventLoops(EventLoops& loops, ListReloader& reloader) {
    loops.go();
    loops.waitUntilNotAccepting();
    placeList.server->close();
    loops.join();
    stopMetrics();
    if (!policy.finish(true) || !reloader.join(policy.stopDeadline())) {
        std::_Exit(0);
    }
    return 0;
}

// Takes the reload and stop requests, and starts the stop watcher: false
// when it cannot start. *reloadsTaken says whether reloads can be had.
bool takeRequests(TARNIKts_thread_c& stopWatcher, bool* reloadsTaken) {
    stopWatcher.setStackSize(kWatcherStackSize);
    // Reloads first: SIGHUP is then never a stop, not even between the two.
    const int reloadsWatched = tarnik::watchReloadRequests();
    *reloadsTaken = reloadsWatched == 0;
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
        return true;
    }
    // Every thread but the watcher leaves the stop requests to it.
    tarnik::holdStopRequests();
    if (const int failed = stopWatcher.start(watchForStop, StopWait::open()); failed != 0) {
        reportError("woeid-server: cannot start the stop watcher: %s\n", std::strerror(failed));
        return false;
    }
    return true;
}

// Listens on the listener a service manager handed over, or on the port:
// the port listened on (the one the system chose for port 0). A port that
// cannot be had ends the server. The event loops share the one listener.
int listenOnThePort() {
    placeList.server = new TARNIKnet_blockingTcpServer_c();
    if (!listenOnInherited() && placeList.server->init(options.port) == 0) {
        failToListen(options.port);
    }
    const int bound = placeList.server->getLocalPort();
    return bound > 0 ? bound : options.port;
}

// Every thread of the server exists before it says it is ready: the reload
// thread (which takes the requests that came during start-up, if any did,
// once it runs), and the event loops or the accept loop's connection
// threads, made before the ready line since once the server serves memory
// may be short for good.
void startThreads(ListReloader& reloader, bool reloadsTaken, EventLoops& loops) {
    reloader.countInto(metrics);
    if (reloadsTaken) {
        if (const int error = reloader.start(); error != 0) {
            reportError(
                "woeid-server: cannot start the reload thread (error %d); the list will "
                "not be reloaded\n",
                error);
        }
    }
    if (options.workers > 0) {
        if (const int error = loops.start(*placeList.server, options.workers); error != 0) {
            reportError("woeid-server: cannot start %d event loops: error %d\n", options.workers,
                        error);
            std::exit(kFailureStatus);
        }
        return;
    }
    connectionThreads = new (std::nothrow) ConnectionThreads(policy);
    if (connectionThreads == nullptr) {
        reportError("woeid-server: no memory for the connections\n");
        std::exit(kFailureStatus);
    }
}

// The console's writer and the metrics port start, and the server says it
// is ready. A terminal shows each line as it is printed. A redirected
// console gets the connection threads' lines in runs, within about a
// second, and without a write to the system per query. Either way a writer
// thread writes them, so that no connection waits for the console; it is
// one of the threads that exist before the ready line.
void sayReady(int port) {
    setConsoleMode(consoleModeFor(stdout));
    startConsoleWriter();
    serveMetrics();
    if (metrics != nullptr) {
        metrics->setListening();
    }
    std::printf("waiting for a connection in %d\n", port);
    // A script or service manager reading a redirected console learns at once
    // that the server is ready.
    std::fflush(stdout);
    // Serving first: a stop that came before would end the process at once,
    // and a manager told the server was ready would then never hear it stop.
    startServing();
    notifyManager("READY=1");
}

// The default mode, until a stop: no new connection, every open one answers
// what its client has sent and ends, and every line printed reaches the
// console, all within the bound.
int serveFromConnectionThreads(ListReloader& reloader) {
    connectionThreads->acceptUntilStop(*placeList.server);
    placeList.server->close();
    const bool allClosed = policy.waitUntilNoneOpen(policy.connectionsDeadline());
    stopMetrics();
    // The reload thread, told of the stop too, has ended by now unless a read
    // of the list holds it (a pipe nobody writes).
    if (!policy.finish(allClosed) || !reloader.join(policy.stopDeadline())) {
        // A connection or the console still waits on a peer: the exit
        // handlers would wait with it, or free what it uses.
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
    // Before the first thread starts, so that the bound holds for every one.
    tarnik::limitThreadHeaps(threadHeaps());
    // A console whose reader has gone is written no more; it ends nothing.
    tarnik::ignoreBrokenPipe();
    TARNIKts_thread_c stopWatcher;
    bool reloadsTaken = false;
    if (!takeRequests(stopWatcher, &reloadsTaken)) {
        return kFailureStatus;
    }
    countForMetrics();
    loadList();
    initRuntime();
    const int port = listenOnThePort();
    ListReloader reloader(placeList, kListFile);
    EventLoops loops(policy);
    startThreads(reloader, reloadsTaken, loops);
    sayReady(port);
    return options.workers > 0 ? serveFromEventLoops(loops, reloader)
                               : serveFromConnectionThreads(reloader);
}
