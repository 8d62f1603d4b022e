// The records and values of the socket layer's signatures, under the
// library's own names: the socket handle, the IPv4 address record of an
// endpoint's two ends, the time-out of the multi-socket wait, the readiness
// an event loop reports and an entry of a scatter/gather list. They have the
// layouts of the socket library's own records (checked in the platform
// layer, where the system's are visible) but none of its names, so that a
// program may include the system's socket headers before or after the
// library's, whose macros (SOCKET, SOCKET_ERROR, s_addr ...) would otherwise
// replace them.
#pragma once

#include <cstdint>
#include <cstring>

namespace tarnik {

// A socket handle: the system's socket value in a signed 32-bit integer.
// kInvalidSocket when creating the socket failed, 0 once the endpoint is
// closed.
using SocketHandle = std::int32_t;
constexpr SocketHandle kInvalidSocket = -1;

// What Close, close, setNonBlocking, setLinger and a failed connect answer
// when the system's call fails.
constexpr int kSocketError = -1;

// The address family of every address the library deals in (IPv4).
constexpr std::uint16_t kAddressFamilyIPv4 = 2;

// An IPv4 socket address: 16 bytes, port and address in network byte order.
struct SocketAddress {
    std::uint16_t family;  // kAddressFamilyIPv4, or 0 when never filled in
    std::uint16_t port;
    std::uint32_t address;
    char zero[8];
};
static_assert(sizeof(SocketAddress) == 16, "the address record is 16 bytes");

// Reads an IPv4 address written as dotted decimal: exactly four numbers from
// 0 to 255, each of one to three digits without a leading zero, joined by
// single dots, nothing before or after ("127.0.0.1"). Never a name, and none
// of the older forms the system's own reader takes ("127.1", "0x7f.0.0.1",
// "010.0.0.1" read as octal), so that a text means one address everywhere.
// True, with *address in network byte order as SocketAddress holds it;
// false, *address untouched, for anything else, a null text included.
inline bool parseIPv4Address(const char* text, std::uint32_t* address) {
    if (text == nullptr) {
        return false;
    }
    unsigned char bytes[4] = {};
    const char* at = text;
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && *at++ != '.') {
            return false;
        }
        const char* const first = at;
        unsigned value = 0;
        while (*at >= '0' && *at <= '9' && at - first < 3) {
            value = value * 10 + static_cast<unsigned>(*at++ - '0');
        }
        const long digits = at - first;
        if (digits == 0 || value > 255 || (digits > 1 && *first == '0') ||
            (*at >= '0' && *at <= '9')) {
            return false;
        }
        bytes[part] = static_cast<unsigned char>(value);
    }
    if (*at != '\0') {
        return false;
    }
    // The bytes in memory in the order written: network byte order, on any
    // machine.
    std::memcpy(address, bytes, sizeof bytes);
    return true;
}

// A time-out of whole seconds and microseconds.
struct TimeValue {
    long seconds;
    long microseconds;
};

// The readiness an event loop (TARNIKnet_eventLoop_c) watches an endpoint
// for and reports: readable (data, the end of the peer's stream, a pending
// connection on a listener, a stop request), writable (room to send), and,
// reported whether asked for or not, failed (the connection was reset or
// has an error pending).
constexpr unsigned kReadable = 1u << 0;
constexpr unsigned kWritable = 1u << 1;
constexpr unsigned kFailed = 1u << 2;

// One endpoint's readiness, as an event loop's wait reports it: the token it
// was watched with and the readiness bits that hold now.
struct ReadyEvent {
    std::uint64_t token;
    unsigned ready;
};

// One buffer of a scatter/gather list, as the vectored calls take it: the
// length first, then the pointer to the first byte. The fields keep the
// socket library's names, which no system makes a macro.
struct BufferEntry {
    std::uint32_t len;
    char* buf;
};

}  // namespace tarnik
