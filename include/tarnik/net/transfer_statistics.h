// The block of transfer figures that every endpoint carries: samples handed in
// by the caller, received bytes with inter-arrival times, sent bytes, their
// bandwidths and two moving windows of the latest 100 values.
#pragma once

#include <cstdint>

constexpr int kStatisticsWindowSize = 100;

struct TransferStatistics {
    double lastSample;
    double sampleSum;
    double minSample;
    double maxSample;
    double averageSample;
    std::uint32_t noOfSamples;
    std::uint32_t noOfSends;
    std::uint32_t noOfReceives;
    double interArrivalTime;
    double interArrivalTimeSum;
    double minInterArrivalTime;
    double maxInterArrivalTime;
    double averageInterArrivalTime;
    double lastReceiveTime;
    double lastUpdateTime;
    double lastSendRateTime;
    double lastReceiveRateTime;
    double firstSendTime;
    double firstReceiveTime;
    std::uint32_t bytesReceivedAtLastRate;
    std::uint32_t bytesSentAtLastRate;
    std::uint32_t bytesReceived;
    std::uint32_t bytesSent;
    double instantReceiveBandwidth;
    double instantSendBandwidth;
    double averageReceiveBandwidth;
    double averageSendBandwidth;
    double sampleWindowMean;
    double receiveBandwidthWindowMean;
    double sampleDeviation;
    double receiveBandwidthDeviation;
    double sampleWindow[kStatisticsWindowSize];
    double receiveBandwidthWindow[kStatisticsWindowSize];
    double sampleWindowSum;
    double receiveBandwidthWindowSum;
    std::int32_t sampleWindowIndex;
    std::int32_t receiveBandwidthWindowIndex;
};
