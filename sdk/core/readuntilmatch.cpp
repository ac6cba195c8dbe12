#include "sdk/core/readuntilmatch.h"

#include <new>

#include "sdk/core/bufferview.h"
#include "sdk/core/calldeadline.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/log.h"
#include "sdk/core/output.h"
#include "sdk/core/stringbuffer.h"

namespace sarvik {

namespace {

// Unmatched data beyond this is parked in blocks of its own, so received never grows by copying
// more than about a megabyte at a time.
constexpr uint32_t kParkAbove = 1048600;
constexpr uint32_t kMaxReadSize = 65536;
constexpr uint32_t kMaxLoggedBytes = 2000;
// Everything joins into one buffer whose size is 32-bit.
constexpr uint64_t kMaxTotal = 0xFFFFFFFFull - 64;

struct Found {
    uint32_t end = 0; // offset just after the match
    bool found = false;
};

// The match wins over the alternative even when the alternative occurs earlier.
Found findMatch(const uint8_t *p, uint32_t n, const uint8_t *match, uint32_t matchLen, const uint8_t *alt,
                uint32_t altLen) {
    Found f;
    const uint8_t *hit = DataBuffer::findBytesIn(p, n, match, matchLen);
    uint32_t len = matchLen;
    if (!hit && alt && altLen) {
        hit = DataBuffer::findBytesIn(p, n, alt, altLen);
        len = altLen;
    }
    if (hit) {
        f.found = true;
        f.end = static_cast<uint32_t>(hit - p) + len;
    }
    return f;
}

// The state of one call.
class RumCall {
public:
    RumCall(DataBufferView &view, DataBuffer &received, LogBase &log) : m_view(view), m_received(received), m_log(log) {
        m_parked.setOwnsObjects(true);
    }

    // Every unmatched byte, the parked ones too, goes back to the view for a later reader; received
    // holds them all as well.
    bool putBack() {
        bool ok = true;
        for (int i = 0; i < m_parked.getSize(); ++i)
            ok = m_view.appendDb(*static_cast<DataBuffer *>(m_parked.elementAt(i))) && ok;
        ok = m_view.appendDb(m_received) && ok;
        if (!ok) m_log.logError("Failed to keep the unmatched bytes for the next read.");
        join();
        return false;
    }

    uint64_t parkedSize() const { return m_parkedSize; }

    bool park(uint32_t maxMatch) {
        DataBuffer *block = new (std::nothrow) DataBuffer();
        if (!block) return false;
        const uint32_t capacity = m_received.getCapacity();
        block->takeFrom(m_received);
        if (!m_parked.appendObject(block)) {
            m_received.takeFrom(*block);
            delete block;
            return false;
        }
        // The last bytes stay in received, so a match that straddles the cut is still found.
        const uint32_t keep = maxMatch + 2 < block->getSize() ? maxMatch + 2 : block->getSize();
        if (!m_received.ensureCapacity(capacity) ||
            !m_received.append(block->getData() + block->getSize() - keep, keep))
            return false;
        block->shorten(keep);
        m_parkedSize += block->getSize();
        return true;
    }

