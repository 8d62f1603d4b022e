/*
 * Keeps the handles of open connections under one mutex, so that a caller can wait for room and a
 * stop can reach them all. remove and wake signal the condition variable on which both waits
 * sleep. beginStop shuts the receiving sides but removes no handle; waitUntilNone waits for that.
 */
#include "app/connections.h"

#include <algorithm>

#include "platform/process.h"
#include "platform/winsock.h"

namespace {

constexpr int kReceivingSide = 0;

}  // namespace

void OpenConnections::add(int handle) {
    std::lock_guard<std::mutex> hold(lock_);
    handles_.push_back(handle);
    // Tested under the lock beginStop holds, so a handle added around a stop is shut down either
    // here or there.
    if (stopping_.load()) {
        platform::shutdown(handle, kReceivingSide);
    }
}

void OpenConnections::remove(int handle) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        const auto at = std::find(handles_.begin(), handles_.end(), handle);
        if (at != handles_.end()) {
            *at = handles_.back();
            handles_.pop_back();
        }
    }
    changed_.notify_all();
}

// A limit of 0 means no limit, and a stop request answers false even when there is room.
bool OpenConnections::waitForRoom(std::size_t limit) {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(
        hold, [&] { return limit == 0 || handles_.size() < limit || platform::stopRequested(); });
    return !platform::stopRequested();
}

void OpenConnections::wake() {
    // Taken and left so that a waiter between its test and its wait sees it.
    { std::lock_guard<std::mutex> hold(lock_); }
    changed_.notify_all();
}

void OpenConnections::beginStop() {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_.store(true);
    for (const int handle : handles_) {
        platform::shutdown(handle, kReceivingSide);
    }
}

bool OpenConnections::waitUntilNone(Clock::time_point deadline) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_until(hold, deadline, [&] { return handles_.empty(); });
}
