// The real server under a service manager's protocol, without the manager:
// the test holds the notification socket (NOTIFY_SOCKET, a Unix datagram
// socket by path or abstract name) and reads READY=1, RELOADING=1 and
// STOPPING=1 as the server says them; it hands the server a listening socket
// of its own at descriptor 3 (LISTEN_FDS, LISTEN_PID) and sees the server
// serve it, in both modes, and leave the clients still queued at its stop
// to the next instance. The shipped unit files pass systemd-analyze verify
// where it is installed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_processes.h"
#include "support/files.h"
#include "support/queries.h"
#include "support/reload_requests.h"
#include "support/server_process.h"
#include "support/sockets.h"
#include "support/test_run.h"

namespace {

using namespace testsupport;
using Clock = std::chrono::steady_clock;

constexpr const char* kList = "1,London,GB,51.5074,-0.1278\n";
constexpr const char* kLondon = "1,London,GB,51.507401,-0.127800";

// The manager's end of NOTIFY_SOCKET: a datagram socket bound to a path in
// a folder of the test's, or to an abstract name.
class NotifySocket {
public:
    NotifySocket(const TempDir& dir, bool abstract) {
        socket_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string name;
        socklen_t length = 0;
        if (abstract) {
            char unique[64];
            std::snprintf(unique, sizeof unique, "woeid-test-notify-%d-%ld", ::getpid(),
                          static_cast<long>(Clock::now().time_since_epoch().count()));
            name = std::string("@") + unique;
            std::memcpy(address.sun_path + 1, unique, std::strlen(unique));
            length =
                static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + std::strlen(unique));
        } else {
            name = dir.path() + "/notify";
            std::strncpy(address.sun_path, name.c_str(), sizeof address.sun_path - 1);
            length = sizeof address;
        }
        if (::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), length) == 0) {
            name_ = name;
        }
    }
    bool ready() const { return !name_.empty(); }
    std::string environment() const { return "NOTIFY_SOCKET=" + name_; }

    // The next message, within the wait; empty when none came.
    std::string next(std::chrono::milliseconds wait = kGenerousWait) {
        pollfd entry{socket_.get(), POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(wait.count())) != 1) {
            return "";
        }
        char message[4096];
        const ssize_t n = ::recv(socket_.get(), message, sizeof message, 0);
        return n > 0 ? std::string(message, static_cast<std::size_t>(n)) : "";
    }

private:
    Descriptor socket_;
    std::string name_;
};

struct NotifyCase {
    const char* name;
    bool abstract;
};

class ServiceNotifications : public ::testing::TestWithParam<NotifyCase> {};