    // Puts the parked blocks in front of received, in order.
    bool join() {
        if (m_parked.getSize() == 0) return true;
        DataBuffer tail;
        tail.takeFrom(m_received);
        if (!m_received.ensureCapacity(static_cast<size_t>(m_parkedSize + tail.getSize() + 32))) {
            m_received.takeFrom(tail);
            m_log.logError("dbReceived.append failed.");
            return false;
        }
        for (int i = 0; i < m_parked.getSize(); ++i) {
            DataBuffer *block = static_cast<DataBuffer *>(m_parked.elementAt(i));
            if (!m_received.appendDb(*block)) return false;
            block->clearAndFree();
        }
        return m_received.appendDb(tail);
    }

private:
    DataBufferView &m_view;
    DataBuffer &m_received;
    LogBase &m_log;
    ExtPtrArray m_parked;
    uint64_t m_parkedSize = 0;
};

// Serves the call from the bytes the connection already holds; true when the match was among them.
bool takeFromView(DataBufferView &view, const uint8_t *match, uint32_t matchLen, const uint8_t *alt, uint32_t altLen,
                  DataBuffer &received, bool *appendOk, LogBase &log) {
    const uint32_t n = view.getUnconsumedSize();
    const uint8_t *p = view.getUnconsumedData();
    if (!p || n == 0) return false;
    const Found f = findMatch(p, n, match, matchLen, alt, altLen);
    const uint32_t take = f.found ? f.end : n;
    *appendOk = received.append(p, take);
    if (!*appendOk) log.logError("dbReceived.append failed.");
    view.consume(take);
    return f.found;
}

void logUnmatched(const DataBuffer &received, LogBase &log) {
    if (!log.isVerbose() || received.getSize() == 0) return;
    log.logDataUint("nReceived", received.getSize());
    const uint32_t n = received.getSize() < kMaxLoggedBytes ? received.getSize() : kMaxLoggedBytes;
    StringBuffer sb;
    (void)sb.appendN(received.getData(), n); // log text
    log.logDataBracketed("receivedData", sb.getString());
}

// The call's time ran out before the match came: it says so, and the bytes wait for the next reader.
bool timedOut(RumCall &call, const DataBuffer &received, uint32_t timeoutMs, LogBase &log) {
    log.logError("Timed out waiting for the string to read until.");
    log.logDataUint("timeoutMs", timeoutMs);
    logUnmatched(received, log);
    return call.putBack();
}

} // namespace

bool ReadUntilMatchSrc::receiveBytes(DataBuffer &, uint32_t, uint32_t, bool *eofSeen, _svIoParams &, LogBase &) {
    if (eofSeen) *eofSeen = false;
    return false;
}

bool rumReceiveUntilMatchDb(ReadUntilMatchSrc &src, const uint8_t *match, uint32_t matchLen, const uint8_t *alt,
                            uint32_t altLen, DataBuffer &received, uint32_t readSize, uint32_t timeoutMs, int mode,
                            bool *eofOut, _svIoParams &io, LogBase &log) {
    if (eofOut) *eofOut = false;
    const uint32_t timeout = timeoutMs == kRumSourceDefaultTimeout ? 0 : timeoutMs == 0 ? kSixHoursMs : timeoutMs;
    if (!alt) altLen = 0;
    const uint32_t maxMatch = matchLen > altLen ? matchLen : altLen;
    received.clear();
    if (!match || matchLen == 0) {
        log.logError("No string to read until.");
        return false;
    }
    DataBufferView *view = src.getBufferedInput();
    if (!view) {
        log.logError("No buffer for reading until match.");
        return false;
    }

    bool appendOk = true;
    if (takeFromView(*view, match, matchLen, alt, altLen, received, &appendOk, log)) return appendOk;
    if (!appendOk) return false;

    RumCall call(*view, received, log);
    // Every receive comes out of the call's one time-out (the source's own default has none here).
    const CallDeadline deadline(timeout);
    for (bool first = true;; first = false) {
        if (!src.isConnected(log)) {
            call.putBack();
            if (log.isVerbose()) log.logInfo("No longer connected.");
            io.setConnectionClosed();
            return false;
        }
        if (io.isSshChannelEof()) {
            call.putBack();
            if (log.isVerbose()) log.logInfo("The EOF has been received on this connection.");
            return false;
        }
        if (!first && deadline.over()) {
            io.setTimedOut();
            return timedOut(call, received, timeoutMs, log);
        }
        const uint32_t searchFrom = received.getSize() > maxMatch ? received.getSize() - maxMatch : 0;
        bool eofSeen = false;
        const bool ok = src.receiveBytes(received, readSize, deadline.leftMs(), &eofSeen, io, log);
        if (io.isTimedOut()) return timedOut(call, received, timeoutMs, log);
        if (io.hasAnyError()) {
            logUnmatched(received, log);
            return call.putBack();
        }
        const Found f =
            findMatch(received.getData() + searchFrom, received.getSize() - searchFrom, match, matchLen, alt, altLen);
        if (f.found) {
            const uint32_t end = searchFrom + f.end;
            view->append(received.getData() + end, received.getSize() - end);
            received.shorten(received.getSize() - end);
            return call.join();
        }
        if (!ok) {
            log.logError("Failed to receive more bytes.");
            return call.putBack();
        }
        if (call.parkedSize() + received.getSize() > kMaxTotal) {
            log.logError("Too much data received without a match.");
            return call.putBack();
        }
        if (received.getSize() > kParkAbove && !call.park(maxMatch)) {
            log.logError("dbReceived.append failed.");
            return false;
        }
        const uint32_t grown = received.getSize() / 10 < kMaxReadSize ? received.getSize() / 10 : kMaxReadSize;
        if (grown > readSize) readSize = grown;
        if (eofSeen) {
            if (eofOut) *eofOut = true;
            // Under any mode but 2 the end of the stream is an answer: it carries everything received.
            // Under mode 2 it is a failure, and the bytes wait in the view like any unmatched ones.
            return mode != 2 ? call.join() : call.putBack();
        }
    }
}

bool rumReceiveUntilMatchSb(ReadUntilMatchSrc &src, StringBuffer &match, StringBuffer &out, uint32_t readSize,
                            uint32_t timeoutMs, int mode, bool *eofOut, _svIoParams &io, LogBase &log) {
    out.clearKeepMemory();
    DataBuffer db;
    const bool ok = rumReceiveUntilMatchDb(src, reinterpret_cast<const uint8_t *>(match.getString()), match.getSize(),
                                           nullptr, 0, db, readSize, timeoutMs, mode, eofOut, io, log);
    return (db.isEmpty() || out.takeDataBuffer(db)) && ok;
}

} // namespace sarvik
