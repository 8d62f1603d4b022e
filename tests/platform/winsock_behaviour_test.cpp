// What the socket library answers, case by case, with its own numbers. Written
// against the platform surface alone, so that one source runs both over the
// Linux layer and over the real library on Windows (or under Wine) and holds
// the layer to what the real library does. Peers are sockets of the surface on
// 127.0.0.1, at ports the system picks.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "platform/winsock.h"
#include "support/host_names.h"
#include "support/surface_sockets.h"

namespace {

using platform::SOCKET;
using platform::SOCKET_ERROR;

// Generous: what is awaited comes at once on the loopback.
constexpr long kWaitSeconds = 5;
// Version 2.2 in the form WSAStartup takes, with the major number in the low byte.
constexpr std::uint16_t kVersion = 0x0202;

// What a call answered: its result, and the thread's error number when it failed.
struct Outcome {
    int result;
    // Stays 0 for a call that succeeded, so that a leftover error number cannot make two equal
    // answers differ.
    int error;
};

bool operator==(const Outcome& a, const Outcome& b) {
    return a.result == b.result && a.error == b.error;
}

// The test library prints both sides of a failed comparison through this.
std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    return out << "result " << o.result << ", error " << o.error;
}

// No result a call gives: a row without a second accepted answer.
constexpr int kNoAnswer = -1000;

// The result need not be a call's own return value: rows also put ready sets, option values and
// addresses here.
Outcome answered(int result) { return {result, 0}; }
Outcome failed(int error) { return {SOCKET_ERROR, error}; }

// The outcome of a call that answers SOCKET_ERROR on failure.
Outcome outcomeOf(int result) {
    // The error number is read only after a failure, because a success need not clear it. Rows
    // build their outcome in the return statement, before their local sockets are destroyed, so
    // closing those cannot change the number first.
    return {result, result == SOCKET_ERROR ? platform::WSAGetLastError() : 0};
}

using Handle = testsupport::SurfaceSocket;
using testsupport::asAddress;
using testsupport::loopbackAddress;

// A socket bound to 127.0.0.1 at a port the system picks, and that port.
struct Bound {
    Handle socket;
    platform::u_short port = 0;
    // Port 0 asks the system to choose. The choice is known only after the bind, so it is read
    // back from the socket.
    Bound() {
        const platform::sockaddr_in any = loopbackAddress(0);
        platform::bind(socket.get(), asAddress(any), sizeof any);
        port = static_cast<platform::u_short>(testsupport::boundPort(socket.get()));
    }
};

struct Listener : Bound {
    // The base constructor has already bound the socket, so listening starts on the port that was
    // read back.
    Listener() { platform::listen(socket.get(), 16); }
    // Wraps the raw handle at once, so the accepted socket is closed with its owner.
    Handle accept() { return Handle(platform::accept(socket.get(), nullptr, nullptr)); }
};

// Gives the bare result, so that a row can wrap it in outcomeOf while set-up code ignores it.
int connectTo(SOCKET handle, platform::u_short port) {
    const platform::sockaddr_in address = loopbackAddress(port);
    return platform::connect(handle, asAddress(address), sizeof address);
}

int setNonBlocking(SOCKET handle) {
    // Any value other than zero switches the socket to non-blocking.
    platform::u_long on = 1;
    return platform::ioctlsocket(handle, platform::WS_FIONBIO, &on);
}

// A connection over the loopback: the end under test and its peer.
struct Connection {
    Listener listener;
    Handle local;
    Handle peer;
    // One thread is enough for both ends: the system completes the connection in the listener's
    // queue, so the connect returns before anybody accepts. The other order would block in accept
    // for good.
    Connection() {
        connectTo(local.get(), listener.port);
        peer = listener.accept();
    }
};

// A port on 127.0.0.1 where a socket is bound but nothing listens: a connect
// there is refused. The bound socket keeps the port from anybody else.
struct RefusingPort : Bound {};

// The peer goes with a reset instead of an orderly close.
void resetAndClose(Handle& handle) {
    // Lingering switched on with a time of zero makes the close drop the connection with a reset.
    // It must be set before the close, which acts on it.
    const platform::linger abortive{1, 0};
    platform::setsockopt(handle.get(), platform::WS_SOL_SOCKET, platform::WS_SO_LINGER,
                         reinterpret_cast<const char*>(&abortive), sizeof abortive);
    handle.close();
}

