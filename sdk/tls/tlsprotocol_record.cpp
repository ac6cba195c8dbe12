// The engine's record layer (RFC 5246 §6, RFC 8446 §5): reading one record and removing its
// protection, and dispatching what arrives: alerts (§7.2), ChangeCipherSpec, handshake and
// application data. The sending side is in tlsprotocol_send.cpp.

#include "sdk/tls/tlsprotocol.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "platform/os/clock.h"
#include "sdk/core/calldeadline.h"
#include "sdk/core/log.h"
#include "sdk/net/socketparams.h"
#include "sdk/net/tlsendpoint.h"
#include "sdk/tls/tlsversions.h"

namespace sarvik {

namespace {

struct AlertText {
    int code;
    const char *text;
};

const AlertText kAlertTexts[] = {
    {0, "close notify"},
    {10, "unexpected message"},
    {20, "bad record mac"},
    {21, "decryption failed"},
    {22, "record overflow"},
    {30, "decompression failure"},
    {40, "handshake failure"},
    {42, "bad certificate"},
    {43, "unsupported certificate"},
    {44, "certificate revoked"},
    {45, "certificate expired"},
    {46, "certificate unknown"},
    {47, "illegal parameter"},
    {48, "unknown certificate authority"},
    {49, "access denied"},
    {50, "decode error"},
    {51, "decrypt error"},
    {60, "export restriction"},
    {70, "protocol version"},
    {71, "insufficient security"},
    {80, "internal error"},
    {86, "inappropriate fallback"},
    {90, "user canceled"},
    {100, "no renegotiation"},
    {112, "SNI unrecognized name"},
};

} // namespace

void TlsProtocol::logTlsAlert(int level, int description, LogBase &log) {
    if (description == kAlertCloseNotify && !log.isVerbose()) return;
    LogContextExitor ctx(log, "TlsAlert", true);
    if (level == 1)
        log.logData("level", "warning");
    else if (level == 2)
        log.logData("level", "fatal");
    else
        log.logDataLong("level", level);
    for (const AlertText &a : kAlertTexts) {
        if (a.code == description) {
            log.logData("descrip", a.text);
            return;
        }
    }
    log.logDataLong("descrip", description);
}

// ---------------------------------------------------------------------------------------------
// The reading turn

namespace {

// The longest a closer waits for the reader it woke.
const uint32_t kStopReaderWaitMs = 10000;

} // namespace

TlsProtocol::ReadTurn::ReadTurn(TlsProtocol &engine, uint32_t callTimeoutMs, SocketParams &sp, LogBase &log)
    : m_engine(engine), m_held(false) {
    EngineLock lock(engine);
    if (engine.m_readStop.load() != ReadStop::None) {
        engine.stoppedByAnotherThread(sp, log);
        return;
    }
    if (engine.m_readDepth > 0 && engine.m_reader != std::this_thread::get_id()) {
        log.logError("Another thread is reading this TLS connection.");
        sp.clearResults();
        return;
    }
    if (engine.m_readDepth++ == 0) {
        engine.m_reader = std::this_thread::get_id();
        engine.m_callDeadline = CallDeadline(callTimeoutMs);
    }
    m_held = true;
}

TlsProtocol::ReadTurn::~ReadTurn() {
    if (!m_held) return;
    EngineLock lock(m_engine);
    if (--m_engine.m_readDepth > 0) return;
    m_engine.m_reader = std::thread::id();
    m_engine.releaseReadBuffers();
}

bool TlsProtocol::stoppedByAnotherThread(SocketParams &sp, LogBase &log) const {
    log.logError(m_readStop.load() == ReadStop::Interrupted
                     ? "Another thread stopped the receiving of this TLS connection."
                     : "This TLS connection was closed by another thread.");
    sp.clearResults();
    sp.setConnectionClosed();
    return false;
}

bool TlsProtocol::readByAnotherThread() {
    EngineLock lock(*this);
    return m_readDepth > 0 && m_reader != std::this_thread::get_id();
}

bool TlsProtocol::stopReader(TlsEndpoint &ep, LogBase &log) {
    {
        // Under the lock a reader takes its turn under: one that comes after this finds the stop.
        EngineLock lock(*this);
        m_readStop.store(ReadStop::Closing);
    }
    if (!readByAnotherThread()) return true;
    // A reader blocked in the socket returns at once; one between records sees the stop.
    ep.interruptReceive();
    const uint32_t start = platform::getTickCount();
    while (readByAnotherThread()) {
        if (platform::getTickCount() - start >= kStopReaderWaitMs) {
            log.logError("Another thread still reads this TLS connection.");
            return false;
        }
        platform::sleepMs(5);
    }
    return true;
}

void TlsProtocol::interruptReader(TlsEndpoint &ep) {
    {
        EngineLock lock(*this);
        ReadStop none = ReadStop::None;
        (void)m_readStop.compare_exchange_strong(none, ReadStop::Interrupted);
    }
    ep.interruptReceive();
}

// ---------------------------------------------------------------------------------------------
// Reading

void TlsProtocol::releaseReadBuffers() {
    m_record.content.secureClearAndFree();
    if (m_currentRead) m_currentRead->releaseFragmentBlock();
}

bool TlsProtocol::keepPartialRecord(TlsEndpoint &ep, const uint8_t *header, uint32_t headerLen, SocketParams &sp,
                                    LogBase &log) {
    // A read that timed out (or was aborted) leaves the connection sound: what it took of the record
    // is read again first by the next one. A connection that failed keeps nothing.
    if (sp.m_fatalError || sp.m_connectionClosed) return false;
    const DataBuffer &body = m_record.content;
    (void)ep.putBack(header, headerLen, body.getData(), body.getSize(), log);
    return false;
}

bool TlsProtocol::readTlsRecord(TlsEndpoint &ep, uint32_t timeoutMs, SocketParams &sp, LogBase &log) {
    m_record.reset();
    // The header and the body together within the time-out.
    const CallDeadline deadline(timeoutMs);
    uint8_t h[5];
    uint32_t got = sizeof h;
    bool ok;
    {
        IoUnlock unlock(*this);
        ok = ep.receiveAhead(h, &got, deadline.leftMs(), sp, log);
    }
    if (m_readStop.load() != ReadStop::None) return stoppedByAnotherThread(sp, log);
    if (!ok || got < sizeof h) {
        if (!(sp.isTimeoutOnly() && !sp.m_logTimeouts)) {
            log.logError("Failed to read beginning of SSL/TLS record.");
            log.logDataUint("dbSize", got);
            log.logDataUint("idleTimeoutMs", timeoutMs);
            sp.logResults("readTlsRecord", log);
            log.logError("A firewall or proxy between here and the server can cause this by dropping the connection.");
        }
        return keepPartialRecord(ep, h, got, sp, log);
    }
    if ((h[0] & 0x80) && h[2] == 1) {
        log.logError("Received SSL 2.0 ClientHello.");
        log.logError("Cannot accept SSL 2.0 connections.");
        sendFatalAlert(sp, kAlertInsufficientSecurity, ep, log);
        sp.m_connectFailReason = 125;
        return false;
    }
    m_record.contentType = h[0];
    m_record.major = h[1];
    m_record.minor = h[2];
    const uint32_t length = static_cast<uint32_t>(h[3]) << 8 | h[4];
    const bool tls13 = negotiatedTls13();
    const uint32_t maxLength = tls13 ? kTlsMaxCiphertext13 : kTlsMaxCiphertext12;
    if (log.diag(LogDiag::TlsHandshake) && m_record.contentType != kTlsApplicationData) {
        StringBuffer line;
        appendRecordVersionText(m_record.major, m_record.minor, line);
        (void)line.append(", ");
        appendContentTypeText(m_record.contentType, line);
        (void)(line.append(", sz=") && line.appendUint(length));
        log.logInfo(line.getString());
    }
    // Bytes that start no record (a server answering in its plain-text protocol after accepting
    // STARTTLS) are refused at once, not read as a length and waited for.
    if (m_record.contentType < kTlsChangeCipherSpec || m_record.contentType > kTlsApplicationData)
        return refuseRecordType(h, ep, sp, log);
    if (length > maxLength) {
        log.logError("TLS record length is above the maximum.");
        log.logDataUint("recordLength", length);
        sendFatalAlert(sp, kAlertRecordOverflow, ep, log);
        return false;
    }
    {
        IoUnlock unlock(*this);
        ok = ep.receiveN(length, m_record.content, deadline.leftMs(), sp, log);
    }
    if (m_readStop.load() != ReadStop::None) return stoppedByAnotherThread(sp, log);
    if (!ok || m_record.content.getSize() != length) {
        if (!(sp.isTimeoutOnly() && !sp.m_logTimeouts)) {
            log.logError("Failed to read TLS record (2)");
            log.logDataUint("msgLen", length);
            log.logDataUint("nReadNBytes", m_record.content.getSize());
        }
        return keepPartialRecord(ep, h, sizeof h, sp, log);
    }
    // TLS 1.3's compatibility ChangeCipherSpec is never protected and has no sequence number.
    if (m_record.contentType == kTlsChangeCipherSpec && tls13) return true;
    if (m_currentRead == nullptr) {
        log.logError("No incoming security params.");
        return false;
    }
    int failReason = 0;
    const int result = m_currentRead->removeProtection(m_record, tls13, failReason, log);
    // (The alert's send clears the socket results, so the reason is set after it.)
    if (result > 0) sendFatalAlert(sp, result, ep, log);
    if (failReason) sp.m_connectFailReason = failReason;
    if (result != 0) return false;
    m_currentRead->advanceSequenceNumber();
    return true;
}

namespace {

// Five bytes of text (a server's greeting, say "220 " or "+OK "): no record starts so.
bool looksLikeText(const uint8_t *h) {
    for (int i = 0; i < 5; ++i)
        if ((h[i] < 0x20 || h[i] > 0x7e) && h[i] != '\r' && h[i] != '\n' && h[i] != '\t') return false;
    return true;
}

} // namespace

bool TlsProtocol::refuseRecordType(const uint8_t *header, TlsEndpoint &ep, SocketParams &sp, LogBase &log) {
    // A client whose connection spoke TLS from its first byte, answered in text before any record:
    // a port that greets in its own protocol, where a retry without TLS 1.3 cannot help.
    const bool plainText = !m_isServer && m_implicitTls && !m_handshakeComplete && looksLikeText(header);
    if (plainText) {
        log.logError("The server answered in plain text, not TLS: this port may expect STARTTLS.");
    } else {
        log.logError("Invalid TLS record type.");
        log.logDataLong("contentType", m_record.contentType);
    }
    sendFatalAlert(sp, kAlertUnexpectedMessage, ep, log);
    if (plainText) sp.m_connectFailReason = 105;
    return false;
}

bool TlsProtocol::processPlainRecord(int contentType, const uint8_t *data, uint32_t len, TlsEndpoint &ep,
                                     SocketParams &sp, TlsIncomingSummary &summary, LogBase &log) {
    m_record.reset();
    m_record.contentType = contentType;
    return m_record.content.append(data, len) && processTlsRecord(ep, sp, summary, log);
}

bool TlsProtocol::getRecordContent(DataBuffer &dest) {
    if (dest.isEmpty()) {
        dest.takeFrom(m_record.content);
        return true;
    }
    return dest.appendDb(m_record.content);
}

bool TlsProtocol::processTlsRecord(TlsEndpoint &ep, SocketParams &sp, TlsIncomingSummary &summary, LogBase &log) {
    LogContextExitor ctx(log, "processTlsRecord", log.diag(LogDiag::TlsHandshake));
    // The fragments of a handshake message come one after the other (RFC 8446 §5.1).
    if (!m_carryOver.isEmpty() && m_record.contentType != kTlsHandshake) {
        log.logError("A record of another type came between the fragments of a handshake message.");
        log.logDataLong("contentType", m_record.contentType);
        m_carryOver.secureClear();
        sendFatalAlert(sp, kAlertUnexpectedMessage, ep, log);
        return false;
    }
    switch (m_record.contentType) {
    case kTlsChangeCipherSpec: {
        const bool ok = processChangeCipherSpec(ep, sp, log);
        summary.changeCipherSpec = true;
        return ok;
    }
    case kTlsAlert:
        return processAlert(ep, sp, summary, log);
    case kTlsHandshake:
        return processHandshakeRecord(ep, sp, log);
    case kTlsApplicationData:
        return processApplicationData(ep, sp, log);
    default:
        // readTlsRecord lets no other type through.
        return false;
    }
}

bool TlsProtocol::processApplicationData(TlsEndpoint &ep, SocketParams &sp, LogBase &log) {
    if (!m_appDataAllowed) {
        log.logError("Received application data before the handshake protected the connection.");
        sendFatalAlert(sp, kAlertUnexpectedMessage, ep, log);
        return false;
    }
    if (m_record.content.isEmpty()) return countIdleRecord(kIdleEmpty, ep, sp, log);
    std::fill(std::begin(m_idleCounts), std::end(m_idleCounts), 0u);
    return getRecordContent(m_appDataDest ? *m_appDataDest : m_pendingAppData);
}

namespace {

// How many of each kind may come in a row (OpenSSL ends a connection after 32 empty records or 5
// warning alerts, BoringSSL after 32 KeyUpdates): a peer that means no harm sends far fewer.
const uint32_t kIdleBounds[] = {32, 5, 32, 5, 32, 32};
const char *const kIdleNames[] = {"empty records",
                                  "warning alerts",
                                  "KeyUpdates",
                                  "refused renegotiations",
                                  "handshake records that complete no message",
                                  "HelloRequests during a handshake"};

} // namespace

bool TlsProtocol::countIdleRecord(IdleKind kind, TlsEndpoint &ep, SocketParams &sp, LogBase &log) {
    if (++m_idleCounts[kind] <= kIdleBounds[kind]) return true;
    log.logError("The peer sends records that carry no data, one after another, without end.");
    log.logData("recordKind", kIdleNames[kind]);
    log.logDataUint("inARow", m_idleCounts[kind]);
    sendFatalAlert(sp, kAlertUnexpectedMessage, ep, log);
    return false;
}

void TlsProtocol::closeAfterFatalAlert(TlsEndpoint &ep, SocketParams &sp, LogBase &log) {
    if (m_writeSide == WriteSide::Open) m_writeSide = WriteSide::Closed;
    m_carryOver.secureClear();
    m_queue.removeAllRc();
    // Through each direction's path; what their waits meet is not the call's result.
    SocketParams quiet(sp.getProgressMonitor());
    (void)changeReadKeys(TlsSecurityParams::createNewObject(), ep, quiet, log);
    (void)changeWriteKeys(TlsSecurityParams::createNewObject(), ep, quiet, log);
}

bool TlsProtocol::processAlert(TlsEndpoint &ep, SocketParams &sp, TlsIncomingSummary &summary, LogBase &log) {
    DataBuffer content;
    if (!getRecordContent(content)) return false;
    if (content.getSize() < 2) {
        log.logError("Alert record shorter than 2 bytes.");
        sendFatalAlert(sp, kAlertDecodeError, ep, log);
        return false;
    }
    m_lastAlertLevel = content.byteAt(0);
    m_lastAlertDescription = content.byteAt(1);
    logTlsAlert(m_lastAlertLevel, m_lastAlertDescription, log);
    if (m_lastAlertDescription == kAlertCloseNotify) {
        m_closeNotifyReceived = true;
        sp.m_closeNotifyReceived = true;
        summary.closeNotify = true;
    }
    if (m_lastAlertLevel == 2) {
        if (ep.isConnected(log)) log.logInfo("Closing connection in response to fatal SSL/TLS alert.");
        ep.terminateEndpoint(300, sp.getProgressMonitor(), log, false);
        closeAfterFatalAlert(ep, sp, log);
        summary.fatalAlert = true;
        return true;
    }
    summary.warningAlert = true;
    return m_lastAlertDescription == kAlertCloseNotify || countIdleRecord(kIdleWarning, ep, sp, log);
}

bool TlsProtocol::processChangeCipherSpec(TlsEndpoint &ep, SocketParams &sp, LogBase &log) {
    if (m_record.content.getSize() != 1) {
        sendFatalAlert(sp, kAlertUnexpectedMessage, ep, log);
        log.logError("Unexpected messages size when processing ChangeCipherSpec.");
        return false;
    }
    // No handshake takes one now (RFC 5246 §7.1); TLS 1.3's, unprotected and of value 1, only
    // before the peer's Finished (RFC 8446 §5).
    const bool tls13Refused = negotiatedTls13() && (m_record.decrypted || m_record.content.byteAt(0) != 1);
    if (m_hs == nullptr || tls13Refused) {
        log.logError("Received a ChangeCipherSpec where none may come.");
        sendFatalAlert(sp, kAlertUnexpectedMessage, ep, log);
        return false;
    }
    // The byte is kept as it came; only its presence matters.
    m_changeCipherSpecByte = m_record.content.byteAt(0);
    if (log.diag(LogDiag::TlsHandshake)) log.logDataLong("ccsProtocolType", m_changeCipherSpecByte);
    m_changeCipherSpecReceived = true;
    return true;
}

} // namespace sarvik
