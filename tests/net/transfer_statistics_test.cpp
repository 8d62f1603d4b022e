// The transfer statistics over a clock driven by hand: every reading is exact,
// so "two seconds later" is two seconds and a same-instant record divides by 0.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "support/doubles.h"
#include "support/test_run.h"
#include "tarnik/net/tcp_client.h"
#include "tarnik/net/tcp_server.h"
#include "tarnik/runtime/clock.h"

namespace {

constexpr std::int64_t kCounterBase = 5'000'000'000'000LL;
constexpr double kInfinity = std::numeric_limits<double>::infinity();

class TransferStatisticsTest : public ::testing::Test {
protected:
    // The counter is set before the runtime takes the clock's baseline.
    void SetUp() override {
        doubles::setManualCounter(kCounterBase);
        testsupport::ensureRuntime();
        created = getTimeInSeconds();
    }

    // The clock as it reads `seconds` after the endpoint was created.
    double at(double seconds) const { return created + seconds; }

    double created = 0;
    double elapsed = 0;
    void advance(double seconds) {
        doubles::advanceCounter(seconds);
        elapsed += seconds;
    }
};

TEST_F(TransferStatisticsTest, NewEndpointReadsZeroEverywhereButItsCreationTimes) {
    TARNIKnet_tcpClient_c endpoint;
    const std::vector<double> accessors = {
        endpoint.getLastSample(),
        endpoint.getMinSample(),
        endpoint.getMaxSample(),
        endpoint.getAverageSample(),
        endpoint.getSampleWindowMean(),
        endpoint.getSampleDeviation(),
        static_cast<double>(endpoint.getNoOfReceives()),
        static_cast<double>(endpoint.getNoOfSends()),
        endpoint.getInterArrivalTime(),
        endpoint.getMinInterArrivalTime(),
        endpoint.getMaxInterArrivalTime(),
        endpoint.getAverageInterArrivalTime(),
        static_cast<double>(endpoint.getBytesReceived()),
        static_cast<double>(endpoint.getBytesSent()),
        endpoint.getInstantReceiveBandwidth(),
        endpoint.getInstantSendBandwidth(),
        endpoint.getAverageReceiveBandwidth(),
        endpoint.getAverageSendBandwidth(),
        endpoint.getReceiveBandwidthWindowMean(),
        endpoint.getReceiveBandwidthDeviation(),
    };
    EXPECT_EQ(accessors, std::vector<double>(20, 0.0));

    // The block as a whole: zero but for the four times taken at creation.
    TransferStatistics expected;
    std::memset(&expected, 0, sizeof expected);
    expected.firstSendTime = created;
    expected.firstReceiveTime = created;
    expected.lastSendRateTime = created;
    expected.lastReceiveRateTime = created;
    EXPECT_EQ(std::memcmp(&endpoint.getStatistics(), &expected, sizeof expected), 0);
}

struct SampleCase {
    const char* name;
    std::vector<double> samples;
    double last, min, max, sum, average, windowMean, deviation;
};

void PrintTo(const SampleCase& c, std::ostream* os) { *os << c.name; }

class SampleTest : public TransferStatisticsTest,
                   public ::testing::WithParamInterface<SampleCase> {};

TEST_P(SampleTest, KeepsExtremesAveragesAndWindow) {
    const SampleCase& c = GetParam();
    TARNIKnet_tcpClient_c endpoint;
    for (double sample : c.samples) {
        endpoint.recordSample(sample);
    }
    EXPECT_DOUBLE_EQ(endpoint.getLastSample(), c.last);
    EXPECT_DOUBLE_EQ(endpoint.getMinSample(), c.min);
    EXPECT_DOUBLE_EQ(endpoint.getMaxSample(), c.max);
    EXPECT_DOUBLE_EQ(endpoint.getStatistics().sampleSum, c.sum);
    EXPECT_DOUBLE_EQ(endpoint.getAverageSample(), c.average);
    EXPECT_DOUBLE_EQ(endpoint.getSampleWindowMean(), c.windowMean);
    EXPECT_DOUBLE_EQ(endpoint.getSampleDeviation(), c.deviation);
    EXPECT_EQ(endpoint.getStatistics().noOfSamples, c.samples.size());
    // Samples touch neither direction.
    EXPECT_EQ(endpoint.getNoOfReceives(), 0u);
    EXPECT_EQ(endpoint.getNoOfSends(), 0u);
}

const SampleCase kSampleCases[] = {
    // The largest starts at 0 and a negative sample is not larger.
    {"MinusTwo", {-2}, -2, -2, 0, 2, 2, 2, 0},
    {"MinusTwoThenThree", {-2, 3}, 3, -2, 3, 5, 2.5, 2.5, 0.5},
    {"AllNegative", {-5, -1}, -1, -5, 0, 6, 3, 3, 2},
    {"Unordered", {3, 1, 2}, 2, 1, 3, 6, 2, 2, 2.0 / 3},
    // The first sample sets the smallest even when it is positive.
    {"EqualSamples", {4, 4}, 4, 4, 4, 8, 4, 4, 0},
};

std::string sampleCaseName(const ::testing::TestParamInfo<SampleCase>& param) {
    return param.param.name;
}

INSTANTIATE_TEST_SUITE_P(Samples, SampleTest, ::testing::ValuesIn(kSampleCases), sampleCaseName);

struct SampleWindowCase {
    int samples;  // 1, 2, ..., samples
    double slot0;
    double slot1;
    double windowMean;
    double average;
    int index;
};

void PrintTo(const SampleWindowCase& c, std::ostream* os) { *os << c.samples << " samples"; }

class SampleWindowTest : public TransferStatisticsTest,
                         public ::testing::WithParamInterface<SampleWindowCase> {};

TEST_P(SampleWindowTest, HoldsTheLatestHundredSamples) {
    const SampleWindowCase& c = GetParam();
    TARNIKnet_tcpClient_c endpoint;
    for (int i = 1; i <= c.samples; ++i) {
        endpoint.recordSample(i);
    }
    const TransferStatistics& s = endpoint.getStatistics();
    EXPECT_DOUBLE_EQ(s.sampleWindow[0], c.slot0);
    EXPECT_DOUBLE_EQ(s.sampleWindow[1], c.slot1);
    EXPECT_DOUBLE_EQ(endpoint.getSampleWindowMean(), c.windowMean);
    EXPECT_DOUBLE_EQ(endpoint.getAverageSample(), c.average);
    EXPECT_EQ(s.sampleWindowIndex, c.index);
    EXPECT_DOUBLE_EQ(endpoint.getMaxSample(), c.samples);
    EXPECT_DOUBLE_EQ(endpoint.getMinSample(), 1);
}

INSTANTIATE_TEST_SUITE_P(Fill, SampleWindowTest,
                         ::testing::Values(SampleWindowCase{99, 1, 2, 50, 50, 99},
                                           SampleWindowCase{100, 1, 2, 50.5, 50.5, 0},
                                           // Slot 0 now holds 101: the window is 2 to 101.
                                           SampleWindowCase{101, 101, 2, 51.5, 51, 1},
                                           SampleWindowCase{102, 101, 102, 52.5, 51.5, 2}));

// One receive record and what the figures are afterwards.
struct ReceiveStep {
    double advance;  // seconds on the clock before the record
    int bytes;
    std::uint32_t bytesReceived;
    double interArrival, minInterArrival, maxInterArrival, averageInterArrival;
    double instant, average;
    double windowMean, windowDeviation;
};

TEST_F(TransferStatisticsTest, ReceiveRecordsFollowTheClock) {
    TARNIKnet_tcpClient_c endpoint;
    const ReceiveStep steps[] = {
        // The first record only starts the direction, three seconds after creation.
        {3, 100, 100, 0, 0, 0, 0, 0, 0, 0, 0},
        // Two seconds later: 50 new bytes in 2 s, 150 in all over the same 2 s.
        {2, 50, 150, 2, 2, 2, 2, 25, 75, 25, 0},
        {1, 10, 160, 1, 1, 2, 1.5, 10, 160.0 / 3, 17.5, 7.5},
        {4, 120, 280, 4, 1, 4, 7.0 / 3, 30, 40, 65.0 / 3, 70.0 / 9},
    };
    std::uint32_t records = 0;
    for (const ReceiveStep& step : steps) {
        SCOPED_TRACE("record " + std::to_string(records + 1));
        advance(step.advance);
        endpoint.recordBytesReceived(step.bytes);
        ++records;
        EXPECT_EQ(endpoint.getNoOfReceives(), records);
        EXPECT_EQ(endpoint.getBytesReceived(), step.bytesReceived);
        EXPECT_DOUBLE_EQ(endpoint.getInterArrivalTime(), step.interArrival);
        EXPECT_DOUBLE_EQ(endpoint.getMinInterArrivalTime(), step.minInterArrival);
        EXPECT_DOUBLE_EQ(endpoint.getMaxInterArrivalTime(), step.maxInterArrival);
        EXPECT_DOUBLE_EQ(endpoint.getAverageInterArrivalTime(), step.averageInterArrival);
        EXPECT_DOUBLE_EQ(endpoint.getInstantReceiveBandwidth(), step.instant);
        EXPECT_DOUBLE_EQ(endpoint.getAverageReceiveBandwidth(), step.average);
        EXPECT_DOUBLE_EQ(endpoint.getReceiveBandwidthWindowMean(), step.windowMean);
        EXPECT_DOUBLE_EQ(endpoint.getReceiveBandwidthDeviation(), step.windowDeviation);
        const TransferStatistics& s = endpoint.getStatistics();
        EXPECT_DOUBLE_EQ(s.firstReceiveTime, at(3));
        EXPECT_DOUBLE_EQ(s.lastReceiveTime, at(elapsed));
        EXPECT_DOUBLE_EQ(s.lastReceiveRateTime, at(elapsed));
        EXPECT_EQ(s.bytesReceivedAtLastRate, step.bytesReceived);
        // The window gets its first value at the second record.
        EXPECT_EQ(s.receiveBandwidthWindowIndex, static_cast<int>(records - 1));
        EXPECT_DOUBLE_EQ(s.receiveBandwidthWindow[0], records > 1 ? 25 : 0);
        // Receiving leaves the send direction as it was created.
        EXPECT_EQ(endpoint.getNoOfSends(), 0u);
        EXPECT_DOUBLE_EQ(s.firstSendTime, created);
    }
}

// A sequence of records of one direction and its bandwidths at the end.
struct BandwidthCase {
    const char* name;
    std::vector<std::pair<double, int>> records;  // (seconds before, bytes)
    double instant;
    double average;  // NaN: not a number
};

void PrintTo(const BandwidthCase& c, std::ostream* os) { *os << c.name; }

class BandwidthTest : public TransferStatisticsTest,
                      public ::testing::WithParamInterface<BandwidthCase> {
protected:
    void expectAverage(double actual) const {
        if (std::isnan(GetParam().average)) {
            EXPECT_TRUE(std::isnan(actual)) << actual;
        } else {
            EXPECT_DOUBLE_EQ(actual, GetParam().average);
        }
    }
};

TEST_P(BandwidthTest, SendRecords) {
    TARNIKnet_tcpClient_c endpoint;
    for (const auto& [seconds, bytes] : GetParam().records) {
        advance(seconds);
        endpoint.recordBytesSent(bytes);
    }
    EXPECT_EQ(endpoint.getNoOfSends(), GetParam().records.size());
    EXPECT_DOUBLE_EQ(endpoint.getInstantSendBandwidth(), GetParam().instant);
    expectAverage(endpoint.getAverageSendBandwidth());
    EXPECT_DOUBLE_EQ(endpoint.getStatistics().firstSendTime, at(GetParam().records[0].first));
}

TEST_P(BandwidthTest, ReceiveRecords) {
    TARNIKnet_tcpClient_c endpoint;
    for (const auto& [seconds, bytes] : GetParam().records) {
        advance(seconds);
        endpoint.recordBytesReceived(bytes);
    }
    EXPECT_EQ(endpoint.getNoOfReceives(), GetParam().records.size());
    EXPECT_DOUBLE_EQ(endpoint.getInstantReceiveBandwidth(), GetParam().instant);
    expectAverage(endpoint.getAverageReceiveBandwidth());
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const BandwidthCase kBandwidthCases[] = {
    {"FirstRecordComputesNothing", {{3, 100}}, 0, 0},
    // No time since the first record: the average is divided by 0 seconds.
    {"SameInstantAsTheFirst", {{0, 100}, {0, 20}}, 0, kInfinity},
    {"ZeroBytesAtTheSameInstant", {{0, 0}, {0, 0}}, 0, kNaN},
    {"TwoSecondsApart", {{1, 100}, {2, 50}}, 25, 75},
    // The instantaneous figure keeps its value over a zero interval.
    {"SameInstantKeepsTheInstantFigure", {{1, 100}, {2, 50}, {0, 10}}, 25, 80},
    // 2^32 wraps: 4294967295 plus 2 is 1, and the interval still counts 2 bytes.
    {"TotalWrapsModulo2To32", {{1, INT_MAX}, {1, INT_MAX}, {1, 1}, {2, 2}}, 1, 1.0 / 4},
};

std::string bandwidthCaseName(const ::testing::TestParamInfo<BandwidthCase>& param) {
    return param.param.name;
}

INSTANTIATE_TEST_SUITE_P(Directions, BandwidthTest, ::testing::ValuesIn(kBandwidthCases),
                         bandwidthCaseName);

TEST_F(TransferStatisticsTest, ReceiveBandwidthWindowHoldsTheLatestHundredValues) {
    TARNIKnet_tcpClient_c endpoint;
    // Record n moves n bytes one second after the previous one, so from the
    // second record on its instantaneous bandwidth is n.
    for (int n = 1; n <= 101; ++n) {
        advance(1);
        endpoint.recordBytesReceived(n);
    }
    const TransferStatistics& s = endpoint.getStatistics();
    // The 101st record is the 100th to store a value: it fills slot 99.
    EXPECT_DOUBLE_EQ(s.receiveBandwidthWindow[99], 101);
    EXPECT_DOUBLE_EQ(s.receiveBandwidthWindow[0], 2);
    EXPECT_EQ(s.receiveBandwidthWindowIndex, 0);
    EXPECT_DOUBLE_EQ(endpoint.getReceiveBandwidthWindowMean(), 51.5);
    EXPECT_DOUBLE_EQ(endpoint.getReceiveBandwidthDeviation(), 25);
    EXPECT_DOUBLE_EQ(s.receiveBandwidthWindowSum, 5150);

    // The 102nd overwrites slot 0, the oldest value.
    advance(1);
    endpoint.recordBytesReceived(102);
    EXPECT_DOUBLE_EQ(s.receiveBandwidthWindow[0], 102);
    EXPECT_DOUBLE_EQ(s.receiveBandwidthWindow[1], 3);
    EXPECT_DOUBLE_EQ(s.receiveBandwidthWindow[99], 101);
    EXPECT_EQ(s.receiveBandwidthWindowIndex, 1);
    EXPECT_DOUBLE_EQ(endpoint.getReceiveBandwidthWindowMean(), 52.5);
    EXPECT_EQ(endpoint.getNoOfReceives(), 102u);
    EXPECT_DOUBLE_EQ(endpoint.getAverageInterArrivalTime(), 1);
}

TEST_F(TransferStatisticsTest, EveryEndpointClassCarriesTheSameBlock) {
    // All four made at the same instant and given the same records.
    std::vector<std::unique_ptr<TARNIKnet_socketbase_c>> endpoints;
    endpoints.push_back(std::make_unique<TARNIKnet_tcpClient_c>());
    endpoints.push_back(std::make_unique<TARNIKnet_blockingTcpClient_c>());
    endpoints.push_back(std::make_unique<TARNIKnet_tcpServer_c>());
    endpoints.push_back(std::make_unique<TARNIKnet_blockingTcpServer_c>());

    const auto forAll = [&](auto record) {
        for (auto& endpoint : endpoints) {
            record(*endpoint);
        }
    };
    forAll([](TARNIKnet_socketbase_c& e) { e.recordSample(-2); });
    advance(1);
    forAll([](TARNIKnet_socketbase_c& e) { e.recordBytesReceived(100); });
    forAll([](TARNIKnet_socketbase_c& e) { e.recordBytesSent(7); });
    forAll([](TARNIKnet_socketbase_c& e) { e.recordBytesSent(9); });  // same instant: infinity
    advance(2);
    forAll([](TARNIKnet_socketbase_c& e) { e.recordBytesReceived(50); });
    forAll([](TARNIKnet_socketbase_c& e) { e.recordSample(3); });

    const TransferStatistics& first = endpoints[0]->getStatistics();
    EXPECT_DOUBLE_EQ(first.instantReceiveBandwidth, 25);
    EXPECT_EQ(first.averageSendBandwidth, kInfinity);
    for (std::size_t i = 1; i < endpoints.size(); ++i) {
        SCOPED_TRACE("endpoint " + std::to_string(i));
        EXPECT_EQ(std::memcmp(&endpoints[i]->getStatistics(), &first, sizeof first), 0);
    }
}

}  // namespace
