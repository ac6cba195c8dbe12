// Transfer-rate measurement of one direction of a stream: bytes and time are counted in chunks,
// and the rate is reported to the application through peSendRate / peReceiveRate, at most every
// 400 ms.
#pragma once

#include <cstdint>

namespace sarvik {

class LogBase;
class ProgressMonitor;

class PerformanceMon {
public:
    enum Kind : int32_t { kOther = 0, kSend = 1, kReceive = 2 };

    PerformanceMon() = default;
    virtual ~PerformanceMon() = default;

    void setKind(int32_t kind) { m_kind = kind; }
    // Every count 0; a new chunk starts now.
    void resetPerformanceMon(LogBase &log);
    // A new chunk starts now; earlier chunks stay counted.
    void beginPerformanceChunk(LogBase &log);
    // Adds n bytes to the chunk and, with a monitor that reports to an event, may fire a rate event.
    void updatePerformance(uint32_t n, ProgressMonitor *pm, LogBase &log);
    // Fires a last rate event and folds the chunk into the totals.
    void endPerformanceChunk(ProgressMonitor *pm, LogBase &log);

    uint64_t getTotalBytes() const { return m_pastBytes + m_chunkBytes; }
    uint64_t getLastReportedRate() const { return m_lastReportedRate; }

private:
    void reset();
    bool tickWrapped(uint32_t now) const;
    // The overall rate in bytes per second; false for a rate that does not fit in 32 bits.
    bool computeRate(uint32_t now, uint64_t *rate) const;
    void fireRateEvent(ProgressMonitor *pm, uint32_t now, LogBase &log);

    uint64_t m_elapsedMs = 0;
    uint64_t m_pastBytes = 0;
    uint32_t m_chunkStartTick = 0;
    uint64_t m_chunkBytes = 0;
    uint32_t m_lastEventTick = 0;
    uint64_t m_lastReportedBytes = 0;
    uint64_t m_lastReportedRate = 0;
    uint32_t m_minEventIntervalMs = 400;
    int32_t m_kind = kOther;
};

} // namespace sarvik
