// Progress of long operations: the application's event interface (ProgressEvent), the monitor
// that turns byte counts into percent-done events, heartbeats and abort decisions for one call
// (ProgressMonitor), its stack holder, and a sleep that keeps checking for an abort.
#pragma once

#include <atomic>
#include <cstdint>

#include "sdk/core/objectbase.h"

namespace sarvik {

class LogBase;
class ClsTask;

// The callback interface of the application. Slot order and argument shapes are part of the
// interface: every implementation provides all of them. Handlers that answer an abort question
// set *abort; the defaults clear it. The system checks isValidEvent before every call and drops
// anything a handler throws.
class ProgressEvent : public NonRefCountedObj {
public:
    static constexpr uint32_t kMagic = 0x77109acd;

    ProgressEvent() : m_magic(kMagic), m_async(false), m_abort(false) {}
    ~ProgressEvent() override { m_magic = 0; }

    uint32_t heapSize() const override { return 0; }
    virtual void pePercentDone(unsigned percent, bool *abort);
    virtual void peAbortCheck(bool *abort);
    virtual void peProgressInfo(const char *name, const char *value);
    virtual void peTaskCompleted(ClsTask *task);
    virtual void peTextData(const char *text);
    virtual void peBinaryData(const void *data, uint32_t length);
    virtual void peSendRate(uint64_t bytesSoFar, uint32_t bytesPerSec);
    virtual void peReceiveRate(uint64_t bytesSoFar, uint32_t bytesPerSec);
    virtual void peReserved11(const char *text, bool *abort);
    virtual void peReserved12(uint32_t a, uint32_t b, uint32_t c);
    virtual void peReserved13(const char *text, bool *abort);
    virtual void peReserved14(const char *text, bool *abort);
    virtual void peReserved15(uint32_t a, uint32_t b, uint32_t c);
    virtual void peReserved16(const char *text, bool *abort);
    virtual void peReserved17(const char *text, bool *abort);
    virtual void peReserved18(const char *text, bool *abort);
    virtual void peHttpChunked();
    virtual void peHttpBeginReceive();
    virtual void peHttpEndReceive(bool success);
    virtual void peHttpBeginSend();
    virtual void peHttpEndSend(bool success);
    virtual void peHttpRedirect(const char *requestedUrl, const char *redirectUrl, bool *abort);
    virtual void peReserved25(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e);
    // The six header texts of a fetched e-mail and one number, as the mailbox reader passes them.
    virtual void peEmailReceived(const char *t1, const char *t2, const char *t3, const char *t4, const char *t5,
                                 const char *t6, int n);
    virtual void peReserved27(uint32_t a, uint32_t b, uint32_t c, bool *abort);
    virtual void peReserved28(uint32_t a, bool *abort);
    virtual void peReserved29(uint32_t a, uint32_t b, uint32_t c, bool *abort);
    virtual void peReserved30(uint32_t a, uint32_t b, uint32_t c, bool *abort);
    virtual void peReserved31(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, bool *abort);
    virtual void peReserved32(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, uint32_t f, bool *abort);
    virtual void peReserved33(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, uint32_t f);
    virtual void peReserved34(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, uint32_t f, bool *abort);
    virtual void peReserved35() {}
    virtual void peReserved36() {}
    virtual void peReserved37() {}
    virtual void peReserved38() {}
    virtual void peReserved39() {}
    virtual void peReserved40() {}

    // peProgressInfo with a number written in decimal.
    void progressInfoUint(const char *name, uint32_t value);
    void progressInfoInt64(const char *name, int64_t value);

    bool isValidEvent() const { return m_magic == kMagic; }
    bool isAsync() const { return m_async; }
    void setAsync(bool on) { m_async = on; }
    // An implementation sets this to ask every monitor reporting to it to stop.
    bool getAbortFlag() const { return m_abort.load(); }
    void setAbortFlag(bool on) { m_abort = on; }

private:
    uint32_t m_magic;
    bool m_async;
    std::atomic<bool> m_abort; // may be raised from another thread while the work runs
};

// Calls into the application's event when it is still valid; anything the handler throws is
// dropped, so application code never throws into the SDK.
template <class Call> void callProgressEvent(ProgressEvent *event, Call &&call) {
    if (!event || !event->isValidEvent()) return;
    try {
        call(*event);
    } catch (...) {}
}

// Whether the process is tearing down its background-task pool: asynchronous calls stop at their
// next abort check. Nothing in the SDK sets it yet.
bool isThreadPoolFinalizing();
void setThreadPoolFinalizing(bool on);

class ProgressMonitor : public SarvikObject {
public:
    // total below 0 counts as 0; scale below 10 becomes 100, above 100,000 becomes 100,000; without
    // an event the monitor reports to its own silent default event.
    ProgressMonitor(ProgressEvent *event, uint32_t heartbeatMs, uint32_t percentScale, int64_t total);
    ~ProgressMonitor() override;
    ProgressMonitor(const ProgressMonitor &) = delete;
    ProgressMonitor &operator=(const ProgressMonitor &) = delete;

