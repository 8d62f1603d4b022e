// The root of the endpoint classes: status and mode names, the transfer
// statistics block, host and address utilities and the multi-socket wait.
#pragma once

#include "tarnik/export.h"

#include <cstdint>

#include "tarnik/net/socket_types.h"
#include "tarnik/net/transfer_statistics.h"

// Marked as a whole, as are the other endpoint classes and the thread
// wrapper: a program's class derived from it needs its type information from
// the shared library. What is not offered is marked TARNIK_INTERNAL.
class TARNIK_API TARNIKnet_socketbase_c {
public:
    enum TransferMode { Blocking = 1, Immediate = 2 };

    // Results of transfers and probes. A positive result other than Ok is a
    // socket error number. There is no -5.
    enum TransferStatus {
        Ok = 1,
        NotOpen = -1,
        PeerClosed = -2,
        NoData = -3,
        TimedOut = -4,
        NotReadyToWrite = -6,
        NotReady = -7,
        ReadyToRead = -8,
        ReadyToWrite = -9,
        ReadyToReadAndWrite = -10,
    };

    // The time-out that means no limit.
    static constexpr int WaitForever = -1;

    // Opens nothing; starts the statistics block at the current clock reading.
    TARNIKnet_socketbase_c();
    virtual ~TARNIKnet_socketbase_c();

    // The endpoint's socket handle. The base, and so every listening endpoint,
    // prints "In Socketbase" and answers 0.
    virtual int socketHandle();

    // --- Host and address utilities (no endpoint needed) ---

    // This machine's canonical name into buffer (empty text when it has none).
    static void localHostName(char* buffer, int length);
    // The canonical name of a host: the reverse entry of its first address when
    // that differs from the name, otherwise the name itself.
    static void canonicalHostName(const char* name, char* buffer, int length);
    // This machine's first IPv4 address in network byte order; 0 on failure.
    static std::uint32_t localIP();
    // localIP() as dotted text into a buffer of at least 16 bytes.
    static void localIPText(char* buffer);
    // An address in network byte order as dotted text into a buffer of at least
    // 16 bytes; address 0 gives empty text.
    static void ipToText(std::uint32_t address, char* buffer);
    // A host name or dotted quad as dotted text: 1, or 0 with "?.?.?.?".
    static int hostToIPText(const char* host, char* ipText);

    // --- Multi-socket wait ---

    // Waits until at least one of the first 64 distinct handles of entries is
    // readable or the time-out (null: no limit) passes. 1 with a flag of 1 or
    // 0 written for every non-null entry; 0 on time-out or failure, flags
    // untouched.
    static int waitForReadable(TARNIKnet_socketbase_c** entries, int* flags, int count,
                               tarnik::TimeValue* timeout);

    // --- Transfer statistics: the caller records, the accessors read ---

    void recordSample(double sample);
    void recordBytesReceived(int bytes);
    void recordBytesSent(int bytes);

    double getLastSample() const { return statistics_.lastSample; }
    double getMinSample() const { return statistics_.minSample; }
    double getMaxSample() const { return statistics_.maxSample; }
    double getAverageSample() const { return statistics_.averageSample; }
    double getSampleWindowMean() const { return statistics_.sampleWindowMean; }
    double getSampleDeviation() const { return statistics_.sampleDeviation; }
    std::uint32_t getNoOfReceives() const { return statistics_.noOfReceives; }
    std::uint32_t getNoOfSends() const { return statistics_.noOfSends; }
    double getInterArrivalTime() const { return statistics_.interArrivalTime; }
    double getMinInterArrivalTime() const { return statistics_.minInterArrivalTime; }
    double getMaxInterArrivalTime() const { return statistics_.maxInterArrivalTime; }
    double getAverageInterArrivalTime() const { return statistics_.averageInterArrivalTime; }
    std::uint32_t getBytesReceived() const { return statistics_.bytesReceived; }
    std::uint32_t getBytesSent() const { return statistics_.bytesSent; }
    double getInstantReceiveBandwidth() const { return statistics_.instantReceiveBandwidth; }
    double getInstantSendBandwidth() const { return statistics_.instantSendBandwidth; }
    double getAverageReceiveBandwidth() const { return statistics_.averageReceiveBandwidth; }
    double getAverageSendBandwidth() const { return statistics_.averageSendBandwidth; }
    double getReceiveBandwidthWindowMean() const { return statistics_.receiveBandwidthWindowMean; }
    double getReceiveBandwidthDeviation() const { return statistics_.receiveBandwidthDeviation; }

    // The whole block, read-only, for inspection.
    const TransferStatistics& getStatistics() const { return statistics_; }

protected:
    // The messages of the three options that connections and listeners set.
    struct StreamOptionMessages {
        const char* noDelay;
        const char* reuseAddress;
        const char* linger;
    };
    // Sets TCP_NODELAY, the address's reuse and linger on for 1000 seconds,
    // in that order; a refused option prints its message and the next is set
    // anyway. A connection reuses its address (SO_REUSEADDR); a listener
    // takes the system's option for a server's address, which keeps other
    // programs off its port (the platform layer says which).
    TARNIK_INTERNAL static void setStreamOptions(int handle, bool listener,
                                                 const StreamOptionMessages& messages);
    // Linger on for 1000 seconds: false when refused.
    TARNIK_INTERNAL static bool setLingerOn(int handle);
    // Linger on for seconds (0 to 65535), or off: false when refused.
    TARNIK_INTERNAL static bool setLingerOption(int handle, bool on, int seconds);
    // The port the socket is bound to locally; 0 when it has none.
    TARNIK_INTERNAL static int localPortOf(int handle);
    // The receive (forRead) or send buffer size; a refusal prints its message.
    TARNIK_INTERNAL static void setBufferSize(int handle, bool forRead, int value);

    TARNIK_INTERNAL void initStatistics();
    TARNIK_INTERNAL void updateSampleWindow(double sample);
    TARNIK_INTERNAL void updateInstantReceiveBandwidth();
    TARNIK_INTERNAL void updateAverageReceiveBandwidth();
    TARNIK_INTERNAL void updateReceiveBandwidthWindow(double sample);
    TARNIK_INTERNAL void updateInstantSendBandwidth();
    TARNIK_INTERNAL void updateAverageSendBandwidth();

private:
    TransferStatistics statistics_;
};
