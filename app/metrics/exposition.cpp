/*
 * Formats one metrics snapshot as text, family by family, into a growable buffer. writeMetricsText
 * drives a small appender whose calls chain; its first failed append turns a flag off, later
 * appends then do nothing, and the flag is looked at once, at the end. Label values and help texts
 * pass through one escaping routine, while metric and label names are written as they are. Nothing
 * is taken back on failure, so text the buffer held before the call stays in front of the partial
 * output.
 */
#include "app/metrics/exposition.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::uint64_t kNanosecondsPerSecond = 1'000'000'000;

// Appends to one text, and remembers whether every part fitted.
class Text {
public:
    explicit Text(Growable<char>& out) : out_(out) {}

    bool ok() const { return ok_; }

    Text& raw(const char* text, std::size_t length) {
        // The flag is tested first, so after a failure no later, shorter part can slip in and
        // leave a gap in the text.
        ok_ = ok_ && out_.append(text, length);
        return *this;
    }
    Text& raw(const char* text) { return raw(text, std::strlen(text)); }
    Text& number(std::uint64_t value) {
        // The largest 64-bit value has 20 digits, which fit with their NUL.
        char digits[24];
        const int length = std::snprintf(digits, sizeof digits, "%" PRIu64, value);
        return raw(digits, static_cast<std::size_t>(length));
    }
    Text& real(double value) {
        char digits[48];
        const int length = std::snprintf(digits, sizeof digits, "%.6f", value);
        return raw(digits, static_cast<std::size_t>(length));
    }
    // Nanoseconds as seconds, exactly: the whole seconds, then the rest
    // without its trailing zeros ("0.0000025", "1").
    Text& seconds(std::uint64_t nanoseconds) {
        // Integer division keeps this exact where a double could round. 2500 ns gives 0 whole
        // seconds and a rest of 2500, printed as ".000002500" and trimmed to ".0000025", so the
        // text reads "0.0000025".
        number(nanoseconds / kNanosecondsPerSecond);
        std::uint64_t rest = nanoseconds % kNanosecondsPerSecond;
        if (rest == 0) {
            return *this;
        }
        // The point, nine digits and the NUL. The padding to nine digits is what gives the rest
        // its place value: 5 ns must become ".000000005", not ".5".
        char fraction[11];
        std::snprintf(fraction, sizeof fraction, ".%09" PRIu64, rest);
        std::size_t length = 10;
        // Needs no lower bound: rest is not zero here, so a digit other than '0' stops the loop
        // before it reaches the point.
        while (fraction[length - 1] == '0') {
            --length;
        }
        return raw(fraction, length);
    }
    Text& labelValue(const char* value) {
        ok_ = ok_ && appendLabelValue(value, out_);
        return *this;
    }

    // The HELP and TYPE lines of a family.
    Text& family(const char* name, const char* type, const char* help) {
        // The help text goes through its own escaping between two chained writes, since a line
        // feed in it would end the HELP line early.
        raw("# HELP ").raw(name).raw(" ");
        ok_ = ok_ && appendHelpText(help, out_);
        return raw("\n# TYPE ").raw(name).raw(" ").raw(type).raw("\n");
    }
    // One sample with one label, or none (a null label).
    Text& sample(const char* name, const char* label, const char* value, std::uint64_t count) {
        // With a null label the value is not read and may be null too. With one, the line reads
        // like name{result="found"} 12.
        raw(name);
        if (label != nullptr) {
            raw("{").raw(label).raw("=\"").labelValue(value).raw("\"}");
        }
        return raw(" ").number(count).raw("\n");
    }

private:
    Growable<char>& out_;
    bool ok_ = true;
};

// Escapes a backslash, a line feed and, when asked, a double quote.
bool appendEscaped(const char* text, bool quotes, Growable<char>& out) {
    bool ok = true;
    // Goes byte by byte and stops at the first failed append. The text a"b becomes a\"b as a label
    // value and stays a"b as help.
    for (const char* at = text; *at != '\0' && ok; ++at) {
        if (*at == '\\') {
            ok = out.append("\\\\", 2);
        } else if (*at == '\n') {
            ok = out.append("\\n", 2);
        } else if (*at == '"' && quotes) {
            ok = out.append("\\\"", 2);
        } else {
            ok = out.append(at, 1);
        }
    }
    return ok;
}

