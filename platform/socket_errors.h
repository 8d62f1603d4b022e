// The socket library's error numbers, one record each: the name, the number,
// a short message and the system error numbers (errno) that stand for it.
// Every other place that knows an error number takes it from here: the named
// constants of the surface (platform/winsock.h), the translation of a system
// error number, the names and messages, and the check against the system's
// own numbers on Windows (platform/windows/numbers.cpp). A new number is one
// more record.
#pragma once

#include <cerrno>
#include <string_view>

#include "platform/native.h"

namespace platform {

struct SocketErrorRecord {
    const char* name;
    int number;
    const char* message;
    // The system error numbers that translate to this number; 0 marks a
    // place not used. Several share a number where the socket library makes
    // no distinction (a broken pipe is a reset peer).
    int systemErrors[3];
};

inline constexpr SocketErrorRecord kSocketErrors[] = {
    // The library's own: no system call gives it (a system short of memory
    // says so as 10055).
    {"WSA_NOT_ENOUGH_MEMORY", 8, "not enough memory", {}},
    {"WSAEINTR", 10004, "interrupted call", {EINTR}},
    {"WSAEBADF", 10009, "bad handle", {}},
    {"WSAEACCES", 10013, "permission denied", {EACCES, EPERM}},
    {"WSAEFAULT", 10014, "bad address", {EFAULT}},
    {"WSAEINVAL", 10022, "invalid argument", {EINVAL}},
    {"WSAEMFILE", 10024, "too many open sockets", {EMFILE, ENFILE}},
    // A non-blocking connect that goes on in the background would block too.
    {"WSAEWOULDBLOCK", 10035, "the call would block", {EAGAIN, EWOULDBLOCK, EINPROGRESS}},
    {"WSAEINPROGRESS", 10036, "a blocking call is in progress", {}},
    {"WSAEALREADY", 10037, "an operation is already in progress", {EALREADY}},
    // A descriptor that is not open names no socket either.
    {"WSAENOTSOCK", 10038, "not a socket", {ENOTSOCK, EBADF}},
    {"WSAEDESTADDRREQ", 10039, "destination address required", {EDESTADDRREQ}},
    {"WSAEMSGSIZE", 10040, "message too long", {EMSGSIZE}},
    {"WSAEPROTOTYPE", 10041, "wrong protocol for the socket", {EPROTOTYPE}},
    {"WSAENOPROTOOPT", 10042, "bad protocol option", {ENOPROTOOPT}},
    {"WSAEPROTONOSUPPORT", 10043, "protocol not supported", {EPROTONOSUPPORT}},
    {"WSAESOCKTNOSUPPORT", 10044, "socket type not supported", {kErrnoSocketTypeNotSupported}},
    {"WSAEOPNOTSUPP", 10045, "operation not supported", {EOPNOTSUPP, ENOTSUP}},
    {"WSAEPFNOSUPPORT", 10046, "protocol family not supported", {kErrnoProtocolFamilyNotSupported}},
    {"WSAEAFNOSUPPORT", 10047, "address family not supported", {EAFNOSUPPORT}},
    {"WSAEADDRINUSE", 10048, "address in use", {EADDRINUSE}},
    {"WSAEADDRNOTAVAIL", 10049, "address not available", {EADDRNOTAVAIL}},
    {"WSAENETDOWN", 10050, "network down", {ENETDOWN}},
    {"WSAENETUNREACH", 10051, "network unreachable", {ENETUNREACH}},
    {"WSAENETRESET", 10052, "connection dropped by a network reset", {ENETRESET}},
    {"WSAECONNABORTED", 10053, "connection aborted", {ECONNABORTED}},
    {"WSAECONNRESET", 10054, "connection reset by the peer", {ECONNRESET, EPIPE}},
    {"WSAENOBUFS", 10055, "no buffer space", {ENOBUFS, ENOMEM}},
    {"WSAEISCONN", 10056, "already connected", {EISCONN}},
    {"WSAENOTCONN", 10057, "not connected", {ENOTCONN}},
    {"WSAESHUTDOWN", 10058, "shut down in that direction", {kErrnoShutDown}},
    {"WSAETIMEDOUT", 10060, "connection timed out", {ETIMEDOUT}},
    {"WSAECONNREFUSED", 10061, "connection refused", {ECONNREFUSED}},
    {"WSAELOOP", 10062, "too many levels of links", {ELOOP}},
    {"WSAENAMETOOLONG", 10063, "name too long", {ENAMETOOLONG}},
    {"WSAEHOSTDOWN", 10064, "host down", {kErrnoHostDown}},
    {"WSAEHOSTUNREACH", 10065, "host unreachable", {EHOSTUNREACH}},
    {"WSAEPROCLIM", 10067, "too many processes use the socket library", {}},
    {"WSASYSNOTREADY", 10091, "network subsystem not ready", {}},
    {"WSAVERNOTSUPPORTED", 10092, "socket library version not supported", {}},
    {"WSANOTINITIALISED", 10093, "socket library not started", {}},
    {"WSAHOST_NOT_FOUND", 11001, "host not found", {}},
    {"WSATRY_AGAIN", 11002, "name lookup failed for now", {}},
    {"WSANO_RECOVERY", 11003, "name lookup failed for good", {}},
    {"WSANO_DATA", 11004, "the name has no address", {}},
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

// The number of a name, for the named constants.
constexpr int socketErrorNumber(std::string_view name) {
    for (const SocketErrorRecord& record : kSocketErrors) {
        if (name == record.name) {
            return record.number;
        }
    }
    return noSocketErrorNamed(name);
}

// The socket library's number for a system error number (errno); 0 stays 0,
// and a number the table does not know is passed on unchanged.
constexpr int winsockErrorFromErrno(int systemError) {
    if (systemError == 0) {
        return 0;
    }
    for (const SocketErrorRecord& record : kSocketErrors) {
        for (const int candidate : record.systemErrors) {
            if (candidate == systemError) {
                return record.number;
            }
        }
    }
    return systemError;
}

// The name ("WSAECONNRESET") and the message ("connection reset by the
// peer") of a number; null when the table has none.
constexpr const char* socketErrorName(int number) {
    const SocketErrorRecord* record = socketErrorRecord(number);
    return record != nullptr ? record->name : nullptr;
}
constexpr const char* socketErrorMessage(int number) {
    const SocketErrorRecord* record = socketErrorRecord(number);
    return record != nullptr ? record->message : nullptr;
}

}  // namespace platform
