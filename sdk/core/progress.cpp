/*
 * Turns amounts of finished work into percent, heartbeat and information callbacks on a
 * ProgressEvent, and carries the application's wish to stop back to the working code.
 * consumeProgress counts towards m_total and fires a percent step or, after a silent interval, an
 * abort check. An abort given in either callback is kept in m_aborted until progressReset clears
 * it. Loops without countable work poll abortCheck instead, as sleepWithAbortCheck does. A monitor
 * that is no longer alive ignores the calls, and ProgressMonitorPtr ties a monitor's lifetime to a
 * scope.
 */
#include "sdk/core/progress.h"

#include <atomic>
#include <new>

#include "platform/os/clock.h"
#include "sdk/core/clsbase.h"
#include "sdk/core/log.h"
#include "sdk/core/oshelpers.h"
#include "sdk/core/stringbuffer.h"

namespace sarvik {

namespace {

// Atomic, so that one thread can set it while others poll it in abortCheck.
std::atomic<bool> g_threadPoolFinalizing{false};

constexpr uint32_t kDefaultScale = 100;
constexpr uint32_t kMinScale = 10;
constexpr uint32_t kMaxScale = 100000;
constexpr int32_t kSleepSliceMs = 50;

// The default callbacks write false, so an event that does not override them lets the work go on.
// A null pointer is accepted.
void clearAbort(bool *abort) {
    if (abort) *abort = false;
}

} // namespace

// ---- ProgressEvent defaults ----

void ProgressEvent::pePercentDone(unsigned, bool *abort) {
    clearAbort(abort);
}
void ProgressEvent::peAbortCheck(bool *abort) {
    clearAbort(abort);
}
void ProgressEvent::peProgressInfo(const char *, const char *) {}
void ProgressEvent::peTaskCompleted(ClsTask *) {}
void ProgressEvent::peTextData(const char *) {}
void ProgressEvent::peBinaryData(const void *, uint32_t) {}
void ProgressEvent::peSendRate(uint64_t, uint32_t) {}
void ProgressEvent::peReceiveRate(uint64_t, uint32_t) {}
void ProgressEvent::peReserved11(const char *, bool *abort) {
    clearAbort(abort);
}
void ProgressEvent::peReserved12(uint32_t, uint32_t, uint32_t) {}
void ProgressEvent::peReserved13(const char *, bool *abort) {
    clearAbort(abort);
}
void ProgressEvent::peReserved14(const char *, bool *abort) {
    clearAbort(abort);
}
void ProgressEvent::peReserved15(uint32_t, uint32_t, uint32_t) {}
void ProgressEvent::peReserved16(const char *, bool *abort) {
    clearAbort(abort);
}
void ProgressEvent::peReserved17(const char *, bool *abort) {
    clearAbort(abort);
}
void ProgressEvent::peReserved18(const char *, bool *abort) {
    clearAbort(abort);
}
void ProgressEvent::peHttpChunked() {}
void ProgressEvent::peHttpBeginReceive() {}
void ProgressEvent::peHttpEndReceive(bool) {}
void ProgressEvent::peHttpBeginSend() {}
void ProgressEvent::peHttpEndSend(bool) {}
void ProgressEvent::peHttpRedirect(const char *, const char *, bool *abort) {
    clearAbort(abort);
}
void ProgressEvent::peReserved25(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void ProgressEvent::peEmailReceived(const char *, const char *, const char *, const char *, const char *, const char *,
                                    int) {}
void ProgressEvent::peReserved27(uint32_t, uint32_t, uint32_t, bool *abort) {
    clearAbort(abort);
}
void ProgressEvent::peReserved28(uint32_t, bool *abort) {
    clearAbort(abort);
}
void ProgressEvent::peReserved29(uint32_t, uint32_t, uint32_t, bool *abort) {
    clearAbort(abort);
}
void ProgressEvent::peReserved30(uint32_t, uint32_t, uint32_t, bool *abort) {
    clearAbort(abort);
}
void ProgressEvent::peReserved31(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, bool *abort) {
    clearAbort(abort);
}
void ProgressEvent::peReserved32(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, bool *abort) {
    clearAbort(abort);
}
void ProgressEvent::peReserved33(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void ProgressEvent::peReserved34(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, bool *abort) {
    clearAbort(abort);
}

void ProgressEvent::progressInfoUint(const char *name, uint32_t value) {
    StringBuffer sb;
    (void)sb.appendUint(value); // a number fits the inline buffer
    ProgressMonitor::fireProgressInfo(this, name, sb.getString());
}

void ProgressEvent::progressInfoInt64(const char *name, int64_t value) {
    StringBuffer sb;
    (void)sb.appendInt64(value); // a number fits the inline buffer
    ProgressMonitor::fireProgressInfo(this, name, sb.getString());
}

bool isThreadPoolFinalizing() {
    return g_threadPoolFinalizing.load();
}
void setThreadPoolFinalizing(bool on) {
    g_threadPoolFinalizing.store(on);
}

// ---- ProgressMonitor ----

ProgressMonitor::ProgressMonitor(ProgressEvent *event, uint32_t heartbeatMs, uint32_t percentScale, int64_t total)
    : m_lastPercent(0), m_event(event ? event : &m_defaultEvent), m_async(event && event->isAsync()), m_aborted(false),
      m_lastCallbackTick(platform::getTickCount()), m_total(total < 0 ? 0 : total), m_consumed(0),
      m_heartbeatMs(heartbeatMs), m_percentScale(percentScale), m_lastHeartbeatTick(0), m_suppressPercent(false),
      m_suppressHeartbeat(false), m_holdFinalPercent(false) {
    // A scale below 10, 0 included, becomes 100 and not 10. With a scale of 1000, a reported 255
    // means 25.5 percent.
    if (m_percentScale < kMinScale)
        m_percentScale = kDefaultScale;
    else if (m_percentScale > kMaxScale)
        m_percentScale = kMaxScale;
}

// The event is not owned by the monitor, so it is dropped without being deleted.
ProgressMonitor::~ProgressMonitor() {
    m_event = nullptr;
}

ProgressMonitor *ProgressMonitor::createNewObject(ProgressEvent *event, uint32_t heartbeatMs, uint32_t percentScale,
                                                  int64_t total) {
    return new (std::nothrow) ProgressMonitor(event, heartbeatMs, percentScale, total);
}

// A live monitor returns an event even if it was created without one, because the constructor
// falls back to m_defaultEvent.
ProgressEvent *ProgressMonitor::getProgressEvent() const {
    return isAlive() ? m_event : nullptr;
}
int64_t ProgressMonitor::getRemaining() const {
    return isAlive() ? m_total - m_consumed : 0;
}
int64_t ProgressMonitor::getConsumed() const {
    return isAlive() ? m_consumed : 0;
}

uint32_t ProgressMonitor::percentOf(int64_t consumed, int64_t total) const {
    if (!isAlive()) return 0;
    if (total <= 0) return m_percentScale;
    if (consumed < 0) consumed = 0;
    // Dividing both by 10 keeps their ratio while the numbers shrink. With a scale of 100, 5000000
    // of 25000000 becomes 50000 of 250000 after two rounds, which gives 20.
    while (total > 1000000) {
        total /= 10;
        consumed /= 10;
    }
    // 128 bits: a consumed amount far beyond the total must not overflow.
    const unsigned __int128 p =
        static_cast<unsigned __int128>(m_percentScale) * static_cast<uint64_t>(consumed) / static_cast<uint64_t>(total);
    return static_cast<uint32_t>(p);
}

void ProgressMonitor::firePercentDone(uint32_t percent, bool *abort) {
    callProgressEvent(m_event, [&](ProgressEvent &e) { e.pePercentDone(percent, abort); });
}

void ProgressMonitor::fireAbortCheck(bool *abort) {
    callProgressEvent(m_event, [&](ProgressEvent &e) { e.peAbortCheck(abort); });
}

// Returns whether the work should stop, not whether the call succeeded, and makes at most one
// callback. With a total of 0 or with percent suppressed nothing is counted, but the heartbeat
// still runs.
bool ProgressMonitor::consumeProgress(int64_t amount, LogBase &log) {
    if (!isAlive()) return false;
    if (amount < 0) amount = 0;
    const bool verbose = ClsBase::isVerboseProgress();
    const bool counting = !m_suppressPercent && m_total > 0;
    if (verbose && counting) log.logDataInt64("consumeProgress", amount);

    uint32_t previous = 0, current = 0;
    if (counting) {
        previous = percentOf(m_consumed, m_total);
        // Both are at most 2^63 - 1, so the sum is checked before it is formed.
        m_consumed = amount > m_total - m_consumed ? m_total + 1 : m_consumed + amount;
        // An excess shows up as total + 1 and is then cut back: with 90 of 100 consumed, an amount
        // of 30 gives 101 and ends at 100.
        if (m_consumed > m_total) {
            if (verbose) {
                log.logError("Amount consumed is greater than the total.");
                log.logDataInt64("m_consumed64", m_consumed);
                log.logDataInt64("m_totalAmount64", m_total);
            }
            m_consumed = m_total;
        }
        current = percentOf(m_consumed, m_total);
    }

    bool abort = false;
    const uint32_t now = platform::getTickCount();
    // The test against m_lastPercent keeps reported values rising when addToTotal lowers the
    // percentage. If 50 of 100 was reported and the total grows to 200, the percentage drops to 25
    // and stays unreported until it passes 50.
    if (counting && current > previous && current > m_lastPercent) {
        m_lastCallbackTick = now;
        // The full value is held back here so that consumeRemaining can send it when the work is
        // really finished.
        if (!(m_holdFinalPercent && current == m_percentScale)) {
            m_lastPercent = current;
            if (verbose) log.logDataLong("percentDoneCB", static_cast<int32_t>(current));
            firePercentDone(current, &abort);
        }
    } else if (!m_suppressHeartbeat && m_heartbeatMs != 0 && now - m_lastCallbackTick > m_heartbeatMs) {
        // The interval counts from the last callback of either kind, so regular percent steps make
        // heartbeats unnecessary. Moving both ticks makes abortCheck wait a full interval as well.
        m_lastHeartbeatTick = m_lastCallbackTick = now;
        fireAbortCheck(&abort);
    }
    if (abort) m_aborted = true;
    return m_aborted;
}

// Percent callbacks can still fire and abort; just the abort check is held off. The old flag is
// put back, so a suppression set earlier survives the call.
bool ProgressMonitor::consumeProgressNoHeartbeat(int64_t amount, LogBase &log) {
    if (!isAlive()) return false;
    if (m_suppressPercent || amount < 0) return m_aborted;
    const bool saved = m_suppressHeartbeat;
    m_suppressHeartbeat = true;
    const bool aborted = consumeProgress(amount, log);
    m_suppressHeartbeat = saved;
    return aborted;
}

// Counts and reports this one amount even while percent reporting is suppressed.
bool ProgressMonitor::consumeProgressWithPercent(int64_t amount, LogBase &log) {
    if (!isAlive()) return false;
    const bool saved = m_suppressPercent;
    m_suppressPercent = false;
    const bool aborted = consumeProgress(amount, log);
    m_suppressPercent = saved;
    return aborted;
}

// Sets an absolute position, which may also go back; ground covered again is not reported, as
// m_lastPercent stays. *abortOut tells of an abort in this call alone, while an earlier one
// remains in m_aborted.
void ProgressMonitor::setAmountConsumed(int64_t amount, bool *abortOut, LogBase &log) {
    bool abort = false;
    if (abortOut) *abortOut = false;
    if (!isAlive()) return;
    if (amount < 0) amount = 0;
    const bool verbose = ClsBase::isVerboseProgress();
    if (verbose) log.logDataInt64("setAmountConsumed", amount);
    const uint32_t previous = percentOf(m_consumed, m_total);
    m_consumed = amount > m_total ? m_total : amount;
    const uint32_t current = percentOf(m_consumed, m_total);
    if (current > previous && current > m_lastPercent && !(m_holdFinalPercent && current == m_percentScale)) {
        m_lastPercent = current;
        if (verbose) log.logDataLong("setPercentDoneCB", static_cast<int32_t>(current));
        firePercentDone(current, &abort);
    }
    if (abort) m_aborted = true;
    if (abortOut) *abortOut = abort;
}

void ProgressMonitor::addToTotal(uint32_t amount) {
    if (isAlive()) m_total += amount;
}

// Prepares the monitor for another task; the scale, the heartbeat interval and the suppress flags
// stay.
void ProgressMonitor::progressReset(int64_t total, LogBase &log) {
    if (!isAlive()) return;
    if (ClsBase::isVerboseProgress()) log.logDataInt64("progressReset", total);
    m_consumed = 0;
    m_total = total < 0 ? 0 : total;
    m_aborted = false;
    m_lastPercent = 0;
}

void ProgressMonitor::consumeRemaining(LogBase &log) {
    if (!isAlive()) return;
    if (m_consumed < m_total) consumeProgressNoHeartbeat(m_total - m_consumed, log);
    // The held-back full value is sent now, even if nothing remained to consume. The work is over,
    // so the abort answer is ignored.
    if (m_holdFinalPercent) {
        m_lastCallbackTick = platform::getTickCount();
        if (ClsBase::isVerboseProgress()) log.logDataLong("consumeRemainingCB", static_cast<int32_t>(m_percentScale));
        bool ignored = false;
        firePercentDone(m_percentScale, &ignored);
    }
}

// Goes from the sources that need no callback to the one that does. A stop because of the thread
// pool or the event's own flag is returned but not stored in m_aborted, so isAborted does not show
// it.
bool ProgressMonitor::abortCheck(LogBase &log) {
    if (!isAlive()) return false;
    if (m_async && isThreadPoolFinalizing()) {
        log.logInfo("Aborting async method call because the thread pool is being finalized.");
        return true;
    }
    // The log's request is used up here and carried on in m_aborted, so later calls still see it.
    if (log.isAbortCurrent()) {
        m_aborted = true;
        log.setAbortCurrent(false);
        return true;
    }
    if (m_aborted) return true;
    if (m_event->isValidEvent() && m_event->getAbortFlag()) return true;
    if (m_heartbeatMs == 0) return false;
    const uint32_t now = platform::getTickCount();
    // A tick behind the stored one means the counter has wrapped, so the interval starts again
    // from the new value.
    if (now <= m_lastHeartbeatTick) {
        m_lastHeartbeatTick = now;
        return false;
    }
    if (now - m_lastHeartbeatTick >= m_heartbeatMs) {
        heartbeat();
        return m_aborted;
    }
    return false;
}

void ProgressMonitor::heartbeat() {
    if (!isAlive()) return;
    m_lastHeartbeatTick = m_lastCallbackTick = platform::getTickCount();
    // The callback writes straight into m_aborted, so it is skipped once that is set; otherwise an
    // event answering false would cancel the abort.
    if (!m_aborted) fireAbortCheck(&m_aborted);
}

// Makes no callback. A dead monitor counts as aborted here, whereas abortCheck returns false for
// it.
bool ProgressMonitor::isAborted(LogBase &log) {
    if (!isAlive()) {
        log.logError("Invalid ProgressMonitor Object!");
        return true;
    }
    if (log.isAbortCurrent()) {
        m_aborted = true;
        log.setAbortCurrent(false);
    }
    return m_aborted;
}

void ProgressMonitor::progressInfo(const char *name, const char *value) {
    if (isAlive()) fireProgressInfo(m_event, name, value);
}

void ProgressMonitor::progressInfoInt(const char *name, int value) {
    StringBuffer sb;
    (void)sb.appendInt(value); // a number fits the inline buffer
    progressInfo(name, sb.getString());
}

void ProgressMonitor::progressInfoInt64(const char *name, int64_t value) {
    StringBuffer sb;
    (void)sb.appendInt64(value); // a number fits the inline buffer
    progressInfo(name, sb.getString());
}

void ProgressMonitor::fireProgressInfo(ProgressEvent *event, const char *name, const char *value) {
    if (!name || !value) return;
    callProgressEvent(event, [&](ProgressEvent &e) { e.peProgressInfo(name, value); });
}

// ---- ProgressMonitorPtr ----

ProgressMonitorPtr::ProgressMonitorPtr(ProgressEvent *event, uint32_t heartbeatMs, uint32_t percentScale, int64_t total)
    : m_pm(event ? ProgressMonitor::createNewObject(event, heartbeatMs, percentScale, total < 0 ? 0 : total)
                 : nullptr) {}

ProgressMonitorPtr::~ProgressMonitorPtr() {
    SarvikObject::deleteObject(m_pm);
    m_pm = nullptr;
}

ProgressMonitor *ProgressMonitorPtr::getPm() {
    // A dead monitor is forgotten, not deleted, so callers have to test for null alone.
    if (m_pm && !m_pm->isAlive()) m_pm = nullptr;
    return m_pm;
}

void ProgressMonitorPtr::consumeRemaining(LogBase &log) {
    if (ProgressMonitor *pm = getPm()) pm->consumeRemaining(log);
}

// ---- Sleeping ----

bool sleepWithAbortCheck(int32_t ms, ProgressMonitor *pm, LogBase &log) {
    if (!pm) {
        sleepMs(ms);
        return false;
    }
    // Sleeps in slices with a check after each: 120 ms become 50, 50 and 20. A duration of 0 or
    // less returns false without a check.
    while (ms > 0) {
        sleepMs(ms < kSleepSliceMs ? ms : kSleepSliceMs);
        ms -= kSleepSliceMs;
        if (pm->abortCheck(log)) return true;
    }
    return false;
}

} // namespace sarvik
