// The connection layer: an event loop that owns its connections. On the
// library's event loop it accepts, connects without waiting, queues what a
// peer does not take yet, keeps deadlines and timers, wakes from other
// threads and closes without waiting in the system, so that a server on it
// writes only what it does with the bytes. The same on Linux and Windows.
#pragma once

#include "tarnik/export.h"

#include <cstddef>
#include <cstdint>

#include "tarnik/net/socket_types.h"
#include "tarnik/net/tcp_client.h"
#include "tarnik/net/tcp_server.h"

namespace tarnik {

// A connection of a loop: its slot and a generation, so that a token of a
// connection closed never names its successor in the slot. Never 0.
using ConnectionToken = std::uint64_t;
constexpr ConnectionToken kNoConnection = 0;

}  // namespace tarnik

class TARNIKnet_connectionLoop_c;

// What a loop tells its server, on the loop's thread, from inside run or
// runOnce. Each default does nothing (admit admits). A callback may call any
// operation of the loop, on any connection, its own included (close it, say);
// an event for a connection closed meanwhile is never delivered.
class TARNIK_API TARNIKnet_connectionHandler_c {
public:
    virtual ~TARNIKnet_connectionHandler_c();

    // Before each accept on a listener of the loop: false leaves the clients
    // in the accept queue and pauses the listener until resumeAccepting (a
    // connection limit). After a true, exactly one of accepted and
    // acceptFailed follows.
    virtual bool admit(TARNIKnet_tcpServer_c& listener);
    // A new connection, read from now on, with linger off and no delay.
    virtual void accepted(TARNIKnet_tcpServer_c& listener, tarnik::ConnectionToken token);
    // No connection came of an accept: error 10035 when no client waited
    // (the queue is empty), 10024 or 10055 when descriptors or memory ran
    // out, 8 when a client was taken but there was no memory for its
    // endpoint or its slot and it was closed (the listener is then paused
    // and tried again after the loop's accept pause, without a spin), or
    // another socket error number (the
    // listener is paused as well; stopListening ends it).
    virtual void acceptFailed(TARNIKnet_tcpServer_c& listener, int error);
    // How a connect of the loop went: 0, connected and read from now on; or
    // the socket error number (10060 once its time-out passed, 10061
    // refused ...), the connection then closed and its token dead (its
    // context still given for the call, as in closed).
    virtual void connected(tarnik::ConnectionToken token, int error);
    // The connection has something to receive: data, the end of the peer's
    // stream, or a failure (a receive through its endpoint says which). Only
    // while it is read (setReading).
    virtual void readable(tarnik::ConnectionToken token);
    // What was queued for the connection has all been handed to the system.
    virtual void drained(tarnik::ConnectionToken token);
    // The loop closed the connection itself: a send of its queue failed
    // (error: the send's socket error number), or the peer ended or reset a
    // connection that was not read and had nothing queued (its pending
    // error, or 0). Its token is dead, but for the call context(token) still
    // gives the server's pointer, so that the server can free what it keeps
    // for the connection.
    virtual void closed(tarnik::ConnectionToken token, int error);
    // The connection's deadline passed; it is cleared, and the connection
    // stays open until closed.
    virtual void deadlinePassed(tarnik::ConnectionToken token);
    // A timer of the loop (startTimer) ran out.
    virtual void timerExpired(std::uint64_t id);
    // wake was called since the last turn (once however many calls).
    virtual void woken();
    // The process's stop request came (watchStopRequests): once.
    virtual void stopRequested();
    // Reload requests wait (watchReloadRequests): in every turn until the
    // handler takes them with tarnik::takeReloadRequests.
    virtual void reloadRequested();
    // After every turn's events, deadlines, timers and posted functions.
    virtual void turnEnded();
};

// A loop is used by its own thread; wake, post and quit alone may be called
// from any thread. Every operation answers 0 or the socket error number,
// also left in errno: 10022 before open (or for an argument out of range),
// 10038 for a token that names no open connection of the loop (closed, or
// of another loop), 10055 when memory for what is asked cannot be had. No
// operation throws; the memory a connection needs is taken when it is
// accepted or connected (about 80 bytes beside its endpoint, and its send
// queue only while something waits in it).
class TARNIK_API TARNIKnet_connectionLoop_c {
public:
    // The most each connection may have queued unsent, by default.
    static constexpr std::size_t kDefaultSendBound = 256 * 1024;
    // How long a listener short of descriptors or memory rests, by default.
    static constexpr int kDefaultAcceptPauseMs = 50;

    // Opens nothing and allocates nothing.
    TARNIKnet_connectionLoop_c();
    // Closes every connection (without a callback) and the loop's own
    // handles; the listeners are left to their owners, no longer watched.
    ~TARNIKnet_connectionLoop_c();
    TARNIKnet_connectionLoop_c(const TARNIKnet_connectionLoop_c&) = delete;
    TARNIKnet_connectionLoop_c& operator=(const TARNIKnet_connectionLoop_c&) = delete;

