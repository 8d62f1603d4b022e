/*
 * Sends a request on a new connection, collects the bytes that come back and parses them into an
 * HttpReply. httpGet builds the request, httpExchange carries it out, and parseHttpReply splits
 * head from body and joins chunks. A failed connection or a malformed head gives a default
 * HttpReply, not an exception.
 */
#include "support/http.h"

#include <cctype>
#include <cstdlib>
#include <vector>

#include "support/sockets.h"

namespace testsupport {

namespace {

std::string lowered(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// A body sent in chunks, put together: each chunk's size in hexadecimal
// and its bytes, up to the chunk of size 0.
std::string unchunked(const std::string& chunks) {
    std::string body;
    std::size_t at = 0;
    for (;;) {
        const std::size_t line = chunks.find("\r\n", at);
        if (line == std::string::npos) {
            return body;
        }
        // strtoul stops at the first character that is not a hexadecimal digit, so an extension
        // after the size is ignored.
        const std::size_t size = std::strtoul(chunks.substr(at, line - at).c_str(), nullptr, 16);
        // A chunk cut short is dropped; the whole chunks before it are kept.
        if (size == 0 || line + 2 + size > chunks.size()) {
            return body;
        }
        body += chunks.substr(line + 2, size);
        // Skips the line end after the data: in "5\r\nhello\r\n0" line is 1, so at becomes 10, the
        // index of the "0".
        at = line + 2 + size + 2;
    }
}

}  // namespace

std::string HttpReply::header(const std::string& name) const {
    const std::string wanted = lowered(name) + ":";
    // Starting at the first line end skips the status line.
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
        const std::size_t start = at + 2;
        const std::size_t end = head.find("\r\n", start);
        const std::string line = head.substr(start, end - start);
        if (lowered(line.substr(0, wanted.size())) == wanted) {
            std::string value = line.substr(wanted.size());
            value.erase(0, value.find_first_not_of(" \t"));
            value.erase(value.find_last_not_of(" \t") + 1);
            return value;
        }
        at = end;
    }
    return "";
}

HttpReply parseHttpReply(const std::string& bytes) {
    HttpReply reply;
    const std::size_t end = bytes.find("\r\n\r\n");
    // 12 is the 9 characters of the prefix plus a three-digit status.
    if (bytes.compare(0, 9, "HTTP/1.1 ") != 0 || bytes.size() < 12 || end == std::string::npos) {
        return reply;
    }
    reply.received = true;
    reply.status = std::atoi(bytes.substr(9, 3).c_str());
    // The last header's line end is kept, so header() finds one after each line.
    reply.head = bytes.substr(0, end + 2);
    reply.body = bytes.substr(end + 4);
    if (lowered(reply.header("Transfer-Encoding")) == "chunked") {
        reply.body = unchunked(reply.body);
    }
    return reply;
}

HttpReply httpExchange(int port, const std::string& request, std::chrono::milliseconds wait) {
    Descriptor connection = connectTo(port);
    if (!connection || !sendAll(connection.get(), request.data(), request.size())) {
        return {};
    }
    // Set before the read, so a read that uses up the wait leaves closed false.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    const std::vector<char> bytes = receiveToTheEnd(connection.get(), wait);
    HttpReply reply = parseHttpReply(std::string(bytes.begin(), bytes.end()));
    // The stream ended before the wait did: the peer closed it.
    reply.closed =
        std::chrono::steady_clock::now() < deadline && waitForClose(connection.get(), {});
    return reply;
}

HttpReply httpGet(int port, const std::string& path, std::chrono::milliseconds wait) {
    // "Connection: close" asks the server to end the stream, which lets the read finish before the
    // wait runs out.
    return httpExchange(port,
                        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nAccept: text/plain;version=0.0.4\r\nUser-Agent: tarnik-tests\r\n"
                            "Connection: close\r\n\r\n",
                        wait);
}

}  // namespace testsupport
