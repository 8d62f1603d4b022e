#include "app/metrics/request_head.h"

#include <cstring>
#include <string_view>

namespace {

// A character of a token (a method, a header's name), as HTTP has them.
bool isTokenCharacter(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool isToken(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    for (const char c : text) {
        if (!isTokenCharacter(c)) {
            return false;
        }
    }
    return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A target's characters: visible ASCII, no blank, no control.
bool isTargetText(std::string_view text) {
    for (const char c : text) {
        if (c < 0x21 || c > 0x7e) {
            return false;
        }
    }
    return !text.empty();
}

// A header value may hold visible characters, blanks, tabs and bytes above
// ASCII; no other control.
bool isFieldValue(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t') || byte == 0x7f) {
            return false;
        }
    }
    return true;
}

bool equalsIgnoringCase(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != lower[i]) {
            return false;
        }
    }
    return true;
}

// The next line of the head, without its line end; false at the end.
bool nextLine(std::string_view& rest, std::string_view& line) {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) {
        return false;
    }
    line = rest.substr(0, end);
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    rest.remove_prefix(end + 1);
    return true;
}

// The path of a target: an origin form up to its query, or the path of an
// absolute URL of http (its authority passed over), or "*" for the server
// itself. Empty when the target is none of them.
std::string_view pathOf(std::string_view target) {
    if (target == "*") {
        return target;  // the server as a whole, which is not the metrics
    }
    constexpr std::string_view kScheme = "http://";
    if (target.size() > kScheme.size() &&
        equalsIgnoringCase(target.substr(0, kScheme.size()), kScheme)) {
        target.remove_prefix(kScheme.size());
        const std::size_t slash = target.find_first_of("/?");
        if (slash == std::string_view::npos || target[slash] == '?') {
            return "/";
        }
        target.remove_prefix(slash);
    }
    if (target.empty() || target.front() != '/') {
        return {};
    }
    return target.substr(0, target.find('?'));
}

}  // namespace

int statusCode(HeadVerdict verdict) {
    switch (verdict) {
        case HeadVerdict::Metrics:
        case HeadVerdict::MetricsHeadOnly:
        case HeadVerdict::Health:
        case HeadVerdict::HealthHeadOnly:
        case HeadVerdict::Readiness:
        case HeadVerdict::ReadinessHeadOnly: return 200;
        case HeadVerdict::BadRequest: return 400;
        case HeadVerdict::NotFound: return 404;
        case HeadVerdict::MethodNotAllowed: return 405;
        case HeadVerdict::UriTooLong: return 414;
        case HeadVerdict::HeadersTooLarge: return 431;
        case HeadVerdict::VersionNotSupported: return 505;
        case HeadVerdict::Incomplete:
        case HeadVerdict::NoMemory: break;
    }
    return 0;
}

const char* reasonPhrase(HeadVerdict verdict) {
    switch (verdict) {
        case HeadVerdict::Metrics:
        case HeadVerdict::MetricsHeadOnly:
        case HeadVerdict::Health:
        case HeadVerdict::HealthHeadOnly:
        case HeadVerdict::Readiness:
        case HeadVerdict::ReadinessHeadOnly: return "OK";
        case HeadVerdict::BadRequest: return "Bad Request";
        case HeadVerdict::NotFound: return "Not Found";
        case HeadVerdict::MethodNotAllowed: return "Method Not Allowed";
        case HeadVerdict::UriTooLong: return "URI Too Long";
        case HeadVerdict::HeadersTooLarge: return "Request Header Fields Too Large";
        case HeadVerdict::VersionNotSupported: return "HTTP Version Not Supported";
        case HeadVerdict::Incomplete:
        case HeadVerdict::NoMemory: break;
    }
    return "";
}

bool headOnly(HeadVerdict verdict) {
    return verdict == HeadVerdict::MetricsHeadOnly || verdict == HeadVerdict::HealthHeadOnly ||
           verdict == HeadVerdict::ReadinessHeadOnly;
}

HeadVerdict judgeRequestHead(const char* head, std::size_t length) {
    std::string_view rest(head, length);
    std::string_view line;
    if (!nextLine(rest, line)) {
        return HeadVerdict::BadRequest;
    }
    // METHOD SP TARGET SP VERSION, single blanks.
    const std::size_t first = line.find(' ');
    const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) {
        return HeadVerdict::BadRequest;
    }
    const std::string_view method = line.substr(0, first);
    const std::string_view target = line.substr(first + 1, second - first - 1);
    const std::string_view version = line.substr(second + 1);
    constexpr std::string_view kHttp = "HTTP/";
    if (!isToken(method) || !isTargetText(target) || version.size() != kHttp.size() + 3 ||
        version.substr(0, kHttp.size()) != kHttp || !isDigit(version[5]) || version[6] != '.' ||
        !isDigit(version[7])) {
        return HeadVerdict::BadRequest;
    }
    if (version[5] != '1') {
        return HeadVerdict::VersionNotSupported;
    }

    int hosts = 0;
    while (nextLine(rest, line) && !line.empty()) {
        // A folded line (a blank or tab first) is refused, as HTTP/1.1 asks
        // of a server, and so is a line without a name and its colon.
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || !isToken(line.substr(0, colon)) ||
            !isFieldValue(line.substr(colon + 1))) {
            return HeadVerdict::BadRequest;
        }
        if (equalsIgnoringCase(line.substr(0, colon), "host")) {
            ++hosts;
        }
    }
    if (!line.empty()) {
        return HeadVerdict::BadRequest;  // no empty line ends the head
    }
    // HTTP/1.1 asks a server to refuse a request without one Host header.
    if (version[7] != '0' && hosts != 1) {
        return HeadVerdict::BadRequest;
    }
    const std::string_view path = pathOf(target);
    if (path.empty()) {
        return HeadVerdict::BadRequest;
    }
    // Each path the port serves, with its answers to GET and to HEAD.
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
    for (const Served& served : kServed) {
        if (path != served.path) {
            continue;
        }
        if (method == "GET") {
            return served.get;
        }
        if (method == "HEAD") {
            return served.head;
        }
        return HeadVerdict::MethodNotAllowed;
    }
    return HeadVerdict::NotFound;
}

HeadVerdict RequestHead::take(const char* data, std::size_t length) {
    const std::size_t room = most_ - bytes_.size();
    const std::size_t taken = length < room ? length : room;
    if (!bytes_.append(data, taken)) {
        return HeadVerdict::NoMemory;
    }
    // The head ends at an empty line: LF LF, with a CR before either or
    // both. The search goes on where it stopped, so that a head sent a
    // byte at a time is not searched over and over.
    const char* const bytes = bytes_.data();
    const std::size_t held = bytes_.size();
    for (std::size_t at = searched_; at < held; ++at) {
        if (bytes[at] != '\n') {
            continue;
        }
        std::size_t before = at;
        if (before > 0 && bytes[before - 1] == '\r') {
            --before;
        }
        if (before > 0 && bytes[before - 1] == '\n') {
            searched_ = held;
            return judgeRequestHead(bytes, at + 1);
        }
    }
    searched_ = held;
    if (held < most_) {
        return HeadVerdict::Incomplete;
    }
    // At the bound without an end: a request line that never ended, or
    // header lines past the bound.
    return std::memchr(bytes, '\n', held) == nullptr ? HeadVerdict::UriTooLong
                                                     : HeadVerdict::HeadersTooLarge;
}
