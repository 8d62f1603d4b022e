// The request heads of the metrics port, judged: what a scraper sends gets
// the metrics, and every other head the status that says why not, whether
// it comes whole or a byte at a time; a head that runs past the bound is
// stopped there.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "app/metrics/request_head.h"

namespace {

// Two tables of named cases drive the parameterized tests. Each row holds the raw bytes of a head
// and the verdict expected for it, and each test feeds those bytes to a fresh RequestHead through
// take(), which answers Incomplete while it needs more. Feeding stops at the first other verdict,
// so a row tests both what is decided and when. The first table covers syntax, path, method and
// version, the second the size bound, where held() also shows how much was kept. Two plain tests
// at the end cover a bound given to the constructor and the status code and reason of each
// verdict.
struct HeadCase {
    const char* name;
    // A std::string, since a row may hold a NUL byte, at which a C string would end.
    std::string head;
    HeadVerdict verdict;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// HeadCase. Without it a failure would show the raw bytes of the struct.
void PrintTo(const HeadCase& c, std::ostream* out) { *out << c.name; }

// Must stay above the table: both are built at start-up in the order they are defined, and the
// rows append this string.
const std::string kHost = "Host: 127.0.0.1:9100\r\n";

// Rows with two faults fix the order of judging: POST /upload is NotFound, not MethodNotAllowed,
// so the path counts before the method. HTTP/2.0 is well formed and gets VersionNotSupported,
// while HTTP/1 and http/1.1 are malformed and get BadRequest. The NUL row passes its length, 36,
// because a string built from the bare literal would stop after "Host: a".
const HeadCase kHeads[] = {
    {"ScrapersGet",
     "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:9100\r\nUser-Agent: Prometheus/2.42.0\r\n"
     "Accept: application/openmetrics-text;version=1.0.0,text/plain;version=0.0.4;q=0.5\r\n"
     "Accept-Encoding: gzip\r\nX-Prometheus-Scrape-Timeout-Seconds: 10\r\n\r\n",
     HeadVerdict::Metrics},
    {"Head", "HEAD /metrics HTTP/1.1\r\n" + kHost + "\r\n", HeadVerdict::MetricsHeadOnly},
    {"WithAQuery", "GET /metrics?name[]=up HTTP/1.1\r\n" + kHost + "\r\n", HeadVerdict::Metrics},
    {"AbsoluteForm", "GET http://127.0.0.1:9100/metrics HTTP/1.1\r\n" + kHost + "\r\n",
     HeadVerdict::Metrics},
    {"AbsoluteFormOtherPath", "GET http://127.0.0.1:9100/ HTTP/1.1\r\n" + kHost + "\r\n",
     HeadVerdict::NotFound},
    {"AbsoluteFormNoPath", "GET http://127.0.0.1:9100 HTTP/1.1\r\n" + kHost + "\r\n",
     HeadVerdict::NotFound},
    {"Http10WithoutHost", "GET /metrics HTTP/1.0\r\n\r\n", HeadVerdict::Metrics},
    {"LineFeedsAlone", "GET /metrics HTTP/1.1\nHost: x\n\n", HeadVerdict::Metrics},
    {"HeaderNamesInAnyCase", "GET /metrics HTTP/1.1\r\nhOsT: x\r\n\r\n", HeadVerdict::Metrics},
    {"EmptyHeaderValue", "GET /metrics HTTP/1.1\r\n" + kHost + "X-Empty:\r\n\r\n",
     HeadVerdict::Metrics},
    {"BodyAfterTheHead", "GET /metrics HTTP/1.1\r\n" + kHost + "Content-Length: 3\r\n\r\nabc",
     HeadVerdict::Metrics},

    {"OtherPath", "GET / HTTP/1.1\r\n" + kHost + "\r\n", HeadVerdict::NotFound},
    {"PathBelow", "GET /metrics/more HTTP/1.1\r\n" + kHost + "\r\n", HeadVerdict::NotFound},
    {"PathInOtherCase", "GET /METRICS HTTP/1.1\r\n" + kHost + "\r\n", HeadVerdict::NotFound},
    {"Asterisk", "OPTIONS * HTTP/1.1\r\n" + kHost + "\r\n", HeadVerdict::NotFound},

    {"Post", "POST /metrics HTTP/1.1\r\n" + kHost + "Content-Length: 0\r\n\r\n",
     HeadVerdict::MethodNotAllowed},
    {"Delete", "DELETE /metrics HTTP/1.1\r\n" + kHost + "\r\n", HeadVerdict::MethodNotAllowed},
    {"MethodInLowerCase", "get /metrics HTTP/1.1\r\n" + kHost + "\r\n",
     HeadVerdict::MethodNotAllowed},
    {"PostElsewhereIsNotFound", "POST /upload HTTP/1.1\r\n" + kHost + "\r\n",
     HeadVerdict::NotFound},

    {"Http2", "GET /metrics HTTP/2.0\r\n" + kHost + "\r\n", HeadVerdict::VersionNotSupported},
    {"Http09", "GET /metrics\r\n\r\n", HeadVerdict::BadRequest},

    {"Garbage", "\x16\x03\x01\x02\xfc\x03\x03 \x01\n\n", HeadVerdict::BadRequest},
    {"Words", "hello there\r\n\r\n", HeadVerdict::BadRequest},
    {"EmptyLine", "\r\n\r\n", HeadVerdict::BadRequest},
    {"NoHostInHttp11", "GET /metrics HTTP/1.1\r\n\r\n", HeadVerdict::BadRequest},
    {"TwoHosts", "GET /metrics HTTP/1.1\r\n" + kHost + kHost + "\r\n", HeadVerdict::BadRequest},
    {"TwoBlanks", "GET  /metrics HTTP/1.1\r\n" + kHost + "\r\n", HeadVerdict::BadRequest},
    {"TabForBlank", "GET\t/metrics HTTP/1.1\r\n" + kHost + "\r\n", HeadVerdict::BadRequest},
    {"TrailingBlank", "GET /metrics HTTP/1.1 \r\n" + kHost + "\r\n", HeadVerdict::BadRequest},
    {"LowerCaseVersion", "GET /metrics http/1.1\r\n" + kHost + "\r\n", HeadVerdict::BadRequest},
    {"VersionWithoutMinor", "GET /metrics HTTP/1\r\n" + kHost + "\r\n", HeadVerdict::BadRequest},
    {"ControlInTheTarget", "GET /met\x01rics HTTP/1.1\r\n" + kHost + "\r\n",
     HeadVerdict::BadRequest},
    {"RelativeTarget", "GET metrics HTTP/1.1\r\n" + kHost + "\r\n", HeadVerdict::BadRequest},
    {"HeaderWithoutColon", "GET /metrics HTTP/1.1\r\n" + kHost + "Broken\r\n\r\n",
     HeadVerdict::BadRequest},
    {"BlankBeforeTheColon", "GET /metrics HTTP/1.1\r\n" + kHost + "Accept : x\r\n\r\n",
     HeadVerdict::BadRequest},
    {"FoldedHeader", "GET /metrics HTTP/1.1\r\n" + kHost + "Accept: a,\r\n b\r\n\r\n",
     HeadVerdict::BadRequest},
    {"ControlInAValue", "GET /metrics HTTP/1.1\r\n" + kHost + "X: a\x01z\r\n\r\n",
     HeadVerdict::BadRequest},
    {"NulInAValue", std::string("GET /metrics HTTP/1.1\r\nHost: a\0z\r\n\r\n", 36),
     HeadVerdict::BadRequest},
};

// Where a head ends: just past its first empty line.
std::size_t headEnd(const std::string& head) {
    // Starts at 1 because an empty line shows only by the byte before its line feed.
    for (std::size_t at = 1; at < head.size(); ++at) {
        // Accepts "\n\n" and "\n\r\n". The at >= 2 test guards the look two bytes back, and also
        // means a leading "\r\n" does not end a head: for "\r\n\r\n" the match comes at index 3,
        // giving 4.
        if (head[at] == '\n' &&
            (head[at - 1] == '\n' || (at >= 2 && head[at - 1] == '\r' && head[at - 2] == '\n'))) {
            return at + 1;
        }
    }
    // With no empty line the whole text would have to be taken.
    return head.size();
}

// Empty fixture: it only carries the row, and both tests below run once for each row.
class Judged : public ::testing::TestWithParam<HeadCase> {};

TEST_P(Judged, Whole) {
    // The size goes along with the data, so NUL bytes and the body after a head reach take() in
    // the same call.
    const HeadCase& c = GetParam();
    RequestHead head;
    EXPECT_EQ(head.take(c.head.data(), c.head.size()), c.verdict);
}

// The verdict comes with the byte that ends the head, and no sooner.
TEST_P(Judged, AByteAtATime) {
    const HeadCase& c = GetParam();
    RequestHead head;
    HeadVerdict verdict = HeadVerdict::Incomplete;
    std::size_t taken = 0;
    // The size check ends the loop if no verdict comes; the verdict is then still Incomplete and
    // the test fails.
    while (verdict == HeadVerdict::Incomplete && taken < c.head.size()) {
        verdict = head.take(c.head.data() + taken, 1);
        ++taken;
    }
    EXPECT_EQ(verdict, c.verdict);
    // Holds for bad heads too: a fault in the request line is reported only at the empty line. For
    // the row with the body "abc", taken must stop 3 short of the size.
    EXPECT_EQ(taken, headEnd(c.head));
}

// The row's name becomes part of the test's name, so names must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Heads, Judged, ::testing::ValuesIn(kHeads),
                         [](const auto& test) { return std::string(test.param.name); });

// --- The bound ---

struct BoundCase {
    const char* name;
    std::string head;
    HeadVerdict verdict;
};

void PrintTo(const BoundCase& c, std::ostream* out) { *out << c.name; }

// The verdict depends on where the bound falls: UriTooLong while the request line is still open,
// HeadersTooLarge once it has ended. The line without an end is exactly kMostRequestHead bytes
// long, so a full buffer with no line end is already refused.
const BoundCase kBounds[] = {
    // A request line of a megabyte never ends within the bound.
    {"LongRequestLine", "GET /" + std::string(1024 * 1024, 'a') + " HTTP/1.1\r\n\r\n",
     HeadVerdict::UriTooLong},
    {"LineWithoutEnd", std::string(kMostRequestHead, 'x'), HeadVerdict::UriTooLong},
    {"ManyHeaders",
     [] {
         std::string head = "GET /metrics HTTP/1.1\r\n";
         // Each filler line adds 62 bytes (10 + 50 + 2), and the loop stops at the first size past
         // the bound, so the closing empty line lies beyond it.
         while (head.size() <= kMostRequestHead) {
             head += "X-Filler: " + std::string(50, 'f') + "\r\n";
         }
         return head + "\r\n";
     }(),
     HeadVerdict::HeadersTooLarge},
    {"OneLongHeader",
     "GET /metrics HTTP/1.1\r\nX: " + std::string(kMostRequestHead, 'v') + "\r\n\r\n",
     HeadVerdict::HeadersTooLarge},
    // Up to the bound, a head is judged as any other.
    {"JustWithinTheBound",
     [] {
         const std::string start = "GET /metrics HTTP/1.1\r\nHost: x\r\nX: ";
         // The start is 35 bytes and the ending 4, so the filler brings the head to exactly
         // kMostRequestHead: a head that ends on the bound's last byte is still accepted.
         return start + std::string(kMostRequestHead - start.size() - 4, 'v') + "\r\n\r\n";
     }(),
     HeadVerdict::Metrics},
};

class Bounded : public ::testing::TestWithParam<BoundCase> {};

TEST_P(Bounded, HoldsNoMoreThanTheBound) {
    const BoundCase& c = GetParam();
    RequestHead head;
    HeadVerdict verdict = HeadVerdict::Incomplete;
    // In pieces, as the reads bring them.
    constexpr std::size_t kPiece = 4096;
    for (std::size_t at = 0; at < c.head.size() && verdict == HeadVerdict::Incomplete;
         at += kPiece) {
        // The last piece may be shorter than kPiece; min keeps the read inside the string.
        verdict = head.take(c.head.data() + at, std::min(kPiece, c.head.size() - at));
    }
    EXPECT_EQ(verdict, c.verdict);
    // Checked after the verdict, so bytes of a piece that lie past the bound must not have been
    // kept.
    EXPECT_LE(head.held(), kMostRequestHead);
}

INSTANTIATE_TEST_SUITE_P(Heads, Bounded, ::testing::ValuesIn(kBounds),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(RequestHead, ASmallerBoundIsKept) {
    RequestHead head(64);
    const std::string line = "GET /" + std::string(100, 'a') + " HTTP/1.1\r\n\r\n";
    // The line is 118 bytes and comes in one call; its first 64 hold no line end, hence
    // UriTooLong.
    EXPECT_EQ(head.take(line.data(), line.size()), HeadVerdict::UriTooLong);
    // Exactly 64: the head is filled up to its bound, and the rest of the same call is left out.
    EXPECT_EQ(head.held(), 64u);
}

struct StatusCase {
    HeadVerdict verdict;
    int code;
    const char* reason;
};

// Incomplete and NoMemory have no status to send, which shows as code 0 and an empty reason.
TEST(RequestHead, EachVerdictHasItsStatus) {
    const StatusCase cases[] = {
        {HeadVerdict::Metrics, 200, "OK"},
        {HeadVerdict::MetricsHeadOnly, 200, "OK"},
        {HeadVerdict::BadRequest, 400, "Bad Request"},
        {HeadVerdict::NotFound, 404, "Not Found"},
        {HeadVerdict::MethodNotAllowed, 405, "Method Not Allowed"},
        {HeadVerdict::UriTooLong, 414, "URI Too Long"},
        {HeadVerdict::HeadersTooLarge, 431, "Request Header Fields Too Large"},
        {HeadVerdict::VersionNotSupported, 505, "HTTP Version Not Supported"},
        {HeadVerdict::Incomplete, 0, ""},
        {HeadVerdict::NoMemory, 0, ""},
    };
    for (const StatusCase& c : cases) {
        EXPECT_EQ(statusCode(c.verdict), c.code) << c.reason;
        // Compares the text, not the pointers. A null pointer does not equal "", so the verdicts
        // without a status must still give an empty string.
        EXPECT_STREQ(reasonPhrase(c.verdict), c.reason);
    }
}

}  // namespace
