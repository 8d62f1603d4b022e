// An echo server on one event loop: every byte a client sends comes back to
// it, in order, for as many clients as the system lets it open, on one
// thread, with transfers that never wait.
//
//   event_echo_server [PORT]
//
// PORT 0, or none, lets the system pick one; the port is printed as "event
// echo server listening on <port>". On a stop request (SIGTERM, SIGINT or
// SIGHUP; Ctrl+C or closing the console on Windows) it takes no new client,
// sends every client what it still owes, ends its stream, reads and drops
// what the client sends after that until the client closes (for at most
// kStopSeconds), prints "event echo server stopped" and exits with status 0.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <unordered_map>
#include <vector>

#include "tarnik/tarnik.h"

namespace {

using Endpoint = TARNIKnet_tcpClient_c;

constexpr std::uint64_t kListenerToken = 0;
constexpr std::uint64_t kStopToken = 1;
constexpr int kEventsPerWait = 64;
constexpr int kChunk = 16 * 1024;
// Echoes a client has not taken yet; while this much waits, its input is
// not read, so a client that never reads holds no more than this here.
constexpr std::size_t kMostOwed = 256 * 1024;
constexpr auto kStopSeconds = std::chrono::seconds(2);
constexpr auto kAcceptPause = std::chrono::milliseconds(50);

struct Client {
    std::unique_ptr<Endpoint> endpoint;
    std::vector<char> owed;  // echoes the client has not taken yet
    unsigned watching = 0;
    bool peerDone = false;      // the client has ended its stream
    bool sendingEnded = false;  // so has the server, at a stop
};

class EchoServer {
public:
    explicit EchoServer(TARNIKnet_tcpServer_c& listener) : listener_(listener) {}

    // 0 after a stop; 1 when the loop cannot be set up or its wait fails.
    int run() {
        if (loop_.open() != 0 || listener_.setNonBlocking() != 0 ||
            loop_.watch(listener_, tarnik::kReadable, kListenerToken) != 0 ||
            loop_.watchStopRequests(kStopToken) != 0) {
            std::printf("event echo server: cannot set up the loop (error %d)\n", errno);
            return 1;
        }
        tarnik::ReadyEvent events[kEventsPerWait];
        while (!stopping_ || !clients_.empty()) {
            const int count = loop_.wait(events, kEventsPerWait, waitMilliseconds());
            if (count < 0) {
                std::printf("event echo server: the wait failed (error %d)\n", errno);
                return 1;
            }
            for (int i = 0; i < count; ++i) {
                dispatch(events[i]);
            }
            if (!stopping_ && listenerResumes_ != Clock::time_point{} &&
                Clock::now() >= listenerResumes_) {
                loop_.change(listener_, tarnik::kReadable, kListenerToken);
                listenerResumes_ = {};
            }
            if (stopping_ && Clock::now() >= stopDeadline_) {
                // The rest are closed unfinished.
                while (!clients_.empty()) {
                    close(clients_.begin()->first);
                }
            }
        }
        std::printf("event echo server stopped\n");
        return 0;
    }

private:
    using Clock = std::chrono::steady_clock;

    void dispatch(const tarnik::ReadyEvent& event) {
        if (event.token == kStopToken) {
            beginStop();
            return;
        }
        if (event.token == kListenerToken) {
            acceptAll();
            return;
        }
        const auto found = clients_.find(event.token);
        if (found == clients_.end()) {
            return;  // closed earlier in this turn
        }
        Client& client = found->second;
        bool open = (event.ready & tarnik::kFailed) == 0;
        if (open && (event.ready & tarnik::kWritable) != 0) {
            open = sendOwed(client);
        }
        if (open && (event.ready & tarnik::kReadable) != 0) {
            open = readAndEcho(client);
        }
        if (open && settle(client)) {
            watchFor(client, event.token);
        } else {
            close(event.token);
        }
    }

    // Takes every pending client, each with a token of its own.
    void acceptAll() {
        for (;;) {
            std::unique_ptr<Endpoint> endpoint(listener_.acceptNow());
            if (endpoint == nullptr) {
                // kWouldBlock: none left. Anything else (out of descriptors,
                // say) would come back at once, since the client still
                // waits: the listener is set aside for a while.
                if (errno != tarnik::kWouldBlock) {
                    loop_.change(listener_, 0, kListenerToken);
                    listenerResumes_ = Clock::now() + kAcceptPause;
                }
                return;
            }
            // A close must not hold the one thread up while the system
            // delivers the last echoes: it does so on its own.
            endpoint->setLinger(false, 0);
            const std::uint64_t token = nextToken_++;
            Client& client = clients_[token];
            client.endpoint = std::move(endpoint);
            client.watching = tarnik::kReadable;
            if (loop_.watch(*client.endpoint, client.watching, token) != 0) {
                clients_.erase(token);
            }
        }
    }

