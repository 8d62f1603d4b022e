// The record operations and update steps of the transfer statistics block.
// Every step that reads the clock makes a fresh reading; comparisons are
// strict; byte totals wrap modulo 2^32.
#include <cmath>
#include <cstring>

#include "tarnik/net/socket_base.h"
#include "tarnik/runtime/clock.h"

namespace {

constexpr int kWindowLast = kStatisticsWindowSize - 1;

int nextSlot(int index) { return index == kWindowLast ? 0 : index + 1; }

// Sum, mean and mean absolute deviation of slots 0 to filled-1: two passes.
void summariseWindow(const double* window, int filled, double* sum, double* mean,
                     double* deviation) {
    double total = 0;
    for (int i = 0; i < filled; ++i) {
        total += window[i];
    }
    *sum = total;
    *mean = total / filled;
    double spread = 0;
    for (int i = 0; i < filled; ++i) {
        spread += std::fabs(window[i] - *mean);
    }
    *deviation = spread / filled;
}

// What the instantaneous bandwidth step of one direction reads and writes.
struct RateFigures {
    std::uint32_t records;  // before this record
    std::uint32_t total;    // bytes, this record's included
    double& firstTime;
    double& rateTime;
    std::uint32_t& mark;
    double& bandwidth;
};

// The first record of a direction only sets its first time; later ones give
// the bytes since the previous one per second, when any time has passed.
void updateInstantRate(double now, const RateFigures& f) {
    if (f.records == 0) {
        f.firstTime = now;
    } else {
        const double elapsed = now - f.rateTime;
        if (elapsed > 0) {
            const std::uint32_t moved = f.total - f.mark;  // modulo 2^32
            f.bandwidth = static_cast<double>(moved) / elapsed;
        }
    }
    f.mark = f.total;
    f.rateTime = now;
}

}  // namespace

void TARNIKnet_socketbase_c::initStatistics() {
    const double now = getTimeInSeconds();
    // Padding included, so that equal figures make equal blocks byte for byte.
    std::memset(&statistics_, 0, sizeof statistics_);
    statistics_.firstSendTime = now;
    statistics_.firstReceiveTime = now;
    statistics_.lastSendRateTime = now;
    statistics_.lastReceiveRateTime = now;
}

void TARNIKnet_socketbase_c::recordSample(double sample) {
    TransferStatistics& s = statistics_;
    if (s.noOfSamples == 0) {
        s.minSample = sample;
    }
    s.lastSample = sample;
    if (sample > s.maxSample) {
        s.maxSample = sample;
    }
    if (s.minSample > sample) {
        s.minSample = sample;
    }
    updateSampleWindow(sample);
}

void TARNIKnet_socketbase_c::updateSampleWindow(double sample) {
    TransferStatistics& s = statistics_;
    const double value = std::fabs(sample);
    const int filled =
        s.noOfSamples >= kStatisticsWindowSize ? kStatisticsWindowSize : s.sampleWindowIndex + 1;
    s.sampleSum += value;
    s.sampleWindow[s.sampleWindowIndex] = value;
    summariseWindow(s.sampleWindow, filled, &s.sampleWindowSum, &s.sampleWindowMean,
                    &s.sampleDeviation);
    s.noOfSamples += 1;
    s.averageSample = s.sampleSum / static_cast<double>(s.noOfSamples);
    s.sampleWindowIndex = nextSlot(s.sampleWindowIndex);
}

void TARNIKnet_socketbase_c::recordBytesReceived(int bytes) {
    TransferStatistics& s = statistics_;
    const double now = getTimeInSeconds();
    s.bytesReceived += static_cast<std::uint32_t>(bytes);
    if (s.noOfReceives == 0) {
        s.lastReceiveTime = now;
    } else {
        s.interArrivalTime = now - s.lastReceiveTime;
        if (s.noOfReceives == 1) {
            s.minInterArrivalTime = s.interArrivalTime;
        }
        s.interArrivalTimeSum += s.interArrivalTime;
        s.lastReceiveTime = now;
        if (s.interArrivalTime > s.maxInterArrivalTime) {
            s.maxInterArrivalTime = s.interArrivalTime;
        }
        if (s.minInterArrivalTime > s.interArrivalTime) {
            s.minInterArrivalTime = s.interArrivalTime;
        }
    }
    updateInstantReceiveBandwidth();
    updateAverageReceiveBandwidth();
}

void TARNIKnet_socketbase_c::updateInstantReceiveBandwidth() {
    TransferStatistics& s = statistics_;
    s.lastUpdateTime = getTimeInSeconds();
    updateInstantRate(s.lastUpdateTime,
                      {s.noOfReceives, s.bytesReceived, s.firstReceiveTime, s.lastReceiveRateTime,
                       s.bytesReceivedAtLastRate, s.instantReceiveBandwidth});
}

void TARNIKnet_socketbase_c::updateAverageReceiveBandwidth() {
    TransferStatistics& s = statistics_;
    if (s.noOfReceives != 0) {
        s.lastUpdateTime = getTimeInSeconds();
        // Unguarded on purpose: 0 seconds gives an IEEE infinity or NaN.
        s.averageReceiveBandwidth =
            static_cast<double>(s.bytesReceived) / (s.lastUpdateTime - s.firstReceiveTime);
    }
    updateReceiveBandwidthWindow(s.instantReceiveBandwidth);
}

void TARNIKnet_socketbase_c::updateReceiveBandwidthWindow(double sample) {
    TransferStatistics& s = statistics_;
    const double value = std::fabs(sample);
    if (s.noOfReceives != 0) {
        const int filled = s.noOfReceives > kStatisticsWindowSize
                               ? kStatisticsWindowSize
                               : s.receiveBandwidthWindowIndex + 1;
        s.receiveBandwidthWindow[s.receiveBandwidthWindowIndex] = value;
        summariseWindow(s.receiveBandwidthWindow, filled, &s.receiveBandwidthWindowSum,
                        &s.receiveBandwidthWindowMean, &s.receiveBandwidthDeviation);
    }
    s.noOfReceives += 1;
    if (s.noOfReceives > 1) {
        s.averageInterArrivalTime = s.interArrivalTimeSum / static_cast<double>(s.noOfReceives - 1);
        s.receiveBandwidthWindowIndex = nextSlot(s.receiveBandwidthWindowIndex);
    } else {
        s.averageInterArrivalTime = 0;
    }
}

void TARNIKnet_socketbase_c::recordBytesSent(int bytes) {
    TransferStatistics& s = statistics_;
    s.bytesSent += static_cast<std::uint32_t>(bytes);
    updateInstantSendBandwidth();
    updateAverageSendBandwidth();
    s.noOfSends += 1;
}

void TARNIKnet_socketbase_c::updateInstantSendBandwidth() {
    TransferStatistics& s = statistics_;
    s.lastUpdateTime = getTimeInSeconds();
    updateInstantRate(s.lastUpdateTime,
                      {s.noOfSends, s.bytesSent, s.firstSendTime, s.lastSendRateTime,
                       s.bytesSentAtLastRate, s.instantSendBandwidth});
}

void TARNIKnet_socketbase_c::updateAverageSendBandwidth() {
    TransferStatistics& s = statistics_;
    if (s.noOfSends != 0) {
        s.lastUpdateTime = getTimeInSeconds();
        // Unguarded on purpose: 0 seconds gives an IEEE infinity or NaN.
        s.averageSendBandwidth =
            static_cast<double>(s.bytesSent) / (s.lastUpdateTime - s.firstSendTime);
    }
}
