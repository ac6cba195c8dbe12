// The engine's sending side (RFC 5246 §6.2, RFC 8446 §5): records sealed and written by one thread
// at a time (the sending turn), flights, alerts (§7.2), ChangeCipherSpec, and the KeyUpdate this
// side owes the peer (RFC 8446 §4.6.3).
//
// A record takes its sequence number when it is sealed, and the number never serves twice under the
// same keys: a record that left only in part breaks the write side for good, and only a lone record
// of which the transport says that no byte left gives its number back.

#include <algorithm>
#include <chrono>

#include "platform/os/clock.h"
#include "sdk/core/log.h"
#include "sdk/core/output.h"
#include "sdk/net/socketparams.h"
#include "sdk/net/tlsendpoint.h"
#include "sdk/tls/tlsprotocol.h"
#include "sdk/tls/tlsversions.h"

namespace sarvik {

namespace {

// Alerts, ChangeCipherSpec and handshake records get at least 3 seconds; 0 (no limit) stays.
uint32_t atLeast3s(uint32_t timeoutMs) {
    return timeoutMs >= 1 && timeoutMs < 3000 ? 3000 : timeoutMs;
}

// The wait for the KeyUpdate this side owes: one small record.
const uint32_t kKeyUpdateSendMs = 10000;
// A waiter for the turn looks at the clock and the abort flag at least this often.
const uint32_t kTurnWaitSliceMs = 100;

// The version of records sent before a ServerHello set one: 3.1, like the first ClientHello's.
void recordVersion(int negotiatedMajor, int negotiatedMinor, int &major, int &minor) {
    major = negotiatedMajor ? negotiatedMajor : 3;
    minor = negotiatedMajor ? negotiatedMinor : 1;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The sending turn

TlsProtocol::SendTurn::SendTurn(TlsProtocol &engine, TlsEndpoint &ep, SocketParams &sp, LogBase &log)
    : m_engine(engine), m_ep(ep), m_sp(sp), m_log(log), m_held(false) {}

bool TlsProtocol::SendTurn::take(bool wait, uint32_t timeoutMs) {
    m_held = m_engine.takeSendTurn(wait, timeoutMs, m_sp, m_log);
    return m_held;
}

// A KeyUpdate owed while the turn was held goes out before the turn is given back: whoever holds
// the turn when the reader owes one sends it.
TlsProtocol::SendTurn::~SendTurn() {
    if (!m_held) return;
    EngineLock lock(m_engine);
    // (The write leaves the engine lock: the reader may owe another meanwhile.)
    while (m_engine.m_turnDepth == 1 && m_engine.m_keyUpdateOwed && !m_engine.m_writeBroken) {
        DataBuffer &wire = m_engine.m_recordOut;
        wire.clear();
        uint32_t sent = 0;
        if (!m_engine.sealOwedKeyUpdate(wire, m_ep, m_sp, m_log) ||
            (!m_engine.writeSealed(wire, kKeyUpdateSendMs, m_ep, m_sp, sent, m_log) && sent == 0)) {
            m_log.logError("Failed to send the KeyUpdate the peer asked for.");
            // Its keys are switched: nothing sealed after it can be read without it.
            m_engine.breakWriteSide(m_log);
        }
    }
    m_engine.releaseSendTurn();
}

bool TlsProtocol::holdsSendTurn() const {
    return m_turnDepth > 0 && m_turnOwner == std::this_thread::get_id();
}

bool TlsProtocol::takeSendTurn(bool wait, uint32_t timeoutMs, SocketParams &sp, LogBase &log) {
    EngineLock lock(*this);
    if (holdsSendTurn()) {
        ++m_turnDepth;
        return true;
    }
    // (A send that may not wait finds the turn free or fails at once.)
    const uint32_t limit = timeoutMs == kNoWaitTimeout ? 0 : timeoutMs == 0 ? kSixHoursMs : timeoutMs;
    const uint32_t start = platform::getTickCount();
    while (m_turnDepth > 0) {
        if (!wait) return false;
        const uint32_t spent = platform::getTickCount() - start;
        if (spent >= limit) {
            log.logError("Timed out waiting for another thread's send on this TLS connection.");
            sp.m_timedOut = true;
            return false;
        }
        if (sp.abortRequested(log)) {
            log.logError("Application aborted while waiting for another thread's send on this TLS connection.");
            sp.m_aborted = true;
            return false;
        }
        uint64_t releases;
        {
            std::lock_guard<std::mutex> count(m_turnMutex);
            releases = m_turnReleases;
        }
        // The engine lock is taken again only after the turn's mutex is left (the order a release
        // takes them in is the other way round).
        IoUnlock unlock(*this);
        std::unique_lock<std::mutex> freed(m_turnMutex);
        m_turnFreed.wait_for(freed, std::chrono::milliseconds(std::min(limit - spent, kTurnWaitSliceMs)),
                             [&] { return m_turnReleases != releases; });
    }
    m_turnOwner = std::this_thread::get_id();
    m_turnDepth = 1;
    return true;
}

void TlsProtocol::releaseSendTurn() {
    EngineLock lock(*this);
    if (!holdsSendTurn() || --m_turnDepth > 0) return;
    m_turnOwner = std::thread::id();
    {
        std::lock_guard<std::mutex> g(m_turnMutex);
        ++m_turnReleases;
    }
    m_turnFreed.notify_all();
}

bool TlsProtocol::sendOwedKeyUpdate(TlsEndpoint &ep, SocketParams &sp, LogBase &log) {
    // A thread that holds the turn sends it when it gives the turn back; the turn's end sends it here.
    SendTurn turn(*this, ep, sp, log);
    (void)turn.take(false, 0);
    return !m_writeBroken;
}

bool TlsProtocol::sealOwedKeyUpdate(DataBuffer &out, TlsEndpoint &ep, SocketParams &sp, LogBase &log) {
    if (!m_keyUpdateOwed) return true;
    m_keyUpdateOwed = false;
    // The answer is the last record under this side's old keys (update_not_requested).
    static const uint8_t answer[5] = {kHsKeyUpdate, 0, 0, 1, 0};
    if (sealRecord(answer, sizeof answer, kTlsHandshake, m_negotiatedMajor, m_negotiatedMinor, out, log) &&
        nextTrafficKeys(true, ep, sp, log))
        return true;
    log.logError("Failed to update this side's traffic keys.");
    breakWriteSide(log);
    return false;
}

void TlsProtocol::breakWriteSide(LogBase &log) {
    if (!m_writeBroken) log.logError("A TLS record left only in part: this connection sends nothing more.");
    m_writeBroken = true;
}

// ---------------------------------------------------------------------------------------------
// Records

bool TlsProtocol::sealRecord(const uint8_t *data, uint32_t len, int contentType, int major, int minor, DataBuffer &out,
                             LogBase &log) {
    TlsSecurityParams *params = m_currentWrite;
    if (params == nullptr) {
        log.logError("No current output security params.");
        return false;
    }
    if (!params->appendRecord(data, len, contentType, major, minor, out, log)) return false;
    params->advanceSequenceNumber();
    return true;
}

bool TlsProtocol::writeSealed(DataBuffer &wire, uint32_t timeoutMs, TlsEndpoint &ep, SocketParams &sp, uint32_t &sent,
                              LogBase &log) {
    const uint32_t total = wire.getSize();
    sent = 0;
    bool ok;
    {
        IoUnlock unlock(*this);
        ok = ep.sendBytes(wire.getData(), total, 0, false, timeoutMs, &sent, log, sp);
    }
    if (sent == 0) {
        log.logError("Failed to send TLS message.");
    } else if (!ok || sent != total) {
        log.logDataUint("tlsRecSize", total);
        log.logDataUint("numBytesSent", sent);
        log.logDataUint("idleTimeoutMs", timeoutMs);
        log.logError("Failed to send entire TLS message.");
    }
    if (sent > 0 && sent < total) breakWriteSide(log);
    return ok && sent == total;
}

bool TlsProtocol::sendOneRecord(const uint8_t *data, uint32_t len, int contentType, int major, int minor,
                                TlsEndpoint &ep, uint32_t timeoutMs, SocketParams &sp, LogBase &log) {
    bool left = false;
    return sendRecord(data, len, contentType, major, minor, ep, timeoutMs, sp, left, log);
}

bool TlsProtocol::sendRecord(const uint8_t *data, uint32_t len, int contentType, int major, int minor, TlsEndpoint &ep,
                             uint32_t timeoutMs, SocketParams &sp, bool &left, LogBase &log) {
    left = false;
    if (m_holdingFlight && holdsSendTurn()) {
        left = sealRecord(data, len, contentType, major, minor, m_flight, log);
        return left;
    }
    SendTurn turn(*this, ep, sp, log);
    if (!turn.take(true, timeoutMs)) return false;
    if (m_writeBroken) {
        log.logError("This TLS connection can send nothing more: an earlier record left only in part.");
        return false;
    }
    DataBuffer &wire = m_recordOut;
    wire.clear();
    const bool answering = m_keyUpdateOwed;
    if (!sealOwedKeyUpdate(wire, ep, sp, log)) return false;
    TlsSecurityParams *params = m_currentWrite;
    const uint64_t generation = m_writeGeneration;
    if (!sealRecord(data, len, contentType, major, minor, wire, log)) {
        // An answer sealed before it switched the keys: it must go before anything else does.
        if (answering) breakWriteSide(log);
        return false;
    }
    const uint64_t taken = params->sequenceNumber() - 1;
    uint32_t sent = 0;
    if (writeSealed(wire, timeoutMs, ep, sp, sent, log)) {
        left = true;
        return true;
    }
    left = sent > 0;
    if (sent != 0) return false;
    // A lone record that never left gives its number back, when nothing replaced its keys meanwhile.
    if (!answering && generation == m_writeGeneration && m_currentWrite == params)
        params->setSequenceNumber(taken);
    else
        breakWriteSide(log);
    return false;
}

bool TlsProtocol::sendRecords(int contentType, const uint8_t *data, uint32_t len, int major, int minor, TlsEndpoint &ep,
                              uint32_t timeoutMs, SocketParams &sp, LogBase &log) {
    for (uint32_t done = 0; done < len;) {
        const uint32_t n = len - done > kTlsMaxPlaintext ? kTlsMaxPlaintext : len - done;
        if (!sendOneRecord(data + done, n, contentType, major, minor, ep, timeoutMs, sp, log)) return false;
        done += n;
    }
    return true;
}

bool TlsProtocol::sendHandshakeMessages(const uint8_t *data, uint32_t len, int major, int minor, TlsEndpoint &ep,
                                        uint32_t timeoutMs, SocketParams &sp, LogBase &log) {
    if (m_currentRead == nullptr) m_currentRead = TlsSecurityParams::createNewObject();
    if (m_currentWrite == nullptr) m_currentWrite = TlsSecurityParams::createNewObject();
    if (m_currentRead == nullptr || m_currentWrite == nullptr) {
        log.logError("No current output security params.");
        return false;
    }
    return sendRecords(kTlsHandshake, data, len, major, minor, ep, atLeast3s(timeoutMs), sp, log);
}

// ---------------------------------------------------------------------------------------------
// Flights

bool TlsProtocol::beginFlight(uint32_t timeoutMs, SocketParams &sp, LogBase &log) {
    if (m_holdingFlight) return true;
    if (!takeSendTurn(true, atLeast3s(timeoutMs), sp, log)) return false;
    m_flightTurn = true;
    m_holdingFlight = true;
    m_flight.clear();
    return true;
}

void TlsProtocol::dropFlight() {
    m_holdingFlight = false;
    m_flight.clear();
    // (Only the thread that gathered the flight gives its turn back.)
    if (!m_flightTurn || !holdsSendTurn()) return;
    m_flightTurn = false;
    releaseSendTurn();
}

bool TlsProtocol::sendFlight(TlsEndpoint &ep, uint32_t timeoutMs, SocketParams &sp, LogBase &log) {
    DataBuffer bytes;
    bytes.takeFrom(m_flight);
    m_holdingFlight = false;
    uint32_t sent = 0;
    const bool ok = bytes.isEmpty() || writeSealed(bytes, atLeast3s(timeoutMs), ep, sp, sent, log);
    if (!ok) {
        log.logError("Failed to send the handshake flight.");
        // Its records hold a key change: none of them can be sealed again.
        breakWriteSide(log);
    }
    dropFlight();
    return ok;
}

// ---------------------------------------------------------------------------------------------
// Alerts and ChangeCipherSpec

bool TlsProtocol::sendAlert(int level, int description, TlsEndpoint &ep, uint32_t timeoutMs, SocketParams &sp,
                            LogBase &log) {
    // An alert goes out at once; a flight that was being gathered is dropped.
    dropFlight();
    if (log.diag(LogDiag::TlsHandshake)) logTlsAlert(level, description, log);
    if (m_currentWrite == nullptr) {
        log.logError("No current output security params.");
        return false;
    }
    const uint8_t alert[2] = {static_cast<uint8_t>(level), static_cast<uint8_t>(description)};
    int major, minor;
    recordVersion(m_negotiatedMajor, m_negotiatedMinor, major, minor);
    return sendOneRecord(alert, 2, kTlsAlert, major, minor, ep, atLeast3s(timeoutMs), sp, log);
}

bool TlsProtocol::sendFatalAlert(SocketParams &sp, int description, TlsEndpoint &ep, LogBase &log) {
    EngineLock lock(*this);
    m_fatalAlertSent = true;
    ep.setTcpNoDelay(true, log);
    const bool ok = sendAlert(2, description, ep, 300, sp, log);
    if (ep.isConnected(log)) log.logInfo("Closing connection after sending fatal TLS alert.");
    ep.terminateEndpoint(300, sp.getProgressMonitor(), log, false);
    return ok;
}

bool TlsProtocol::sendCloseNotify(TlsEndpoint &ep, uint32_t timeoutMs, SocketParams &sp, LogBase &log) {
    EngineLock lock(*this);
    ep.setTcpNoDelay(true, log);
    return sendAlert(1, kAlertCloseNotify, ep, timeoutMs, sp, log);
}

bool TlsProtocol::sendChangeCipherSpec(TlsEndpoint &ep, uint32_t timeoutMs, SocketParams &sp, LogBase &log) {
    if (m_currentWrite == nullptr) {
        log.logError("No current output security params.");
        return false;
    }
    const uint8_t one = 1;
    int major, minor;
    recordVersion(m_negotiatedMajor, m_negotiatedMinor, major, minor);
    return sendOneRecord(&one, 1, kTlsChangeCipherSpec, major, minor, ep, atLeast3s(timeoutMs), sp, log);
}

} // namespace sarvik
