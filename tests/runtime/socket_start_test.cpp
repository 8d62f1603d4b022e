// The socket library started alone, as a program that does without
// initRuntime starts it: quietly, nesting, and with the endpoints working
// exactly while a start is not ended. Every test program starts the library
// once as it loads (support/sockets_started.cpp); these cases end that start
// first.
#include <gtest/gtest.h>

#include "support/console.h"
#include "tarnik/net/tcp_client.h"
#include "tarnik/net/tcp_server.h"
#include "tarnik/runtime/clock.h"
#include "tarnik/runtime/runtime.h"

namespace {

using testsupport::StdoutCapture;

// Whether a new endpoint gets a socket, its message kept off the console.
bool endpointGetsASocket() {
    StdoutCapture console;
    TARNIKnet_tcpClient_c endpoint;
    const bool opened = endpoint.socketHandle() > 0;
    console.finish();
    return opened;
}

TEST(SocketStart, StartsQuietlyNestsAndEndsWithItsLastStop) {
    tarnik::stopSockets();  // the test program's own start
    EXPECT_FALSE(endpointGetsASocket()) << "no start, no socket";

    StdoutCapture console;
    ASSERT_EQ(tarnik::startSockets(), 0);
    ASSERT_EQ(tarnik::startSockets(), 0);
    EXPECT_EQ(console.finish(), "") << "no banner, nothing printed";
    EXPECT_TRUE(endpointGetsASocket());
    tarnik::stopSockets();
    EXPECT_TRUE(endpointGetsASocket()) << "one start is not ended yet";
    tarnik::stopSockets();
    EXPECT_FALSE(endpointGetsASocket());
    ASSERT_EQ(tarnik::startSockets(), 0);  // for the program's end
}

// An endpoint made before any start (a global, or a member of a server
// object made before initRuntime) says once what is wrong, then fails as
// any endpoint without a socket does.
TEST(SocketStart, AnEndpointMadeBeforeTheStartSaysSoBeforeItsFailures) {
    tarnik::stopSockets();  // the test program's own start
    StdoutCapture console;
    {
        TARNIKnet_tcpServer_c server;
        EXPECT_EQ(server.init(0), 0);
        TARNIKnet_tcpClient_c client;
    }
    EXPECT_EQ(console.finish(),
              "TARNIKnet_tcpServer_c: the runtime is not started: call initRuntime first\n"
              "TARNIKnet_tcpServer_c::FAILED. Cannot create socket\n"
              "TARNIKnet_tcpServer_c::init: Cannot set no delay, you may experience sluggish "
              "performance.\n"
              "TARNIKnet_tcpServer_c::init: Cannot reuse port address.\n"
              "TARNIKnet_tcpServer_c::init: setsockopt: SO_LINGER failed.\n"
              "TARNIKnet_tcpServer_c::init: Can't bind local address.\n"
              "TARNIKnet_tcpClient_c: the runtime is not started: call initRuntime first\n"
              "TARNIKnet_tcpClient_c: Can't open stream socket.\n");
    ASSERT_EQ(tarnik::startSockets(), 0);  // for the program's end
}

// Without a baseline the clock reads the system time, in whole milliseconds
// (round trips then read 0 and bandwidths infinite); a start of the sockets
// alone gives it the counter's microseconds, as initRuntime does. No case of
// this program calls initRuntime.
TEST(SocketStart, StartsTheClockWithItsMicroseconds) {
    ASSERT_EQ(tarnik::startSockets(), 0);
    bool finerThanMilliseconds = false;
    for (int i = 0; i < 1000000 && !finerThanMilliseconds; ++i) {
        TimeStamp reading{};
        getTimeOfDay(&reading, nullptr);
        finerThanMilliseconds = reading.microseconds % 1000 != 0;
    }
    EXPECT_TRUE(finerThanMilliseconds) << "every reading fell on a whole millisecond";
    tarnik::stopSockets();
}

}  // namespace