    // Reads what has come and echoes it: false when the client is to be
    // closed. After the stop began, what comes is read and dropped.
    bool readAndEcho(Client& client) {
        char chunk[kChunk];
        int count = kChunk;
        const int status = client.endpoint->ReadNow(chunk, &count);
        if (status == Endpoint::NoData) {
            return true;
        }
        if (status == Endpoint::PeerClosed) {
            client.peerDone = true;
            return true;
        }
        if (status != Endpoint::Ok) {
            return false;  // a reset, or another error
        }
        if (stopping_) {
            return true;
        }
        if (client.owed.empty()) {
            // The usual case: the echo leaves at once, often whole.
            int sent = count;
            const int result = client.endpoint->WriteNow(chunk, &sent);
            if (result != Endpoint::Ok && result != Endpoint::NotReadyToWrite) {
                return false;
            }
            client.owed.insert(client.owed.end(), chunk + sent, chunk + count);
            return true;
        }
        client.owed.insert(client.owed.end(), chunk, chunk + count);
        return true;
    }

    // Sends what the client is owed: false when it has gone.
    bool sendOwed(Client& client) {
        if (client.owed.empty()) {
            return true;
        }
        int sent = static_cast<int>(client.owed.size());
        const int result = client.endpoint->WriteNow(client.owed.data(), &sent);
        if (result != Endpoint::Ok && result != Endpoint::NotReadyToWrite) {
            return false;
        }
        client.owed.erase(client.owed.begin(), client.owed.begin() + sent);
        return true;
    }

    // What follows a turn's transfers: at a stop, once nothing is owed, the
    // end of the client's stream. False when the client is to be closed:
    // it has ended its stream and has all its echoes.
    bool settle(Client& client) {
        if (stopping_ && client.owed.empty() && !client.sendingEnded) {
            client.sendingEnded = true;
            if (client.endpoint->Shutdown(Endpoint::Sending) != 0) {
                return false;
            }
        }
        return !(client.peerDone && client.owed.empty());
    }

    void watchFor(Client& client, std::uint64_t token) {
        unsigned wanted = 0;
        if (!client.peerDone && (stopping_ || client.owed.size() < kMostOwed)) {
            wanted |= tarnik::kReadable;
        }
        if (!client.owed.empty()) {
            wanted |= tarnik::kWritable;
        }
        if (wanted != client.watching && loop_.change(*client.endpoint, wanted, token) == 0) {
            client.watching = wanted;
        }
    }

    // Forgotten before it is closed: the loop keeps handles, not endpoints.
    void close(std::uint64_t token) {
        const auto found = clients_.find(token);
        loop_.forget(*found->second.endpoint);
        clients_.erase(found);
    }

    // No new client; every client gets its echoes, then its stream ends.
    void beginStop() {
        stopping_ = true;
        stopDeadline_ = Clock::now() + kStopSeconds;
        loop_.forget(listener_);
        // The request stays readable for good: it is seen once.
        loop_.forgetStopRequests();
        std::vector<std::uint64_t> done;
        for (auto& [token, client] : clients_) {
            if (settle(client)) {
                watchFor(client, token);
            } else {
                done.push_back(token);
            }
        }
        for (const std::uint64_t token : done) {
            close(token);
        }
    }

    // Without limit, but for a listener set aside and a stop under way.
    int waitMilliseconds() const {
        Clock::time_point until{};
        if (stopping_) {
            until = stopDeadline_;
        } else if (listenerResumes_ != Clock::time_point{}) {
            until = listenerResumes_;
        } else {
            return -1;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        return left.count() > 0 ? static_cast<int>(left.count()) + 1 : 0;
    }

    TARNIKnet_tcpServer_c& listener_;
    TARNIKnet_eventLoop_c loop_;
    std::unordered_map<std::uint64_t, Client> clients_;
    std::uint64_t nextToken_ = kStopToken + 1;
    bool stopping_ = false;
    Clock::time_point stopDeadline_;
    // When a listener set aside is watched again; none while it is watched.
    Clock::time_point listenerResumes_;
};

}  // namespace

int main(int argc, char** argv) {
    const int port = argc > 1 ? std::atoi(argv[1]) : 0;

    // Stop requests are noted rather than ending the process, and a client
    // that vanishes makes a send fail rather than raise a signal.
    if (tarnik::watchStopRequests() != 0 || tarnik::ignoreBrokenPipe() != 0) {
        std::printf("event echo server: cannot take stop requests\n");
        return 1;
    }
    initRuntime();

    TARNIKnet_tcpServer_c listener;
    if (listener.init(port) != 1) {
        std::printf("event echo server: cannot listen on port %d: %s\n", port,
                    tarnik::socketErrorText(errno) != nullptr ? tarnik::socketErrorText(errno)
                                                              : "unknown error");
        return 1;
    }
    std::printf("event echo server listening on %d\n", listener.getLocalPort());
    std::fflush(stdout);

    EchoServer server(listener);
    const int status = server.run();
    std::fflush(stdout);
    return status;
}
