// Sockets of the layer: descriptor numbers and close-on-exec, sends to a peer
// that has gone (never a signal), option translation, non-blocking mode and
// address text.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "platform/winsock.h"
#include "support/child_processes.h"
#include "support/sockets.h"
#include "support/surface_sockets.h"

namespace {

using namespace testsupport;
using platform::SOCKET;

// --- A child process, for what must not happen to the test process --------

// --- Sockets of the layer ----------------------------------------------------

// A listening socket of the layer on 127.0.0.1 at a port the system picks.
struct LayerListener {
    Descriptor socket{newSurfaceSocket()};
    int port = 0;
    LayerListener() {
        // Port 0 lets the system choose a free port, so the real number exists only after bind;
        // boundPort therefore runs last.
        platform::sockaddr_in address = loopbackAddress(0);
        platform::bind(socket.get(), asAddress(address), sizeof address);
        platform::listen(socket.get(), 5);
        port = boundPort(socket.get());
    }
    SOCKET accept() {
        platform::sockaddr_in peer{};
        // The length goes in as the room in peer and comes back through the pointer, so it is set
        // afresh for each call.
        int length = sizeof peer;
        return platform::accept(socket.get(), asAddress(peer), &length);
    }
};

// A connected socket of the layer and the raw peer it talks to.
struct LayerConnection {
    // Members are built in the order they are declared, so the listener already has its port when
    // the constructor body connects to it.
    RawListener listener;
    Descriptor local{newSurfaceSocket()};
    Descriptor peer;
    LayerConnection() {
        const platform::sockaddr_in address = loopbackAddress(listener.port());
        // On a listening TCP socket the system completes the handshake by itself, so a blocking
        // connect returns before accept is called and one thread can do both in turn.
        platform::connect(local.get(), asAddress(address), sizeof address);
        peer = listener.accept();
    }
};

bool closeOnExec(int fd) {
    // A failed F_GETFD gives -1, which has every bit set; without the flags >= 0 test a closed
    // descriptor would pass as close-on-exec.
    const int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

// F_GETFD changes nothing and fails on a number that is not open, so it works as a pure query.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

TEST(SocketDescriptors, EverySocketIsCloseOnExec) {
    LayerListener listener;
    ASSERT_GE(listener.socket.get(), 3);
    EXPECT_TRUE(closeOnExec(listener.socket.get()));
    Descriptor client = connectTo(listener.port);
    ASSERT_TRUE(client);
    // Accept is checked apart from creation because on Linux an accepted descriptor does not
    // inherit close-on-exec from its listener; the flag has to be set on it anew.
    Descriptor accepted(listener.accept());
    ASSERT_GE(accepted.get(), 3);
    EXPECT_TRUE(closeOnExec(accepted.get()));
}

// Child exit codes of the standard-stream cases.
enum StreamCaseResult {
    // Zero is the only pass. Each other code names the check that ended the child, in the order
    // the checks run, so a later code means that the earlier checks held.
    kStreamsOk = 0,
    kNoSocket = 10,
    kStandardNumber = 11,
    kNotCloseOnExec = 12,
    kStreamReopened = 13,
    kAcceptedUnusable = 14,
};

// The system hands out the lowest free descriptor number, so once standard input is closed a plain
// socket call would return 0. The closing is done in a child because the test process needs its
// own streams.
TEST(SocketDescriptors, SocketsNeverTakeTheStandardStreamNumbers) {
    struct Case {
        const char* name;
        int closedStreams;  // 1: standard input only; 3: all three
        bool accepted;
    };
    const Case cases[] = {
        {"created, standard input closed", 1, false},
        {"created, every standard stream closed", 3, false},
        {"accepted, standard input closed", 1, true},
        {"accepted, every standard stream closed", 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ChildOutcome outcome = runInChild([&c] {
            // Listener and client are made while the streams are still open. The socket under test
            // is then the one asked for with low numbers free.
            LayerListener listener;
            Descriptor client = connectTo(listener.port);
            // A count of 1 closes descriptor 0, and 3 closes 0, 1 and 2. After that the child may
            // have no stream to print to, so it answers by its exit code.
            for (int fd = 0; fd < c.closedStreams; ++fd) {
                ::close(fd);
            }
            const SOCKET s = c.accepted ? listener.accept() : newSurfaceSocket();
            // This comes before the range test so that a failed call gets its own code and is not
            // taken for a low number.
            if (s == platform::INVALID_SOCKET) {
                return kNoSocket;
            }
            if (s < 3) {
                return kStandardNumber;
            }
            if (!closeOnExec(s)) {
                return kNotCloseOnExec;
            }
            // Having a high number is not enough. If the layer first got 0 and duplicated it to 3
            // or above, a 0 left open would show up here.
            for (int fd = 0; fd < c.closedStreams; ++fd) {
                if (isOpen(fd)) {
                    return kStreamReopened;
                }
            }
            // One byte sent through the layer and read at the raw client proves that the
            // descriptor is the live connection. The || order matters: recv would wait for a byte
            // that never comes if it ran after a failed send.
            if (c.accepted) {
                char byte = 0;
                if (platform::send(s, "z", 1, 0) != 1 || ::recv(client.get(), &byte, 1, 0) != 1 ||
                    byte != 'z') {
                    return kAcceptedUnusable;
                }
            }
            return kStreamsOk;
        });
        // The exit status means something only if the child exited by itself, so this check stops
        // the test first.
        ASSERT_TRUE(outcome.exited) << "signal " << outcome.signal;
        EXPECT_EQ(outcome.exitStatus, kStreamsOk);
    }
}

// A client that goes before it reads its reply must never end the process.
TEST(SendToAGonePeer, NeverRaisesABrokenPipeSignalAndReportsAReset) {
    struct Case {
        const char* name;
        bool reset;
        bool vectored;
    };
    const Case cases[] = {
        {"send, peer closed", false, false},
        {"send, peer reset", true, false},
        {"vectored send, peer closed", false, true},
        {"vectored send, peer reset", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ChildOutcome outcome = runInChild([&c] {
            ::signal(SIGPIPE, SIG_DFL);
            // An ignored or blocked SIGPIPE can be inherited from the parent and would hide the
            // signal. With the default action and the signal unblocked, one raised by a send ends
            // the child, and the parent sees that exited is false.
            sigset_t pipeSignal;
            sigemptyset(&pipeSignal);
            sigaddset(&pipeSignal, SIGPIPE);
            ::sigprocmask(SIG_UNBLOCK, &pipeSignal, nullptr);

            LayerConnection conn;
            // A plain close still lets the local end send until the peer's reset comes back, while
            // a reset breaks the connection at once. Linux may report these as EPIPE or
            // ECONNRESET; both must come out as the same number.
            if (c.reset) {
                resetAndClose(conn.peer);
            } else {
                conn.peer.reset();
            }
            // The first sends may still go out; the peer answers them with a reset.
            char data[] = "reply";
            // The bound gives a distinct result, exit code 1, if send after send keeps succeeding.
            for (int attempt = 0; attempt < 100000; ++attempt) {
                int result = 0;
                if (c.vectored) {
                    // The five bytes are split as "re" and "ply", so the vectored form sends the
                    // same data as the plain one.
                    platform::WSABUF buffers[2] = {{2, data}, {3, data + 2}};
                    platform::u_long sent = 0;
                    result =
                        platform::WSASend(conn.local.get(), buffers, 2, &sent, 0, nullptr, nullptr);
                } else {
                    result = platform::send(conn.local.get(), data, 5, 0);
                }
                if (result == platform::SOCKET_ERROR) {
                    // The error travels as text because an exit status keeps only eight bits:
                    // 10054 would arrive as 70.
                    std::printf("%d", platform::WSAGetLastError());
                    return 0;
                }
            }
            std::printf("no send failed");
            return 1;
        });
        ASSERT_TRUE(outcome.exited) << "ended by signal " << outcome.signal;
        EXPECT_EQ(outcome.exitStatus, 0);
        EXPECT_EQ(outcome.out, "10054");
    }
}

// The behaviour table also takes Wine's answers for these two; the layer
// gives the documented ones.
TEST(LayerAnswers, AResetPeerAndANeverConnectedSocketGiveTheDocumentedNumbers) {
    {
        LayerConnection conn;
        resetAndClose(conn.peer);
        char byte = 0;
        // Clearing the last error first keeps a value left by an earlier call from satisfying the
        // check below.
        platform::WSASetLastError(0);
        EXPECT_EQ(platform::recv(conn.local.get(), &byte, 1, 0), platform::SOCKET_ERROR);
        EXPECT_EQ(platform::WSAGetLastError(), platform::WSAECONNRESET);
    }
    // Linux answers a send on a never connected TCP socket with EPIPE, as it can for a peer that
    // has gone. The layer has to tell the two apart to give WSAENOTCONN here and a reset there.
    Descriptor fresh(newSurfaceSocket());
    platform::WSASetLastError(0);
    EXPECT_EQ(platform::send(fresh.get(), "x", 1, 0), platform::SOCKET_ERROR);
    EXPECT_EQ(platform::WSAGetLastError(), platform::WSAENOTCONN);
}

// --- Options -------------------------------------------------------------------

int systemIntOption(int fd, int level, int option) {
    // If getsockopt fails, -1 stays in place and fails the callers' checks: it is neither 0 nor 1,
    // nor at least a buffer size.
    int value = -1;
    socklen_t size = sizeof value;
    ::getsockopt(fd, level, option, &value, &size);
    return value;
}

TEST(SocketOptions, NumberOptionsReachTheSystemsOwnOptions) {
    struct Case {
        const char* name;
        int level;
        int option;
        int systemLevel;
        int systemOption;
        int value;
        bool flag;  // on/off: any non-zero value reads back as on
    };
    const Case cases[] = {
        {"reuse address", platform::WS_SOL_SOCKET, platform::WS_SO_REUSEADDR, SOL_SOCKET,
         SO_REUSEADDR, 1, true},
        {"no delay", platform::WS_IPPROTO_TCP, platform::WS_TCP_NODELAY, IPPROTO_TCP, TCP_NODELAY,
         1, true},
        {"receive buffer", platform::WS_SOL_SOCKET, platform::WS_SO_RCVBUF, SOL_SOCKET, SO_RCVBUF,
         96 * 1024, false},
        {"send buffer", platform::WS_SOL_SOCKET, platform::WS_SO_SNDBUF, SOL_SOCKET, SO_SNDBUF,
         80 * 1024, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Descriptor s(newSurfaceSocket());
        ASSERT_EQ(platform::setsockopt(s.get(), c.level, c.option,
                                       reinterpret_cast<const char*>(&c.value), sizeof c.value),
                  0);
        // This asks the system directly on the same descriptor, so a layer that merely remembered
        // the value without setting it would be caught.
        const int system = systemIntOption(s.get(), c.systemLevel, c.systemOption);
        int read = -1;
        int length = sizeof read;
        ASSERT_EQ(platform::getsockopt(s.get(), c.level, c.option, reinterpret_cast<char*>(&read),
                                       &length),
                  0);
        EXPECT_EQ(length, 4);
        if (c.flag) {
            EXPECT_EQ(read, system);
            // Without this, a flag that stayed off would pass the comparison above, with 0 on both
            // sides.
            EXPECT_NE(system, 0);
            const int off = 0;
            ASSERT_EQ(platform::setsockopt(s.get(), c.level, c.option,
                                           reinterpret_cast<const char*>(&off), sizeof off),
                      0);
            EXPECT_EQ(systemIntOption(s.get(), c.systemLevel, c.systemOption), 0);
        } else {
            // The system keeps at least what was asked for (Linux doubles it);
            // the size reads back as it was set, as the socket library's does.
            EXPECT_GE(system, c.value);
            // For the receive buffer 98304 is set and Linux holds 196608; the layer must hand back
            // 98304, not the system's figure.
            EXPECT_EQ(read, c.value);
        }
    }
}

TEST(SocketOptions, LingerTravelsAsTheFourByteRecord) {
    Descriptor s(newSurfaceSocket());
    // The Winsock record is two 16-bit fields, four bytes in all, while the Linux one is two ints,
    // eight bytes. The layer has to convert field by field, as passing the bytes through would not
    // fit.
    const platform::linger on{1, 1000};
    ASSERT_EQ(platform::setsockopt(s.get(), platform::WS_SOL_SOCKET, platform::WS_SO_LINGER,
                                   reinterpret_cast<const char*>(&on), 4),
              0);
    ::linger system{};
    socklen_t size = sizeof system;
    ASSERT_EQ(::getsockopt(s.get(), SOL_SOCKET, SO_LINGER, &system, &size), 0);
    EXPECT_NE(system.l_onoff, 0);
    EXPECT_EQ(system.l_linger, 1000);

    // Read back into a larger buffer: exactly four bytes are written.
    unsigned char buffer[8];
    // The fill marks untouched bytes. Eight bytes is also the size of the Linux record, so a layer
    // that copied that one out would overwrite the whole buffer.
    std::memset(buffer, 0xAB, sizeof buffer);
    int length = sizeof buffer;
    ASSERT_EQ(platform::getsockopt(s.get(), platform::WS_SOL_SOCKET, platform::WS_SO_LINGER,
                                   reinterpret_cast<char*>(buffer), &length),
              0);
    EXPECT_EQ(length, 4);
    platform::linger read{};
    // A byte array need not be aligned for the record, so its bytes are copied out instead of
    // being read through a cast pointer.
    std::memcpy(&read, buffer, sizeof read);
    EXPECT_EQ(read.l_onoff, 1);
    EXPECT_EQ(read.l_linger, 1000);
    for (std::size_t i = 4; i < sizeof buffer; ++i) {
        EXPECT_EQ(buffer[i], 0xAB) << i;
    }

    const platform::linger off{0, 0};
    ASSERT_EQ(platform::setsockopt(s.get(), platform::WS_SOL_SOCKET, platform::WS_SO_LINGER,
                                   reinterpret_cast<const char*>(&off), 4),
              0);
    ASSERT_EQ(::getsockopt(s.get(), SOL_SOCKET, SO_LINGER, &system, &size), 0);
    EXPECT_EQ(system.l_onoff, 0);
}

TEST(SocketOptions, RefusedOptionsReportTheSocketLibrarysNumbers) {
    Descriptor s(newSurfaceSocket());
    const int value = 1;
    const char* v = reinterpret_cast<const char*>(&value);
    struct Case {
        const char* name;
        SOCKET handle;
        int level;
        int option;
        // Used both as the size of the value to set and as the room offered when reading, so each
        // case must fail the same way in both directions.
        int length;
        int error;
    };
    // Handle 0 is the number of standard input, yet the layer must answer that it is no socket.
    const Case cases[] = {
        {"unknown option", s.get(), platform::WS_SOL_SOCKET, 0x0020, 4, 10042},
        {"unknown level", s.get(), 12345, platform::WS_TCP_NODELAY, 4, 10022},
        {"value too short", s.get(), platform::WS_SOL_SOCKET, platform::WS_SO_REUSEADDR, 2, 10014},
        {"no socket", 0, platform::WS_SOL_SOCKET, platform::WS_SO_REUSEADDR, 4, 10038},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::WSASetLastError(0);
        EXPECT_EQ(platform::setsockopt(c.handle, c.level, c.option, v, c.length),
                  platform::SOCKET_ERROR);
        EXPECT_EQ(platform::WSAGetLastError(), c.error);
        int read = 0;
        int length = c.length;
        // Cleared again, since the refused set above left the very number that the get is expected
        // to report.
        platform::WSASetLastError(0);
        EXPECT_EQ(platform::getsockopt(c.handle, c.level, c.option, reinterpret_cast<char*>(&read),
                                       &length),
                  platform::SOCKET_ERROR);
        EXPECT_EQ(platform::WSAGetLastError(), c.error);
    }
}

// --- Non-blocking mode ---------------------------------------------------------

TEST(NonBlockingMode, ATransferThatWouldWaitFailsWithWouldBlock) {
    LayerConnection conn;
    platform::u_long on = 1;
    ASSERT_EQ(platform::ioctlsocket(conn.local.get(), platform::WS_FIONBIO, &on), 0);
    char buffer[16];
    // The peer has sent nothing, so in blocking mode this call would wait and the test would hang.
    EXPECT_EQ(platform::recv(conn.local.get(), buffer, sizeof buffer, 0), platform::SOCKET_ERROR);
    EXPECT_EQ(platform::WSAGetLastError(), 10035);

    platform::u_long off = 0;
    ASSERT_EQ(platform::ioctlsocket(conn.local.get(), platform::WS_FIONBIO, &off), 0);
    // The mode is read from the system itself; the receive below would succeed in either mode and
    // proves only that data still flows.
    EXPECT_EQ(::fcntl(conn.local.get(), F_GETFL) & O_NONBLOCK, 0);
    ASSERT_TRUE(sendAll(conn.peer.get(), "ok", 2));
    EXPECT_EQ(platform::recv(conn.local.get(), buffer, 2, 0), 2);
}

TEST(NonBlockingMode, AConnectInProgressReportsWouldBlock) {
    RawListener listener;
    Descriptor s(newSurfaceSocket());
    platform::u_long on = 1;
    ASSERT_EQ(platform::ioctlsocket(s.get(), platform::WS_FIONBIO, &on), 0);
    const platform::sockaddr_in address = loopbackAddress(listener.port());
    // Linux reports a connect under way as EINPROGRESS, a different error from the one for a
    // transfer that would wait. Winsock uses its would-block number for both, so the layer has to
    // join them.
    EXPECT_EQ(platform::connect(s.get(), asAddress(address), sizeof address),
              platform::SOCKET_ERROR);
    EXPECT_EQ(platform::WSAGetLastError(), 10035);
}

TEST(NonBlockingMode, OnlyTheNonBlockingCommandIsKnown) {
    Descriptor s(newSurfaceSocket());
    platform::u_long on = 1;
    EXPECT_EQ(platform::ioctlsocket(s.get(), 0x4004667f /* bytes waiting */, &on),
              platform::SOCKET_ERROR);
    EXPECT_EQ(platform::WSAGetLastError(), 10022);
    EXPECT_EQ(platform::ioctlsocket(s.get(), platform::WS_FIONBIO, nullptr),
              platform::SOCKET_ERROR);
    EXPECT_EQ(platform::WSAGetLastError(), 10014);
    // Neither refused call may have switched the mode, although the first one passed a non-zero
    // value that would mean "on" for the known command.
    EXPECT_EQ(::fcntl(s.get(), F_GETFL) & O_NONBLOCK, 0);
}

// --- Address text and byte order -----------------------------------------------

TEST(AddressText, InetAddrParsesTheSocketLibrarysForms) {
    struct Case {
        const char* text;
        std::uint32_t hostOrder;
    };
    constexpr std::uint32_t kNone = 0xffffffffu;
    // In a shortened form the last part fills all the bytes that remain: in "1.2.3" the 3 takes
    // the lower 16 bits, giving 1.2.0.3.
    const Case cases[] = {
        {"127.0.0.1", 0x7f000001u},
        {"10.20.30.40", 0x0a141e28u},
        {"0.0.0.0", 0u},
        {"255.255.255.255", 0xffffffffu},
        // Shortened and hexadecimal forms, as the socket library reads them.
        {"1.2.3", 0x01020003u},
        {"0x7f.0.0.1", 0x7f000001u},
        {"", kNone},
        {"localhost", kNone},
        {"1.2.3.256", kNone},
        {"300.1.1.1", kNone},
        {"1.2.3.4.5", kNone},
        {"1..2.3", kNone},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::inet_addr(c.text), ::htonl(c.hostOrder)) << '"' << c.text << '"';
    }
    EXPECT_EQ(platform::inet_addr(nullptr), kNone);
}

}  // namespace
