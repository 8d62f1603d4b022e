// The system's error numbers as the socket library numbers them: every pair
// of the table, the twins, the pass-through, and the numbers real calls leave.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/winsock.h"
#include "support/sockets.h"
#include "support/surface_sockets.h"

namespace {

using namespace testsupport;

struct ErrorCase {
    int systemError;
    int winsockError;  // written as a number, so that a wrong constant shows too
    const char* name;
};

// The socket library's own numbers, not the constants of the layer.
constexpr ErrorCase kErrorCases[] = {
    {ECONNRESET, 10054, "ECONNRESET"},
    {EPIPE, 10054, "EPIPE"},
    {ENOTSOCK, 10038, "ENOTSOCK"},
    {EBADF, 10038, "EBADF"},
    {EAGAIN, 10035, "EAGAIN"},
    {EWOULDBLOCK, 10035, "EWOULDBLOCK"},
    {EINPROGRESS, 10035, "EINPROGRESS"},
    {ECONNREFUSED, 10061, "ECONNREFUSED"},
    {ETIMEDOUT, 10060, "ETIMEDOUT"},
    {ECONNABORTED, 10053, "ECONNABORTED"},
    {EADDRINUSE, 10048, "EADDRINUSE"},
    {EINVAL, 10022, "EINVAL"},
    {EMFILE, 10024, "EMFILE"},
    {ENFILE, 10024, "ENFILE"},
    {ENOTCONN, 10057, "ENOTCONN"},
    {ENETUNREACH, 10051, "ENETUNREACH"},
    {EHOSTUNREACH, 10065, "EHOSTUNREACH"},
    {EACCES, 10013, "EACCES"},
    {EPERM, 10013, "EPERM"},
    {EFAULT, 10014, "EFAULT"},
    {ENOBUFS, 10055, "ENOBUFS"},
    {ENOMEM, 10055, "ENOMEM"},
    {EINTR, 10004, "EINTR"},
    {EMSGSIZE, 10040, "EMSGSIZE"},
    {EALREADY, 10037, "EALREADY"},
    {EDESTADDRREQ, 10039, "EDESTADDRREQ"},
    {EPROTOTYPE, 10041, "EPROTOTYPE"},
    {ENOPROTOOPT, 10042, "ENOPROTOOPT"},
    {EPROTONOSUPPORT, 10043, "EPROTONOSUPPORT"},
    {ESOCKTNOSUPPORT, 10044, "ESOCKTNOSUPPORT"},
    {EOPNOTSUPP, 10045, "EOPNOTSUPP"},
    {ENOTSUP, 10045, "ENOTSUP"},
    {EPFNOSUPPORT, 10046, "EPFNOSUPPORT"},
    {EAFNOSUPPORT, 10047, "EAFNOSUPPORT"},
    {EADDRNOTAVAIL, 10049, "EADDRNOTAVAIL"},
    {ENETDOWN, 10050, "ENETDOWN"},
    {ENETRESET, 10052, "ENETRESET"},
    {EISCONN, 10056, "EISCONN"},
    {ESHUTDOWN, 10058, "ESHUTDOWN"},
    {ELOOP, 10062, "ELOOP"},
    {ENAMETOOLONG, 10063, "ENAMETOOLONG"},
    {EHOSTDOWN, 10064, "EHOSTDOWN"},
};

TEST(ErrorTable, EverySystemErrorHasTheSocketLibrarysNumber) {
    for (const ErrorCase& c : kErrorCases) {
        EXPECT_EQ(platform::winsockErrorFromErrno(c.systemError), c.winsockError) << c.name;
    }
}

TEST(ErrorTable, NoErrorStaysNoErrorAndUnknownNumbersPassUnchanged) {
    EXPECT_EQ(platform::winsockErrorFromErrno(0), 0);
    for (const int unknown : {ENOENT, ESRCH, EEXIST, ENOSPC, EDOM, 100000}) {
        EXPECT_EQ(platform::winsockErrorFromErrno(unknown), unknown) << std::strerror(unknown);
    }
}

// The numbers no system error maps to, but that callers compare against.
TEST(ErrorTable, TheOtherConstantsCarryTheSocketLibrarysNumbers) {
    struct Constant {
        int value;
        int expected;
        const char* name;
    };
    const Constant constants[] = {
        {platform::WSAEBADF, 10009, "WSAEBADF"},
        {platform::WSAEINPROGRESS, 10036, "WSAEINPROGRESS"},
        {platform::WSASYSNOTREADY, 10091, "WSASYSNOTREADY"},
        {platform::WSAVERNOTSUPPORTED, 10092, "WSAVERNOTSUPPORTED"},
        {platform::WSANOTINITIALISED, 10093, "WSANOTINITIALISED"},
        {platform::WSAHOST_NOT_FOUND, 11001, "WSAHOST_NOT_FOUND"},
        {platform::WSATRY_AGAIN, 11002, "WSATRY_AGAIN"},
        {platform::WSANO_RECOVERY, 11003, "WSANO_RECOVERY"},
        {platform::WSANO_DATA, 11004, "WSANO_DATA"},
    };
    for (const Constant& c : constants) {
        EXPECT_EQ(c.value, c.expected) << c.name;
    }
}

// The calls themselves leave the translated number, per thread.
TEST(ErrorTable, FailedCallsLeaveTheTranslatedNumber) {
    // A descriptor that is open but no socket.
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    Descriptor readEnd(pipeEnds[0]);
    Descriptor writeEnd(pipeEnds[1]);
    char byte = 0;
    EXPECT_EQ(platform::recv(readEnd.get(), &byte, 1, 0), platform::SOCKET_ERROR);
    EXPECT_EQ(platform::WSAGetLastError(), 10038);

    // Nobody listens on a port that was free a moment ago.
    const platform::SOCKET client =
        platform::socket(platform::WS_AF_INET, platform::WS_SOCK_STREAM, 0);
    ASSERT_GE(client, 3);
    Descriptor owned(client);
    const platform::sockaddr_in address = loopbackAddress(freePort());
    EXPECT_EQ(platform::connect(client, asAddress(address), sizeof address),
              platform::SOCKET_ERROR);
    EXPECT_EQ(platform::WSAGetLastError(), 10061);

    // Receiving on a socket that was never connected.
    const platform::SOCKET unconnected =
        platform::socket(platform::WS_AF_INET, platform::WS_SOCK_STREAM, 0);
    Descriptor ownedUnconnected(unconnected);
    EXPECT_EQ(platform::recv(unconnected, &byte, 1, 0), platform::SOCKET_ERROR);
    EXPECT_EQ(platform::WSAGetLastError(), 10057);

    // A second listener on a bound port.
    RawListener listener;
    const platform::SOCKET second =
        platform::socket(platform::WS_AF_INET, platform::WS_SOCK_STREAM, 0);
    Descriptor ownedSecond(second);
    const platform::sockaddr_in taken = loopbackAddress(listener.port());
    EXPECT_EQ(platform::bind(second, asAddress(taken), sizeof taken), platform::SOCKET_ERROR);
    EXPECT_EQ(platform::WSAGetLastError(), 10048);
}

TEST(ErrorTable, EachThreadKeepsItsOwnLastError) {
    platform::WSASetLastError(10054);
    int seenByOther = -1;
    std::thread other([&] {
        seenByOther = platform::WSAGetLastError();
        platform::WSASetLastError(10061);
    });
    other.join();
    EXPECT_EQ(seenByOther, 0);
    EXPECT_EQ(platform::WSAGetLastError(), 10054);
}

}  // namespace
