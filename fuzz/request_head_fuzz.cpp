// Arbitrary bytes as what a client sends the metrics port: a request head
// read within a bound that the first byte chooses, whole and then as a
// stream cut into fragments that the bytes choose. The verdict does not
// depend on the cut, the head held never passes its bound, the head's end is
// where a plain scan written here finds it, and every verdict but 400 is of
// a request line and header lines of the form HTTP/1.x has, checked here
// apart from the code under test.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/metrics/request_head.h"
#include "fuzz/fuzz_support.h"

namespace {

// The bounds tried: small enough that short inputs reach them.
constexpr std::size_t kBoundStep = 64;
constexpr std::size_t kBoundSteps = 64;

// Where the head ends: just past the first LF that follows an LF, with a CR
// between the two or none. npos when it does not end in text.
std::size_t headEnd(std::string_view text) {
    for (std::size_t at = 1; at < text.size(); ++at) {
        if (text[at] != '\n') {
            continue;
        }
        if (text[at - 1] == '\n' || (at >= 2 && text[at - 1] == '\r' && text[at - 2] == '\n')) {
            return at + 1;
        }
    }
    return std::string_view::npos;
}

// What a head bounded so must be judged, the judging of a whole head aside.
HeadVerdict expectedVerdict(std::string_view input, std::size_t bound) {
    const std::string_view held = input.substr(0, std::min(input.size(), bound));
    const std::size_t end = headEnd(held);
    if (end != std::string_view::npos) {
        return judgeRequestHead(held.data(), end);
    }
    if (input.size() < bound) {
        return HeadVerdict::Incomplete;
    }
    return held.find('\n') == std::string_view::npos ? HeadVerdict::UriTooLong
                                                     : HeadVerdict::HeadersTooLarge;
}

std::vector<std::string_view> linesOf(std::string_view head) {
    std::vector<std::string_view> lines;
    while (!head.empty()) {
        const std::size_t end = head.find('\n');
        std::string_view line = head.substr(0, end);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        head.remove_prefix(end == std::string_view::npos ? head.size() : end + 1);
    }
    return lines;
}

bool isControl(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\t') || byte == 0x7f;
}

bool startsFolded(std::string_view text, std::string_view lower) {
    return text.size() >= lower.size() &&
           fuzz::folded(std::string(text.substr(0, lower.size())).c_str()) == lower;
}

// A verdict other than 400 was given to a request line METHOD SP TARGET SP
// HTTP/D.D and header lines NAME: VALUE without controls; the metrics to GET
// or HEAD of the paths served alone (/metrics, /healthz, /readyz), and with
// HTTP/1.1 to one Host.
void checkForm(std::string_view head, HeadVerdict verdict) {
    const std::vector<std::string_view> lines = linesOf(head);
    FUZZ_CHECK(!lines.empty(), "a verdict without a request line");
    const std::string_view line = lines.front();
    FUZZ_CHECK(std::count(line.begin(), line.end(), ' ') == 2, "not three parts to the line");
    const std::size_t first = line.find(' ');
    const std::size_t second = line.find(' ', first + 1);
    const std::string_view method = line.substr(0, first);
    const std::string_view target = line.substr(first + 1, second - first - 1);
    const std::string_view version = line.substr(second + 1);
    FUZZ_CHECK(!method.empty() && !target.empty(), "an empty method or target");
    FUZZ_CHECK(version.size() == 8 && version.substr(0, 5) == "HTTP/" && version[6] == '.' &&
                   version[5] >= '0' && version[5] <= '9' && version[7] >= '0' && version[7] <= '9',
               "no HTTP/D.D version");
    for (const char c : line) {
        FUZZ_CHECK(!isControl(c) && c != '\t', "a control in the request line");
    }
    FUZZ_CHECK((version[5] != '1') == (verdict == HeadVerdict::VersionNotSupported),
               "505 is for another major version, and for it alone");
    if (verdict == HeadVerdict::VersionNotSupported) {
        return;  // the header lines are not looked at
    }
    int hosts = 0;
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        const std::string_view header = lines[i];
        const std::size_t colon = header.find(':');
        FUZZ_CHECK(colon != std::string_view::npos && colon > 0, "a header line without a name");
        FUZZ_CHECK(header[0] != ' ' && header[0] != '\t', "a folded header line");
        FUZZ_CHECK(header.substr(0, colon).find_first_of(" \t") == std::string_view::npos,
                   "a blank in a header's name");
        for (const char c : header) {
            FUZZ_CHECK(!isControl(c), "a control in a header line");
        }
        hosts += startsFolded(header, "host:") ? 1 : 0;
    }
    FUZZ_CHECK(lines.back().empty(), "the head does not end with an empty line");
    if (version == "HTTP/1.1") {
        FUZZ_CHECK(hosts == 1, "an HTTP/1.1 request without exactly one Host");
    }
    // Each path served, with its verdicts for GET and HEAD.
    struct Served {
        std::string_view path;
        HeadVerdict get;
        HeadVerdict head;
    };
    constexpr Served kServed[] = {
        {"/metrics", HeadVerdict::Metrics, HeadVerdict::MetricsHeadOnly},
        {"/healthz", HeadVerdict::Health, HeadVerdict::HealthHeadOnly},
        {"/readyz", HeadVerdict::Readiness, HeadVerdict::ReadinessHeadOnly},
    };
    // The path: up to a query, past the scheme and authority of an
    // absolute URL.
    std::string_view path = target.substr(0, target.find('?'));
    if (startsFolded(path, "http://")) {
        const std::size_t slash = path.find('/', 7);
        path.remove_prefix(slash == std::string_view::npos ? path.size() : slash);
    }
    const Served* servedPath = nullptr;
    for (const Served& served : kServed) {
        if (path == served.path) {
            servedPath = &served;
        }
    }
    const bool answered =
        servedPath != nullptr && (verdict == servedPath->get || verdict == servedPath->head);
    FUZZ_CHECK((servedPath != nullptr) == (answered || verdict == HeadVerdict::MethodNotAllowed),
               "404 for a path served, or its answer or 405 for another path");
    FUZZ_CHECK(servedPath == nullptr || (verdict == servedPath->get) == (method == "GET"),
               "the text for a method other than GET");
    FUZZ_CHECK(servedPath == nullptr || (verdict == servedPath->head) == (method == "HEAD"),
               "the head alone for a method other than HEAD");
    FUZZ_CHECK(headOnly(verdict) == (answered && method == "HEAD"), "a head alone without HEAD");
    if (verdict == HeadVerdict::MethodNotAllowed) {
        FUZZ_CHECK(method != "GET" && method != "HEAD", "405 for GET or HEAD");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t bound = kBoundStep * (1 + data[0] % kBoundSteps);
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const HeadVerdict expected = expectedVerdict(input, bound);

    RequestHead whole(bound);
    const HeadVerdict once = whole.take(input.data(), input.size());
    FUZZ_CHECK(once == expected, "the verdict of the head given whole is not where it ends");
    FUZZ_CHECK(whole.held() <= bound, "more held than the bound");

    // The same bytes in fragments of 1 to 97 bytes: the same verdict, at
    // the fragment that ends the head or reaches the bound.
    RequestHead pieces(bound);
    HeadVerdict verdict = HeadVerdict::Incomplete;
    std::size_t offset = 0;
    for (std::size_t cut = 0; offset < input.size() && verdict == HeadVerdict::Incomplete; ++cut) {
        const std::size_t wanted = 1 + (static_cast<std::size_t>(data[cut % size]) * 13) % 97;
        const std::size_t piece = std::min(wanted, input.size() - offset);
        verdict = pieces.take(input.data() + offset, piece);
        offset += piece;
        FUZZ_CHECK(pieces.held() <= bound, "more held than the bound, in fragments");
        FUZZ_CHECK(pieces.held() == std::min(offset, bound), "a byte held twice or not at all");
    }
    FUZZ_CHECK(verdict == expected, "the verdict depends on how the bytes were cut");

    const bool final = expected != HeadVerdict::Incomplete && expected != HeadVerdict::NoMemory;
    FUZZ_CHECK(final == (statusCode(expected) != 0), "a final verdict without a status");
    FUZZ_CHECK(*reasonPhrase(expected) != '\0' || !final, "a status without a reason");
    if (final && expected != HeadVerdict::BadRequest && expected != HeadVerdict::UriTooLong &&
        expected != HeadVerdict::HeadersTooLarge) {
        const std::string_view held = input.substr(0, std::min(input.size(), bound));
        checkForm(held.substr(0, headEnd(held)), expected);
    }
    return 0;
}
