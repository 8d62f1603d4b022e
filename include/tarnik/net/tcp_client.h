// The connected endpoint: whole-buffer transfers, vectored transfers,
// transfers that never wait, shutdown, client connect, status report, socket
// options, readiness probes and address accessors.
#pragma once

#include "tarnik/export.h"

#include <cstdint>

#include "tarnik/net/iovec.h"
#include "tarnik/net/socket_base.h"
#include "tarnik/net/socket_types.h"

class TARNIK_API TARNIKnet_tcpClient_c : public TARNIKnet_socketbase_c {
public:
    // Option codes of setSockOptions on a connection.
    static constexpr int ReadBufferSize = -11;
    static constexpr int WriteBufferSize = -12;

    // The directions Shutdown ends.
    enum ShutdownDirection { Receiving = 0, Sending = 1, Both = 2 };

    // Opens a stream socket; on failure prints a message and keeps handle -1.
    TARNIKnet_tcpClient_c();
    // Closes the socket unless the endpoint is already closed.
    ~TARNIKnet_tcpClient_c() override;

    int socketHandle() override;

    // Receives exactly *count bytes (no terminator added). Ok with *count the
    // bytes moved; PeerClosed with *count the bytes moved before the peer
    // closed, or -1 after a reset; NoData (Immediate, nothing at the first
    // wait) or TimedOut (a wait ran out) with *count unchanged; NotOpen; or a
    // socket error number, also left in errno. A count of 0 or less is Ok at once.
    int Read(char* buffer, int* count, int mode);
    // Sends exactly *count bytes; as Read, with NotReadyToWrite for an
    // Immediate first wait, and a reset reported as its error number (10054).
    // With a time-out no send waits: each takes what the socket has room for,
    // so a peer that stops reading gives TimedOut after one time-out; the
    // count is then unchanged, though part of the data may have gone.
    int Write(const char* data, int* count, int mode);
    // Closes the socket when handle is above 0 and sets handle to 0.
    int Close();

    // One receive into the listed buffers, in order: Ok for at least one byte.
    // A list given read-only bytes is refused: 10014 (WSAEFAULT), also in
    // errno, with a message, and nothing received.
    int Readv(TARNIKnet_iovec_c& list, int mode);
    // Sends from the listed buffers, in order: Ok for at least one byte. With
    // WaitForever one send call; with a time-out the list is sent piece by
    // piece as the socket takes it, each wait bounded: Ok once all of it has
    // gone, TimedOut when a wait runs out first.
    int Writev(TARNIKnet_iovec_c& list, int mode);
    // The same, with the bytes moved in *count whatever the result: what went
    // before a TimedOut, an error or a PeerClosed; 0 when nothing moved.
    int Readv(TARNIKnet_iovec_c& list, int mode, std::int64_t* count);
    int Writev(TARNIKnet_iovec_c& list, int mode, std::int64_t* count);

    // --- Transfers that never wait, for event loops ---
    //
    // Each makes one receive or send of what can move at this moment and
    // returns: one system call when the socket is in non-blocking mode
    // (setNonBlocking, or an endpoint from acceptNow), and on Linux in
    // either mode; on Windows a socket in blocking mode is switched for the
    // call and back. *count is in and out: the room or the bytes offered,
    // then the bytes moved, 0 after any result but Ok. A count of 0 or less
    // is Ok at once, with *count 0 and no system call. As with every
    // transfer, the statistics record only what the caller records.

    // Receives what has arrived, up to *count bytes: Ok with *count the
    // bytes received (at least 1); NoData when nothing has arrived;
    // PeerClosed at the end of the peer's stream; NotOpen; or the socket
    // error number, also left in errno (10054 after the peer's reset, unlike
    // Read; 10058 after the endpoint's own Shutdown of receiving).
    int ReadNow(char* buffer, int* count);
    // Sends what there is room for, up to *count bytes: Ok with *count the
    // bytes taken (at least 1; the rest is the caller's to send later);
    // NotReadyToWrite when there is no room at all; NotOpen; or the socket
    // error number, also left in errno (10054 once the peer has reset or
    // gone, 10058 after the endpoint's own Shutdown of sending, 10057 when
    // never connected).
    int WriteNow(const char* data, int* count);

    // Ends the connection in one direction or both while the socket stays
    // open. After Sending the peer receives the end of the stream once it
    // has taken what was sent before (a server ends its answers so, and may
    // still read); after Receiving a receive of the endpoint's fails with
    // 10058, and a thread waiting in one returns. 0, or tarnik::kSocketError
    // with errno the socket error number. Unlike the other operations it may
    // be called by another thread while the endpoint's own waits in a
    // transfer (it reads only the handle), to wake that thread; the endpoint
    // must stay open meanwhile.
    int Shutdown(int direction);

