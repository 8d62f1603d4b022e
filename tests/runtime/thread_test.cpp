// The thread wrapper: start with a plain function and its argument, create
// with an object's own body that its thread then deletes, and thread starts
// that the system refuses.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/child_processes.h"
#include "support/test_run.h"
#include "tarnik/runtime/thread.h"

namespace {

using namespace testsupport;

// What the threads of a test did, in order; shared by the test and the
// objects whose threads outlive them.
class Events {
public:
    void record(const std::string& event) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(event);
        changed_.notify_all();
    }
    bool waitFor(const std::string& event) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kGenerousWait, [&] {
            return std::find(events_.begin(), events_.end(), event) != events_.end();
        });
    }
    std::vector<std::string> all() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    void setArgument(void* argument) {
        std::lock_guard<std::mutex> lock(mutex_);
        argument_ = argument;
    }
    void* argument() {
        std::lock_guard<std::mutex> lock(mutex_);
        return argument_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
    void* argument_ = nullptr;
};

std::shared_ptr<Events> entryEvents;

unsigned recordEntry(void* argument) {
    const std::shared_ptr<Events> events = entryEvents;
    events->setArgument(argument);
    events->record("entry ran");
    return 0;
}

TEST(ThreadStart, RunsTheEntryWithExactlyTheArgumentGiven) {
    TARNIKts_thread_c thread;
    std::uint32_t previousId = 0;
    int a = 0;
    int b = 0;
    // Any pointer goes through untouched, even one that points nowhere.
    for (void* argument :
         std::initializer_list<void*>{static_cast<void*>(&a), static_cast<void*>(&b),
                                      reinterpret_cast<void*>(std::uintptr_t{0x5eed}), nullptr}) {
        entryEvents = std::make_shared<Events>();
        EXPECT_EQ(thread.start(recordEntry, argument), 0);
        ASSERT_TRUE(entryEvents->waitFor("entry ran"));
        EXPECT_EQ(entryEvents->argument(), argument);
        // Each start records the new thread's identifier.
        EXPECT_NE(*thread.getThreadId(), previousId);
        previousId = *thread.getThreadId();
    }
}

// A thread object that reports its run and its deletion.
class Worker : public TARNIKts_thread_c {
public:
    explicit Worker(std::shared_ptr<Events> events) : events_(std::move(events)) {}
    ~Worker() override { events_->record("deleted"); }
    void run() override {
        events_->record(std::this_thread::get_id() == creator_ ? "run on the creating thread"
                                                               : "run");
    }

protected:
    std::shared_ptr<Events> events_;
    std::thread::id creator_ = std::this_thread::get_id();
};

TEST(ThreadCreate, RunsTheObjectsBodyOnItsOwnThreadAndThenDeletesIt) {
    auto events = std::make_shared<Events>();
    (new Worker(events))->create();
    ASSERT_TRUE(events->waitFor("deleted"));
    EXPECT_EQ(events->all(), (std::vector<std::string>{"run", "deleted"}));
}

// A worker that holds its thread in run until the test lets it go.
class HeldWorker : public Worker {
public:
    using Worker::Worker;
    void run() override {
        events_->record("running");
        std::unique_lock<std::mutex> lock(mutex_);
        released_.wait(lock, [&] { return release_; });
    }
    void letGo() {
        std::lock_guard<std::mutex> lock(mutex_);
        release_ = true;
        released_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool release_ = false;
};

TEST(ThreadCreate, DoesNothingWhileItsThreadIsRunning) {
    auto events = std::make_shared<Events>();
    auto* worker = new HeldWorker(events);
    worker->create();
    ASSERT_TRUE(events->waitFor("running"));
    const std::uint32_t id = *worker->getThreadId();
    worker->create();  // the object lives: its thread waits in run
    // A second thread would have a new identifier.
    EXPECT_EQ(*worker->getThreadId(), id);
    worker->letGo();
    ASSERT_TRUE(events->waitFor("deleted"));
    EXPECT_EQ(events->all(), (std::vector<std::string>{"running", "deleted"}));
}

// --- Starts the system refuses, in a child of its own ------------------------

constexpr int kCannotLimitThreads = 77;

TEST(ThreadStart, AStartTheSystemRefusesGivesItsErrorNumber) {
    const ChildOutcome outcome = runInChild([] {
        entryEvents = std::make_shared<Events>();
        if (!forbidNewThreads()) {
            return kCannotLimitThreads;
        }
        TARNIKts_thread_c thread;
        const int result = thread.start(recordEntry, nullptr);
        std::printf("start gave %d; %s", result,
                    entryEvents->all().empty() ? "nothing ran" : "an entry ran");
        return 0;
    });
    ASSERT_TRUE(outcome.exited);
    if (outcome.exitStatus == kCannotLimitThreads) {
        GTEST_SKIP() << "cannot limit the number of threads here";
    }
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_EQ(outcome.out, "start gave " + std::to_string(EAGAIN) + "; nothing ran");
    EXPECT_EQ(outcome.err, "");
}

TEST(ThreadCreate, AFailedStartSaysSoOnStandardErrorAndTheNextCreateTriesAgain) {
    const ChildOutcome outcome = runInChild([] {
        auto events = std::make_shared<Events>();
        if (!forbidNewThreads()) {
            return kCannotLimitThreads;
        }
        auto* worker = new Worker(events);
        worker->create();
        std::fflush(stderr);
        std::printf("first create: %zu events\n", events->all().size());
        if (!allowNewThreads()) {
            return kCannotLimitThreads;
        }
        worker->create();  // the worker is still ours: nothing started
        if (!events->waitFor("deleted")) {
            std::printf("the second create started nothing\n");
            return 1;
        }
        std::printf("second create: %s, %s\n", events->all()[0].c_str(), events->all()[1].c_str());
        return 0;
    });
    ASSERT_TRUE(outcome.exited);
    if (outcome.exitStatus == kCannotLimitThreads) {
        GTEST_SKIP() << "cannot limit the number of threads here";
    }
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_EQ(outcome.out, "first create: 0 events\nsecond create: run, deleted\n");
    EXPECT_EQ(outcome.err, "TARNIKts_thread_c::create(void) : cannot create thread\n");
}

}  // namespace
