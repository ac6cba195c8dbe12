/*
 * Relays progress events from running work to a target event object and, when recording is on,
 * stores some of them as name and value text. The base relay wraps each event in a small lambda
 * and hands it to forward, so the rule for reaching the target lives in one place. The two derived
 * relays override the events where recording, abort answers or argument checks matter. They differ
 * in ownership: AsyncProgressEvent deletes its target, while EventHistorian only borrows one. The
 * history has a lock of its own, so it can be read while events are still being added.
 */
#include "sdk/core/asyncprogress.h"

#include "sdk/core/clstask.h"
#include "sdk/core/keyedcollections.h"
#include "sdk/core/stringbuffer.h"

namespace sarvik {

// ---- EventHistory ----

EventHistory::EventHistory() {
    // The array owns its pairs, so clearEvents and the destructor need only empty it to free them.
    m_events.setOwnsObjects(true);
}

// Taking the lock makes destruction wait for a thread that is still inside one of the other
// methods.
EventHistory::~EventHistory() {
    CritSecExitor lock(this);
    m_events.removeAllObjects();
}

// The pair is built before the lock is taken, so a reader waits only for the append. An event that
// cannot be stored is dropped without a report to the caller.
void EventHistory::addEvent(const char *name, const char *value) {
    StringPair *pair = StringPair::createNewObject(name, value);
    if (!pair) return;
    CritSecExitor lock(this);
    // The array takes the pair over only when the append succeeds; on failure it is still ours and
    // would leak if not deleted here.
    if (!m_events.appendObject(pair)) SarvikObject::deleteObject(pair);
}

// The count holds only at the moment of the call: another thread may add or clear events before
// the caller gets to getEvent, so a false from getEvent must be expected.
int EventHistory::getNumEvents() {
    CritSecExitor lock(this);
    return m_events.getSize();
}

// Both outputs are emptied first, so when there is no pair at the index the caller gets false and
// two empty strings, not leftovers. If copying the value fails, name is already filled, so the
// outputs count only when the result is true.
bool EventHistory::getEvent(int index, StringBuffer &name, StringBuffer &value) {
    CritSecExitor lock(this);
    name.clear();
    value.clear();
    auto *pair = static_cast<StringPair *>(m_events.elementAt(index));
    return pair && name.append(pair->getKey()) && value.append(pair->getValue());
}

void EventHistory::clearEvents() {
    CritSecExitor lock(this);
    m_events.removeAllObjects();
}

// ---- _svEventRelay ----

void _svEventRelay::peTextData(const char *text) {
    forward([&](ProgressEvent &t) { t.peTextData(text); });
}
void _svEventRelay::peBinaryData(const void *data, uint32_t length) {
    forward([&](ProgressEvent &t) { t.peBinaryData(data, length); });
}
// AsyncProgressEvent uses the two rate events as they stand here; EventHistorian overrides them to
// record the figures first.
void _svEventRelay::peSendRate(uint64_t bytesSoFar, uint32_t bytesPerSec) {
    forward([&](ProgressEvent &t) { t.peSendRate(bytesSoFar, bytesPerSec); });
}
void _svEventRelay::peReceiveRate(uint64_t bytesSoFar, uint32_t bytesPerSec) {
    forward([&](ProgressEvent &t) { t.peReceiveRate(bytesSoFar, bytesPerSec); });
}
// The abort pointer goes straight to the target. Without a live target nothing writes to it, so
// the caller must set *abort before the call. The same holds for the other relayed events here
// that take one.
void _svEventRelay::peReserved11(const char *text, bool *abort) {
    forward([&](ProgressEvent &t) { t.peReserved11(text, abort); });
}
void _svEventRelay::peReserved12(uint32_t a, uint32_t b, uint32_t c) {
    forward([&](ProgressEvent &t) { t.peReserved12(a, b, c); });
}
void _svEventRelay::peReserved13(const char *text, bool *abort) {
    forward([&](ProgressEvent &t) { t.peReserved13(text, abort); });
}
void _svEventRelay::peReserved14(const char *text, bool *abort) {
    forward([&](ProgressEvent &t) { t.peReserved14(text, abort); });
}
void _svEventRelay::peReserved15(uint32_t a, uint32_t b, uint32_t c) {
    forward([&](ProgressEvent &t) { t.peReserved15(a, b, c); });
}
void _svEventRelay::peReserved16(const char *text, bool *abort) {
    forward([&](ProgressEvent &t) { t.peReserved16(text, abort); });
}
void _svEventRelay::peReserved17(const char *text, bool *abort) {
    forward([&](ProgressEvent &t) { t.peReserved17(text, abort); });
}
void _svEventRelay::peReserved18(const char *text, bool *abort) {
    forward([&](ProgressEvent &t) { t.peReserved18(text, abort); });
}
void _svEventRelay::peHttpChunked() {
    forward([&](ProgressEvent &t) { t.peHttpChunked(); });
}
void _svEventRelay::peHttpBeginReceive() {
    forward([&](ProgressEvent &t) { t.peHttpBeginReceive(); });
}
void _svEventRelay::peHttpEndReceive(bool success) {
    forward([&](ProgressEvent &t) { t.peHttpEndReceive(success); });
}
void _svEventRelay::peHttpBeginSend() {
    forward([&](ProgressEvent &t) { t.peHttpBeginSend(); });
}
void _svEventRelay::peHttpEndSend(bool success) {
    forward([&](ProgressEvent &t) { t.peHttpEndSend(success); });
}
void _svEventRelay::peHttpRedirect(const char *requestedUrl, const char *redirectUrl, bool *abort) {
    forward([&](ProgressEvent &t) { t.peHttpRedirect(requestedUrl, redirectUrl, abort); });
}
void _svEventRelay::peReserved25(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e) {
    forward([&](ProgressEvent &t) { t.peReserved25(a, b, c, d, e); });
}
void _svEventRelay::peEmailReceived(const char *t1, const char *t2, const char *t3, const char *t4, const char *t5,
                                    const char *t6, int n) {
    forward([&](ProgressEvent &t) { t.peEmailReceived(t1, t2, t3, t4, t5, t6, n); });
}

// ---- AsyncProgressEvent ----

AsyncProgressEvent::AsyncProgressEvent() : m_record(false), m_lastPercent(0) {
    setAsync(true);
}

// Clearing the target through setTarget deletes the owned event object under the same lock and
// checks as a replacement.
AsyncProgressEvent::~AsyncProgressEvent() {
    setTarget(nullptr);
}

void AsyncProgressEvent::setTarget(ProgressEvent *target) {
    CritSecExitor lock(this);
    // Setting the same object again must stop here, or it would be deleted below and then stored
    // as the new target.
    if (m_target == target) return;
    // An object that no longer carries the event magic is forgotten without being deleted.
    if (m_target && m_target->isValidEvent()) delete m_target;
    m_target = target;
}

// The target answers into a local that starts as false, and the result is that answer or the
// relay's own flag: with the flag set and a target answering false, *abort becomes true. Without a
// live target the flag alone decides. The flag is read after the call, so an abort requested
// during the callback counts too. A null abort still delivers the event.
template <class Call> void AsyncProgressEvent::askAbort(bool *abort, Call &&call) {
    bool answer = false;
    callProgressEvent(m_target, [&](ProgressEvent &target) { call(target, &answer); });
    if (abort) *abort = getAbortFlag() || answer;
}

void AsyncProgressEvent::pePercentDone(unsigned percent, bool *abort) {
    // Stored before the target is called, so a handler that asks for the last percentage gets the
    // one being reported.
    m_lastPercent = percent;
    askAbort(abort, [&](ProgressEvent &t, bool *answer) { t.pePercentDone(percent, answer); });
}

void AsyncProgressEvent::peAbortCheck(bool *abort) {
    askAbort(abort, [&](ProgressEvent &t, bool *answer) { t.peAbortCheck(answer); });
}

void AsyncProgressEvent::peProgressInfo(const char *name, const char *value) {
    // Recording does not depend on a target, so the history fills even when nobody listens.
    if (m_record) m_history.addEvent(name, value);
    forward([&](ProgressEvent &t) { t.peProgressInfo(name, value); });
}

void AsyncProgressEvent::peTaskCompleted(ClsTask *task) {
    if (!task || !task->isValidObject()) return;
    forward([&](ProgressEvent &t) { t.peTaskCompleted(task); });
}

// From here on the abort pointer is handed to the target directly, not through askAbort, so the
// relay's own flag is not merged into the answer.
void AsyncProgressEvent::peReserved27(uint32_t a, uint32_t b, uint32_t c, bool *abort) {
    forward([&](ProgressEvent &t) { t.peReserved27(a, b, c, abort); });
}
void AsyncProgressEvent::peReserved28(uint32_t a, bool *abort) {
    forward([&](ProgressEvent &t) { t.peReserved28(a, abort); });
}
void AsyncProgressEvent::peReserved29(uint32_t a, uint32_t b, uint32_t c, bool *abort) {
    forward([&](ProgressEvent &t) { t.peReserved29(a, b, c, abort); });
}
void AsyncProgressEvent::peReserved30(uint32_t a, uint32_t b, uint32_t c, bool *abort) {
    forward([&](ProgressEvent &t) { t.peReserved30(a, b, c, abort); });
}
void AsyncProgressEvent::peReserved31(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, bool *abort) {
    forward([&](ProgressEvent &t) { t.peReserved31(a, b, c, d, e, abort); });
}
void AsyncProgressEvent::peReserved32(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, uint32_t f,
                                      bool *abort) {
    forward([&](ProgressEvent &t) { t.peReserved32(a, b, c, d, e, f, abort); });
}
void AsyncProgressEvent::peReserved33(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, uint32_t f) {
    forward([&](ProgressEvent &t) { t.peReserved33(a, b, c, d, e, f); });
}
void AsyncProgressEvent::peReserved34(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, uint32_t f,
                                      bool *abort) {
    forward([&](ProgressEvent &t) { t.peReserved34(a, b, c, d, e, f, abort); });
}
// Slots 35 to 40 carry no arguments and ask for no abort answer.
void AsyncProgressEvent::peReserved35() {
    forward([&](ProgressEvent &t) { t.peReserved35(); });
}
void AsyncProgressEvent::peReserved36() {
    forward([&](ProgressEvent &t) { t.peReserved36(); });
}
void AsyncProgressEvent::peReserved37() {
    forward([&](ProgressEvent &t) { t.peReserved37(); });
}
void AsyncProgressEvent::peReserved38() {
    forward([&](ProgressEvent &t) { t.peReserved38(); });
}
void AsyncProgressEvent::peReserved39() {
    forward([&](ProgressEvent &t) { t.peReserved39(); });
}
void AsyncProgressEvent::peReserved40() {
    forward([&](ProgressEvent &t) { t.peReserved40(); });
}

// ---- EventHistorian ----

EventHistorian::EventHistorian() : m_record(false), m_defaultAbort(false), m_lastPercent(0) {}

EventHistorian::~EventHistorian() {
    m_target = nullptr; // the application's, not ours
}

// With recording on, 42 percent is kept as the pair "PercentDone", "42", whether or not there is a
// target.
void EventHistorian::pePercentDone(unsigned percent, bool *abort) {
    if (m_record) {
        StringBuffer sb;
        (void)sb.appendInt(static_cast<int32_t>(percent)); // a number fits the inline buffer
        m_history.addEvent("PercentDone", sb.getString());
    }
    m_lastPercent = percent;
    // Checked before forwarding because forward would leave *abort unwritten without a live
    // target. Once there is one, its answer counts and the default is not used.
    if (!hasLiveTarget()) {
        if (abort) *abort = m_defaultAbort;
        return;
    }
    forward([&](ProgressEvent &t) { t.pePercentDone(percent, abort); });
}

// Answers as pePercentDone does, but adds nothing to the history even with recording on.
void EventHistorian::peAbortCheck(bool *abort) {
    if (!hasLiveTarget()) {
        if (abort) *abort = m_defaultAbort;
        return;
    }
    forward([&](ProgressEvent &t) { t.peAbortCheck(abort); });
}

void EventHistorian::peProgressInfo(const char *name, const char *value) {
    if (m_record) m_history.addEvent(name, value);
    ProgressMonitor::fireProgressInfo(m_target, name, value);
}

// Each report becomes two entries, the count and then the rate: 1500 bytes at 300 per second gives
// "SendByteCount" "1500" and "SendBytesPerSec" "300". Each entry takes the history's lock
// separately, so a reader may see the count before its rate is there.
void EventHistorian::recordRate(const char *countName, const char *rateName, uint64_t count, uint32_t rate) {
    if (!m_record) return;
    StringBuffer sb; // numbers fit its inline buffer
    (void)sb.appendInt64(static_cast<int64_t>(count));
    m_history.addEvent(countName, sb.getString());
    // The buffer is reused; without this the rate in that example would be recorded as "1500300".
    sb.clear();
    (void)sb.appendUint(rate);
    m_history.addEvent(rateName, sb.getString());
}

void EventHistorian::peSendRate(uint64_t bytesSoFar, uint32_t bytesPerSec) {
    recordRate("SendByteCount", "SendBytesPerSec", bytesSoFar, bytesPerSec);
    forward([&](ProgressEvent &t) { t.peSendRate(bytesSoFar, bytesPerSec); });
}

// Uses its own pair of names, so one history can hold both directions and still tell them apart.
void EventHistorian::peReceiveRate(uint64_t bytesSoFar, uint32_t bytesPerSec) {
    recordRate("RecvByteCount", "RecvBytesPerSec", bytesSoFar, bytesPerSec);
    forward([&](ProgressEvent &t) { t.peReceiveRate(bytesSoFar, bytesPerSec); });
}

void EventHistorian::peTaskCompleted(ClsTask *task) {
    if (task) forward([&](ProgressEvent &t) { t.peTaskCompleted(task); });
}
// A null text is dropped here, where the base relay would pass it on.
void EventHistorian::peTextData(const char *text) {
    if (text) forward([&](ProgressEvent &t) { t.peTextData(text); });
}
// Only the pointer is checked: a non-null pointer with length 0 is still forwarded.
void EventHistorian::peBinaryData(const void *data, uint32_t length) {
    if (data) forward([&](ProgressEvent &t) { t.peBinaryData(data, length); });
}
} // namespace sarvik
