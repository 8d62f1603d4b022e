// Which system error numbers (errno) stand for each socket error number. The
// numbers, their names and messages are the library's one public table
// (tarnik/net/socket_errors.h); what this list adds is the system's side,
// which the public headers do not know: each line names its number by the
// table's constant, so it cannot name a number the table lacks. The named
// constants of the surface (platform/winsock.h) and the check against the
// system's own numbers on Windows (platform/windows/numbers.cpp) take the
// table too.
#pragma once

#include <cerrno>

#include "platform/native.h"
#include "tarnik/net/socket_errors.h"

namespace platform {

struct SystemErrorsOf {
    int number;
    // The system error numbers that translate to number; 0 marks a place
    // not used. Several share a number where the socket library makes no
    // distinction (a broken pipe is a reset peer).
    int systemErrors[3];
};

// A number the system has no error of its own for has no line here.
inline constexpr SystemErrorsOf kSystemErrorsOf[] = {
    {tarnik::kInterruptedCall, {EINTR}},
    {tarnik::kPermissionDenied, {EACCES, EPERM}},
    {tarnik::kBadAddress, {EFAULT}},
    {tarnik::kInvalidArgument, {EINVAL}},
    {tarnik::kTooManyOpenSockets, {EMFILE, ENFILE}},
    // A non-blocking connect that goes on in the background would block too.
    {tarnik::kWouldBlock, {EAGAIN, EWOULDBLOCK, EINPROGRESS}},
    {tarnik::kAlreadyInProgress, {EALREADY}},
    // A descriptor that is not open names no socket either.
    {tarnik::kNotASocket, {ENOTSOCK, EBADF}},
    {tarnik::kDestinationAddressRequired, {EDESTADDRREQ}},
    {tarnik::kMessageTooLong, {EMSGSIZE}},
    {tarnik::kWrongProtocol, {EPROTOTYPE}},
    {tarnik::kBadProtocolOption, {ENOPROTOOPT}},
    {tarnik::kProtocolNotSupported, {EPROTONOSUPPORT}},
    {tarnik::kSocketTypeNotSupported, {kErrnoSocketTypeNotSupported}},
    {tarnik::kOperationNotSupported, {EOPNOTSUPP, ENOTSUP}},
    {tarnik::kProtocolFamilyNotSupported, {kErrnoProtocolFamilyNotSupported}},
    {tarnik::kAddressFamilyNotSupported, {EAFNOSUPPORT}},
    {tarnik::kAddressInUse, {EADDRINUSE}},
    {tarnik::kAddressNotAvailable, {EADDRNOTAVAIL}},
    {tarnik::kNetworkDown, {ENETDOWN}},
    {tarnik::kNetworkUnreachable, {ENETUNREACH}},
    {tarnik::kNetworkReset, {ENETRESET}},
    {tarnik::kConnectionAborted, {ECONNABORTED}},
    {tarnik::kConnectionReset, {ECONNRESET, EPIPE}},
    {tarnik::kNoBufferSpace, {ENOBUFS, ENOMEM}},
    {tarnik::kAlreadyConnected, {EISCONN}},
    {tarnik::kNotConnected, {ENOTCONN}},
    {tarnik::kShutDown, {kErrnoShutDown}},
    {tarnik::kConnectionTimedOut, {ETIMEDOUT}},
    {tarnik::kConnectionRefused, {ECONNREFUSED}},
    {tarnik::kTooManyLinks, {ELOOP}},
    {tarnik::kNameTooLong, {ENAMETOOLONG}},
    {tarnik::kHostDown, {kErrnoHostDown}},
    {tarnik::kHostUnreachable, {EHOSTUNREACH}},
};

// The socket library's number for a system error number (errno); 0 stays 0,
// and a number the list does not know is passed on unchanged.
constexpr int winsockErrorFromErrno(int systemError) {
    if (systemError == 0) {
        return 0;
    }
    for (const SystemErrorsOf& line : kSystemErrorsOf) {
        for (const int candidate : line.systemErrors) {
            if (candidate == systemError) {
                return line.number;
            }
        }
    }
    return systemError;
}

}  // namespace platform