// READY=1 once the server has said it is ready (and not before), RELOADING=1
// and READY=1 around a reload, STOPPING=1 at a stop, and the stop itself as
// ever.
TEST_P(ServiceNotifications, SaysReadyReloadingAndStoppingInTurn) {
    TempDir notifyDir;
    NotifySocket manager(notifyDir, GetParam().abstract);
    ASSERT_TRUE(manager.ready());
    ServerProcess::Options options;
    options.environment = {manager.environment()};
    options.separateErrors = true;
    RunningServer server(kList, {}, options);
    ASSERT_NE(server.process, nullptr);
    EXPECT_EQ(manager.next(), "READY=1");
    EXPECT_TRUE(server.process->output().find("waiting for a connection in ") != std::string::npos);

    ASSERT_TRUE(sendReloadRequest(server.process->pid()));
    EXPECT_EQ(manager.next(), "RELOADING=1");
    EXPECT_EQ(manager.next(), "READY=1");
    EXPECT_TRUE(server.process->waitForErrors([](const std::string& errors) {
        return errors.find("woeid-server: WOEIDLIST.csv: 1 places") != std::string::npos;
    }));

    server.process->signal(SIGTERM);
    EXPECT_EQ(manager.next(), "STOPPING=1");
    EXPECT_EQ(server.process->waitForExit(), 0) << server.process->errors();
    EXPECT_EQ(server.process->errors().find("cannot notify"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(E2E, ServiceNotifications,
                         ::testing::Values(NotifyCase{"Path", false}, NotifyCase{"Abstract", true}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(ServiceNotifications, ANotifySocketThatCannotBeToldIsSaidOnceAndServingGoesOn) {
    TempDir dir;
    ServerProcess::Options options;
    options.environment = {"NOTIFY_SOCKET=" + dir.path() + "/nobody-listens"};
    options.separateErrors = true;
    RunningServer server(kList, {}, options);
    ASSERT_NE(server.process, nullptr);
    EXPECT_TRUE(server.process->waitForErrors([](const std::string& errors) {
        return errors.find("woeid-server: cannot notify the service manager: socket error ") !=
               std::string::npos;
    }));
    Descriptor client = connectTo(server.port);
    ASSERT_TRUE(client);
    EXPECT_EQ(ask(client.get(), "london"), kLondon);
}

// A listening socket of the test's own, as a service manager opens one.
struct TestListener {
    explicit TestListener(int family = AF_INET) {
        socket.reset(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (family == AF_INET) {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                return;
            }
        } else {
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_addr = in6addr_loopback;
            if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                return;
            }
        }
        if (::listen(socket.get(), 128) == 0) {
            port = localPort(socket.get());
        }
    }
    Descriptor socket;
    int port = -1;
};

std::vector<std::string> readyLine(int port) {
    return {"waiting for a connection in " + std::to_string(port)};
}

// The server serves the listener it is handed instead of binding its port
// (the port on its command line is not bound), in either mode; at a stop it
// takes no client from it, so that the next instance finds them queued and
// none is refused or reset.
TEST(ServiceActivation, ServesTheListenerItIsHandedAndLeavesTheQueueToTheNextInstance) {
    TestListener listener;
    ASSERT_GT(listener.port, 0);
    TempDir dir;
    dir.writeList(kList);
    const int unused = freePort();
    ServerProcess::Options options;
    options.inheritedListener = listener.socket.get();
    options.arguments = {std::to_string(unused)};
    options.separateErrors = true;
    ServerProcess server(dir.path(), options);
    ASSERT_TRUE(server.waitForLine(readyLine(listener.port)[0])) << server.output();

    std::vector<Descriptor> clients;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(connectTo(listener.port));
        ASSERT_TRUE(clients.back());
        EXPECT_EQ(ask(clients.back().get(), "london"), kLondon) << "client " << i;
    }
    // The port named on the command line was never bound.
    EXPECT_FALSE(connectTo(unused));

    server.signal(SIGTERM);
    EXPECT_EQ(server.waitForExit(), 0) << server.errors();
    for (auto& client : clients) {
        EXPECT_TRUE(waitForClose(client.get()));
    }
    // The listener is still the test's: a client that comes now waits in
    // its queue, and the next instance serves it.
    Descriptor queued = connectTo(listener.port);
    ASSERT_TRUE(queued);
    const std::vector<char> request = requestBlock("london");
    ASSERT_TRUE(sendAll(queued.get(), request.data(), request.size()));
    ServerProcess next(dir.path(), options);
    ASSERT_TRUE(next.waitForLine(readyLine(listener.port)[0])) << next.output();
    std::string reply;
    ASSERT_TRUE(receiveReply(queued.get(), &reply));
    EXPECT_EQ(reply, kLondon);
}

struct RefusedCase {
    const char* name;
    int family;
    const char* error;
};

class ServiceActivationRefused : public ::testing::TestWithParam<RefusedCase> {};

// A socket the server cannot serve is said and ends it with status 1, as a
// port it cannot bind does.
TEST_P(ServiceActivationRefused, EndsWithStatusOneAndSaysWhy) {
    TestListener listener(GetParam().family);
    if (listener.port <= 0) {
        GTEST_SKIP() << "no listener of this family can be made here";
    }
    TempDir dir;
    dir.writeList(kList);
    ServerProcess::Options options;
    options.inheritedListener = listener.socket.get();
    options.arguments = {"0"};
    options.separateErrors = true;
    ServerProcess server(dir.path(), options);
    EXPECT_EQ(server.waitForExit(), 1);
    EXPECT_NE(server.errors().find(std::string("woeid-server: cannot serve the listener the "
                                               "service manager handed over: socket error ") +
                                   GetParam().error),
              std::string::npos)
        << server.errors();
}

INSTANTIATE_TEST_SUITE_P(E2E, ServiceActivationRefused,
                         ::testing::Values(RefusedCase{"IPv6", AF_INET6, "10047"}),
                         [](const auto& test) { return std::string(test.param.name); });

// LISTEN_FDS meant for another process is none of the server's: it binds
// its port as ever.
TEST(ServiceActivation, AListenerMeantForAnotherProcessIsNotTaken) {
    ServerProcess::Options options;
    options.environment = {"LISTEN_FDS=1", "LISTEN_PID=1"};
    RunningServer server(kList, {}, options);
    ASSERT_NE(server.process, nullptr);
    Descriptor client = connectTo(server.port);
    ASSERT_TRUE(client);
    EXPECT_EQ(ask(client.get(), "london"), kLondon);
}

// The shipped units, written as the install writes them, for
// systemd-analyze verify.
std::string shippedUnit(const std::string& name) {
    std::ifstream in(std::string(TARNIK_SOURCE_DIR) + "/deploy/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return std::regex_replace(text.str(), std::regex("@TARNIK_SERVER_PROGRAM@"),
                              std::string(WOEID_SERVER_PATH));
}

TEST(ServiceUnits, TheShippedUnitsPassSystemdAnalyzeVerify) {
    constexpr const char* kAnalyze = "/usr/bin/systemd-analyze";
    if (::access(kAnalyze, X_OK) != 0) {
        GTEST_SKIP() << kAnalyze << " is not installed (Debian package systemd)";
    }
    TempDir dir;
    const std::vector<std::pair<std::string, std::string>> units = {
        {"woeid-server.service", "woeid-server.service.in"},
        {"woeid-server.socket", "woeid-server.socket"},
        // A template is verified as one of its instances.
        {"woeid-server@7102.service", "woeid-server@.service.in"},
    };
    std::vector<std::string> command = {kAnalyze, "verify", "--man=no"};
    for (const auto& [file, source] : units) {
        const std::string text = shippedUnit(source);
        ASSERT_FALSE(text.empty()) << "deploy/" << source << " is missing";
        command.push_back(dir.write(file, text));
    }
    const ProgramRun run = runProgram(command);
    if (run.status != 0 && run.err.find("Failed to ") != std::string::npos &&
        run.err.find("system") != std::string::npos &&
        run.err.find(".service") == std::string::npos) {
        GTEST_SKIP() << "systemd-analyze cannot verify here: " << run.err;
    }
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    // Warnings are written as the unit's name and line, the reason after.
    for (const auto& unit : units) {
        EXPECT_EQ(run.err.find(unit.first + ":"), std::string::npos) << run.err;
    }
}

}  // namespace
