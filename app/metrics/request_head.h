// The head of an HTTP/1.x request to the metrics port (its request line and
// header lines, up to the empty line), read as its bytes come and judged
// once whole: the metrics asked for, or the status that says why not. The
// head is held up to a bound, so that a client sending a line without end
// holds no more than that.
#pragma once

#include <cstddef>

#include "app/common/growable.h"

// The most a request head may take, line ends included: far more than a
// scraper sends (a request line and a handful of short headers).
constexpr std::size_t kMostRequestHead = 8 * 1024;

// What a request head asks for, and the status of the reply.
enum class HeadVerdict {
    Incomplete,           // more bytes are needed
    Metrics,              // GET /metrics: 200 with the text
    MetricsHeadOnly,      // HEAD /metrics: 200 without the text
    Health,               // GET /healthz: 200 while the process serves
    HealthHeadOnly,       // HEAD /healthz
    Readiness,            // GET /readyz: 200 when ready for clients, 503 when not
    ReadinessHeadOnly,    // HEAD /readyz
    BadRequest,           // 400: not a request head of HTTP/1.x
    NotFound,             // 404: a path other than /metrics, /healthz and /readyz
    MethodNotAllowed,     // 405: a method other than GET or HEAD
    UriTooLong,           // 414: the request line reached the bound
    HeadersTooLarge,      // 431: the head reached the bound after its request line
    VersionNotSupported,  // 505: HTTP of a major version other than 1
    NoMemory,             // no memory to hold the head: the connection is to be closed
};

// The status code of a verdict's reply (0 for Incomplete and NoMemory), and
// its reason phrase. Readiness is 200 here: the server's state decides.
int statusCode(HeadVerdict verdict);
const char* reasonPhrase(HeadVerdict verdict);
// Whether a verdict's reply is its head alone (HEAD).
bool headOnly(HeadVerdict verdict);

// Judges a whole head: the request line, each header line and the empty line
// that ends them, each line ended by CR LF or by LF alone. The request line
// is METHOD SP TARGET SP HTTP/D.D, each part as HTTP/1.1 has it; the target
// is a path ("/metrics", with any query) or an absolute URL of http; a
// request of HTTP/1.1 has exactly one Host header.
HeadVerdict judgeRequestHead(const char* head, std::size_t length);

class RequestHead {
public:
    explicit RequestHead(std::size_t most = kMostRequestHead) : most_(most) {}

    // Takes the next bytes of the connection: Incomplete while the head is
    // neither whole nor past the bound, then the verdict. Bytes after the
    // head (a body) are not looked at.
    HeadVerdict take(const char* data, std::size_t length);
    // The bytes held, for a verdict only.
    std::size_t held() const { return bytes_.size(); }
    // Gives the memory back.
    void release() { bytes_.release(); }

private:
    Growable<char> bytes_;
    std::size_t most_;
    // Where the search for the head's end goes on from.
    std::size_t searched_ = 0;
};
