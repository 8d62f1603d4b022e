// The listening endpoint: set-up, three ways of accepting, socket options.
#pragma once

#include "tarnik/export.h"

#include "tarnik/net/socket_base.h"
#include "tarnik/net/socket_types.h"
#include "tarnik/net/tcp_client.h"

class TARNIK_API TARNIKnet_tcpServer_c : public TARNIKnet_socketbase_c {
public:
    // Option codes of setSockOptions on a listening endpoint.
    static constexpr int ReadBufferSize = 2;
    static constexpr int WriteBufferSize = 3;

    // Opens a stream socket; on failure prints a message and keeps handle -1.
    TARNIKnet_tcpServer_c();
    ~TARNIKnet_tcpServer_c() override;

    // Sets the socket options, binds to every local address and the low 16
    // bits of port, and listens. 1, or 0 when the bind fails.
    int init(int port);
    // Waits up to seconds for a pending connection and accepts it: a new
    // endpoint that the caller owns, or null.
    TARNIKnet_tcpClient_c* checkForNewConnections(int& seconds);
    // The same without a time limit.
    TARNIKnet_tcpClient_c* waitForNewConnection();
    // Closes the socket when handle is 0 or above and sets handle to 0.
    int close();

    // ReadBufferSize or WriteBufferSize; any other code does nothing.
    void setSockOptions(int option, int value);

    // The port the socket is bound to: the one the system picked when init
    // was given port 0.
    int getLocalPort();

    // The listening socket (socketHandle() answers 0 on a listener), the
    // time-out given to accepted endpoints, and the address init bound: every
    // local address and the port in network byte order, the one the system
    // chose when init was given 0 (the port asked for when the bind failed).
    int getSocketHandle() const { return handle; }
    int getTimeOutSeconds() const { return timeOutSeconds; }
    const tarnik::SocketAddress& getListenAddress() const { return listenAddress; }

protected:
    // The accept step the three operations share: accepts, sets linger (the
    // message names the operation when that fails) and hands out a new
    // Endpoint holding the accepted socket, or null when accepting failed
    // (the socket library's error says why), or when no memory could be had
    // for the endpoint: the connection is then closed and the error is
    // WSA_NOT_ENOUGH_MEMORY.
    template <typename Endpoint>
    TARNIK_INTERNAL Endpoint* acceptInto(const char* lingerMessage);
    // Waits for a pending connection (a null time-out: without limit): true
    // when one is there.
    TARNIK_INTERNAL bool waitForPending(const tarnik::TimeValue* timeout);

private:
    int timeOutSeconds;
    int handle;
    tarnik::SocketAddress listenAddress;
};

class TARNIK_API TARNIKnet_blockingTcpServer_c : public TARNIKnet_tcpServer_c {
public:
    TARNIKnet_blockingTcpServer_c() = default;
    ~TARNIKnet_blockingTcpServer_c() override = default;

    // Accepts the next connection, waiting inside the accept call itself: a new
    // endpoint that the caller owns, or null.
    TARNIKnet_blockingTcpClient_c* acceptConnection();
};
