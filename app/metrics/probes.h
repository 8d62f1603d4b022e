// The metrics port's probes, for a balancer's checks and a service
// manager's: GET /healthz, 200 while the process serves, and GET /readyz,
// 200 once the listener is up and the served list holds at least one place,
// 503 while it holds none and from the moment a stop is requested. Both
// plain text, a line that says why.
#pragma once

#include "app/common/growable.h"
#include "app/metrics/registry.h"
#include "app/metrics/request_head.h"

// Whether the verdict asks for a probe.
bool isProbe(HeadVerdict verdict);

// Why the server is not ready for clients, or null when it is.
const char* notReadyReason(const MetricsRegistry& registry);

// Appends a probe's whole reply (its head, and its text unless the request
// was HEAD) to out: false when memory ran out.
bool writeProbeReply(HeadVerdict verdict, const MetricsRegistry& registry, Growable<char>& out);
