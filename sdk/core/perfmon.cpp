/*
 * Measures throughput as the bytes of finished chunks plus the running one, divided by the time
 * spent inside chunks, so that pauses between chunks do not lower the rate. A transfer calls
 * beginPerformanceChunk, then updatePerformance for each block, then endPerformanceChunk, which
 * moves the running bytes and time into the totals. Rates reach the application through the
 * monitor's event, and a tick counter that has wrapped restarts the whole measurement.
 */
#include "sdk/core/perfmon.h"

#include "platform/os/clock.h"
#include "sdk/core/clsbase.h"
#include "sdk/core/log.h"
#include "sdk/core/progress.h"

namespace sarvik {

namespace {

bool hasEvent(ProgressMonitor *pm) {
    return pm && pm->getProgressEvent();
}

} // namespace

void PerformanceMon::reset() {
    m_elapsedMs = m_pastBytes = m_chunkBytes = 0;
    m_lastReportedBytes = m_lastReportedRate = 0;
    m_lastEventTick = 0;
    m_chunkStartTick = platform::getTickCount();
}

void PerformanceMon::resetPerformanceMon(LogBase &log) {
    if (ClsBase::isVerboseProgress())
        log.logInfo(m_kind == kSend      ? "resetSendPerfMon"
                    : m_kind == kReceive ? "resetReceivePerfMon"
                                         : "resetPerformanceMon");
    reset();
}

void PerformanceMon::beginPerformanceChunk(LogBase &log) {
    if (ClsBase::isVerboseProgress()) log.logInfo("beginPerformanceChunk");
    m_lastEventTick = 0;
    m_chunkBytes = 0;
    m_chunkStartTick = platform::getTickCount();
}

// The 32-bit millisecond counter returns to 0 after about 49.7 days. A tick below a stored one
// reveals that, and the unsigned differences taken from it would be huge.
bool PerformanceMon::tickWrapped(uint32_t now) const {
    return now < m_chunkStartTick || now < m_lastEventTick;
}

bool PerformanceMon::computeRate(uint32_t now, uint64_t *rate) const {
    uint64_t ms = m_elapsedMs + (now - m_chunkStartTick);
    if (ms == 0) ms = 1;
    // The product is formed in 128 bits because bytes times 1000 can exceed 64. For example,
    // 3000000 bytes in 1500 ms give 2000000 bytes per second.
    const unsigned __int128 r = static_cast<unsigned __int128>(getTotalBytes()) * 1000u / ms;
    if (r >= (static_cast<unsigned __int128>(1) << 32)) return false;
    *rate = static_cast<uint64_t>(r);
    return true;
}

void PerformanceMon::fireRateEvent(ProgressMonitor *pm, uint32_t now, LogBase &log) {
    uint64_t rate = 0;
    if (!computeRate(now, &rate)) return;
    if (ClsBase::isVerboseProgress()) log.logDataInt64("bytesPerSec", static_cast<int64_t>(rate));
    const uint64_t total = getTotalBytes();
    // Unchanged figures are not sent twice, for instance when a chunk ends right after an update.
    if (total == m_lastReportedBytes && rate == m_lastReportedRate) return;
    const bool send = m_kind == kSend;
    if (ClsBase::isVerboseProgress()) log.logInfo(send ? "firing peSendRate" : "firing peReceiveRate");
    ProgressEvent *ev = pm->getProgressEvent();
    callProgressEvent(ev, [&](ProgressEvent &e) {
        if (send)
            e.peSendRate(total, static_cast<uint32_t>(rate));
        else
            e.peReceiveRate(total, static_cast<uint32_t>(rate));
    });
    pm->progressInfoInt64(send ? "SendByteCount" : "RcvByteCount", static_cast<int64_t>(total));
    pm->progressInfoInt64(send ? "SendBytesPerSec" : "RcvBytesPerSec", static_cast<int64_t>(rate));
    m_lastReportedBytes = total;
    m_lastReportedRate = rate;
}

void PerformanceMon::updatePerformance(uint32_t n, ProgressMonitor *pm, LogBase &log) {
    if (n == 0) return;
    if (ClsBase::isVerboseProgress())
        log.logDataInt64(m_kind == kSend      ? "updateSendPerf"
                         : m_kind == kReceive ? "updateReceivePerf"
                                              : "updatePerformance32",
                         n);
    m_chunkBytes += n;
    const uint32_t now = platform::getTickCount();
    if (!hasEvent(pm)) {
        if (tickWrapped(now)) {
            reset();
            return;
        }
        if (now == m_chunkStartTick) return;
        uint64_t rate = 0;
        if (computeRate(now, &rate)) {
            m_lastReportedBytes = getTotalBytes();
            m_lastReportedRate = rate;
        }
        return;
    }
    if (tickWrapped(now)) {
        resetPerformanceMon(log);
        return;
    }
    if (ClsBase::isVerboseProgress()) log.logInfo("checkFireEvent...");
    // With the 400 ms default, an event at tick 10000 silences an update at 10399, while one at
    // 10400 may fire. A stored tick of 0 lets a new chunk report early.
    if (now - m_lastEventTick < m_minEventIntervalMs) return;
    m_lastEventTick = now;
    if (now == m_chunkStartTick) return;
    fireRateEvent(pm, now, log);
}

void PerformanceMon::endPerformanceChunk(ProgressMonitor *pm, LogBase &log) {
    if (ClsBase::isVerboseProgress()) log.logInfo("endPerformanceChunk");
    if (!hasEvent(pm)) return;
    const uint32_t now = platform::getTickCount();
    fireRateEvent(pm, now, log);
    if (tickWrapped(now)) {
        resetPerformanceMon(log);
        return;
    }
    // Time and bytes move together, so the overall rate is unchanged: 500 ms past plus 250 ms
    // running become 750 ms past and 0 running.
    m_elapsedMs += now - m_chunkStartTick;
    m_pastBytes += m_chunkBytes;
    m_chunkBytes = 0;
    m_lastEventTick = 0;
    m_chunkStartTick = now;
}

} // namespace sarvik
