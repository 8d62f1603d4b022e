#include "app/serving/connections.h"

#include <algorithm>

#include "platform/process.h"
#include "platform/winsock.h"

bool OpenConnections::add(int handle) {
    std::lock_guard<std::mutex> hold(lock_);
    return handles_.push(handle);
}

void OpenConnections::remove(int handle) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        int* const at = std::find(handles_.begin(), handles_.end(), handle);
        if (at != handles_.end()) {
            *at = handles_.back();
            handles_.pop();
        }
    }
    changed_.notify_all();
}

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

bool OpenConnections::waitForRoomUntil(std::size_t limit, Clock::time_point deadline) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_until(hold, deadline,
                               [&] { return limit == 0 || handles_.size() < limit; });
}

void OpenConnections::beginStop(Clock::time_point deadline) {
    std::lock_guard<std::mutex> hold(lock_);
    deadline_ = deadline;
    stopping_.store(true, std::memory_order_release);
    for (const int handle : handles_) {
        // A request on its way in, or the start of one, is the thread's to
        // take: shut now, it could not be read, and on some systems it
        // would reset the connection.
        if (!hasSomethingToRead(handle)) {
            platform::shutdown(handle, platform::WS_SD_RECEIVE);
        }
    }
}

bool hasSomethingToRead(int handle) {
    platform::fd_set readable;
    platform::fdZero(&readable);
    platform::fdAdd(handle, &readable);
    const platform::timeval now{0, 0};
    return platform::select(0, &readable, nullptr, nullptr, &now) > 0;
}

bool OpenConnections::waitUntilNone(Clock::time_point deadline) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_until(hold, deadline, [&] { return handles_.empty(); });
}
