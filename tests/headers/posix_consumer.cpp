// A program's unit that uses the library and the system's sockets side by
// side. The build compiles it with the system's headers forced in before
// everything, and as it stands, with them after the library's.
#include <tarnik/tarnik.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "library_calls.h"

// The library's records carry what the system's calls take.
static_assert(sizeof(tarnik::SocketAddress) == sizeof(sockaddr_in), "one address record");
static_assert(tarnik::kAddressFamilyIPv4 == AF_INET, "one address family");

// The peer's port through the system's record.
int consumerPeerPort(const TARNIKnet_tcpClient_c& client) {
    sockaddr_in address{};
    std::memcpy(&address, &client.getPeerAddress(), sizeof address);
    return ntohs(address.sin_port);
}

// The library's wait and the system's, on one endpoint.
bool consumerBothSeeReadable(TARNIKnet_tcpClient_c& client, timeval limit) {
    TARNIKnet_socketbase_c* entries[] = {&client};
    int flags[] = {0};
    tarnik::TimeValue timeout{limit.tv_sec, limit.tv_usec};
    if (TARNIKnet_socketbase_c::waitForReadable(entries, flags, 1, &timeout) != 1) {
        return false;
    }
    fd_set set;
    FD_ZERO(&set);
    FD_SET(client.socketHandle(), &set);
    return ::select(client.socketHandle() + 1, &set, nullptr, nullptr, &limit) == 1 &&
           FD_ISSET(client.socketHandle(), &set) && flags[0] == 1;
}

// A list's entries as the system's vectored record would name them.
int consumerListedBytes(TARNIKnet_iovec_c& list) {
    int total = 0;
    for (int i = 0; i < list.getNoOfBuffers(); ++i) {
        total += static_cast<int>(list.getBuffers()[i].len);
    }
    return total;
}

// The library's results beside the system's.
bool consumerClosedCleanly(TARNIKnet_tcpClient_c& client) {
    return client.Close() != tarnik::kSocketError &&
           client.socketHandle() != tarnik::kInvalidSocket && INADDR_ANY == 0;
}

// The library's error numbers beside the system's, whose names are macros
// there: they never meet.
bool consumerWasReset(int error) {
    return error == tarnik::kConnectionReset || error == ECONNRESET;
}

// The library's turn, then the system's own end of the receiving side.
int consumerTurnAndShutdown(TARNIKnet_eventLoop_c& loop, TARNIKnet_tcpServer_c& listener,
                            TARNIKnet_tcpClient_c& connection) {
    const int turn = consumerEventTurn(loop, listener);
    return turn != 0 ? turn : shutdown(connection.socketHandle(), SHUT_RD);
}

// The process features and memory advice beside the system's.
bool consumerWritesItself(const char* text, void* table, std::size_t bytes) {
    tarnik::adviseLargePages(table, bytes);
    return tarnik::isTerminal(stdout) && tarnik::writeStandardOutput(text, std::strlen(text)) == 0;
}