    // Connects to port on host (a name or dotted quad). The handle on success;
    // -1 when the host does not resolve; otherwise the connect call's result.
    // On failure errno holds the socket error number (11001 host not found,
    // 10061 refused, ...).
    int Connect(const char* host, int port);
    // Bounds Connect's wait for the connection to seconds (the resolution
    // aside): one not made in time fails as a refused one does, with errno
    // 10060. Negative, as by default: no bound of the library's, and Connect
    // waits as the system's connect does. The socket stays in the mode it
    // was in.
    void setConnectTimeOutSeconds(int seconds) { connectTimeOutSeconds = seconds; }
    int getConnectTimeOutSeconds() const { return connectTimeOutSeconds; }

    // Prints the text of a transfer status (Ok to NotReadyToWrite); for any
    // other number (a socket error number, a probe code, 0, -5) "UNIX Socket
    // error no:" with the calling thread's errno, not the number passed.
    void showStatus(int status, int bytes);
    // ReadBufferSize or WriteBufferSize; any other code does nothing.
    void setSockOptions(int option, int value);
    // Switches the socket to non-blocking mode for good: 0 or
    // tarnik::kSocketError. Until then the endpoint takes its socket to be in
    // blocking mode.
    int setNonBlocking();
    // Linger on: a close waits up to seconds for unsent data to leave (the
    // accept operations and Connect set 1000 seconds); off: a close returns
    // at once and the system sends what is left. 0 or tarnik::kSocketError.
    int setLinger(bool on, int seconds);
    // No delay on: every send leaves at once rather than waiting to be
    // gathered with the next (Connect sets it; an accepted endpoint has the
    // listener's, which init sets). 0 or tarnik::kSocketError.
    int setNoDelay(bool on);

    // Readiness now, without waiting.
    int probeReadWrite();
    int probeRead();
    int probeWrite();

    // The peer's address as stored (network byte order), as text, and its port.
    int getPeerIP();
    void getPeerIPText(char* text);
    int getPeerPort();
    // The port the socket is bound to locally.
    int getLocalPort();

    void setTimeOutSeconds(int seconds) { timeOutSeconds = seconds; }
    void setPeerAddress(tarnik::SocketAddress address) { peerAddress = address; }
    // A socket handed over here is taken to be in blocking mode.
    void setSocketHandle(int newHandle) {
        handle = newHandle;
        nonBlocking = false;
    }

    // The time-out of each wait, and the peer's address record.
    int getTimeOutSeconds() const { return timeOutSeconds; }
    const tarnik::SocketAddress& getPeerAddress() const { return peerAddress; }

private:
    friend class TARNIKnet_tcpServer_c;
    // Holds a socket that an accept handed out, without opening one of its
    // own: acceptNow's construction.
    TARNIK_INTERNAL TARNIKnet_tcpClient_c(tarnik::SocketHandle accepted,
                                          const tarnik::SocketAddress& peer, int timeOut,
                                          bool nonBlockingMode);

    // The readiness wait before each chunk of a transfer: 1 ready, 0 not ready
    // in time, or tarnik::kSocketError.
    TARNIK_INTERNAL int waitUntilReady(bool forWrite, bool immediate);
    // The same wait as a transfer's outcome: Ok when ready, else the status
    // to return (NoData, NotReadyToWrite, TimedOut, or an error number also
    // left in errno).
    TARNIK_INTERNAL int waitBeforeTransfer(bool forWrite, bool immediate);
    TARNIK_INTERNAL int transfer(char* buffer, int* count, int mode, bool isWrite);
    TARNIK_INTERNAL int transferNow(char* buffer, int* count, bool isWrite);
    TARNIK_INTERNAL int transferVector(TARNIKnet_iovec_c& list, int mode, bool isWrite,
                                       std::int64_t* count);
    TARNIK_INTERNAL int sendVectorWithin(TARNIKnet_iovec_c& list, bool immediate,
                                         std::int64_t* count);
    TARNIK_INTERNAL int probe(bool askRead, bool askWrite);
    // The connect call within connectTimeOutSeconds: 0, or SOCKET_ERROR
    // with the socket error recorded (WSAETIMEDOUT when the time ran out).
    TARNIK_INTERNAL int connectWithin();

    tarnik::SocketAddress peerAddress;
    int handle;
    int timeOutSeconds;
    // Connect's bound, in seconds; negative: none.
    int connectTimeOutSeconds;
    // Set by setNonBlocking: sends then need no care not to wait.
    bool nonBlocking;
};

// The kind of endpoint that TARNIKnet_blockingTcpServer_c::acceptConnection
// hands out; it behaves as its parent.
class TARNIK_API TARNIKnet_blockingTcpClient_c : public TARNIKnet_tcpClient_c {
public:
    TARNIKnet_blockingTcpClient_c() = default;
    ~TARNIKnet_blockingTcpClient_c() override = default;
};
