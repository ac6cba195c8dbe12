// Holds one direction of a socket to a maximum number of bytes per second by sleeping before a
// transfer, over a sliding window of five one-second buckets.
#pragma once

#include <cstdint>

namespace sarvik {

class LogBase;
class ProgressMonitor;

struct BandwidthBucket {
    uint32_t startTick = 0; // 0: free
    int64_t bytes = 0;

    void clear() { startTick = 0, bytes = 0; }
};

class BandwidthThrottle {
public:
    static constexpr int kBuckets = 5;

    BandwidthThrottle() = default;
    virtual ~BandwidthThrottle() = default;

    void setMaxBytesPerSec(int64_t limit) { m_maxBytesPerSec = limit; }
    int64_t getMaxBytesPerSec() const { return m_maxBytesPerSec; }
    // Charges n bytes and sleeps until they fit the limit (at most 10 s); true when the
    // application aborted during the sleep.
    bool waitForBytes(uint32_t n, ProgressMonitor *pm, LogBase &log);
    // Corrects the bucket the last wait charged (a receive charges a full read before it knows
    // how much arrived); never below 0.
    void adjustCurrent(int64_t delta);
    // The bytes charged in the window (tests read it).
    int64_t chargedBytes() const;

private:
    // The bytes of the last five seconds and the start of the earliest bucket among them; buckets
    // that have aged out are freed on the way.
    int64_t recentBytes(uint32_t now, uint32_t *earliest);
    void clearAll();

    BandwidthBucket m_buckets[kBuckets];
    int32_t m_currentBucket = -1;
    int64_t m_maxBytesPerSec = 0;
};

} // namespace sarvik
