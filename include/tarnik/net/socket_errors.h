// The socket error numbers the library reports, one record each: the socket
// library's name, the number and a short message. They are the numbers that
// failed operations answer and leave in errno, the same on every system
// (never the system's own, such as Linux's 111 for a refused connection).
// The named constants below take their numbers from the records by name, so
// no number is written twice and a name the table lacks does not compile; a
// new number is one more record. The names are the library's own, in
// namespace tarnik: the system's headers make macros of the socket library's
// names (WSAECONNRESET) and of the C library's (ECONNRESET), and a program
// may include those before or after this one.
#pragma once

#include <string_view>

namespace tarnik {

struct SocketErrorRecord {
    const char* name;     // the socket library's name: "WSAECONNRESET"
    int number;           // 10054
    const char* message;  // lower case, one line, no full stop
};

inline constexpr SocketErrorRecord kSocketErrors[] = {
    // The library's own: no system call gives it (a system short of memory
    // says so as 10055). An accept that finds no memory for the new
    // endpoint closes the connection and answers it.
    {"WSA_NOT_ENOUGH_MEMORY", 8, "not enough memory"},
    {"WSAEINTR", 10004, "interrupted call"},
    {"WSAEBADF", 10009, "bad handle"},
    {"WSAEACCES", 10013, "permission denied"},
    {"WSAEFAULT", 10014, "bad address"},
    {"WSAEINVAL", 10022, "invalid argument"},
    {"WSAEMFILE", 10024, "too many open sockets"},
    {"WSAEWOULDBLOCK", 10035, "the call would block"},
    {"WSAEINPROGRESS", 10036, "a blocking call is in progress"},
    {"WSAEALREADY", 10037, "an operation is already in progress"},
    {"WSAENOTSOCK", 10038, "not a socket"},
    {"WSAEDESTADDRREQ", 10039, "destination address required"},
    {"WSAEMSGSIZE", 10040, "message too long"},
    {"WSAEPROTOTYPE", 10041, "wrong protocol for the socket"},
    {"WSAENOPROTOOPT", 10042, "bad protocol option"},
    {"WSAEPROTONOSUPPORT", 10043, "protocol not supported"},
    {"WSAESOCKTNOSUPPORT", 10044, "socket type not supported"},
    {"WSAEOPNOTSUPP", 10045, "operation not supported"},
    {"WSAEPFNOSUPPORT", 10046, "protocol family not supported"},
    {"WSAEAFNOSUPPORT", 10047, "address family not supported"},
    {"WSAEADDRINUSE", 10048, "address in use"},
    {"WSAEADDRNOTAVAIL", 10049, "address not available"},
    {"WSAENETDOWN", 10050, "network down"},
    {"WSAENETUNREACH", 10051, "network unreachable"},
    {"WSAENETRESET", 10052, "connection dropped by a network reset"},
    {"WSAECONNABORTED", 10053, "connection aborted"},
    {"WSAECONNRESET", 10054, "connection reset by the peer"},
    {"WSAENOBUFS", 10055, "no buffer space"},
    {"WSAEISCONN", 10056, "already connected"},
    {"WSAENOTCONN", 10057, "not connected"},
    {"WSAESHUTDOWN", 10058, "shut down in that direction"},
    {"WSAETIMEDOUT", 10060, "connection timed out"},
    {"WSAECONNREFUSED", 10061, "connection refused"},
    {"WSAELOOP", 10062, "too many levels of links"},
    {"WSAENAMETOOLONG", 10063, "name too long"},
    {"WSAEHOSTDOWN", 10064, "host down"},
    {"WSAEHOSTUNREACH", 10065, "host unreachable"},
    {"WSAEPROCLIM", 10067, "too many processes use the socket library"},
    {"WSASYSNOTREADY", 10091, "network subsystem not ready"},
    {"WSAVERNOTSUPPORTED", 10092, "socket library version not supported"},
    {"WSANOTINITIALISED", 10093, "socket library not started"},
    {"WSAHOST_NOT_FOUND", 11001, "host not found"},
    {"WSATRY_AGAIN", 11002, "name lookup failed for now"},
    {"WSANO_RECOVERY", 11003, "name lookup failed for good"},
    {"WSANO_DATA", 11004, "the name has no address"},
};

// The record of a number; null when the table has none.
constexpr const SocketErrorRecord* socketErrorRecord(int number) {
    for (const SocketErrorRecord& record : kSocketErrors) {
        if (record.number == number) {
            return &record;
        }
    }
    return nullptr;
}

// Stands where a name is not in the table: not a constant, so that a named
// constant taken from a name the table does not have fails to compile.
inline int noSocketErrorNamed(std::string_view /*name*/) { return 0; }

// The number of a name ("WSAECONNRESET" gives 10054).
constexpr int socketErrorNumber(std::string_view name) {
    for (const SocketErrorRecord& record : kSocketErrors) {
        if (name == record.name) {
            return record.number;
        }
    }
    return noSocketErrorNamed(name);
}

// The name ("WSAECONNRESET") and the message ("connection reset by the
// peer") of a number; null when the table has none. A message reads inside
// a line of the caller's: "cannot listen on port 7002: address in use".
constexpr const char* socketErrorName(int number) {
    const SocketErrorRecord* record = socketErrorRecord(number);
    return record != nullptr ? record->name : nullptr;
}
constexpr const char* socketErrorText(int number) {
    const SocketErrorRecord* record = socketErrorRecord(number);
    return record != nullptr ? record->message : nullptr;
}

// The numbers by name, to compare errno and results with.
// No memory for what the library itself had to allocate.
constexpr int kNotEnoughMemory = socketErrorNumber("WSA_NOT_ENOUGH_MEMORY");
constexpr int kInterruptedCall = socketErrorNumber("WSAEINTR");
constexpr int kBadHandle = socketErrorNumber("WSAEBADF");
constexpr int kPermissionDenied = socketErrorNumber("WSAEACCES");
constexpr int kBadAddress = socketErrorNumber("WSAEFAULT");
constexpr int kInvalidArgument = socketErrorNumber("WSAEINVAL");
// Out of descriptors: the process's or the system's limit of open files.
constexpr int kTooManyOpenSockets = socketErrorNumber("WSAEMFILE");
// Nothing could move now without waiting: a non-blocking call's answer.
constexpr int kWouldBlock = socketErrorNumber("WSAEWOULDBLOCK");
constexpr int kBlockingCallInProgress = socketErrorNumber("WSAEINPROGRESS");
constexpr int kAlreadyInProgress = socketErrorNumber("WSAEALREADY");
constexpr int kNotASocket = socketErrorNumber("WSAENOTSOCK");
constexpr int kDestinationAddressRequired = socketErrorNumber("WSAEDESTADDRREQ");
constexpr int kMessageTooLong = socketErrorNumber("WSAEMSGSIZE");
constexpr int kWrongProtocol = socketErrorNumber("WSAEPROTOTYPE");
constexpr int kBadProtocolOption = socketErrorNumber("WSAENOPROTOOPT");
constexpr int kProtocolNotSupported = socketErrorNumber("WSAEPROTONOSUPPORT");
constexpr int kSocketTypeNotSupported = socketErrorNumber("WSAESOCKTNOSUPPORT");
constexpr int kOperationNotSupported = socketErrorNumber("WSAEOPNOTSUPP");
constexpr int kProtocolFamilyNotSupported = socketErrorNumber("WSAEPFNOSUPPORT");
constexpr int kAddressFamilyNotSupported = socketErrorNumber("WSAEAFNOSUPPORT");
constexpr int kAddressInUse = socketErrorNumber("WSAEADDRINUSE");
constexpr int kAddressNotAvailable = socketErrorNumber("WSAEADDRNOTAVAIL");
constexpr int kNetworkDown = socketErrorNumber("WSAENETDOWN");
constexpr int kNetworkUnreachable = socketErrorNumber("WSAENETUNREACH");
constexpr int kNetworkReset = socketErrorNumber("WSAENETRESET");
constexpr int kConnectionAborted = socketErrorNumber("WSAECONNABORTED");
constexpr int kConnectionReset = socketErrorNumber("WSAECONNRESET");
// Out of buffer space or memory.
constexpr int kNoBufferSpace = socketErrorNumber("WSAENOBUFS");
constexpr int kAlreadyConnected = socketErrorNumber("WSAEISCONN");
constexpr int kNotConnected = socketErrorNumber("WSAENOTCONN");
// A transfer in a direction the endpoint's own Shutdown has ended.
constexpr int kShutDown = socketErrorNumber("WSAESHUTDOWN");
constexpr int kConnectionTimedOut = socketErrorNumber("WSAETIMEDOUT");
constexpr int kConnectionRefused = socketErrorNumber("WSAECONNREFUSED");
constexpr int kTooManyLinks = socketErrorNumber("WSAELOOP");
constexpr int kNameTooLong = socketErrorNumber("WSAENAMETOOLONG");
constexpr int kHostDown = socketErrorNumber("WSAEHOSTDOWN");
constexpr int kHostUnreachable = socketErrorNumber("WSAEHOSTUNREACH");
constexpr int kTooManyProcesses = socketErrorNumber("WSAEPROCLIM");
constexpr int kNetworkNotReady = socketErrorNumber("WSASYSNOTREADY");
constexpr int kVersionNotSupported = socketErrorNumber("WSAVERNOTSUPPORTED");
// A socket made or a name resolved while the socket library is not started.
constexpr int kNotStarted = socketErrorNumber("WSANOTINITIALISED");
constexpr int kHostNotFound = socketErrorNumber("WSAHOST_NOT_FOUND");
constexpr int kTryAgain = socketErrorNumber("WSATRY_AGAIN");
constexpr int kNoRecovery = socketErrorNumber("WSANO_RECOVERY");
constexpr int kNoAddress = socketErrorNumber("WSANO_DATA");

}  // namespace tarnik
