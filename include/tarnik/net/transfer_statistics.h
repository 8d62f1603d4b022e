// The block of transfer figures that every endpoint carries: samples handed in
// by the caller, received bytes with inter-arrival times, sent bytes, their
// bandwidths and two moving windows of the latest 100 values.
#pragma once

#include <cstdint>

constexpr int kStatisticsWindowSize = 100;

struct TransferStatistics {
    // Samples: values the caller hands in with recordSample, in its own unit.
    double lastSample;           // the latest sample, as given
    double sampleSum;            // sum of the absolute values of every sample
    double minSample;            // smallest sample, as given
    double maxSample;            // largest sample, as given (0 until one is larger)
    double averageSample;        // sampleSum over noOfSamples
    std::uint32_t noOfSamples;   // samples recorded
    std::uint32_t noOfSends;     // sends recorded (recordBytesSent)
    std::uint32_t noOfReceives;  // receives recorded
    // Times are seconds on the library's clock (getTimeInSeconds).
    double interArrivalTime;         // seconds between the last two receives
    double interArrivalTimeSum;      // sum of every inter-arrival time
    double minInterArrivalTime;      // shortest inter-arrival time
    double maxInterArrivalTime;      // longest inter-arrival time
    double averageInterArrivalTime;  // interArrivalTimeSum over noOfReceives - 1
    double lastReceiveTime;          // when the latest receive was recorded
    double lastUpdateTime;           // when any figure was last brought up to date
    double lastSendRateTime;         // when the instant send bandwidth was last taken
    double lastReceiveRateTime;      // when the instant receive bandwidth was last taken
    double firstSendTime;            // the first send (the block's start until then)
    double firstReceiveTime;         // the first receive (the block's start until then)
    // Byte counts wrap modulo 2^32.
    std::uint32_t bytesReceivedAtLastRate;  // bytesReceived when the rate was last taken
    std::uint32_t bytesSentAtLastRate;      // bytesSent when the rate was last taken
    std::uint32_t bytesReceived;            // bytes received in all
    std::uint32_t bytesSent;                // bytes sent in all
    // Bandwidths are bytes per second.
    double instantReceiveBandwidth;  // bytes since the previous receive over the time between
    double instantSendBandwidth;     // bytes since the previous send over the time between
    double averageReceiveBandwidth;  // bytesReceived over the seconds since firstReceiveTime
    double averageSendBandwidth;     // bytesSent over the seconds since firstSendTime
    // The windows: the latest kStatisticsWindowSize absolute values, a ring.
    double sampleWindowMean;            // mean of the samples in the window
    double receiveBandwidthWindowMean;  // mean of the instant receive bandwidths in the window
    double sampleDeviation;             // mean absolute deviation of the sample window
    double receiveBandwidthDeviation;   // mean absolute deviation of the bandwidth window
    double sampleWindow[kStatisticsWindowSize];            // the latest samples
    double receiveBandwidthWindow[kStatisticsWindowSize];  // the latest instant receive bandwidths
    double sampleWindowSum;                                // sum of the sample window
    double receiveBandwidthWindowSum;                      // sum of the bandwidth window
    std::int32_t sampleWindowIndex;                        // the slot the next sample takes
    std::int32_t receiveBandwidthWindowIndex;              // the slot the next bandwidth takes
};
