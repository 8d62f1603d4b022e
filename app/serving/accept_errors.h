// What a failed accept means for the server, in both of its modes, and the
// one line each shortage is reported with.
#pragma once

#include <chrono>
#include <mutex>

#include "app/serving/console.h"
#include "platform/winsock.h"

// Accepting fails for want of descriptors or memory while the machine is at
// its limits; that passes when connections close, so it is no reason to stop.
inline bool isExhaustion(int socketError) {
    return socketError == platform::WSAEMFILE || socketError == platform::WSAENOBUFS;
}

// A client that reset or gave up its connection before it was accepted: the
// socket library reports it to accept (Windows does, some implementations as
// "not connected"; Linux drops it), and it says nothing about the next one.
inline bool isGoneBeforeAccept(int socketError) {
    return socketError == platform::WSAECONNRESET || socketError == platform::WSAECONNABORTED ||
           socketError == platform::WSAENOTCONN;
}

// The lines of the shortages, each printed once an episode.
constexpr const char* kOutOfDescriptorsLine =
    "out of descriptors while accepting a connection; retrying.\n";
constexpr const char* kOutOfMemoryLine = "out of memory for a connection; it was closed.\n";

// One line for each episode of a shortage met while accepting: failures
// less than a second apart are one episode. A burst of clients met while
// short is said once, however its failures interleave with the accepts that
// succeed as connections close, in either mode and across every event loop;
// a shortage that comes back after a quiet second is said again.
class AcceptShortage {
public:
    // Not polymorphic: a member call during a shortage of descriptors must
    // not need the sanitizers' type check, which takes a descriptor itself.
    explicit AcceptShortage(const char* line) : line_(line) {}
    AcceptShortage(const AcceptShortage&) = delete;
    AcceptShortage& operator=(const AcceptShortage&) = delete;

    // A failure: the line when it begins an episode.
    void failed() {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> hold(lock_);
        if (!seen_ || now - last_ >= kQuietGap) {
            consoleLine("%s", line_);
        }
        seen_ = true;
        last_ = now;
    }

private:
    static constexpr std::chrono::seconds kQuietGap{1};

    const char* line_;
    std::mutex lock_;
    bool seen_ = false;
    std::chrono::steady_clock::time_point last_;
};
