// The epoll reference server's design on the library's public surface: T
// threads, each a TARNIKnet_eventLoop_c with a listener of its own on one
// port (sharePort), acceptNow, ReadNow and WriteNow, 512-byte requests
// assembled from any split, one fixed 512-byte reply each, no lookup, no
// console. Loaded side by side with woeid-epoll-reference-server, it shows
// what the library's event loop and transfers cost against the raw calls
// (bench/event_loop_overhead).
//
// Usage: woeid-library-event-reference-server PORT [THREADS]   (PORT 0 picks
// one; THREADS defaults to the processors)
// Prints "listening on PORT" once ready and nothing else.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/common/protocol.h"
#include "number_argument.h"
#include "tarnik/tarnik.h"

namespace {

constexpr char kReplyText[] = "1001,London,GB,51.507401,-0.127800";
constexpr int kEventsPerWait = 256;
// Requests answered per read at most, so the reply buffer is bounded.
constexpr std::size_t kBlocksPerRead = 64;
constexpr std::uint64_t kListenerToken = 0;

struct Connection {
    std::unique_ptr<TARNIKnet_tcpClient_c> endpoint;
    std::size_t held = 0;       // bytes of the next request already received
    std::vector<char> waiting;  // replies the peer has not taken
};

class Loop {
public:
    explicit Loop(std::unique_ptr<TARNIKnet_tcpServer_c> listener)
        : listener_(std::move(listener)) {
        for (std::size_t i = 0; i < kBlocksPerRead; ++i) {
            std::memcpy(replies_.data() + i * kBlockBytes, kReplyText, sizeof kReplyText);
        }
    }

    bool open() {
        return loop_.open() == 0 && listener_->setNonBlocking() == 0 &&
               loop_.watch(*listener_, tarnik::kReadable, kListenerToken) == 0;
    }

    [[noreturn]] void run() {
        std::vector<tarnik::ReadyEvent> events(kEventsPerWait);
        for (;;) {
            const int count = loop_.wait(events.data(), kEventsPerWait, -1);
            for (int i = 0; i < count; ++i) {
                const tarnik::ReadyEvent& event = events[static_cast<std::size_t>(i)];
                if (event.token == kListenerToken) {
                    acceptAll();
                } else {
                    serve(event.token, event.ready);
                }
            }
        }
    }

private:
    void acceptAll() {
        for (;;) {
            std::unique_ptr<TARNIKnet_tcpClient_c> endpoint(listener_->acceptNow());
            if (endpoint == nullptr) {
                return;
            }
            // The reference turns linger off, as the server's event mode
            // does; no delay comes from the listener.
            endpoint->setLinger(false, 0);
            const std::uint64_t token = nextToken_++;
            if (loop_.watch(*endpoint, tarnik::kReadable, token) == 0) {
                connections_[token].endpoint = std::move(endpoint);
            }
        }
    }

    void close(std::uint64_t token, Connection& c) {
        loop_.forget(*c.endpoint);
        connections_.erase(token);
    }

    void serve(std::uint64_t token, unsigned ready) {
        const auto found = connections_.find(token);
        if (found == connections_.end()) {
            return;
        }
        Connection& c = found->second;
        if ((ready & tarnik::kWritable) != 0 && !c.waiting.empty()) {
            int count = static_cast<int>(c.waiting.size());
            const int status = c.endpoint->WriteNow(c.waiting.data(), &count);
            if (status != TARNIKnet_tcpClient_c::Ok &&
                status != TARNIKnet_tcpClient_c::NotReadyToWrite) {
                close(token, c);
                return;
            }
            c.waiting.erase(c.waiting.begin(), c.waiting.begin() + count);
            if (c.waiting.empty()) {
                loop_.change(*c.endpoint, tarnik::kReadable, token);
            }
            return;
        }
        if ((ready & (tarnik::kReadable | tarnik::kFailed)) == 0 || !c.waiting.empty()) {
            return;
        }
        int received = static_cast<int>(kBlocksPerRead * kBlockBytes - c.held);
        const int status = c.endpoint->ReadNow(in_.data(), &received);
        if (status == TARNIKnet_tcpClient_c::NoData) {
            return;
        }
        if (status != TARNIKnet_tcpClient_c::Ok) {
            close(token, c);
            return;
        }
        const std::size_t total = c.held + static_cast<std::size_t>(received);
        const std::size_t blocks = total / kBlockBytes;
        c.held = total % kBlockBytes;
        if (blocks == 0) {
            return;
        }
        const int length = static_cast<int>(blocks * kBlockBytes);
        int sent = length;
        const int result = c.endpoint->WriteNow(replies_.data(), &sent);
        if (result != TARNIKnet_tcpClient_c::Ok &&
            result != TARNIKnet_tcpClient_c::NotReadyToWrite) {
            close(token, c);
            return;
        }
        if (sent < length) {
            c.waiting.assign(replies_.data() + sent, replies_.data() + length);
            loop_.change(*c.endpoint, tarnik::kWritable, token);
        }
    }

    std::unique_ptr<TARNIKnet_tcpServer_c> listener_;
    TARNIKnet_eventLoop_c loop_;
    std::unordered_map<std::uint64_t, Connection> connections_;
    std::uint64_t nextToken_ = kListenerToken + 1;
    std::vector<char> in_ = std::vector<char>(kBlocksPerRead * kBlockBytes);
    std::vector<char> replies_ = std::vector<char>(kBlocksPerRead * kBlockBytes);
};

}  // namespace

int main(int argc, char** argv) {
    long port = 0;
    long threads = static_cast<long>(std::thread::hardware_concurrency());
    if (argc < 2 || argc > 3 || !parse_number(argv[1], 65535, port) ||
        (argc == 3 && (!parse_number(argv[2], 1024, threads) || threads < 1))) {
        std::fprintf(stderr, "usage: %s PORT [THREADS]\n", argv[0]);
        return 2;
    }
    threads = threads < 1 ? 1 : threads;
    // The banner and the library's messages stay off the one line printed.
    std::FILE* console = tarnik::divertStdoutToStderr();
    if (console == nullptr || tarnik::startSockets() != 0) {
        return 1;
    }
    std::vector<std::unique_ptr<Loop>> loops;
    int actualPort = static_cast<int>(port);
    for (long i = 0; i < threads; ++i) {
        auto listener = std::make_unique<TARNIKnet_tcpServer_c>();
        // The first is bound alone, then shares; the others share first.
        if (i > 0 && listener->sharePort() != 0) {
            return 1;
        }
        if (listener->init(actualPort) != 1 || (i == 0 && listener->sharePort() != 0)) {
            return 1;
        }
        actualPort = listener->getLocalPort();
        loops.push_back(std::make_unique<Loop>(std::move(listener)));
        if (!loops.back()->open()) {
            return 1;
        }
    }
    std::fprintf(console, "listening on %d\n", actualPort);
    std::fflush(console);
    for (std::size_t i = 1; i < loops.size(); ++i) {
        std::thread([loop = loops[i].get()] { loop->run(); }).detach();
    }
    loops.front()->run();
}
