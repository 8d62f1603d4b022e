// What the server is asked to do: its port, its limits, its mode and the
// bound of a stop. woeid-server's command line fills them in
// (app/programs/server_command_line.h).
#pragma once

#include "app/metrics/metrics_address.h"

constexpr int kDefaultPort = 7002;
constexpr int kDefaultStopSeconds = 2;
// More event loops than this would only contend for the machine's cores.
constexpr int kMostWorkers = 256;

struct ServerOptions {
    int port = kDefaultPort;
    // 0: a connection may stay silent for ever.
    int idleTimeoutSeconds = 0;
    // 0: no limit.
    int maxConnections = 0;
    // 0: a thread per connection; otherwise the number of event loops.
    int workers = 0;
    // How long a stop may take before the process ends regardless, counted
    // from the end of the drain.
    int stopSeconds = kDefaultStopSeconds;
    // --drain: how long the server goes on serving and accepting after a
    // stop request, reported not ready meanwhile, before the stop begins.
    // 0: the stop begins at the request.
    int drainSeconds = 0;
    // --metrics: where the metrics are served, if anywhere.
    MetricsAddress metrics;
    bool help = false;
    bool version = false;
};
