#include "app/serving/list_reload.h"

#include "app/metrics/registry.h"
#include "app/places/load_summary.h"
#include "app/serving/list_loading.h"
#include "tarnik/net/socket_errors.h"
#include "tarnik/runtime/process.h"
#include "tarnik/runtime/thread.h"

namespace {

// Room for the loader's buffers and little else: the records go on the heap.
constexpr unsigned kReloadStackSize = 256 * 1024;

}  // namespace

ListReloader::ListReloader(ServedList& list, const char* fileName, std::FILE* messages)
    : list_(list), fileName_(fileName), messages_(messages) {}

ListReloader::~ListReloader() { join(Clock::time_point::max()); }

int ListReloader::start() {
    // The requests are watched only where the process takes them (10022
    // otherwise).
    if (const int error = requests_.open(*this); error != 0) {
        return error;
    }
    if (const int error = requests_.watchReloadRequests(); error != 0) {
        return error;
    }
    if (const int error = requests_.watchStopRequests(); error != 0) {
        return error;
    }
    {
        std::lock_guard<std::mutex> hold(lock_);
        running_ = true;
    }
    TARNIKts_thread_c starter;
    starter.setStackSize(kReloadStackSize);
    if (const int error = starter.start(run, this); error != 0) {
        std::lock_guard<std::mutex> hold(lock_);
        running_ = false;
        return error;
    }
    return 0;
}

bool ListReloader::join(Clock::time_point deadline) {
    std::unique_lock<std::mutex> hold(lock_);
    if (deadline == Clock::time_point::max()) {
        ended_.wait(hold, [&] { return !running_; });
        return true;
    }
    return ended_.wait_until(hold, deadline, [&] { return !running_; });
}

unsigned ListReloader::run(void* reloader) {
    auto& self = *static_cast<ListReloader*>(reloader);
    self.reloadOnRequests();
    // Told with the lock held: once join sees it the reloader may be gone,
    // and this thread touches nothing of it after the unlock.
    std::lock_guard<std::mutex> hold(self.lock_);
    self.running_ = false;
    self.ended_.notify_all();
    return 0;
}

void ListReloader::reloadOnRequests() {
    while (!tarnik::stopRequested()) {
        // Without a limit the wait ends for a request; one that fails would
        // fail again at once.
        if (const int error = requests_.runOnce(-1); error != 0) {
            std::fprintf(messages_,
                         "woeid-server: cannot wait for reload requests (socket error %d); the "
                         "list will not be reloaded\n",
                         error);
            return;
        }
    }
}

void ListReloader::reloadRequested() {
    if (!tarnik::stopRequested()) {
        // Taken before the load: requests during it are told again, for one
        // more reload after it.
        tarnik::takeReloadRequests();
        reload();
    }
}

bool ListReloader::reload() {
    // A service manager that watches the process hears of the reload, and
    // of its end whatever it gave.
    tarnik::notifyServiceManager("RELOADING=1");
    ListLoading loading(list_, fileName_, metrics_);
    LoadSettings settings;
    settings.quiet = true;
    settings.abandon = tarnik::stopRequested;
    const ListLoad& outcome = loading.load(settings);
    if (outcome.abandoned) {
        return false;  // a stop: the server is ending; nothing to serve or say
    }
    char line[kLoadLineRoom];
    const std::size_t length =
        writeReloadLoadLine(line, sizeof line, fileName_, outcome, loading.seconds());
    const bool servable = reloadServable(outcome);
    if (servable) {
        // Served from here on; the old list is freed here, once the last
        // request on it is done.
        loading.serve();
    }
    if (metrics_ != nullptr) {
        metrics_->countListReload(servable);
    }
    // One write: the line whole, whatever else writes to the stream. Said
    // before it is counted, so that whoever sees the count finds the line.
    std::fwrite(line, 1, length, messages_);
    std::fflush(messages_);
    tarnik::notifyServiceManager("READY=1");
    (servable ? served_ : failed_).fetch_add(1, std::memory_order_release);
    return servable;
}
