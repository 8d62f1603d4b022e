// A real Prometheus server scrapes the metrics port: it finds the target up
// and reads the counts the registry holds, through its own HTTP API. The
// port is served in this process, from a registry the test counts into; the
// helper (support/prometheus.h) takes any port on 127.0.0.1, the real
// server's included.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "app/common/growable.h"
#include "app/metrics/exposition.h"
#include "app/metrics/metrics_endpoint.h"
#include "app/metrics/registry.h"
#include "support/prometheus.h"
#include "support/test_run.h"

namespace {

using namespace testsupport;

TEST(PrometheusScrape, FindsThePortUpAndReadsItsCounts) {
    if (const char* reason = prometheusMissing()) {
        GTEST_SKIP() << reason;
    }
    ensureRuntime();
    MetricsRegistry registry;
    MetricsEndpoint endpoint(registry);
    MetricsAddress where;
    where.wanted = true;
    ASSERT_EQ(endpoint.start(where), 0);

    RequestCounter counter(registry);
    const MetricsClock::time_point start = MetricsClock::now();
    for (int i = 0; i < 3; ++i) {
        counter.answered(true, start, start + std::chrono::microseconds(4));
    }
    counter.answered(false, start, start + std::chrono::milliseconds(3));
    registry.setPlaces(300);

    PrometheusServer prometheus(endpoint.port());
    ASSERT_TRUE(prometheus.ready()) << prometheus.log();
    EXPECT_TRUE(prometheus.waitForValue("up", "1")) << prometheus.query("up") << prometheus.log();
    EXPECT_TRUE(prometheus.waitForValue("woeid_queries_total{result=\"found\"}", "3"))
        << prometheus.query("woeid_queries_total");
    EXPECT_TRUE(prometheus.waitForValue("woeid_queries_total{result=\"not_found\"}", "1"));
    EXPECT_TRUE(prometheus.waitForValue("woeid_places", "300"));
    EXPECT_TRUE(prometheus.waitForValue("woeid_request_duration_seconds_count", "4"));

    // Counted since: the next scrapes show it.
    counter.answered(true, start, start + std::chrono::microseconds(4));
    EXPECT_TRUE(prometheus.waitForValue("woeid_queries_total{result=\"found\"}", "4"));
    // Prometheus's own view of a scrape: every sample of the text taken.
    MetricsSnapshot snapshot;
    registry.read(snapshot);
    Growable<char> text;
    ASSERT_TRUE(writeMetricsText(snapshot, text));
    int samples = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        samples += (at == 0 || text[at - 1] == '\n') && text[at] != '#' ? 1 : 0;
    }
    EXPECT_TRUE(prometheus.waitForValue("scrape_samples_scraped", std::to_string(samples)))
        << prometheus.query("scrape_samples_scraped");
}

}  // namespace