    // Opens the system's poller and the loop's wake, for handler, which must
    // outlive the loop's use: 0, 10055, 10024 ... A second call answers 10022.
    int open(TARNIKnet_connectionHandler_c& handler);

    // --- Settings, after open, at any time on the loop's thread ---

    // The bound of each connection's send queue, in bytes (0: nothing is
    // ever queued: a send the system does not take whole answers 10055).
    int setSendBound(std::size_t bytes);
    // The rest of a listener short of descriptors or memory (at least 1 ms).
    int setAcceptPause(int milliseconds);

    // --- Listeners ---

    // Takes connections from listener (switched to non-blocking mode), which
    // its owner keeps open while the loop watches it; several loops may
    // watch one listener where the system does not spread connections. 10022
    // when the loop watches it already.
    int listen(TARNIKnet_tcpServer_c& listener);
    // Watches it no more (at a stop); its owner closes it afterwards.
    int stopListening(TARNIKnet_tcpServer_c& listener);
    // The server's own pause (a connection limit), and its end: resuming
    // also ends a rest for want of descriptors or memory.
    int pauseAccepting(TARNIKnet_tcpServer_c& listener);
    int resumeAccepting(TARNIKnet_tcpServer_c& listener);
    // Accepts now, as a readable listener would be served (admit, then
    // accepted or acceptFailed, up to the clients waiting or a turn's
    // share), paused or not: at a stop, the queue taken until found empty.
    int acceptWaiting(TARNIKnet_tcpServer_c& listener);

    // --- Connections ---

    // Connects to port on address, a dotted IPv4 address (never resolved as
    // a name: 10022), without waiting: *token names the connection at once,
    // and connected tells how it went, within timeoutMs (negative: without
    // a bound of the loop's). The token's context is context.
    int connect(const char* address, int port, int timeoutMs, void* context,
                tarnik::ConnectionToken* token);
    // Closes the connection at once: what is still queued is dropped, and
    // the close never waits in the system (linger is off). Its token is dead.
    int close(tarnik::ConnectionToken token);
    // The connection's endpoint, to receive with ReadNow (and to read its
    // addresses); never closed, deleted or watched by the caller. Null for a
    // dead token.
    TARNIKnet_tcpClient_c* endpoint(tarnik::ConnectionToken token);
    // The server's own pointer for the connection (null until set; given
    // during closed, and connected with an error, for the token they name).
    int setContext(tarnik::ConnectionToken token, void* context);
    void* context(tarnik::ConnectionToken token);
    // Whether the connection is watched for something to receive (new ones
    // are): off while too much waits for a peer that does not read, say.
    int setReading(tarnik::ConnectionToken token, bool on);

    // Sends length bytes: what the system does not take now is queued, in
    // order, and sent as the peer takes it (drained says when all is gone).
    // 0; 10055, with nothing sent or queued, when what is queued and length
    // together pass the bound; 10038 for a dead token; or the send's socket
    // error number (10054 ...), the connection left open for its server to
    // close.
    int send(tarnik::ConnectionToken token, const char* data, std::size_t length);
    // The bytes queued unsent (0 for a dead token).
    std::size_t queued(tarnik::ConnectionToken token);
    // Ends the stream to the peer once what is queued has gone (at once when
    // nothing is): the peer then receives the end, and the connection may
    // still be read. Nothing can be sent after it (10058).
    int endStream(tarnik::ConnectionToken token);
    // The connection's one deadline, milliseconds from this turn on
    // (negative: none): deadlinePassed tells when it has passed. No scan
    // of the connections: setting it later is a write, earlier a heap step.
    int setDeadline(tarnik::ConnectionToken token, int milliseconds);

    // Open connections of the loop, and the one after token in the loop's
    // order (the first after kNoConnection; kNoConnection after the last),
    // to go through them all at a stop, say.
    std::size_t connections() const;
    tarnik::ConnectionToken nextConnection(tarnik::ConnectionToken after) const;

    // --- Timers and requests ---

    // A timer of the loop: timerExpired(id) once, milliseconds from this
    // turn on; a timer of that id already running is set anew.
    int startTimer(std::uint64_t id, int milliseconds);
    // 10022 when no timer of that id runs.
    int cancelTimer(std::uint64_t id);
    // Reports the process's stop request (once) and its reload requests,
    // as tarnik/runtime/process.h takes them (10022 until the process
    // watches them).
    int watchStopRequests();
    int watchReloadRequests();

    // --- From any thread ---

    // Wakes the loop: woken follows in its next turn. 10022 before open.
    int wake();
    // Runs function(argument) on the loop's thread in its next turn, in the
    // order posted; 10055 when it cannot be queued (nothing is then run).
    int post(void (*function)(void*), void* argument);
    // Ends run after the turn under way.
    int quit();

    // --- Turns, on the loop's thread ---

    // Turns until quit: 0, or the wait's socket error number.
    int run();
    // One turn: waits up to timeoutMs (negative: without limit, but for the
    // nearest deadline or timer), then delivers what came. 0, or the wait's
    // socket error number.
    int runOnce(int timeoutMs);

private:
    struct State;
    State* state_;
};
