// The epoll reference server's design on the library's public surface: T
// threads, each a connection layer (TARNIKnet_connectionLoop_c, on the
// library's event loop) with a listener of its own on one port (sharePort),
// ReadNow and the layer's send, 512-byte requests assembled from any split,
// one fixed 512-byte reply each, no lookup, no console. Loaded side by side
// with woeid-epoll-reference-server, it shows what the library's loop and
// transfers cost against the raw calls (bench/event_loop_overhead).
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
#include <vector>

#include "app/common/protocol.h"
#include "number_argument.h"
#include "tarnik/tarnik.h"

namespace {

constexpr char kReplyText[] = "1001,London,GB,51.507401,-0.127800";
// Requests answered per read at most, so the reply buffer is bounded.
constexpr std::size_t kBlocksPerRead = 64;

class Loop : public TARNIKnet_connectionHandler_c {
public:
    explicit Loop(std::unique_ptr<TARNIKnet_tcpServer_c> listener)
        : listener_(std::move(listener)) {
        for (std::size_t i = 0; i < kBlocksPerRead; ++i) {
            std::memcpy(replies_.data() + i * kBlockBytes, kReplyText, sizeof kReplyText);
        }
    }

    bool open() { return loop_.open(*this) == 0 && loop_.listen(*listener_) == 0; }

    void run() { loop_.run(); }

private:
    // A connection's only state, the bytes of its next request already
    // received, is kept in its context: no record of the server's own.
    void readable(tarnik::ConnectionToken token) override {
        TARNIKnet_tcpClient_c* endpoint = loop_.endpoint(token);
        const auto held = reinterpret_cast<std::uintptr_t>(loop_.context(token));
        int received = static_cast<int>(kBlocksPerRead * kBlockBytes - held);
        const int status = endpoint->ReadNow(in_.data(), &received);
        if (status == TARNIKnet_tcpClient_c::NoData) {
            return;
        }
        if (status != TARNIKnet_tcpClient_c::Ok) {
            loop_.close(token);
            return;
        }
        const std::size_t total = held + static_cast<std::size_t>(received);
        const std::size_t blocks = total / kBlockBytes;
        loop_.setContext(token, reinterpret_cast<void*>(total % kBlockBytes));
        if (blocks == 0) {
            return;
        }
        if (loop_.send(token, replies_.data(), blocks * kBlockBytes) != 0) {
            loop_.close(token);
        } else if (loop_.queued(token) > 0) {
            // Read again once the peer has taken its replies.
            loop_.setReading(token, false);
        }
    }

    void drained(tarnik::ConnectionToken token) override { loop_.setReading(token, true); }

    std::unique_ptr<TARNIKnet_tcpServer_c> listener_;
    TARNIKnet_connectionLoop_c loop_;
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
