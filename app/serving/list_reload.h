// The reload of the place list: a thread of its own that, at every reload
// request (tarnik/runtime/process.h), reads the list file again beside the
// list served, with the start-up's loader and rules, and once the new list
// is whole serves it instead (ServedList::serve), freeing the old one when
// its last request is done. A file that cannot be read whole, or that holds
// no usable record, leaves the list served as it is. Each reload says on
// the messages stream (standard error) what it gave, in the start-up's
// words (app/places/load_summary.h).
//
// Nothing goes to standard output: the new records are not listed, nor its
// refused lines, which the summary counts. Standard output is the
// connections' console by then, and a list of a million records would hold
// it for minutes while their lines wait or are dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "app/places/served_list.h"
#include "tarnik/net/connection_loop.h"

class MetricsRegistry;

// The thread waits on a loop of the library's connection layer that watches
// the reload and stop requests alone, and is their handler.
class ListReloader : private TARNIKnet_connectionHandler_c {
public:
    using Clock = std::chrono::steady_clock;

    // The file name and the stream are kept, not copied.
    ListReloader(ServedList& list, const char* fileName, std::FILE* messages = stderr);
    // Waits for the thread, which ends at a stop request.
    ~ListReloader() override;
    ListReloader(const ListReloader&) = delete;
    ListReloader& operator=(const ListReloader&) = delete;

    // Starts the thread: it reloads once for the requests that came before
    // (if any did), and then once for every request, or for all those that
    // came while it reloaded, until a stop is requested. A stop in the middle
    // of a load ends the load, which then serves nothing and says nothing.
    // Needs tarnik::watchReloadRequests and tarnik::watchStopRequests to
    // have succeeded (10022 otherwise); 0, or the error number of a thread
    // that could not be started. One start.
    int start();

    // After a stop request: waits until the thread has ended, at the latest
    // until deadline. True when it has, or never started; false while it is
    // still inside a read that does not return (a list file that is a pipe
    // nobody writes), which must then not hold the exit up.
    bool join(Clock::time_point deadline);

    // Counts every reload from now on into the registry (the reloads by
    // outcome, and the places and load time of a list served), before its
    // line is written; before start. Null: nowhere.
    void countInto(MetricsRegistry* registry) { metrics_ = registry; }

    // One reload, on the calling thread, as the thread makes each: true when
    // the new list is served.
    bool reload();

    // Reloads that served a new list, and those that kept the old one (a
    // stop in the middle is neither), each counted once its line is
    // written; from any thread.
    std::uint64_t served() const { return served_.load(std::memory_order_acquire); }
    std::uint64_t failed() const { return failed_.load(std::memory_order_acquire); }

private:
    static unsigned run(void* reloader);
    // Waits for requests and reloads, until a stop.
    void reloadOnRequests();
    void reloadRequested() override;

    ServedList& list_;
    const char* fileName_;
    std::FILE* messages_;
    MetricsRegistry* metrics_ = nullptr;
    // Opened by start, then the thread's alone.
    TARNIKnet_connectionLoop_c requests_;
    std::atomic<std::uint64_t> served_{0};
    std::atomic<std::uint64_t> failed_{0};
    std::mutex lock_;
    std::condition_variable ended_;
    bool running_ = false;
};
