// What the library's event loop and its transfers that never wait cost per
// call, against the raw system calls they make, on one loopback connection:
// a receive of a 512-byte block that has arrived (the peer sends it first),
// a send of one (the peer takes it after), a wait that finds one endpoint
// ready, and the statistics record a caller may add per transfer. Each pair
// differs only in the library's call, so the difference is its cost; the
// system calls they make are the same (strace -c shows one recvfrom,
// sendto or epoll_wait per call).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "tarnik/tarnik.h"

namespace {

constexpr int kBlock = 512;

// The runtime, once, before the first endpoint: the sockets, and the clock
// the statistics read.
struct Runtime {
    Runtime() {
        static const bool started = (initRuntime(), true);
        benchmark::DoNotOptimize(started);
    }
};

// One connection: the library's accepted endpoint and the raw peer.
struct Connection {
    Connection() {
        listener.init(0);
        listener.setNonBlocking();
        peer = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(listener.getLocalPort()));
        if (::connect(peer, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            std::abort();
        }
        const int on = 1;
        ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        while (endpoint == nullptr) {
            endpoint.reset(listener.acceptNow());
        }
        fd = endpoint->socketHandle();
    }
    ~Connection() {
        endpoint.reset();
        ::close(peer);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void peerSends() {
        if (::send(peer, block, kBlock, 0) != kBlock) {
            std::abort();
        }
    }
    void peerTakes() {
        int taken = 0;
        while (taken < kBlock) {
            const ssize_t n = ::recv(peer, block + taken, kBlock - taken, 0);
            if (n <= 0) {
                std::abort();
            }
            taken += static_cast<int>(n);
        }
    }

    Runtime runtime;
    TARNIKnet_tcpServer_c listener;
    std::unique_ptr<TARNIKnet_tcpClient_c> endpoint;
    int peer = -1;
    int fd = -1;
    char block[kBlock] = {};
};

// A receive of a block the peer has just sent, by the call given; a receive
// may find only part of it, and takes the rest as well.
template <typename Receive>
void receiveBlocks(benchmark::State& state, Connection& c, Receive receive) {
    char buffer[kBlock];
    for (auto _ : state) {
        c.peerSends();
        int taken = 0;
        while (taken < kBlock) {
            taken += receive(buffer + taken, kBlock - taken);
        }
        benchmark::DoNotOptimize(buffer);
    }
}

void BM_ReceiveRaw(benchmark::State& state) {
    Connection c;
    receiveBlocks(state, c, [&](char* into, int room) {
        const ssize_t n = ::recv(c.fd, into, static_cast<std::size_t>(room), 0);
        return n > 0 ? static_cast<int>(n) : 0;
    });
}
BENCHMARK(BM_ReceiveRaw);

void BM_ReadNow(benchmark::State& state) {
    Connection c;
    receiveBlocks(state, c, [&](char* into, int room) {
        c.endpoint->ReadNow(into, &room);
        return room;
    });
}
BENCHMARK(BM_ReadNow);

// A send of a block, by the call given, which the peer then takes.
template <typename Send>
void sendBlocks(benchmark::State& state, Connection& c, Send send) {
    char buffer[kBlock] = {};
    for (auto _ : state) {
        benchmark::DoNotOptimize(send(buffer));
        c.peerTakes();
    }
}

void BM_SendRaw(benchmark::State& state) {
    Connection c;
    sendBlocks(state, c,
               [&](const char* block) { return ::send(c.fd, block, kBlock, MSG_NOSIGNAL); });
}
BENCHMARK(BM_SendRaw);

void BM_WriteNow(benchmark::State& state) {
    Connection c;
    sendBlocks(state, c, [&](const char* block) {
        int count = kBlock;
        return c.endpoint->WriteNow(block, &count);
    });
}
BENCHMARK(BM_WriteNow);

// A block waits and is never taken: every wait finds the endpoint readable.
void BM_WaitRaw(benchmark::State& state) {
    Connection c;
    c.peerSends();
    const int poller = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = 7;
    ::epoll_ctl(poller, EPOLL_CTL_ADD, c.fd, &event);
    epoll_event events[256];
    for (auto _ : state) {
        benchmark::DoNotOptimize(::epoll_wait(poller, events, 256, 0));
    }
    ::close(poller);
}
BENCHMARK(BM_WaitRaw);

void BM_EventLoopWait(benchmark::State& state) {
    Connection c;
    c.peerSends();
    TARNIKnet_eventLoop_c loop;
    loop.open();
    loop.watch(*c.endpoint, tarnik::kReadable, 7);
    tarnik::ReadyEvent events[256];
    for (auto _ : state) {
        benchmark::DoNotOptimize(loop.wait(events, 256, 0));
    }
}
BENCHMARK(BM_EventLoopWait);

// What a caller adds per transfer when it keeps the figures.
void BM_RecordBytesReceived(benchmark::State& state) {
    Connection c;
    for (auto _ : state) {
        c.endpoint->recordBytesReceived(kBlock);
    }
    benchmark::DoNotOptimize(c.endpoint->getBytesReceived());
}
BENCHMARK(BM_RecordBytesReceived);

}  // namespace

BENCHMARK_MAIN();
