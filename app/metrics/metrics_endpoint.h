// The metrics port: HTTP/1.1 GET /metrics answered with the registry's text,
// on a thread of its own that runs one loop of the library's connection
// layer over every metrics connection (stop wakes it through the layer), so
// that no scraper, however slow or hostile, holds up another, and none reaches a serving thread:
// the only thing the two share is the registry, whose lock the thread takes to sum the counts.
//
// Every reply closes its connection ("Connection: close"): a scraper asks
// once every few seconds, so keeping connections alive would save nothing
// and hold a slot. What a client may make it hold is bounded: a request
// head of kMostRequestHead bytes (past it: 414 when its request line never
// ended, 431 when its headers ran on), a time for the head to arrive (past
// it: 408), the same time again for the client to take its reply and close,
// and a number of connections open at once (past it the one open longest
// without a whole request head gives way, answered 503 and closed, so that
// idle or trickling clients cannot keep a scraper out; when every one has
// asked, the new one is answered 503 and closed at once). Garbage gets 400, a path other than
// /metrics 404, a method other than GET or HEAD 405 with "Allow: GET, HEAD".
// After a reply the connection's sending is ended and what the client still
// sends is read and dropped until it closes, within the time-out again, so
// that a close never resets the connection before the client has its reply.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "app/metrics/metrics_address.h"
#include "app/metrics/registry.h"
#include "app/metrics/request_head.h"

struct MetricsLimits {
    // How long a client may take to send its request head, counted from its
    // connection; and again to take its reply and close.
    std::chrono::milliseconds requestTimeout{5000};
    // Metrics connections open at once.
    int mostConnections = 64;
    // The longest request head.
    std::size_t mostHeadBytes = kMostRequestHead;
};

class MetricsEndpoint {
public:
    explicit MetricsEndpoint(MetricsRegistry& registry, const MetricsLimits& limits = {});
    // Stops the thread, when it runs.
    ~MetricsEndpoint();
    MetricsEndpoint(const MetricsEndpoint&) = delete;
    MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

    // Listens on where's address and port and starts the thread that
    // serves it; once started the port takes scrapes. After the socket
    // library is started (initRuntime, or tarnik::startSockets), once. 0,
    // or the socket error number: the bind's (kAddressInUse,
    // kAddressNotAvailable, kPermissionDenied ...), kInvalidArgument for an
    // address that is none or a second start, kNotEnoughMemory, or the
    // system's number of a thread that could not start. Nothing runs then.
    int start(const MetricsAddress& where);
    // The port listened on: the one the system picked for port 0.
    int port() const { return port_; }

    // Ends the thread: every metrics connection is closed at once and the
    // port with them. Waits until the thread has ended; does nothing when
    // none runs. Not from the thread itself.
    void stop();

    // Figures of the port itself, for its tests and an operator's message:
    // the most connections open at once, and the connections answered 503
    // and closed because that many were open (new ones, or idle ones that
    // gave way).
    int mostOpen() const { return mostOpen_.load(std::memory_order_relaxed); }
    std::uint64_t turnedAway() const { return turnedAway_.load(std::memory_order_relaxed); }

private:
    class Loop;
    friend class Loop;

    static unsigned runLoop(void* endpoint);

    MetricsRegistry& registry_;
    MetricsLimits limits_;
    std::unique_ptr<Loop> loop_;
    int port_ = 0;
    std::mutex lock_;
    std::condition_variable ended_;
    bool running_ = false;
    std::atomic<int> mostOpen_{0};
    std::atomic<std::uint64_t> turnedAway_{0};
};
