// Where a caller reads why a connect, an accept or the multi-socket wait
// failed: errno, with the socket library's number (the same on every system),
// and 0 when a wait only ran out of time. Real sockets on 127.0.0.1.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <ostream>
#include <string>

#include "support/console.h"
#include "support/sockets.h"
#include "support/surface_sockets.h"
#include "support/test_run.h"
#include "tarnik/net/tcp_client.h"
#include "tarnik/net/tcp_server.h"

namespace {

using Base = TARNIKnet_socketbase_c;
using Client = TARNIKnet_tcpClient_c;

// Neither a socket error nor 0: whatever the operation leaves is its own.
constexpr int kStale = 4242;

// What an operation returned (1 when it succeeded as asked, 0 when it
// failed) and the errno it left.
struct Left {
    int succeeded;
    int error;
};

Left left(bool succeeded) { return {succeeded ? 1 : 0, errno}; }

// A listening endpoint on a port the system picks; `closed` closes it first.
struct Listening {
    explicit Listening(bool closed) {
        testsupport::StdoutCapture console;
        server.init(0);
        if (closed) {
            server.close();
        }
        console.finish();
    }
    TARNIKnet_blockingTcpServer_c server;
};

// Connect with its messages kept off the console.
Left connectQuietly(Client& client, int port) {
    testsupport::StdoutCapture console;
    errno = kStale;
    const int result = client.Connect("127.0.0.1", port);
    const Left outcome = left(result > 0);
    console.finish();
    return outcome;
}

Left acceptWithin(bool closed, int seconds) {
    Listening l(closed);
    errno = kStale;
    std::unique_ptr<Client> accepted(l.server.checkForNewConnections(seconds));
    return left(accepted != nullptr);
}

struct CauseCase {
    const char* name;
    Left (*act)();
    int error;
};

void PrintTo(const CauseCase& c, std::ostream* out) { *out << c.name; }

const CauseCase kCauses[] = {
    {"RefusedConnect",
     [] {
         Client client;
         return connectQuietly(client, testsupport::freePort());
     },
     platform::WSAECONNREFUSED},
    {"ConnectOfAClosedEndpoint",
     [] {
         Client client;
         client.Close();
         return connectQuietly(client, testsupport::freePort());
     },
     platform::WSAENOTSOCK},
    {"AcceptWithNothingPendingTimesOut", [] { return acceptWithin(false, 0); }, 0},
    {"AcceptWithTimeOutOnAClosedListener", [] { return acceptWithin(true, 1); },
     platform::WSAENOTSOCK},
    {"AcceptWithoutTimeOutOnAClosedListener",
     [] {
         Listening l(true);
         errno = kStale;
         std::unique_ptr<Client> accepted(l.server.waitForNewConnection());
         return left(accepted != nullptr);
     },
     platform::WSAENOTSOCK},
    {"AcceptInsideTheCallOnAClosedListener",
     [] {
         Listening l(true);
         errno = kStale;
         std::unique_ptr<Client> accepted(l.server.acceptConnection());
         return left(accepted != nullptr);
     },
     platform::WSAENOTSOCK},
    {"WaitThatTimesOut",
     [] {
         Listening l(false);
         Client client;
         connectQuietly(client, testsupport::boundPort(l.server.getSocketHandle()));
         Base* entries[] = {&client};
         int flags[] = {-1};
         tarnik::TimeValue poll{0, 0};
         errno = kStale;
         return left(Base::waitForReadable(entries, flags, 1, &poll) == 1);
     },
     0},
    {"WaitOnAClosedEndpoint",
     [] {
         Client client;
         client.Close();
         Base* entries[] = {&client};
         int flags[] = {-1};
         tarnik::TimeValue poll{0, 0};
         errno = kStale;
         return left(Base::waitForReadable(entries, flags, 1, &poll) == 1);
     },
     platform::WSAENOTSOCK},
};

class FailureCause : public ::testing::TestWithParam<CauseCase> {};

TEST_P(FailureCause, IsInErrnoAsTheSocketLibrarysNumber) {
    const CauseCase& c = GetParam();
    testsupport::ensureRuntime();
    const Left outcome = c.act();
    EXPECT_EQ(outcome.succeeded, 0);
    EXPECT_EQ(outcome.error, c.error);
}

INSTANTIATE_TEST_SUITE_P(Operations, FailureCause, ::testing::ValuesIn(kCauses),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
