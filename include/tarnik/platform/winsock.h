// The socket surface the library is written against: handles, error numbers,
// handle sets, address records and calls with the numbering and behaviour of
// the Windows socket library. On Linux platform/posix/ provides it over the
// system's sockets; on Windows platform/windows/ passes it through to the
// system's own library, whose records have exactly these layouts and whose
// numbers are exactly these (checked where it is built). No system header is
// included here: Windows' own headers define the error numbers,
// INVALID_SOCKET and SOCKET_ERROR as macros, which would override the names
// below. Nothing outside platform/ sees a system header: this file is the seam.
#pragma once

#include "tarnik/export.h"
#include "tarnik/platform/native.h"

#include <cstdint>

namespace platform {

using SOCKET = std::int32_t;
using u_short = std::uint16_t;
using u_long = std::uint32_t;

constexpr SOCKET INVALID_SOCKET = -1;
constexpr int SOCKET_ERROR = -1;

// Address families, levels, options and controls, by the socket library's numbers.
constexpr int WS_AF_INET = 2;
constexpr int WS_SOCK_STREAM = 1;
constexpr int WS_IPPROTO_TCP = 6;
constexpr int WS_SOL_SOCKET = 0xffff;
constexpr int WS_TCP_NODELAY = 0x0001;
constexpr int WS_SO_REUSEADDR = 0x0004;
constexpr int WS_SO_LINGER = 0x0080;
constexpr int WS_SO_SNDBUF = 0x1001;
constexpr int WS_SO_RCVBUF = 0x1002;
// Read only: the socket's pending error, such as the outcome of a failed
// non-blocking connect.
constexpr int WS_SO_ERROR = 0x1007;
constexpr u_long WS_INADDR_ANY = 0;
constexpr u_long WS_INADDR_NONE = 0xffffffffu;
constexpr long WS_FIONBIO = static_cast<long>(0x8004667eu);
// The directions a shutdown closes.
constexpr int WS_SD_RECEIVE = 0;
constexpr int WS_SD_SEND = 1;
constexpr int WS_SD_BOTH = 2;
// The backlog that asks for the system's largest accept queue.
constexpr int WS_SOMAXCONN = 0x7fffffff;

// Error numbers, as the socket library reports them.
constexpr int WSA_NOT_ENOUGH_MEMORY = 8;
constexpr int WSAEINTR = 10004;
constexpr int WSAEBADF = 10009;
constexpr int WSAEACCES = 10013;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEINPROGRESS = 10036;
constexpr int WSAEALREADY = 10037;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEDESTADDRREQ = 10039;
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAEPROTOTYPE = 10041;
constexpr int WSAENOPROTOOPT = 10042;
constexpr int WSAEPROTONOSUPPORT = 10043;
constexpr int WSAESOCKTNOSUPPORT = 10044;
constexpr int WSAEOPNOTSUPP = 10045;
constexpr int WSAEPFNOSUPPORT = 10046;
constexpr int WSAEAFNOSUPPORT = 10047;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAENETRESET = 10052;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAEISCONN = 10056;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAESHUTDOWN = 10058;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAELOOP = 10062;
constexpr int WSAENAMETOOLONG = 10063;
constexpr int WSAEHOSTDOWN = 10064;
constexpr int WSAEHOSTUNREACH = 10065;
constexpr int WSAEPROCLIM = 10067;
constexpr int WSASYSNOTREADY = 10091;
constexpr int WSAVERNOTSUPPORTED = 10092;
constexpr int WSANOTINITIALISED = 10093;
constexpr int WSAHOST_NOT_FOUND = 11001;
constexpr int WSATRY_AGAIN = 11002;
constexpr int WSANO_RECOVERY = 11003;
constexpr int WSANO_DATA = 11004;

// The socket library's number for a system error number (errno); 0 stays 0,
// and a number the table does not know is passed on unchanged.
TARNIK_API int winsockErrorFromErrno(int systemError);

struct in_addr {
    u_long s_addr;  // network byte order
};

// The IPv4 socket address record: 16 bytes, laid out as the socket library's.
struct sockaddr_in {
    std::int16_t sin_family;
    u_short sin_port;  // network byte order
    in_addr sin_addr;
    char sin_zero[8];
};
static_assert(sizeof(sockaddr_in) == 16, "the address record is 16 bytes");

struct sockaddr {
    std::uint16_t sa_family;
    char sa_data[14];
};

// The linger record: two 16-bit fields, option length 4.
struct linger {
    u_short l_onoff;
    u_short l_linger;
};
static_assert(sizeof(linger) == 4, "the linger record is 4 bytes");

struct timeval {
    long tv_sec;
    long tv_usec;
};

// A handle set holds a count and at most 64 handles, as the socket library's
// does. An entry (SetEntry, tarnik/platform/native.h) has the width of the
// system's socket value, so that on Windows the set is the system's own and
// passes to its select unchanged.
constexpr unsigned WS_FD_SETSIZE = 64;
struct fd_set {
    unsigned fd_count;
    SetEntry fd_array[WS_FD_SETSIZE];
};

// The set's form of a handle: the design's signed 32-bit handle holds the
// system's socket value.
constexpr SetEntry setEntryOf(SOCKET handle) {
    return static_cast<SetEntry>(static_cast<std::uint32_t>(handle));
}

inline void fdZero(fd_set* set) { set->fd_count = 0; }

// Adding a handle that is already there, or to a full set, does nothing.
inline void fdAdd(SOCKET handle, fd_set* set) {
    const SetEntry entry = setEntryOf(handle);
    for (unsigned i = 0; i < set->fd_count; ++i) {
        if (set->fd_array[i] == entry) {
            return;
        }
    }
    if (set->fd_count < WS_FD_SETSIZE) {
        set->fd_array[set->fd_count++] = entry;
    }
}

inline bool fdIsSet(SOCKET handle, const fd_set* set) {
    const SetEntry entry = setEntryOf(handle);
    for (unsigned i = 0; i < set->fd_count; ++i) {
        if (set->fd_array[i] == entry) {
            return true;
        }
    }
    return false;
}

// A buffer descriptor of the vectored calls: length first, then the pointer.
struct WSABUF {
    u_long len;
    char* buf;
};

struct hostent {
    char* h_name;
    char** h_aliases;
    std::int16_t h_addrtype;
    std::int16_t h_length;
    char** h_addr_list;
};

struct WSADATA {
    std::uint16_t wVersion;
    std::uint16_t wHighVersion;
    char szDescription[257];
    char szSystemStatus[129];
};

// Start and stop of the socket library. Start answers 0, or an error number.
TARNIK_API int WSAStartup(std::uint16_t versionRequested, WSADATA* data);
TARNIK_API int WSACleanup();

// The error number of the calling thread's latest failed socket call.
TARNIK_API int WSAGetLastError();
TARNIK_API void WSASetLastError(int error);

// Sockets are close-on-exec and never take descriptors 0 to 2, so that a
// closed standard stream is never mistaken for a connection (0 also marks a
// closed endpoint in the library).
TARNIK_API SOCKET socket(int family, int type, int protocol);
TARNIK_API int closesocket(SOCKET handle);
TARNIK_API int setsockopt(SOCKET handle, int level, int option, const char* value, int length);
TARNIK_API int getsockopt(SOCKET handle, int level, int option, char* value, int* length);
TARNIK_API int ioctlsocket(SOCKET handle, long command, u_long* argument);
TARNIK_API int bind(SOCKET handle, const sockaddr* address, int length);
TARNIK_API int listen(SOCKET handle, int backlog);
// Waits inside the call; goes on waiting over interrupted calls and over the
// failures of a new connection that the system reports to accept.
TARNIK_API SOCKET accept(SOCKET handle, sockaddr* address, int* length);
TARNIK_API int connect(SOCKET handle, const sockaddr* address, int length);
TARNIK_API int getsockname(SOCKET handle, sockaddr* address, int* length);
TARNIK_API int getpeername(SOCKET handle, sockaddr* address, int* length);
TARNIK_API int shutdown(SOCKET handle, int how);

// Waits until a handle of the sets is ready, the time-out passes (null: no
// limit, zero: a poll) or the call fails. The first argument is ignored and any
// descriptor number works. Afterwards the sets hold only their ready handles;
// the result is their total count, 0 on time-out, SOCKET_ERROR on failure
// (WSAEINVAL for empty sets, WSAENOTSOCK for a handle that is not open), which
// also empties the sets.
TARNIK_API int select(int ignored, fd_set* readSet, fd_set* writeSet, fd_set* exceptSet,
                      const timeval* timeout);

// Plain transfers. A send never raises a signal when the peer has gone.
TARNIK_API int recv(SOCKET handle, char* buffer, int length, int flags);
TARNIK_API int send(SOCKET handle, const char* buffer, int length, int flags);

// Vectored transfers over buffer descriptors; any number of descriptors works.
// The overlapped and completion arguments must be null.
TARNIK_API int WSARecv(SOCKET handle, WSABUF* buffers, u_long bufferCount, u_long* bytesReceived,
                       u_long* flags, void* overlapped, void* completionRoutine);
TARNIK_API int WSASend(SOCKET handle, WSABUF* buffers, u_long bufferCount, u_long* bytesSent,
                       u_long flags, void* overlapped, void* completionRoutine);

// Names and addresses. The results of gethostbyname, gethostbyaddr and
// inet_ntoa belong to the calling thread and last until its next such call.
TARNIK_API int gethostname(char* name, int length);
TARNIK_API hostent* gethostbyname(const char* name);
TARNIK_API hostent* gethostbyaddr(const char* address, int length, int family);
TARNIK_API u_long inet_addr(const char* text);
TARNIK_API char* inet_ntoa(in_addr address);

// The names are in parentheses: a file that also includes the system's
// headers sees them as macros, which would turn these into other functions.
TARNIK_API std::uint16_t(htons)(std::uint16_t value);
TARNIK_API std::uint16_t(ntohs)(std::uint16_t value);
TARNIK_API std::uint32_t(htonl)(std::uint32_t value);
TARNIK_API std::uint32_t(ntohl)(std::uint32_t value);

}  // namespace platform
