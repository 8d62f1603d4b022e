/*
 * Answers the two probes from the registry's flags and place count, which it reads without the
 * registry's lock. writeProbeReply asks notReadyReason once and takes status, length and text from
 * that one answer, so they agree even if the state changes meanwhile.
 */
#include "app/metrics/probes.h"

#include <cstdio>
#include <cstring>

bool isProbe(HeadVerdict verdict) {
    return verdict == HeadVerdict::Health || verdict == HeadVerdict::HealthHeadOnly ||
           verdict == HeadVerdict::Readiness || verdict == HeadVerdict::ReadinessHeadOnly;
}

const char* notReadyReason(const MetricsRegistry& registry) {
    // The stop first: a server that stops is taken out whatever else holds.
    if (registry.stopping()) {
        return "not ready: stopping\n";
    }
    if (!registry.listening()) {
        return "not ready: not listening yet\n";
    }
    if (registry.places() == 0) {
        return "not ready: no places served\n";
    }
    return nullptr;
}

bool writeProbeReply(HeadVerdict verdict, const MetricsRegistry& registry, Growable<char>& out) {
    const bool readiness =
        verdict == HeadVerdict::Readiness || verdict == HeadVerdict::ReadinessHeadOnly;
    // Health never consults the registry, so /healthz stays 200 while a stop turns /readyz to 503.
    const char* const notReady = readiness ? notReadyReason(registry) : nullptr;
    const char* const text = notReady != nullptr ? notReady : readiness ? "ready\n" : "ok\n";
    const std::size_t length = std::strlen(text);
    char head[192];
    const int written = std::snprintf(
        head, sizeof head,
        "HTTP/1.1 %s\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: %zu\r\n"
        "Cache-Control: no-store\r\nConnection: close\r\n\r\n",
        notReady != nullptr ? "503 Service Unavailable" : "200 OK", length);
    // snprintf returns the length it needed, so 192 or more means a truncated head, which is not
    // appended.
    if (written <= 0 || static_cast<std::size_t>(written) >= sizeof head ||
        !out.append(head, static_cast<std::size_t>(written))) {
        return false;
    }
    // HEAD still announces the text's length, 6 for "ready\n". On false, out may already hold the
    // head.
    return headOnly(verdict) || out.append(text, length);
}
