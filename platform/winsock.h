// The socket surface the library is written against: handles, error numbers,
// handle sets, address records and calls with the numbering and behaviour of
// the Windows socket library. On Linux platform/posix/ provides it over the
// system's sockets; on Windows platform/windows/ passes it through to the
// system's own library, whose records have exactly these layouts and whose
// numbers are exactly these (checked where it is built). Private to the
// library, its programs and its tests: the public headers carry only the
// library's own records (tarnik/net/socket_types.h), which this surface
// takes as they are or converts. No system header is included here:
// Windows' own headers define the error numbers, INVALID_SOCKET and
// SOCKET_ERROR as macros, which would override the names below.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/native.h"
#include "platform/socket_errors.h"
#include "tarnik/net/socket_errors.h"
#include "tarnik/net/socket_types.h"

namespace platform {

using SOCKET = tarnik::SocketHandle;
using u_short = std::uint16_t;
using u_long = std::uint32_t;

constexpr SOCKET INVALID_SOCKET = tarnik::kInvalidSocket;
constexpr int SOCKET_ERROR = tarnik::kSocketError;

// Address families, levels, options and controls, by the socket library's numbers.
constexpr int WS_AF_INET = tarnik::kAddressFamilyIPv4;
constexpr int WS_SOCK_STREAM = 1;
constexpr int WS_IPPROTO_TCP = 6;
constexpr int WS_SOL_SOCKET = 0xffff;
constexpr int WS_TCP_NODELAY = 0x0001;
constexpr int WS_SO_REUSEADDR = 0x0004;
// Windows only: no other socket may bind the address while this one holds
// it, whatever options the other asks for.
constexpr int WS_SO_EXCLUSIVEADDRUSE = ~WS_SO_REUSEADDR;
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
// The option a listener sets on its address before it binds, so that a
// restarted server binds its port at once while no other program can bind
// it meanwhile: on Linux SO_REUSEADDR, which passes over the last run's
// connections in TIME_WAIT and still refuses a port another socket listens
// on; on Windows SO_EXCLUSIVEADDRUSE, since SO_REUSEADDR there would let
// another socket bind a port in use and take its connections.
constexpr int WS_SO_LISTENER_ADDRESS =
    kListenersHoldAddressesExclusively ? WS_SO_EXCLUSIVEADDRUSE : WS_SO_REUSEADDR;

// The error numbers by the socket library's names, each taken from the
// library's table (tarnik/net/socket_errors.h) by its name: a name the table
// lacks does not compile, and no number is written twice. A number that no
// code names needs no constant.
constexpr int WSA_NOT_ENOUGH_MEMORY = tarnik::socketErrorNumber("WSA_NOT_ENOUGH_MEMORY");
constexpr int WSAEINTR = tarnik::socketErrorNumber("WSAEINTR");
constexpr int WSAEBADF = tarnik::socketErrorNumber("WSAEBADF");
constexpr int WSAEACCES = tarnik::socketErrorNumber("WSAEACCES");
constexpr int WSAEFAULT = tarnik::socketErrorNumber("WSAEFAULT");
constexpr int WSAEINVAL = tarnik::socketErrorNumber("WSAEINVAL");
constexpr int WSAEMFILE = tarnik::socketErrorNumber("WSAEMFILE");
constexpr int WSAEWOULDBLOCK = tarnik::socketErrorNumber("WSAEWOULDBLOCK");
constexpr int WSAEINPROGRESS = tarnik::socketErrorNumber("WSAEINPROGRESS");
constexpr int WSAEALREADY = tarnik::socketErrorNumber("WSAEALREADY");
constexpr int WSAENOTSOCK = tarnik::socketErrorNumber("WSAENOTSOCK");
constexpr int WSAEDESTADDRREQ = tarnik::socketErrorNumber("WSAEDESTADDRREQ");
constexpr int WSAEMSGSIZE = tarnik::socketErrorNumber("WSAEMSGSIZE");
constexpr int WSAEPROTOTYPE = tarnik::socketErrorNumber("WSAEPROTOTYPE");
constexpr int WSAENOPROTOOPT = tarnik::socketErrorNumber("WSAENOPROTOOPT");
constexpr int WSAEPROTONOSUPPORT = tarnik::socketErrorNumber("WSAEPROTONOSUPPORT");
constexpr int WSAESOCKTNOSUPPORT = tarnik::socketErrorNumber("WSAESOCKTNOSUPPORT");
constexpr int WSAEOPNOTSUPP = tarnik::socketErrorNumber("WSAEOPNOTSUPP");
constexpr int WSAEPFNOSUPPORT = tarnik::socketErrorNumber("WSAEPFNOSUPPORT");
constexpr int WSAEAFNOSUPPORT = tarnik::socketErrorNumber("WSAEAFNOSUPPORT");
constexpr int WSAEADDRINUSE = tarnik::socketErrorNumber("WSAEADDRINUSE");
constexpr int WSAEADDRNOTAVAIL = tarnik::socketErrorNumber("WSAEADDRNOTAVAIL");
constexpr int WSAENETDOWN = tarnik::socketErrorNumber("WSAENETDOWN");
constexpr int WSAENETUNREACH = tarnik::socketErrorNumber("WSAENETUNREACH");
constexpr int WSAENETRESET = tarnik::socketErrorNumber("WSAENETRESET");
constexpr int WSAECONNABORTED = tarnik::socketErrorNumber("WSAECONNABORTED");
constexpr int WSAECONNRESET = tarnik::socketErrorNumber("WSAECONNRESET");
constexpr int WSAENOBUFS = tarnik::socketErrorNumber("WSAENOBUFS");
constexpr int WSAEISCONN = tarnik::socketErrorNumber("WSAEISCONN");
constexpr int WSAENOTCONN = tarnik::socketErrorNumber("WSAENOTCONN");
constexpr int WSAESHUTDOWN = tarnik::socketErrorNumber("WSAESHUTDOWN");
constexpr int WSAETIMEDOUT = tarnik::socketErrorNumber("WSAETIMEDOUT");
constexpr int WSAECONNREFUSED = tarnik::socketErrorNumber("WSAECONNREFUSED");
constexpr int WSAELOOP = tarnik::socketErrorNumber("WSAELOOP");
constexpr int WSAENAMETOOLONG = tarnik::socketErrorNumber("WSAENAMETOOLONG");
constexpr int WSAEHOSTDOWN = tarnik::socketErrorNumber("WSAEHOSTDOWN");
constexpr int WSAEHOSTUNREACH = tarnik::socketErrorNumber("WSAEHOSTUNREACH");
constexpr int WSAEPROCLIM = tarnik::socketErrorNumber("WSAEPROCLIM");
constexpr int WSASYSNOTREADY = tarnik::socketErrorNumber("WSASYSNOTREADY");
constexpr int WSAVERNOTSUPPORTED = tarnik::socketErrorNumber("WSAVERNOTSUPPORTED");
constexpr int WSANOTINITIALISED = tarnik::socketErrorNumber("WSANOTINITIALISED");
constexpr int WSAHOST_NOT_FOUND = tarnik::socketErrorNumber("WSAHOST_NOT_FOUND");
constexpr int WSATRY_AGAIN = tarnik::socketErrorNumber("WSATRY_AGAIN");
constexpr int WSANO_RECOVERY = tarnik::socketErrorNumber("WSANO_RECOVERY");
constexpr int WSANO_DATA = tarnik::socketErrorNumber("WSANO_DATA");

struct in_addr {
    u_long s_addr;  // network byte order
};

// The IPv4 socket address record: 16 bytes, laid out as the socket
// library's and as the library's own tarnik::SocketAddress, so that an
// endpoint's address record may be handed to the calls as one.
struct sockaddr_in {
    std::int16_t sin_family;
    u_short sin_port;  // network byte order
    in_addr sin_addr;
    char sin_zero[8];
};
static_assert(sizeof(sockaddr_in) == sizeof(tarnik::SocketAddress) &&
                  offsetof(sockaddr_in, sin_family) == offsetof(tarnik::SocketAddress, family) &&
                  offsetof(sockaddr_in, sin_port) == offsetof(tarnik::SocketAddress, port) &&
                  offsetof(sockaddr_in, sin_addr) == offsetof(tarnik::SocketAddress, address) &&
                  offsetof(sockaddr_in, sin_zero) == offsetof(tarnik::SocketAddress, zero),
              "the address record is the library's");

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

// The time-out of a wait.
struct timeval {
    long tv_sec;
    long tv_usec;
};

// The library's time-out as the surface's.
constexpr timeval timevalOf(const tarnik::TimeValue& value) {
    return {value.seconds, value.microseconds};
}

// A handle set holds a count and at most 64 handles, as the socket library's
// does. An entry (SetEntry, platform/native.h) has the width of the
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
// It is the library's own entry of a scatter/gather list, so that a list's
// entry array passes to the calls unchanged.
using WSABUF = tarnik::BufferEntry;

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
int WSAStartup(std::uint16_t versionRequested, WSADATA* data);
int WSACleanup();

// The error number of the calling thread's latest failed socket call.
int WSAGetLastError();
void WSASetLastError(int error);

// Sockets are close-on-exec and never take descriptors 0 to 2, so that a
// closed standard stream is never mistaken for a connection (0 also marks a
// closed endpoint in the library).
SOCKET socket(int family, int type, int protocol);
int closesocket(SOCKET handle);
int setsockopt(SOCKET handle, int level, int option, const char* value, int length);
int getsockopt(SOCKET handle, int level, int option, char* value, int* length);
int ioctlsocket(SOCKET handle, long command, u_long* argument);
int bind(SOCKET handle, const sockaddr* address, int length);
int listen(SOCKET handle, int backlog);
// Waits inside the call; goes on waiting over interrupted calls and over the
// failures of a new connection that the system reports to accept.
SOCKET accept(SOCKET handle, sockaddr* address, int* length);
int connect(SOCKET handle, const sockaddr* address, int length);
int getsockname(SOCKET handle, sockaddr* address, int* length);
int getpeername(SOCKET handle, sockaddr* address, int* length);
int shutdown(SOCKET handle, int how);

// Waits until a handle of the sets is ready, the time-out passes (null: no
// limit, zero: a poll) or the call fails. The first argument is ignored and any
// descriptor number works. Afterwards the sets hold only their ready handles;
// the result is their total count, 0 on time-out, SOCKET_ERROR on failure
// (WSAEINVAL for empty sets, WSAENOTSOCK for a handle that is not open), which
// also empties the sets.
int select(int ignored, fd_set* readSet, fd_set* writeSet, fd_set* exceptSet,
           const timeval* timeout);

// Plain transfers. A send never raises a signal when the peer has gone.
int recv(SOCKET handle, char* buffer, int length, int flags);
int send(SOCKET handle, const char* buffer, int length, int flags);

// Vectored transfers over buffer descriptors; any number of descriptors works.
// The overlapped and completion arguments must be null.
int WSARecv(SOCKET handle, WSABUF* buffers, u_long bufferCount, u_long* bytesReceived,
            u_long* flags, void* overlapped, void* completionRoutine);
int WSASend(SOCKET handle, WSABUF* buffers, u_long bufferCount, u_long* bytesSent, u_long flags,
            void* overlapped, void* completionRoutine);

// Names and addresses. The results of gethostbyname, gethostbyaddr and
// inet_ntoa belong to the calling thread and last until its next such call.
int gethostname(char* name, int length);
hostent* gethostbyname(const char* name);
hostent* gethostbyaddr(const char* address, int length, int family);
u_long inet_addr(const char* text);
char* inet_ntoa(in_addr address);

// The names are in parentheses: a file that also includes the system's
// headers sees them as macros, which would turn these into other functions.
std::uint16_t(htons)(std::uint16_t value);
std::uint16_t(ntohs)(std::uint16_t value);
std::uint32_t(htonl)(std::uint32_t value);
std::uint32_t(ntohl)(std::uint32_t value);

}  // namespace platform