// In which sets a handle is ready, as the bits below.
constexpr int kReadable = 1;
// The values are separate bits, so several sets add up in one answer: readable and writable is 1 |
// 2 = 3.
constexpr int kWritable = 2;
constexpr int kExceptional = 4;

// Asks all three sets about the handle; the answer is its ready sets, or the
// outcome of a failed wait.
Outcome readiness(SOCKET handle, long seconds = kWaitSeconds, long microseconds = 0) {
    // One set for each question, since select rewrites the sets it is given and leaves in them
    // only the handles that are ready.
    platform::fd_set sets[3];
    for (platform::fd_set& set : sets) {
        platform::fdZero(&set);
        platform::fdAdd(handle, &set);
    }
    // The wait ends as soon as any of the three sets has an answer. An open connection is writable
    // at once, so a row that looks for incoming data must call waitFor first and then ask here
    // with a time of 0.
    const platform::timeval timeout{seconds, microseconds};
    const int ready = platform::select(0, &sets[0], &sets[1], &sets[2], &timeout);
    // After a failure the sets hold no answer, so they are not looked at.
    if (ready == SOCKET_ERROR) {
        return outcomeOf(ready);
    }
    // The count from select is not the answer, as it does not say which sets are meant: readable
    // and writable counts 2 but gives 3 here, and exceptional alone counts 1 but gives 4. A
    // time-out leaves all sets empty and gives 0.
    return answered((platform::fdIsSet(handle, &sets[0]) ? kReadable : 0) |
                    (platform::fdIsSet(handle, &sets[1]) ? kWritable : 0) |
                    (platform::fdIsSet(handle, &sets[2]) ? kExceptional : 0));
}

// Waits until the handle is ready in the one set asked for.
bool waitFor(SOCKET handle, int which) {
    platform::fd_set set;
    platform::fdZero(&set);
    platform::fdAdd(handle, &set);
    const platform::timeval timeout{kWaitSeconds, 0};
    // The other two sets are passed as null, so that being writable cannot end a wait for data.
    // Only one handle is in the set, so 1 means ready; a time-out (0) and a failure (-1) both give
    // false.
    return platform::select(0, which == kReadable ? &set : nullptr,
                            which == kWritable ? &set : nullptr,
                            which == kExceptional ? &set : nullptr, &timeout) == 1;
}

int intOption(SOCKET handle, int level, int option, int* value) {
    // Goes in as the room available and comes back as the size written, so it cannot be a
    // constant.
    int length = sizeof *value;
    return platform::getsockopt(handle, level, option, reinterpret_cast<char*>(value), &length);
}

int setIntOption(SOCKET handle, int level, int option, int value) {
    return platform::setsockopt(handle, level, option, reinterpret_cast<const char*>(&value),
                                sizeof value);
}

// Answers 1 for a byte received, 0 for the peer's orderly end, and the error number for a failure.
// On a blocking socket it waits, so rows first make sure that something has arrived.
Outcome receiveOne(SOCKET handle) {
    char byte = 0;
    return outcomeOf(platform::recv(handle, &byte, 1, 0));
}

// Sends a single byte, so the row depends on the state of the connection and not on how much room
// its buffers have.
Outcome sendOne(SOCKET handle) { return outcomeOf(platform::send(handle, "x", 1, 0)); }

// A non-blocking connect to a port that refuses it, whose outcome has come.
struct RefusedNonBlocking {
    RefusingPort port;
    Handle socket;
    bool settled = false;
    // The socket must be non-blocking before the connect, or the connect itself would wait and
    // report the refusal. Here the refusal arrives later, and the wait on the exceptional set lets
    // it come before a row looks at the socket.
    RefusedNonBlocking() {
        setNonBlocking(socket.get());
        connectTo(socket.get(), port.port);
        settled = waitFor(socket.get(), kExceptional);
    }
};

// One table row: what is done, and what the socket library answers. Wine 8
// answers two rows otherwise than the documented library (and the Linux
// layer, whose own tests hold it to the documented answer); those rows also
// take Wine's answer, and say so when they get it.
struct Case {
    // Becomes part of the test's name, so it must be unique within its table and made of letters
    // and digits, without spaces.
    const char* name;
    // A plain function pointer: the rows are lambdas without captures, and each sets up all it
    // needs by itself.
    Outcome (*act)();
    Outcome expected;
    Outcome wineAnswer = {kNoAnswer, 0};
};

