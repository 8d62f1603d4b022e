// The socket surface passed through to the Windows socket library. Records
// have the system's layouts (checked below), so they pass as they are; only
// the handle changes width, from the design's 32 bits to the system's socket
// value.
#include <cstddef>
#include <cstring>

#include "platform/poller.h"
#include "platform/transfer_now.h"
#include "platform/winsock.h"
// After the surface: the system's headers make macros of its names.
#include "platform/windows/system.h"

namespace platform {

using windows::handleOf;
using windows::socketOf;

namespace {

template <typename Ours, typename Theirs>
constexpr bool sameSize = sizeof(Ours) == sizeof(Theirs) && alignof(Ours) == alignof(Theirs);

// The library's own records in the public headers have the system's
// layouts too: an endpoint's address and a list's entry array pass as they
// are (the surface's address record is the library's, platform/winsock.h).
static_assert(sameSize<platform::sockaddr_in, ::sockaddr_in>, "the address record is the system's");
static_assert(offsetof(platform::sockaddr_in, sin_port) == offsetof(::sockaddr_in, sin_port) &&
                  offsetof(platform::sockaddr_in, sin_addr) == offsetof(::sockaddr_in, sin_addr),
              "same layout");
static_assert(sameSize<tarnik::TimeValue, ::timeval> &&
                  offsetof(tarnik::TimeValue, microseconds) == offsetof(::timeval, tv_usec),
              "the library's time value is the system's");
static_assert(sameSize<platform::sockaddr, ::sockaddr>, "the address record is the system's");
static_assert(sameSize<platform::in_addr, ::in_addr>, "the address is the system's");
static_assert(sameSize<platform::linger, ::linger>, "the linger record is the system's");
static_assert(sameSize<platform::timeval, ::timeval>, "the time value is the system's");
static_assert(sameSize<tarnik::BufferEntry, ::WSABUF>, "the buffer descriptor is the system's");
static_assert(offsetof(tarnik::BufferEntry, buf) == offsetof(::WSABUF, buf), "same layout");
static_assert(sameSize<platform::fd_set, ::fd_set>, "the handle set is the system's");
static_assert(offsetof(platform::fd_set, fd_array) == offsetof(::fd_set, fd_array), "same layout");
static_assert(sameSize<platform::hostent, ::hostent>, "the host entry is the system's");
static_assert(offsetof(platform::hostent, h_addr_list) == offsetof(::hostent, h_addr_list),
              "same layout");

::sockaddr* systemAddress(sockaddr* address) { return reinterpret_cast<::sockaddr*>(address); }
const ::sockaddr* systemAddress(const sockaddr* address) {
    return reinterpret_cast<const ::sockaddr*>(address);
}
::fd_set* systemSet(fd_set* set) { return reinterpret_cast<::fd_set*>(set); }

}  // namespace

SOCKET socket(int family, int type, int protocol) {
    return handleOf(::socket(family, type, protocol));
}

int closesocket(SOCKET handle) { return ::closesocket(socketOf(handle)); }

int setsockopt(SOCKET handle, int level, int option, const char* value, int length) {
    return ::setsockopt(socketOf(handle), level, option, value, length);
}

int getsockopt(SOCKET handle, int level, int option, char* value, int* length) {
    return ::getsockopt(socketOf(handle), level, option, value, length);
}

int ioctlsocket(SOCKET handle, long command, u_long* argument) {
    static_assert(sizeof(u_long) == sizeof(::u_long), "the argument is 32 bits on both sides");
    return ::ioctlsocket(socketOf(handle), command, reinterpret_cast<::u_long*>(argument));
}

int bind(SOCKET handle, const sockaddr* address, int length) {
    return ::bind(socketOf(handle), systemAddress(address), length);
}

int listen(SOCKET handle, int backlog) { return ::listen(socketOf(handle), backlog); }

SOCKET accept(SOCKET handle, sockaddr* address, int* length) {
    return handleOf(::accept(socketOf(handle), systemAddress(address), length));
}

// The accepted socket takes the listener's mode from the system; switched
// here all the same, so that no socket of an event loop can block it.
SOCKET acceptNonBlocking(SOCKET listener, sockaddr* address, int* length) {
    const ::SOCKET accepted = ::accept(socketOf(listener), systemAddress(address), length);
    ::u_long on = 1;
    if (accepted != windows::kNoSocket && ::ioctlsocket(accepted, FIONBIO, &on) != 0) {
        const int error = ::WSAGetLastError();
        ::closesocket(accepted);
        ::WSASetLastError(error);
        return handleOf(windows::kNoSocket);
    }
    return handleOf(accepted);
}

int connect(SOCKET handle, const sockaddr* address, int length) {
    return ::connect(socketOf(handle), systemAddress(address), length);
}

int getsockname(SOCKET handle, sockaddr* address, int* length) {
    return ::getsockname(socketOf(handle), systemAddress(address), length);
}

int getpeername(SOCKET handle, sockaddr* address, int* length) {
    return ::getpeername(socketOf(handle), systemAddress(address), length);
}

int shutdown(SOCKET handle, int how) { return ::shutdown(socketOf(handle), how); }

int select(int ignored, fd_set* readSet, fd_set* writeSet, fd_set* exceptSet,
           const timeval* timeout) {
    return ::select(ignored, systemSet(readSet), systemSet(writeSet), systemSet(exceptSet),
                    const_cast<::timeval*>(reinterpret_cast<const ::timeval*>(timeout)));
}

int recv(SOCKET handle, char* buffer, int length, int flags) {
    return ::recv(socketOf(handle), buffer, length, flags);
}

int send(SOCKET handle, const char* buffer, int length, int flags) {
    return ::send(socketOf(handle), buffer, length, flags);
}

int WSARecv(SOCKET handle, WSABUF* buffers, u_long bufferCount, u_long* bytesReceived,
            u_long* flags, void* overlapped, void* completionRoutine) {
    return ::WSARecv(socketOf(handle), reinterpret_cast<::WSABUF*>(buffers), bufferCount,
                     reinterpret_cast<::DWORD*>(bytesReceived), reinterpret_cast<::DWORD*>(flags),
                     static_cast<::LPWSAOVERLAPPED>(overlapped),
                     reinterpret_cast<::LPWSAOVERLAPPED_COMPLETION_ROUTINE>(completionRoutine));
}

int WSASend(SOCKET handle, WSABUF* buffers, u_long bufferCount, u_long* bytesSent, u_long flags,
            void* overlapped, void* completionRoutine) {
    return ::WSASend(socketOf(handle), reinterpret_cast<::WSABUF*>(buffers), bufferCount,
                     reinterpret_cast<::DWORD*>(bytesSent), flags,
                     static_cast<::LPWSAOVERLAPPED>(overlapped),
                     reinterpret_cast<::LPWSAOVERLAPPED_COMPLETION_ROUTINE>(completionRoutine));
}

namespace {

// Runs one call of a socket in blocking mode with the socket switched to
// non-blocking mode: the system has no per-call flag for it. The call's own
// error number is what the caller sees, whatever the switch back reports.
// A socket the system keeps non-blocking (one given to an event selection)
// refuses the switch back, and stays as it was.
template <typename Call>
int withoutWaiting(::SOCKET socket, Call call) {
    ::u_long on = 1;
    if (::ioctlsocket(socket, FIONBIO, &on) != 0) {
        return SOCKET_ERROR;
    }
    const int result = call();
    const int error = ::WSAGetLastError();
    ::u_long off = 0;
    ::ioctlsocket(socket, FIONBIO, &off);
    if (result == SOCKET_ERROR) {
        ::WSASetLastError(error);
    }
    return result;
}

}  // namespace

int sendNow(SOCKET handle, const char* buffer, int length) {
    const ::SOCKET socket = socketOf(handle);
    return withoutWaiting(socket, [&] { return ::send(socket, buffer, length, 0); });
}

int sendVectorNow(SOCKET handle, WSABUF* buffers, u_long bufferCount, u_long* bytesSent) {
    const ::SOCKET socket = socketOf(handle);
    return withoutWaiting(socket, [&] {
        return ::WSASend(socket, reinterpret_cast<::WSABUF*>(buffers), bufferCount,
                         reinterpret_cast<::DWORD*>(bytesSent), 0, nullptr, nullptr);
    });
}

int receiveNow(SOCKET handle, char* buffer, int length) {
    const ::SOCKET socket = socketOf(handle);
    return withoutWaiting(socket, [&] { return ::recv(socket, buffer, length, 0); });
}

int gethostname(char* name, int length) { return ::gethostname(name, length); }

// The system's entries belong to the calling thread, as the surface says.
hostent* gethostbyname(const char* name) {
    return reinterpret_cast<hostent*>(::gethostbyname(name));
}

hostent* gethostbyaddr(const char* address, int length, int family) {
    return reinterpret_cast<hostent*>(::gethostbyaddr(address, length, family));
}

u_long inet_addr(const char* text) { return ::inet_addr(text); }

char* inet_ntoa(in_addr address) {
    ::in_addr system{};
    std::memcpy(&system, &address, sizeof system);
    return ::inet_ntoa(system);
}

std::uint16_t(htons)(std::uint16_t value) { return ::htons(value); }
std::uint16_t(ntohs)(std::uint16_t value) { return ::ntohs(value); }
std::uint32_t(htonl)(std::uint32_t value) { return ::htonl(value); }
std::uint32_t(ntohl)(std::uint32_t value) { return ::ntohl(value); }

}  // namespace platform