    static ProgressMonitor *createNewObject(ProgressEvent *event, uint32_t heartbeatMs, uint32_t percentScale,
                                            int64_t total);

    ProgressEvent *getProgressEvent() const;
    int64_t getRemaining() const;
    int64_t getConsumed() const;
    int64_t getTotal() const { return isAlive() ? m_total : 0; }
    uint32_t getPercentScale() const { return m_percentScale; }
    uint32_t getHeartbeatMs() const { return m_heartbeatMs; }
    uint32_t getLastPercent() const { return m_lastPercent; }

    // scale × consumed ÷ total, both reduced by tens while the total exceeds 1,000,000; the full
    // scale when the total is 0 or less.
    uint32_t percentOf(int64_t consumed, int64_t total) const;

    // Counts the amount and fires PercentDone when the scaled percentage rose, else a heartbeat
    // when one is due. True when the operation is to stop.
    bool consumeProgress(int64_t amount, LogBase &log);
    bool consumeProgressNoHeartbeat(int64_t amount, LogBase &log);
    bool consumeProgressWithPercent(int64_t amount, LogBase &log);
    void setAmountConsumed(int64_t amount, bool *abort, LogBase &log);
    void addToTotal(uint32_t amount);
    // Starts a new run within the call: nothing consumed, not aborted, no percent reported yet.
    void progressReset(int64_t total, LogBase &log);
    // Ends a run: the percentage goes to the full scale.
    void consumeRemaining(LogBase &log);

    // The abort decision: the pool finalizing, the log's abort request, an earlier abort, the
    // event's own abort flag, then a heartbeat when one is due.
    bool abortCheck(LogBase &log);
    void heartbeat();
    bool isAborted(LogBase &log);

    void progressInfo(const char *name, const char *value);
    void progressInfoInt(const char *name, int value);
    void progressInfoInt64(const char *name, int64_t value);
    static void fireProgressInfo(ProgressEvent *event, const char *name, const char *value);

    // The SMTP and POP3 connection steps count nothing and report only heartbeats.
    void setSuppressPercent(bool on) { m_suppressPercent = on; }
    bool getSuppressPercent() const { return m_suppressPercent; }
    void setSuppressHeartbeat(bool on) { m_suppressHeartbeat = on; }
    // The mailbox reads report the full scale only through consumeRemaining.
    void setHoldFinalPercent(bool on) { m_holdFinalPercent = on; }
    bool getHoldFinalPercent() const { return m_holdFinalPercent; }

private:
    void firePercentDone(uint32_t percent, bool *abort);
    void fireAbortCheck(bool *abort);

    ProgressEvent m_defaultEvent;
    uint32_t m_lastPercent;
    ProgressEvent *m_event;
    bool m_async;
    bool m_aborted;
    uint32_t m_lastCallbackTick;
    int64_t m_total;
    int64_t m_consumed;
    uint32_t m_heartbeatMs;
    uint32_t m_percentScale;
    uint32_t m_lastHeartbeatTick;
    bool m_suppressPercent;
    bool m_suppressHeartbeat;
    bool m_holdFinalPercent;
};

// Holds the monitor of one public call on the caller's stack: a monitor exists only when the
// application passed an event object.
class ProgressMonitorPtr {
public:
    ProgressMonitorPtr(ProgressEvent *event, uint32_t heartbeatMs, uint32_t percentScale, int64_t total);
    ~ProgressMonitorPtr();
    ProgressMonitorPtr(const ProgressMonitorPtr &) = delete;
    ProgressMonitorPtr &operator=(const ProgressMonitorPtr &) = delete;

    ProgressMonitor *getPm();
    void consumeRemaining(LogBase &log);

private:
    ProgressMonitor *m_pm;
};

// Sleeps ms milliseconds. With a monitor the sleep runs in slices of at most 50 ms, each followed
// by an abort check, and ends early on an abort; true when it was cut short that way.
bool sleepWithAbortCheck(int32_t ms, ProgressMonitor *pm, LogBase &log);

} // namespace sarvik