// Lets the test library show a row by its name instead of its raw bytes.
std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

std::string caseName(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

// Every table runs with the socket library started, as a program runs it.
class Started : public ::testing::TestWithParam<Case> {
protected:
    // The fixture is made anew for each row, so each start here is matched by one cleanup in
    // TearDown.
    void SetUp() override {
        platform::WSADATA data{};
        ASSERT_EQ(platform::WSAStartup(kVersion, &data), 0);
    }
    void TearDown() override { platform::WSACleanup(); }
};

void expectRow(const Case& c) {
    // Cleared so that a number left by an earlier row cannot pass for this row's answer.
    platform::WSASetLastError(0);
    const Outcome outcome = c.act();
    // The second answer is tried first and only for rows that have one; for the others its result
    // is kNoAnswer. A match prints the note and ends the row, and anything else must equal the
    // documented answer.
    if (c.wineAnswer.result != kNoAnswer && outcome == c.wineAnswer) {
        std::printf("note: %s answered as Wine 8 does (%d, %d), not as documented\n", c.name,
                    outcome.result, outcome.error);
        return;
    }
    EXPECT_EQ(outcome, c.expected);
}

// --- Connections ----------------------------------------------------------------

class Connecting : public Started {};
// Each table has a fixture class of its own, so its rows form a suite of their own and can be run
// alone.
TEST_P(Connecting, AnswersAsTheSocketLibraryDoes) { expectRow(GetParam()); }

const Case kConnecting[] = {
    {"RefusedBlockingConnect",
     [] {
         // Lives until the end of the row, so the port stays taken, with nobody listening, while
         // the connect is tried.
         RefusingPort port;
         Handle socket;
         return outcomeOf(connectTo(socket.get(), port.port));
     },
     failed(platform::WSAECONNREFUSED)},
    {"NonBlockingConnectWouldBlock",
     [] {
         Listener listener;
         Handle socket;
         setNonBlocking(socket.get());
         // The first connect on a non-blocking socket has to answer "would block", even though the
         // loopback could complete it almost at once.
         return outcomeOf(connectTo(socket.get(), listener.port));
     },
     failed(platform::WSAEWOULDBLOCK)},
    {"RefusedNonBlockingConnectIsOnlyExceptional",
     [] {
         RefusedNonBlocking refused;
         // All three sets are asked, so this also proves that a refused connect is neither
         // readable nor writable. Linux by itself would report such a socket as both.
         return readiness(refused.socket.get());
     },
     answered(kExceptional)},
    {"RefusedNonBlockingConnectLeavesItsErrorInTheOption",
     [] {
         RefusedNonBlocking refused;
         // Starts at a value that no row expects, so an option that was never written is noticed.
         int error = -1;
         const int result = intOption(refused.socket.get(), platform::WS_SOL_SOCKET,
                                      platform::WS_SO_ERROR, &error);
         // The call itself succeeds and the refusal is the value it reads, so it goes into the
         // result: the row expects answered(WSAECONNREFUSED), not failed(...).
         return result == 0 ? answered(error) : outcomeOf(result);
     },
     answered(platform::WSAECONNREFUSED)},
    {"CompletedNonBlockingConnectIsWritableOnly",
     [] {
         Listener listener;
         Handle socket;
         setNonBlocking(socket.get());
         connectTo(socket.get(), listener.port);
         waitFor(socket.get(), kWritable);
         // The wait above has seen the connection complete, so a look without waiting is enough.
         return readiness(socket.get(), 0);
     },
     answered(kWritable)},
    {"ConnectAgainAfterANonBlockingConnectCompleted",
     [] {
         Listener listener;
         Handle socket;
         setNonBlocking(socket.get());
         connectTo(socket.get(), listener.port);
         // Without this wait the second connect could meet the first still in progress, which is a
         // different error.
         waitFor(socket.get(), kWritable);
         return outcomeOf(connectTo(socket.get(), listener.port));
     },
     failed(platform::WSAEISCONN)},
    {"ConnectAgainAfterABlockingConnect",
     [] {
         Connection conn;
         return outcomeOf(connectTo(conn.local.get(), conn.listener.port));
     },
     failed(platform::WSAEISCONN)},
    {"NoErrorInTheOptionOfAConnectedSocket",
     [] {
         Connection conn;
         int error = -1;
         const int result =
             intOption(conn.local.get(), platform::WS_SOL_SOCKET, platform::WS_SO_ERROR, &error);
         return result == 0 ? answered(error) : outcomeOf(result);
     },
     answered(0)},
    {"ListenWithoutBind",
     [] {
         Handle socket;
         return outcomeOf(platform::listen(socket.get(), 4));
     },
     failed(platform::WSAEINVAL)},
    {"NameOfAnUnboundSocket",
     [] {
         Handle socket;
         platform::sockaddr_in name{};
         int length = sizeof name;
         // An unbound socket has no name here. The plain Linux call would succeed and give address
         // and port zero.
         return outcomeOf(platform::getsockname(socket.get(), asAddress(name), &length));
     },
     failed(platform::WSAEINVAL)},
    {"NonBlockingAcceptWithNothingPending",
     [] {
         Listener listener;
         setNonBlocking(listener.socket.get());
         Handle accepted(platform::accept(listener.socket.get(), nullptr, nullptr));
         // accept answers a handle, not an int, so outcomeOf does not fit and the failure is
         // recognised by INVALID_SOCKET. Holding the handle in a wrapper closes it if a connection
         // does turn up.
         return accepted.get() == platform::INVALID_SOCKET ? failed(platform::WSAGetLastError())
                                                           : answered(0);
     },
     failed(platform::WSAEWOULDBLOCK)},
};
// Rows get names such as Table/Connecting.AnswersAsTheSocketLibraryDoes/RefusedBlockingConnect.
INSTANTIATE_TEST_SUITE_P(Table, Connecting, ::testing::ValuesIn(kConnecting), caseName);

// --- Transfers ------------------------------------------------------------------

class Transferring : public Started {};
TEST_P(Transferring, AnswersAsTheSocketLibraryDoes) { expectRow(GetParam()); }

const Case kTransferring[] = {
    {"ReceiveWhatThePeerSent",
     [] {
         Connection conn;
         platform::send(conn.peer.get(), "abc", 3, 0);
         char buffer[8];
         waitFor(conn.local.get(), kReadable);
         // The buffer has room for 8 bytes, yet the call returns with the 3 that are there and
         // does not wait to fill it.
         return outcomeOf(platform::recv(conn.local.get(), buffer, sizeof buffer, 0));
     },
     answered(3)},
    {"ReceiveAfterThePeerClosed",
     [] {
         Connection conn;
         conn.peer.close();
         waitFor(conn.local.get(), kReadable);
         // An orderly close is no error: once all data is read, the answer is 0 bytes.
         return receiveOne(conn.local.get());
     },
     answered(0)},
    {"ReceiveAfterThePeerReset",
     [] {
         Connection conn;
         resetAndClose(conn.peer);
         waitFor(conn.local.get(), kReadable);
         // A reset must come out as a failure, unlike the orderly close above. The second answer
         // in this row is the 0 that Wine gives.
         return receiveOne(conn.local.get());
     },
     failed(platform::WSAECONNRESET), answered(0)},
    {"SendAfterThePeerReset",
     [] {
         Connection conn;
         resetAndClose(conn.peer);
         // The reset makes the socket readable, so this wait ends once it has arrived. A send made
         // earlier could still be accepted and answer 1.
         waitFor(conn.local.get(), kReadable);
         return sendOne(conn.local.get());
     },
     failed(platform::WSAECONNRESET)},
    {"NonBlockingReceiveWithNothingWaiting",
     [] {
         Connection conn;
         setNonBlocking(conn.local.get());
         // Nothing was sent and the peer is still open, so this is neither data nor an end.
         return receiveOne(conn.local.get());
     },
     failed(platform::WSAEWOULDBLOCK)},
    {"SendAfterOwnSendShutdown",
     [] {
         Connection conn;
         // Only the sending half is closed; a send after it is the caller's own mistake and has an
         // error number of its own.
         platform::shutdown(conn.local.get(), platform::WS_SD_SEND);
         return sendOne(conn.local.get());
     },
     failed(platform::WSAESHUTDOWN)},
    {"SendAfterOwnFullShutdown",
     [] {
         Connection conn;
         platform::shutdown(conn.local.get(), platform::WS_SD_BOTH);
         return sendOne(conn.local.get());
     },
     failed(platform::WSAESHUTDOWN)},
    {"ReceiveAfterOwnReceiveShutdown",
     [] {
         Connection conn;
         platform::shutdown(conn.local.get(), platform::WS_SD_RECEIVE);
         // Receiving after the own shutdown is an error here, whereas plain Linux would answer 0
         // as at the end of a stream.
         return receiveOne(conn.local.get());
     },
     failed(platform::WSAESHUTDOWN)},
    {"SendStillWorksAfterOwnReceiveShutdown",
     [] {
         Connection conn;
         // The two directions are independent: closing the receiving half leaves sending as it
         // was.
         platform::shutdown(conn.local.get(), platform::WS_SD_RECEIVE);
         return sendOne(conn.local.get());
     },
     answered(1)},
    {"PeerSeesTheEndAfterOwnSendShutdown",
     [] {
         Connection conn;
         platform::shutdown(conn.local.get(), platform::WS_SD_SEND);
         waitFor(conn.peer.get(), kReadable);
         // The peer reads 0, just as after a close, although this end's socket is still open.
         return receiveOne(conn.peer.get());
     },
     answered(0)},
    {"SendOnANeverConnectedSocket",
     [] {
         Handle socket;
         return sendOne(socket.get());
     },
     failed(platform::WSAENOTCONN), failed(platform::WSAECONNRESET)},
    {"ReceiveOnANeverConnectedSocket",
     [] {
         Handle socket;
         return receiveOne(socket.get());
     },
     failed(platform::WSAENOTCONN)},
    {"ShutdownOfANeverConnectedSocket",
     [] {
         Handle socket;
         // Shutdown needs a connection, even if only the sending half is meant.
         return outcomeOf(platform::shutdown(socket.get(), platform::WS_SD_SEND));
     },
     failed(platform::WSAENOTCONN)},
};
INSTANTIATE_TEST_SUITE_P(Table, Transferring, ::testing::ValuesIn(kTransferring), caseName);

// --- Waits over handle sets -----------------------------------------------------

class Waiting : public Started {};
TEST_P(Waiting, AnswersAsTheSocketLibraryDoes) { expectRow(GetParam()); }

// A wait on one handle that is not an open socket, in the read set.
Outcome waitOnNumber(SOCKET number) {
    platform::fd_set set;
    // Filled by hand, so that the number reaches select exactly as given, without going through
    // fdAdd.
    set.fd_count = 1;
    set.fd_array[0] = platform::setEntryOf(number);
    // Zero time makes this a look without waiting: a bad handle must be refused at once.
    const platform::timeval timeout{0, 0};
    return outcomeOf(platform::select(0, &set, nullptr, nullptr, &timeout));
}

const Case kWaiting[] = {
    {"IdleConnectionIsWritableOnly",
     [] {
         Connection conn;
         // The default wait of several seconds costs nothing here, since being writable ends it
         // immediately.
         return readiness(conn.local.get());
     },
     answered(kWritable)},
    {"DataMakesItReadable",
     [] {
         Connection conn;
         platform::send(conn.peer.get(), "x", 1, 0);
         // Needed because the connection is writable all along: readiness alone could return
         // before the byte arrives and answer 2 instead of 3.
         waitFor(conn.local.get(), kReadable);
         return readiness(conn.local.get(), 0);
     },
     answered(kReadable | kWritable)},
    {"PeerCloseMakesItReadable",
     [] {
         Connection conn;
         conn.peer.close();
         waitFor(conn.local.get(), kReadable);
         return answered(readiness(conn.local.get(), 0).result & kReadable);
     },
     answered(kReadable)},
    {"PendingConnectionMakesAListenerReadable",
     [] {
         Listener listener;
         Handle client;
         connectTo(client.get(), listener.port);
         // The client is connected but not yet accepted, and a queued connection is what makes a
         // listener readable.
         return readiness(listener.socket.get());
     },
     answered(kReadable)},
    {"IdleListenerTimesOut",
     [] {
         Listener listener;
         // 1000 microseconds are long enough, as nothing is expected; the time-out leaves all
         // three sets empty.
         return readiness(listener.socket.get(), 0, 1000);
     },
     answered(0)},
    {"FreshSocketIsReadyInNoSet",
     [] {
         Handle socket;
         // Not connected and not listening: the socket must not count as writable before it has a
         // connection.
         return readiness(socket.get(), 0, 1000);
     },
     answered(0)},
    {"TimeOutEndsTheWaitNoSoonerThanAsked",
     [] {
         Listener listener;
         platform::fd_set set;
         platform::fdZero(&set);
         platform::fdAdd(listener.socket.get(), &set);
         const platform::timeval timeout{0, 200000};
         // A steady clock, so that setting the system time during the wait cannot upset the
         // measurement. The wait asked for is 200 ms and at least 190 ms must have passed; a wait
         // that returns early gives 0 and fails the row.
         const auto start = std::chrono::steady_clock::now();
         const int ready = platform::select(0, &set, nullptr, nullptr, &timeout);
         const auto waited = std::chrono::steady_clock::now() - start;
         // A little slack for clocks of coarse resolution.
         return answered(ready == 0 && waited >= std::chrono::milliseconds(190) ? 1 : 0);
     },
     answered(1)},
    {"NoHandleAtAll",
     [] {
         platform::fd_set set;
         platform::fdZero(&set);
         const platform::timeval timeout{0, 0};
         // Sets are passed, but both are empty, which is refused instead of being treated as a
         // plain pause.
         return outcomeOf(platform::select(0, &set, &set, nullptr, &timeout));
     },
     failed(platform::WSAEINVAL)},
    {"NumberZero", [] { return waitOnNumber(0); }, failed(platform::WSAENOTSOCK)},
    {"StandardOutput", [] { return waitOnNumber(1); }, failed(platform::WSAENOTSOCK)},
    {"StandardError", [] { return waitOnNumber(2); }, failed(platform::WSAENOTSOCK)},
    {"ClosedSocket",
     [] {
         Handle socket;
         // The number is noted before the close, because the wrapper gives it up then. No socket
         // is opened between the close and the wait, so the number cannot have been given out
         // again.
         const SOCKET number = socket.get();
         socket.close();
         return waitOnNumber(number);
     },
     failed(platform::WSAENOTSOCK)},
    {"OneClosedSocketFailsTheWholeWait",
     [] {
         Connection conn;
         Handle closed;
         const SOCKET number = closed.get();
         closed.close();
         platform::fd_set set;
         platform::fdZero(&set);
         platform::fdAdd(conn.local.get(), &set);
         platform::fdAdd(number, &set);
         const platform::timeval timeout{0, 0};
         // The live connection is writable and would count 1 by itself, but the closed handle
         // beside it turns the whole call into a failure.
         return outcomeOf(platform::select(0, nullptr, &set, nullptr, &timeout));
     },
     failed(platform::WSAENOTSOCK)},
    {"SetHoldsAtMost64Handles",
     [] {
         // One socket more than a set holds: 65 for 64 places.
         std::vector<Handle> sockets(platform::WS_FD_SETSIZE + 1);
         platform::fd_set set;
         platform::fdZero(&set);
         for (const Handle& s : sockets) {
             platform::fdAdd(s.get(), &set);
         }
         // Checks two things in one number. The count must stop at 64, and 1000 is added if the
         // last socket got in after all, so a wrong replacement shows as 1064.
         return answered(static_cast<int>(set.fd_count) +
                         (platform::fdIsSet(sockets.back().get(), &set) ? 1000 : 0));
     },
     answered(64)},
    {"AFullSetOf64HandlesIsWaitedOn",
     [] {
         Listener listener;
         std::vector<Handle> ends;
         // 32 connections give 64 ends, which is just one full set.
         for (unsigned i = 0; i < platform::WS_FD_SETSIZE / 2; ++i) {
             ends.emplace_back();
             connectTo(ends.back().get(), listener.port);
             // Each connection is accepted before the next one starts, so the listener's queue of
             // 16 never fills.
             ends.push_back(listener.accept());
         }
         platform::fd_set set;
         platform::fdZero(&set);
         for (const Handle& end : ends) {
             platform::fdAdd(end.get(), &set);
         }
         const platform::timeval timeout{kWaitSeconds, 0};
         // Every end is an idle open connection and therefore writable, so the count has to be the
         // full 64.
         return outcomeOf(platform::select(0, nullptr, &set, nullptr, &timeout));
     },
     answered(64)},
};
INSTANTIATE_TEST_SUITE_P(Table, Waiting, ::testing::ValuesIn(kWaiting), caseName);

// --- Options --------------------------------------------------------------------

class Options : public Started {};
TEST_P(Options, AnswersAsTheSocketLibraryDoes) { expectRow(GetParam()); }

// Sets a number option and answers what reads back.
Outcome readBack(int option, int value) {
    Handle socket;
    const int set = setIntOption(socket.get(), platform::WS_SOL_SOCKET, option, value);
    // A refused set is answered with its own error, so it is not mistaken for a value that reads
    // back wrong.
    if (set != 0) {
        return outcomeOf(set);
    }
    int read = -1;
    const int got = intOption(socket.get(), platform::WS_SOL_SOCKET, option, &read);
    return got == 0 ? answered(read) : outcomeOf(got);
}

// The rows using these expect a refusal: an unknown level gives WSAEINVAL, an unknown option at
// the socket level WSAENOPROTOOPT.
constexpr int kUnknownLevel = 0x1234;
constexpr int kUnknownOption = 0x7777;

// The buffer rows need the exact number back. Linux itself doubles the size it is asked for and
// reports the double, so 24576 would read back as 49152 without a correction.
const Case kOptions[] = {
    {"ReceiveBufferReadsBackAsSet", [] { return readBack(platform::WS_SO_RCVBUF, 24576); },
     answered(24576)},
    {"SendBufferReadsBackAsSet", [] { return readBack(platform::WS_SO_SNDBUF, 40960); },
     answered(40960)},
    {"ReuseAddressReadsBackOn", [] { return readBack(platform::WS_SO_REUSEADDR, 1); }, answered(1)},
    {"SetAtAnUnknownLevel",
     [] {
         Handle socket;
         // The level is judged first, so the option number 1 and its value play no part in the
         // answer.
         return outcomeOf(setIntOption(socket.get(), kUnknownLevel, 1, 1));
     },
     failed(platform::WSAEINVAL)},
    {"GetAtAnUnknownLevel",
     [] {
         Handle socket;
         int value = 0;
         return outcomeOf(intOption(socket.get(), kUnknownLevel, 1, &value));
     },
     failed(platform::WSAEINVAL)},
    {"UnknownSocketLevelOption",
     [] {
         Handle socket;
         int value = 0;
         return outcomeOf(intOption(socket.get(), platform::WS_SOL_SOCKET, kUnknownOption, &value));
     },
     failed(platform::WSAENOPROTOOPT)},
    {"NoErrorInTheOptionOfAFreshSocket",
     [] {
         Handle socket;
         int error = -1;
         const int result =
             intOption(socket.get(), platform::WS_SOL_SOCKET, platform::WS_SO_ERROR, &error);
         // A fresh socket has no pending error, so the option is read successfully and its value
         // is 0.
         return result == 0 ? answered(error) : outcomeOf(result);
     },
     answered(0)},
};
INSTANTIATE_TEST_SUITE_P(Table, Options, ::testing::ValuesIn(kOptions), caseName);

// --- Names and addresses --------------------------------------------------------

class Names : public Started {};
TEST_P(Names, AnswersAsTheSocketLibraryDoes) { expectRow(GetParam()); }

// The first address of a lookup in host order, or the failure.
Outcome firstAddressOf(const char* name) {
    // The entry belongs to the library and a later lookup may overwrite it, so the address is
    // copied out and nothing is freed.
    const platform::hostent* entry = platform::gethostbyname(name);
    if (entry == nullptr) {
        return failed(platform::WSAGetLastError());
    }
    if (entry->h_addrtype != platform::WS_AF_INET || entry->h_length != 4 ||
        entry->h_addr_list[0] == nullptr) {
        // Matches no row's expectation, so an entry of the wrong family, of the wrong length or
        // without an address fails the row instead of being read.
        return answered(-2);
    }
    platform::u_long address = 0;
    // The list holds plain char pointers, which promise no alignment, so the bytes are copied
    // instead of read through a cast pointer.
    std::memcpy(&address, entry->h_addr_list[0], sizeof address);
    return answered(static_cast<int>((platform::ntohl)(address)));
}

// No row asks a name server: a name with an empty label cannot be put into
// a query, so its lookup fails on this machine.
const Case kNames[] = {
    {"DottedQuadStandsForItself", [] { return firstAddressOf("192.0.2.7"); },
     answered(static_cast<int>(0xc0000207u))},
    {"UnknownNameIsNotFound", [] { return firstAddressOf("no..such.host"); },
     failed(platform::WSAHOST_NOT_FOUND)},
    {"DottedQuadOutOfRangeIsNotFound", [] { return firstAddressOf("300.1.2.3"); },
     failed(platform::WSAHOST_NOT_FOUND)},
    {"AddressTextParses",
     [] { return answered(static_cast<int>((platform::ntohl)(platform::inet_addr("10.1.2.3")))); },
     answered(0x0a010203)},
    {"AddressTextOutOfRangeIsNone",
     [] { return answered(platform::inet_addr("300.1.2.3") == platform::WS_INADDR_NONE ? 1 : 0); },
     answered(1)},
};
INSTANTIATE_TEST_SUITE_P(Table, Names, ::testing::ValuesIn(kNames), caseName);

// A name is looked up only where this machine's files answer the lookup.
TEST(NameOfTheLoopback, LocalhostIsTheLoopbackAddress) {
    // The reason is empty when the lookup can be answered locally; otherwise it becomes the
    // message of the skipped test.
    if (const std::string why = testsupport::whyLookupNotLocalLoopback("localhost"); !why.empty()) {
        GTEST_SKIP() << why;
    }
    platform::WSADATA data{};
    // This test has no fixture, so it does its own start and cleanup.
    ASSERT_EQ(platform::WSAStartup(kVersion, &data), 0);
    // Kept in a variable so that the cleanup is done before the check, whatever the answer.
    const Outcome outcome = firstAddressOf("localhost");
    platform::WSACleanup();
    EXPECT_EQ(outcome, answered(0x7f000001));
}

// --- Before start and after the last cleanup ------------------------------------

// Runs without the fixture's start: every start this process made (a test
// program may make one for all its tests) is undone first.
class NotStarted : public ::testing::TestWithParam<Case> {
protected:
    // Starts are counted, so cleanup is called until it fails, which means that none is left. The
    // work is in the loop's condition; the limit of 64 keeps it from running on if cleanup never
    // fails.
    void SetUp() override {
        for (int i = 0; i < 64 && platform::WSACleanup() == 0; ++i) {
        }
    }
};
TEST_P(NotStarted, AnswersAsTheSocketLibraryDoes) { expectRow(GetParam()); }

const Case kNotStarted[] = {
    {"SocketCreation",
     [] {
         Handle socket;
         // Creating the socket is the call under test. It happens in the wrapper's constructor, so
         // the error number is read directly after it.
         return socket.get() == platform::INVALID_SOCKET ? failed(platform::WSAGetLastError())
                                                         : answered(0);
     },
     failed(platform::WSANOTINITIALISED)},
    {"NameLookup", [] { return firstAddressOf("127.0.0.1"); }, failed(platform::WSANOTINITIALISED)},
    {"CleanupWithoutStart", [] { return outcomeOf(platform::WSACleanup()); },
     failed(platform::WSANOTINITIALISED)},
    {"SocketCreationAfterStartAndCleanup",
     [] {
         platform::WSADATA data{};
         platform::WSAStartup(kVersion, &data);
         platform::WSACleanup();
         Handle socket;
         // One start and one cleanup cancel out, so the library must refuse just as if it had
         // never been started.
         return socket.get() == platform::INVALID_SOCKET ? failed(platform::WSAGetLastError())
                                                         : answered(0);
     },
     failed(platform::WSANOTINITIALISED)},
    {"SocketCreationWhileOneOfTwoStartsRemains",
     [] {
         platform::WSADATA data{};
         platform::WSAStartup(kVersion, &data);
         platform::WSAStartup(kVersion, &data);
         // Two starts less one cleanup leave one, so the library must still work.
         platform::WSACleanup();
         Handle socket;
         // The outcome is taken before the close and the cleanup below, which could change the
         // error number.
         const Outcome o = socket.get() == platform::INVALID_SOCKET
                               ? failed(platform::WSAGetLastError())
                               : answered(0);
         // Closed by hand, because the wrapper's destructor would run only after the last cleanup,
         // when the library is no longer started.
         socket.close();
         // Undoes the start that is left, so the row ends with none, as it began.
         platform::WSACleanup();
         return o;
     },
     answered(0)},
};
INSTANTIATE_TEST_SUITE_P(Table, NotStarted, ::testing::ValuesIn(kNotStarted), caseName);

}  // namespace
