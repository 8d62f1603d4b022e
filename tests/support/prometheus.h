// Prometheus's own tools against a metrics port: promtool's check of a
// metrics text, and a real Prometheus server that scrapes one target on
// 127.0.0.1 and is asked through its HTTP API. Both come with Debian's
// prometheus package (tools/setup installs it); a test that needs one says
// why it skips where it is missing.
//
//   PrometheusServer prometheus(targetPort);
//   ASSERT_TRUE(prometheus.ready()) << prometheus.log();
//   EXPECT_TRUE(prometheus.waitForValue("up", "1"));
//   EXPECT_TRUE(prometheus.waitForValue("woeid_queries_total{result=\"found\"}", "3"));
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/child_processes.h"
#include "support/files.h"
#include "support/server_process.h"
#include "support/test_run.h"

namespace testsupport {

// The path of a program on the PATH, or empty when there is none.
std::string findProgram(const std::string& name);

// Why promtool, or the Prometheus server, cannot be run here; null when it
// can.
const char* promtoolMissing();
const char* prometheusMissing();

// promtool check metrics on the text, given on its standard input: status
// 0 when the text is well formed and passes promtool's lint, else its
// findings on standard output or error.
ProgramRun checkMetricsText(const std::string& text);

// A Prometheus server in a temporary folder of its own (its configuration
// and its storage), listening on a port of 127.0.0.1 that was free, which
// scrapes http://127.0.0.1:targetPort/metrics as job "woeid" every
// interval. Stopped (SIGTERM, then killed if it lingers) and its folder
// removed when it goes.
class PrometheusServer {
public:
    explicit PrometheusServer(int targetPort,
                              std::chrono::milliseconds interval = std::chrono::seconds(1));
    ~PrometheusServer();
    PrometheusServer(const PrometheusServer&) = delete;
    PrometheusServer& operator=(const PrometheusServer&) = delete;

    // True once it serves its API (it said it was ready within the wait).
    bool ready() const { return ready_; }
    int port() const { return port_; }
    // What it wrote to standard error, for a failure's message.
    std::string log();

    // The answer of /api/v1/query for an expression, as its JSON text;
    // empty when none came.
    std::string query(const std::string& expression);
    // The sample values of that answer, in the order given ("1", "42").
    std::vector<std::string> values(const std::string& expression);
    // Asks again until the expression has exactly one sample of that value,
    // within the wait: true when it came.
    bool waitForValue(const std::string& expression, const std::string& value,
                      std::chrono::milliseconds wait = kGenerousWait);

private:
    TempDir dir_;
    int port_ = 0;
    std::unique_ptr<ServerProcess> process_;
    bool ready_ = false;
};

// The sample values of a query's JSON answer: each "value":[TIME,"VALUE"].
std::vector<std::string> sampleValues(const std::string& json);

// An expression written into a URL's query, every byte but letters and
// digits as %XX.
std::string urlEncoded(const std::string& text);

}  // namespace testsupport