// In the order of the snapshot's refused counts, which are read with the same index. A new reason
// needs its name here at the same place: an entry left out would be null, and the label is read as
// a string.
constexpr const char* kRefusalNames[kRefusalCount] = {"descriptors", "threads", "memory", "limit"};

}  // namespace

bool appendLabelValue(const char* value, Growable<char>& out) {
    return appendEscaped(value, true, out);
}

bool appendHelpText(const char* text, Growable<char>& out) {
    return appendEscaped(text, false, out);
}

bool writeMetricsText(const MetricsSnapshot& s, Growable<char>& out) {
    Text text(out);

    text.family("woeid_queries_total", "counter",
                "Requests answered, by whether the name asked for was found.");
    text.sample("woeid_queries_total", "result", "found", s.found);
    text.sample("woeid_queries_total", "result", "not_found", s.notFound);

    constexpr const char* kDuration = "woeid_request_duration_seconds";
    text.family(kDuration, "histogram",
                "Time from a whole request block to its reply handed to the system.");
    std::uint64_t below = 0;
    for (std::size_t slot = 0; slot < kDurationBoundCount; ++slot) {
        // Each slot counts only its own range, while a bucket must count everything up to its
        // bound, hence the running sum: slots of 3, 2 and 4 give buckets of 3, 5 and 9.
        below += s.durations[slot];
        text.raw(kDuration).raw("_bucket{le=\"");
        // The bounds are held in nanoseconds and shown in seconds, the unit the family's name
        // promises; the sum below is converted the same way.
        text.seconds(static_cast<std::uint64_t>(kDurationBounds[slot])).raw("\"} ");
        text.number(below).raw("\n");
    }
    // The count is the last bucket's, so that the two always agree.
    const std::uint64_t count = below + s.durations[kDurationBoundCount];
    text.raw(kDuration).raw("_bucket{le=\"+Inf\"} ").number(count).raw("\n");
    text.raw(kDuration).raw("_sum ").seconds(s.durationNanoseconds).raw("\n");
    text.raw(kDuration).raw("_count ").number(count).raw("\n");

    text.family("woeid_connections_open", "gauge", "Query connections open now.");
    text.sample("woeid_connections_open", nullptr, nullptr, s.open);

    text.family("woeid_connections_accepted_total", "counter", "Query connections accepted.");
    text.sample("woeid_connections_accepted_total", nullptr, nullptr, s.accepted);

    text.family("woeid_connections_refused_total", "counter",
                "Query connections turned away, or accepts that failed, by what was missing.");
    for (std::size_t reason = 0; reason < kRefusalCount; ++reason) {
        text.sample("woeid_connections_refused_total", "reason", kRefusalNames[reason],
                    s.refused[reason]);
    }

    text.family("woeid_console_lines_dropped_total", "counter",
                "Console lines dropped: the console did not take them in time, or no memory could "
                "be had for them.");
    text.sample("woeid_console_lines_dropped_total", nullptr, nullptr, s.consoleLinesDropped);

    text.family("woeid_places", "gauge", "Records in the place list now served.");
    text.sample("woeid_places", nullptr, nullptr, s.places);

    text.family("woeid_list_reloads_total", "counter",
                "Reloads of the place list, by whether the new list was taken.");
    text.sample("woeid_list_reloads_total", "result", "ok", s.reloadsOk);
    text.sample("woeid_list_reloads_total", "result", "failed", s.reloadsFailed);

    text.family("woeid_list_loaded_timestamp_seconds", "gauge",
                "When the place list now served was loaded, in seconds since 1970 (UTC).");
    // Written by hand because sample takes whole numbers only, and this time has a fraction, shown
    // to six places.
    text.raw("woeid_list_loaded_timestamp_seconds ").real(s.listLoadedSeconds).raw("\n");

    text.family("woeid_build_info", "gauge", "The server's version and serving mode; always 1.");
    // The facts are in the labels, and the value is a constant 1. Both strings are escaped, as
    // neither is fixed here.
    text.raw("woeid_build_info{version=\"").labelValue(s.version);
    text.raw("\",mode=\"").labelValue(s.mode).raw("\"} 1\n");
    return text.ok();
}
