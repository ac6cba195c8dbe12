// The progress events of work that runs outside the application's own call (tasks, background
// HTTP work). The work reports to a relay, never to the application's event object directly:
// AsyncProgressEvent forwards every event, keeps the last percentage and carries the abort
// request into the running work; EventHistorian forwards a selection and records events by name
// in an EventHistory that another thread may read while the work runs.
#pragma once

#include <cstdint>

#include "sdk/core/critsec.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/progress.h"

namespace sarvik {

class StringBuffer;

// (name, value) pairs appended and read under the history's lock.
class EventHistory : public SarvikCritSec {
public:
    EventHistory();
    ~EventHistory() override;

    void addEvent(const char *name, const char *value); // nothing when the pair cannot be made
    int getNumEvents();
    bool getEvent(int index, StringBuffer &name, StringBuffer &value);
    void clearEvents();

private:
    ExtPtrArray m_events; // StringPair
};

// Passes every event of the slots 7 to 26 on to a target event object unchanged; the relays
// below decide the rest.
class _svEventRelay : public ProgressEvent {
public:
    _svEventRelay() : m_target(nullptr) {}
    ~_svEventRelay() override = default;
    _svEventRelay(const _svEventRelay &) = delete;
    _svEventRelay &operator=(const _svEventRelay &) = delete;

    ProgressEvent *getTarget() const { return m_target; }

    void peTextData(const char *text) override;
    void peBinaryData(const void *data, uint32_t length) override;
    void peSendRate(uint64_t bytesSoFar, uint32_t bytesPerSec) override;
    void peReceiveRate(uint64_t bytesSoFar, uint32_t bytesPerSec) override;
    void peReserved11(const char *text, bool *abort) override;
    void peReserved12(uint32_t a, uint32_t b, uint32_t c) override;
    void peReserved13(const char *text, bool *abort) override;
    void peReserved14(const char *text, bool *abort) override;
    void peReserved15(uint32_t a, uint32_t b, uint32_t c) override;
    void peReserved16(const char *text, bool *abort) override;
    void peReserved17(const char *text, bool *abort) override;
    void peReserved18(const char *text, bool *abort) override;
    void peHttpChunked() override;
    void peHttpBeginReceive() override;
    void peHttpEndReceive(bool success) override;
    void peHttpBeginSend() override;
    void peHttpEndSend(bool success) override;
    void peHttpRedirect(const char *requestedUrl, const char *redirectUrl, bool *abort) override;
    void peReserved25(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e) override;
    void peEmailReceived(const char *t1, const char *t2, const char *t3, const char *t4, const char *t5, const char *t6,
                         int n) override;

protected:
    // Reaches the target only while it carries the event magic; what it throws is dropped.
    template <class Call> void forward(Call &&call) { callProgressEvent(m_target, call); }
    bool hasLiveTarget() const { return m_target && m_target->isValidEvent(); }

    ProgressEvent *m_target;
};

class AsyncProgressEvent : public _svEventRelay, public SarvikCritSec {
public:
    AsyncProgressEvent();
    ~AsyncProgressEvent() override;

    // Takes over the application's event object (null: none); a previous one is deleted.
    void setTarget(ProgressEvent *target);
    // With recording on, ProgressInfo events are kept in the history.
    void setRecord(bool on) { m_record = on; }
    uint32_t getLastPercent() const { return m_lastPercent; }
    EventHistory &history() { return m_history; }

    // The abort answers start from the relay's own abort flag: the application can add an abort,
    // never take the relay's back.
    void pePercentDone(unsigned percent, bool *abort) override;
    void peAbortCheck(bool *abort) override;
    void peProgressInfo(const char *name, const char *value) override;
    // Forwarded only for a live public object.
    void peTaskCompleted(ClsTask *task) override;
    void peReserved27(uint32_t a, uint32_t b, uint32_t c, bool *abort) override;
    void peReserved28(uint32_t a, bool *abort) override;
    void peReserved29(uint32_t a, uint32_t b, uint32_t c, bool *abort) override;
    void peReserved30(uint32_t a, uint32_t b, uint32_t c, bool *abort) override;
    void peReserved31(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, bool *abort) override;
    void peReserved32(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, uint32_t f, bool *abort) override;
    void peReserved33(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, uint32_t f) override;
    void peReserved34(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, uint32_t f, bool *abort) override;
    void peReserved35() override;
    void peReserved36() override;
    void peReserved37() override;
    void peReserved38() override;
    void peReserved39() override;
    void peReserved40() override;

private:
    template <class Call> void askAbort(bool *abort, Call &&call);

    EventHistory m_history;
    bool m_record;
    uint32_t m_lastPercent;
};

class EventHistorian : public _svEventRelay {
public:
    EventHistorian();
    ~EventHistorian() override;

    // The application's event object, not owned; null: none.
    void setTarget(ProgressEvent *target) { m_target = target; }
    // With recording on, percentages, ProgressInfo events and transfer rates are kept by name.
    void setRecord(bool on) { m_record = on; }
    // The abort answer given while there is no event object to ask.
    void setDefaultAbort(bool abort) { m_defaultAbort = abort; }
    uint32_t getLastPercent() const { return m_lastPercent; }
    EventHistory &history() { return m_history; }

    void pePercentDone(unsigned percent, bool *abort) override;
    void peAbortCheck(bool *abort) override;
    void peProgressInfo(const char *name, const char *value) override;
    void peTaskCompleted(ClsTask *task) override;
    void peTextData(const char *text) override;
    void peBinaryData(const void *data, uint32_t length) override;
    void peSendRate(uint64_t bytesSoFar, uint32_t bytesPerSec) override;
    void peReceiveRate(uint64_t bytesSoFar, uint32_t bytesPerSec) override;
    // The slots from 27 on keep the defaults: nothing of them reaches the application.

private:
    void recordRate(const char *countName, const char *rateName, uint64_t count, uint32_t rate);

    EventHistory m_history;
    bool m_record;
    bool m_defaultAbort;
    uint32_t m_lastPercent;
};

} // namespace sarvik
