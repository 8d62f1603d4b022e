// The listening endpoint: set-up, three ways of accepting and one that never
// waits, socket options, listeners that share a port.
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
    // bits of port, and listens. 1, or 0 when the bind fails (errno then
    // holds its socket error number: 10048 address in use, 10013 permission
    // denied ...).
    int init(int port);
    // The same, bound to the one local IPv4 address that address names as
    // dotted decimal ("127.0.0.1": only this machine may connect), never
    // resolved as a name. 0 when the bind fails, as above, or, without a
    // bind and with the message "Not an IPv4 address.", when address is
    // null or not four decimal numbers from 0 to 255 joined by dots
    // (tarnik::parseIPv4Address): errno then holds 10022, kInvalidArgument.
    int init(int port, const char* address);
    // Waits up to seconds for a pending connection and accepts it: a new
    // endpoint that the caller owns, or null (errno then holds 0 when the
    // time ran out, else the socket error number: 8, kNotEnoughMemory, when
    // no memory was left for the endpoint, which closes the connection).
    TARNIKnet_tcpClient_c* checkForNewConnections(int& seconds);
    // The same without a time limit.
    TARNIKnet_tcpClient_c* waitForNewConnection();
    // Closes the socket when handle is 0 or above and sets handle to 0.
    int close();

    // ReadBufferSize or WriteBufferSize; any other code does nothing.
    void setSockOptions(int option, int value);

    // --- Accepting for event loops ---

    // Switches the listening socket to non-blocking mode for good, as
    // acceptNow needs: 0, or tarnik::kSocketError with errno the socket
    // error number. From then on acceptConnection answers at once (null,
    // errno 10035) when no connection is pending, and so does an accept
    // after the wait of checkForNewConnections or waitForNewConnection when
    // another taker was first.
    int setNonBlocking();
    // Accepts a pending connection without waiting (one system call on
    // Linux): a new endpoint that the caller owns, in non-blocking mode,
    // holding the accepted socket alone (it opens none of its own), with the
    // peer's address, the listener's time-out and the options the system
    // hands on from the listener (after init: no delay, and linger on for
    // 1000 seconds, which a loop that must not wait in a close turns off
    // with setLinger). Null when there is none, with errno: 10035 when no
    // connection is pending; 10022, without accepting, on a listener in
    // blocking mode; 8, kNotEnoughMemory, when no memory was left for the
    // endpoint (the connection is then closed); or the accept's socket error number
    // (10024 out of descriptors ...). Connections that failed before they
    // were taken are passed over. Several threads may call it at once on
    // one listener, as event loops that share it do.
    TARNIKnet_tcpClient_c* acceptNow();

    // --- Listeners that share a port ---

    // True where several listeners may share one port and the system
    // spreads new connections across them (Linux). Elsewhere (Windows)
    // sharePort does nothing, and loops share one listener instead.
    static bool spreadsConnections();
    // Lets listeners that also ask for it share this one's port. The first
    // asks once init has bound it alone, so that a port another program
    // holds is refused as ever; each further one asks before its init with
    // that port. 0, or tarnik::kSocketError with errno the socket error
    // number; 0, doing nothing, where the system does not spread them.
    int sharePort();

    // --- A listener handed over by a service manager ---

    // How many listening sockets the service manager that started the
    // process handed it (socket activation: LISTEN_FDS, when LISTEN_PID
    // names this process), at descriptors 3 on; 0 when none, and always on
    // Windows.
    static int inheritedListeners();
    // In place of init: serves the inherited listening socket number index
    // (0, descriptor 3, for the first) instead of the one the construction
    // opened, with init's socket options, in blocking mode. 1, or 0 with
    // errno the socket error number: 10022 (kInvalidArgument) when no socket
    // of that number was handed, 10038 when it is no socket, 10047
    // (kAddressFamilyNotSupported) when it is not of IPv4, 10044 when it is
    // not a stream socket that listens, and 10045 (kOperationNotSupported)
    // on Windows, where nothing is handed over. The endpoint keeps its own
    // socket then.
    int initInherited(int index);

    // The port the socket is bound to: the one the system picked when init
    // was given port 0.
    int getLocalPort();

    // The listening socket (socketHandle() answers 0 on a listener), the
    // time-out given to accepted endpoints, and the address init bound: every
    // local address (0) or the one it was given, and the port, both in
    // network byte order, the port the one the system chose when init was
    // given 0 (the port asked for when the bind failed).
    int getSocketHandle() const { return handle; }
    int getTimeOutSeconds() const { return timeOutSeconds; }
    const tarnik::SocketAddress& getListenAddress() const { return listenAddress; }

protected:
    // Both inits: options, bind to address (network byte order) and port,
    // listen.
    TARNIK_INTERNAL int bindAndListen(int port, std::uint32_t address);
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
    // Set by setNonBlocking: acceptNow may accept.
    bool nonBlocking;
};

class TARNIK_API TARNIKnet_blockingTcpServer_c : public TARNIKnet_tcpServer_c {
public:
    TARNIKnet_blockingTcpServer_c() = default;
    ~TARNIKnet_blockingTcpServer_c() override = default;

    // Accepts the next connection, waiting inside the accept call itself: a new
    // endpoint that the caller owns, or null.
    TARNIKnet_blockingTcpClient_c* acceptConnection();
};
