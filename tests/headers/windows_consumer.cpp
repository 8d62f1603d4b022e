// A program's unit that uses the library and the system's sockets side by
// side. The build compiles it with the system's headers forced in before
// everything, and as it stands, with them after the library's; neither
// asks the system's headers for their lean set, so windows.h comes with all
// its macros (min, max, the error numbers, SOCKET_ERROR ...).
#include <tarnik/tarnik.h>

#include <winsock2.h>
#include <ws2tcpip.h>
// windows.h after winsock2.h, which it would otherwise replace with the old header.
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "library_calls.h"

// The library's records carry what the system's calls take.
static_assert(sizeof(tarnik::SocketAddress) == sizeof(SOCKADDR_IN), "one address record");
static_assert(sizeof(tarnik::BufferEntry) == sizeof(WSABUF), "one buffer record");
static_assert(sizeof(tarnik::TimeValue) == sizeof(timeval), "one time value");
static_assert(tarnik::kAddressFamilyIPv4 == AF_INET, "one address family");
static_assert(tarnik::kSocketError == SOCKET_ERROR, "one failure result");

// The system's socket value, as the library's handle holds it.
SOCKET consumerSystemSocket(TARNIKnet_tcpClient_c& client) {
    const int handle = client.socketHandle();
    return handle == tarnik::kInvalidSocket ? INVALID_SOCKET
                                            : static_cast<SOCKET>(static_cast<unsigned>(handle));
}

// The peer's port through the system's record.
int consumerPeerPort(const TARNIKnet_tcpClient_c& client) {
    SOCKADDR_IN address{};
    std::memcpy(&address, &client.getPeerAddress(), sizeof address);
    return ntohs(address.sin_port);
}

// A list's entry array handed to the system's vectored send as it is.
int consumerSendList(TARNIKnet_tcpClient_c& client, TARNIKnet_iovec_c& list) {
    DWORD sent = 0;
    const int result =
        WSASend(consumerSystemSocket(client), reinterpret_cast<WSABUF*>(list.getBuffers()),
                static_cast<DWORD>(list.getNoOfBuffers()), &sent, 0, nullptr, nullptr);
    return result == SOCKET_ERROR ? WSAGetLastError() : static_cast<int>(sent);
}

// The system's wait on the library's handle, then the library's own look.
int consumerReadable(TARNIKnet_tcpClient_c& client, timeval limit) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(consumerSystemSocket(client), &set);
    if (select(0, &set, nullptr, nullptr, &limit) != 1 ||
        !FD_ISSET(consumerSystemSocket(client), &set)) {
        return 0;
    }
    TARNIKnet_socketbase_c* entries[] = {&client};
    int flags[] = {0};
    tarnik::TimeValue none{0, 0};
    return TARNIKnet_socketbase_c::waitForReadable(entries, flags, 1, &none) == 1 ? flags[0] : 0;
}

// The library's error numbers are the system's, under names that its macros
// leave alone.
static_assert(tarnik::kConnectionReset == WSAECONNRESET, "one reset");
static_assert(tarnik::kWouldBlock == WSAEWOULDBLOCK, "one would-block");
static_assert(tarnik::kAddressInUse == WSAEADDRINUSE, "one address in use");
static_assert(tarnik::kHostNotFound == WSAHOST_NOT_FOUND, "one unknown host");

// The library's turn, and the system's last error when it says the same.
int consumerTurnAndLastError(TARNIKnet_eventLoop_c& loop, TARNIKnet_tcpServer_c& listener) {
    const int turn = consumerEventTurn(loop, listener);
    return turn == 0 && errno == tarnik::kWouldBlock ? WSAGetLastError() : turn;
}

// The process features beside the system's console.
bool consumerWritesToTheConsole(const char* text) {
    return tarnik::isTerminal(stdout) && GetConsoleWindow() != nullptr &&
           tarnik::writeStandardOutput(text, std::strlen(text)) == 0;
}
