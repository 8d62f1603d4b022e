// The library's named error numbers, as a program compares errno and results
// with them: each is the number the socket library gives that name (written
// out here, so that a wrong record shows too), and the one of its record in
// the table.
#include "tarnik/net/socket_errors.h"

#include <gtest/gtest.h>

namespace {

// Each row brings together three separately kept facts about one error: the exported constant, the
// name its table record must carry, and the number written by hand. The first test uses the
// constant both as the value to compare and as the key for the table lookup; the second needs only
// the number of rows.
struct NamedNumber {
    int constant;
    const char* name;
    int number;
};

// The numbers have gaps, such as 10058 to 10060 and 10065 to 10067, so they cannot be produced by
// counting up. A record added to the library's table needs a row here as well, or the count test
// fails.
constexpr NamedNumber kNamedNumbers[] = {
    {tarnik::kNotEnoughMemory, "WSA_NOT_ENOUGH_MEMORY", 8},
    {tarnik::kInterruptedCall, "WSAEINTR", 10004},
    {tarnik::kBadHandle, "WSAEBADF", 10009},
    {tarnik::kPermissionDenied, "WSAEACCES", 10013},
    {tarnik::kBadAddress, "WSAEFAULT", 10014},
    {tarnik::kInvalidArgument, "WSAEINVAL", 10022},
    {tarnik::kTooManyOpenSockets, "WSAEMFILE", 10024},
    {tarnik::kWouldBlock, "WSAEWOULDBLOCK", 10035},
    {tarnik::kBlockingCallInProgress, "WSAEINPROGRESS", 10036},
    {tarnik::kAlreadyInProgress, "WSAEALREADY", 10037},
    {tarnik::kNotASocket, "WSAENOTSOCK", 10038},
    {tarnik::kDestinationAddressRequired, "WSAEDESTADDRREQ", 10039},
    {tarnik::kMessageTooLong, "WSAEMSGSIZE", 10040},
    {tarnik::kWrongProtocol, "WSAEPROTOTYPE", 10041},
    {tarnik::kBadProtocolOption, "WSAENOPROTOOPT", 10042},
    {tarnik::kProtocolNotSupported, "WSAEPROTONOSUPPORT", 10043},
    {tarnik::kSocketTypeNotSupported, "WSAESOCKTNOSUPPORT", 10044},
    {tarnik::kOperationNotSupported, "WSAEOPNOTSUPP", 10045},
    {tarnik::kProtocolFamilyNotSupported, "WSAEPFNOSUPPORT", 10046},
    {tarnik::kAddressFamilyNotSupported, "WSAEAFNOSUPPORT", 10047},
    {tarnik::kAddressInUse, "WSAEADDRINUSE", 10048},
    {tarnik::kAddressNotAvailable, "WSAEADDRNOTAVAIL", 10049},
    {tarnik::kNetworkDown, "WSAENETDOWN", 10050},
    {tarnik::kNetworkUnreachable, "WSAENETUNREACH", 10051},
    {tarnik::kNetworkReset, "WSAENETRESET", 10052},
    {tarnik::kConnectionAborted, "WSAECONNABORTED", 10053},
    {tarnik::kConnectionReset, "WSAECONNRESET", 10054},
    {tarnik::kNoBufferSpace, "WSAENOBUFS", 10055},
    {tarnik::kAlreadyConnected, "WSAEISCONN", 10056},
    {tarnik::kNotConnected, "WSAENOTCONN", 10057},
    {tarnik::kShutDown, "WSAESHUTDOWN", 10058},
    {tarnik::kConnectionTimedOut, "WSAETIMEDOUT", 10060},
    {tarnik::kConnectionRefused, "WSAECONNREFUSED", 10061},
    {tarnik::kTooManyLinks, "WSAELOOP", 10062},
    {tarnik::kNameTooLong, "WSAENAMETOOLONG", 10063},
    {tarnik::kHostDown, "WSAEHOSTDOWN", 10064},
    {tarnik::kHostUnreachable, "WSAEHOSTUNREACH", 10065},
    {tarnik::kTooManyProcesses, "WSAEPROCLIM", 10067},
    {tarnik::kNetworkNotReady, "WSASYSNOTREADY", 10091},
    {tarnik::kVersionNotSupported, "WSAVERNOTSUPPORTED", 10092},
    {tarnik::kNotStarted, "WSANOTINITIALISED", 10093},
    {tarnik::kHostNotFound, "WSAHOST_NOT_FOUND", 11001},
    {tarnik::kTryAgain, "WSATRY_AGAIN", 11002},
    {tarnik::kNoRecovery, "WSANO_RECOVERY", 11003},
    {tarnik::kNoAddress, "WSANO_DATA", 11004},
};

TEST(SocketErrorNumbers, EveryNamedNumberIsTheSocketLibrarysAndItsRecordsInTheTable) {
    for (const NamedNumber& named : kNamedNumbers) {
        // A wrong number does not end the round: the lookup below still runs with the constant, so
        // one run shows whether the table agrees with it.
        EXPECT_EQ(named.constant, named.number) << named.name;
        const tarnik::SocketErrorRecord* record = tarnik::socketErrorRecord(named.constant);
        // The next line reads through the pointer, so a missing record has to stop the test here;
        // the rows after it then go unchecked.
        ASSERT_NE(record, nullptr) << named.name;
        EXPECT_STREQ(record->name, named.name);
    }
}

// Every record has its constant above: the table and the names grow together.
TEST(SocketErrorNumbers, EveryRecordOfTheTableHasANamedNumber) {
    // The rows have different names and the first test finds a record for each, so equal counts
    // leave no record without a row. Both operands must be true arrays: with a pointer, sizeof
    // would give the pointer's size.
    EXPECT_EQ(sizeof tarnik::kSocketErrors / sizeof tarnik::kSocketErrors[0],
              sizeof kNamedNumbers / sizeof kNamedNumbers[0]);
}

TEST(SocketErrorNumbers, TheTextOfANumberIsItsRecordsMessage) {
    EXPECT_STREQ(tarnik::socketErrorText(tarnik::kAddressInUse), "address in use");
    EXPECT_STREQ(tarnik::socketErrorText(tarnik::kConnectionRefused), "connection refused");
    // 111 is Linux's own number for a refused connection, which this library calls 10061. An
    // unknown number gives null, not an empty text, so callers must test for it before printing.
    EXPECT_EQ(tarnik::socketErrorText(111), nullptr) << "a system's own number has no text";
}

}  // namespace
