// HTTP/1.1 as a test speaks it to a port on 127.0.0.1, over a raw
// connection: a request sent as it stands (well formed or not), and the
// reply read to the end of the stream and taken apart.
#pragma once

#include <chrono>
#include <string>

#include "support/test_run.h"

namespace testsupport {

struct HttpReply {
    // False when no reply came: no connection, nothing read, or no status
    // line; the rest is then empty.
    bool received = false;
    int status = 0;
    // The status line and header lines, line ends included, without the
    // empty line that ends them.
    std::string head;
    std::string body;
    // Whether the peer closed the connection after the reply, as every
    // reply with "Connection: close" must.
    bool closed = false;

    // A header's value, the first of that name (any case); empty when none.
    std::string header(const std::string& name) const;
};

// Sends request whole on a new connection to 127.0.0.1:port, then reads
// until the peer ends its stream (or the wait runs out).
HttpReply httpExchange(int port, const std::string& request,
                       std::chrono::milliseconds wait = kGenerousWait);

// GET path as a scraper asks it (HTTP/1.1, Host, Accept of the text), and
// asking for the connection's close after the reply, which a server that
// keeps connections open then does.
HttpReply httpGet(int port, const std::string& path,
                  std::chrono::milliseconds wait = kGenerousWait);

// Takes a reply apart: the bytes read on a connection to its end, a body
// sent in chunks put together.
HttpReply parseHttpReply(const std::string& bytes);

}  // namespace testsupport
