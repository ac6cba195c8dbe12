// The engine's sending side (RFC 5246 §6.2, RFC 8446 §5): records sealed and written by one thread
// at a time (the sending turn), flights, alerts (§7.2), ChangeCipherSpec, and the KeyUpdate this
// side owes the peer (RFC 8446 §4.6.3).
//
// A record takes its sequence number when it is sealed, and the number never serves twice under the
// same keys: sealed bytes wait in the write side's output until they leave, a record a time-out cut
// keeps its rest there for the next write, one cut by any other failure breaks the write side for
// good, and only the last record sealed, of which the transport says that no byte left, gives its
// number back.

#include <algorithm>
#include <chrono>
#include <string>

#include "sdk/core/calldeadline.h"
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

// The longest a fatal alert waits: the connection ends after it whether it left or not.
const uint32_t kFatalAlertWaitMs = 3000;
// A waiter for the turn looks at the clock and the abort flag at least this often.
const uint32_t kTurnWaitSliceMs = 100;
// What a write the connection makes for itself outside any reading call may wait.
const uint32_t kConnectionWriteWaitMs = 3000;
// A push waits no longer for the transport to take what it writes.
const uint32_t kPushWaitMs = 1;
// A reader that owes output pushes it again at least this often while it waits for input.
const uint32_t kOwedPushSliceMs = 100;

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
    m_held = m_engine.takeSendTurn(wait, timeoutMs, m_ep, m_sp, m_log);
    return m_held;
}

TlsProtocol::SendTurn::~SendTurn() {
    if (m_held) m_engine.releaseSendTurn();
}

bool TlsProtocol::holdsSendTurn() const {
    return m_turnDepth > 0 && m_turnOwner == std::this_thread::get_id();
}

bool TlsProtocol::mayWaitLonger(const CallDeadline &deadline, const char *what, SocketParams &sp, LogBase &log) {
    if (deadline.over()) {
        const std::string line = std::string("Timed out waiting for ") + what + ".";
        log.logError(line.c_str());
        sp.m_timedOut = true;
        return false;
    }
    if (sp.abortRequested(log)) {
        const std::string line = std::string("Application aborted while waiting for ") + what + ".";
        log.logError(line.c_str());
        sp.m_aborted = true;
        return false;
    }
    return true;
}

uint32_t TlsProtocol::waitSliceMs(const CallDeadline &deadline, uint32_t sliceMs) {
    const uint32_t left = deadline.leftMs();
    return left == 0 || left > sliceMs ? sliceMs : left;
}

bool TlsProtocol::takeSendTurn(bool wait, uint32_t timeoutMs, TlsEndpoint &ep, SocketParams &sp, LogBase &log) {
    EngineLock lock(*this);
    if (holdsSendTurn()) {
        ++m_turnDepth;
        return true;
    }
    // (A send that may not wait finds the turn free or fails at once.)
    const CallDeadline deadline(timeoutMs == 0 ? kSixHoursMs : timeoutMs);
    while (m_turnDepth > 0) {
        if (!wait || !mayWaitLonger(deadline, "another thread's send on this TLS connection", sp, log)) return false;
        uint64_t releases;
        {
            std::lock_guard<std::mutex> count(m_turnMutex);
            releases = m_turnReleases;
        }
        // The engine lock is taken again only after the turn's mutex is left (the order a release
        // takes them in is the other way round).
        IoUnlock unlock(*this);
        std::unique_lock<std::mutex> freed(m_turnMutex);
        m_turnFreed.wait_for(freed, std::chrono::milliseconds(waitSliceMs(deadline, kTurnWaitSliceMs)),
                             [&] { return m_turnReleases != releases; });
    }
    m_turnOwner = std::this_thread::get_id();
    m_turnDepth = 1;
    m_turnEp = &ep;
    m_turnSp = &sp;
    m_turnLog = &log;
    return true;
}

void TlsProtocol::releaseSendTurn() {
    EngineLock lock(*this);
    if (!holdsSendTurn()) return;
    // A KeyUpdate owed while the turn was held is sealed before it is given back: whoever holds the
    // turn when the reader owes one seals it.
    if (m_turnDepth == 1 && m_keyUpdateOwed) pushOutput(*m_turnEp, *m_turnSp, *m_turnLog);
    if (--m_turnDepth > 0) return;
    m_turnOwner = std::thread::id();
    m_turnEp = nullptr;
    m_turnSp = nullptr;
    m_turnLog = nullptr;
    {
        std::lock_guard<std::mutex> g(m_turnMutex);
        ++m_turnReleases;
    }
    m_turnFreed.notify_all();
}

uint32_t TlsProtocol::connectionWriteWaitMs() const {
    if (m_readDepth == 0) return kConnectionWriteWaitMs;
    const uint32_t left = m_callDeadline.leftMs();
    return left == kNoWaitTimeout ? 1 : left;
}

void TlsProtocol::sealOwedKeyUpdate(TlsEndpoint &ep, SocketParams &sp, LogBase &log) {
    if (!m_keyUpdateOwed) return;
    m_keyUpdateOwed = false;
    // A write side that seals nothing more owes nothing.
    if (m_writeSide != WriteSide::Open) return;
    // The answer is the last record under this side's old keys (update_not_requested): once it is
    // sealed, what is sealed next takes the new ones, whenever the answer's bytes leave.
    static const uint8_t answer[5] = {kHsKeyUpdate, 0, 0, 1, 0};
    if (!sealRecord(answer, sizeof answer, kTlsHandshake, m_negotiatedMajor, m_negotiatedMinor, m_recordOut, sp, log) ||
        !nextTrafficKeys(true, ep, sp, log))
        breakWriteSide("Failed to answer the peer's KeyUpdate: this connection sends nothing more.", log);
}

void TlsProtocol::pushOutput(TlsEndpoint &ep, SocketParams &sp, LogBase &log) {
    SocketParams quiet(sp.getProgressMonitor());
    {
        // A thread that holds the turn seals and writes it itself.
        SendTurn turn(*this, ep, quiet, log);
        if (!turn.take(false, 0)) return;
        sealOwedKeyUpdate(ep, quiet, log);
        // A socket that takes nothing is no fault of the caller's: its lines would only mislead.
        LogNull unlogged;
        uint32_t written = 0;
        (void)writeOutput(kPushWaitMs, ep, quiet, written, unlogged);
    }
    releaseRecordBlock();
}

void TlsProtocol::pushOwedUntilInput(TlsEndpoint &ep, const CallDeadline &deadline, SocketParams &sp, LogBase &log) {
    if (!owesOutput()) return;
    pushOutput(ep, sp, log);
    while (owesOutput() && !deadline.over()) {
        const uint32_t left = deadline.leftMs();
        // The read after the wait reports what the wait met.
        SocketParams quiet(sp.getProgressMonitor());
        LogNull unlogged;
        bool input;
        {
            IoUnlock unlock(*this);
            input = ep.waitForInput(left == 0 ? kOwedPushSliceMs : std::min(left, kOwedPushSliceMs), quiet, unlogged);
        }
        if (input || !quiet.isTimeoutOnly()) return;
        pushOutput(ep, sp, log);
    }
}

void TlsProtocol::breakWriteSide(const char *why, LogBase &log) {
    if (m_writeSide != WriteSide::Open) return;
    log.logError(why);
    m_writeSide = WriteSide::Broken;
}

// ---------------------------------------------------------------------------------------------
// Records

void TlsProtocol::releaseRecordBlock() {
    // A holder of the turn may be writing from it with the lock left; sealed bytes a time-out left
    // wait in it for the next write.
    if (m_turnDepth != 0) return;
    if (m_recordOut.isEmpty()) m_recordOut.clearAndFree();
    if (m_currentWrite) m_currentWrite->releaseFragmentBlock();
}

bool TlsProtocol::refuseSealing(SocketParams &sp, LogBase &log) {
    // The call's results say why, whatever an earlier call left in them.
    sp.clearResults();
    switch (m_writeSide) {
    case WriteSide::Broken:
        log.logError("This TLS connection can send nothing more: an earlier record was cut short or its keys could not "
                     "change.");
        sp.m_fatalError = true;
        break;
    case WriteSide::FatalAlertSent:
        log.logError("This TLS connection can send nothing more: it sent a fatal alert.");
        sp.m_fatalError = true;
        break;
    case WriteSide::CloseNotifySent:
        log.logError("This TLS connection can send nothing more: it sent its close_notify.");
        sp.setConnectionClosed();
        break;
    default:
        log.logError("This TLS connection can send nothing more: it was closed.");
        sp.setConnectionClosed();
        break;
    }
    return false;
}

bool TlsProtocol::sealRecord(const uint8_t *data, uint32_t len, int contentType, int major, int minor, DataBuffer &out,
                             SocketParams &sp, LogBase &log) {
    if (m_writeSide != WriteSide::Open) return refuseSealing(sp, log);
    TlsSecurityParams *params = m_currentWrite;
    if (params == nullptr) {
        log.logError("No current output security params.");
        return false;
    }
    if (!params->appendRecord(data, len, contentType, major, minor, out, log)) return false;
    params->advanceSequenceNumber();
    // Nothing follows this side's close_notify or fatal alert (RFC 8446 §6, RFC 5246 §7.2).
    if (contentType == kTlsAlert && len == 2 && data[0] == 2) m_writeSide = WriteSide::FatalAlertSent;
    if (contentType == kTlsAlert && len == 2 && data[0] != 2 && data[1] == kAlertCloseNotify)
        m_writeSide = WriteSide::CloseNotifySent;
    return true;
}

bool TlsProtocol::writeOutput(uint32_t timeoutMs, TlsEndpoint &ep, SocketParams &sp, uint32_t &written, LogBase &log) {
    DataBuffer &out = m_recordOut;
    const uint32_t total = out.getSize();
    written = 0;
    if (total == 0) return true;
    // A broken write side's output never completes what it began: none of it leaves any more.
    if (m_writeSide == WriteSide::Broken) {
        out.clear();
        return false;
    }
    // (Within the turn only a reset replaces the write keys.)
    const uint64_t generation = m_writeGeneration;
    bool ok;
    {
        IoUnlock unlock(*this);
        ok = ep.sendBytes(out.getData(), total, 0, false, timeoutMs, &written, log, sp);
    }
    written = std::min(written, total);
    if (ok && written == total) {
        out.clear();
        return true;
    }
    if (written == 0) {
        log.logError("Failed to send TLS message.");
    } else if (written < total) {
        log.logDataUint("tlsRecSize", total);
        log.logDataUint("numBytesSent", written);
        log.logDataUint("idleTimeoutMs", timeoutMs);
        log.logError("Failed to send entire TLS message.");
    }
    // The connection closed meanwhile (a reset, even one a new connection followed, or a fatal
    // alert): nothing of it goes any more.
    if (m_writeSide == WriteSide::Closed || generation != m_writeGeneration) {
        out.clear();
        return false;
    }
    // A record cut by an abort or a broken connection never goes whole: nothing is sealed after it.
    if (written > 0 && written < total && !sp.isTimeoutOnly()) {
        breakWriteSide("A TLS record left only in part: this connection sends nothing more.", log);
        out.clear();
        return false;
    }
    // The rest goes first with the next write.
    out.removeFirst(written);
    return false;
}

bool TlsProtocol::sendOneRecord(const uint8_t *data, uint32_t len, int contentType, int major, int minor,
                                TlsEndpoint &ep, uint32_t timeoutMs, SocketParams &sp, LogBase &log) {
    bool committed = false;
    return sendRecord(data, len, contentType, major, minor, ep, timeoutMs, sp, committed, log);
}

bool TlsProtocol::sendRecord(const uint8_t *data, uint32_t len, int contentType, int major, int minor, TlsEndpoint &ep,
                             uint32_t timeoutMs, SocketParams &sp, bool &committed, LogBase &log) {
    committed = false;
    if (m_holdingFlight && holdsSendTurn()) {
        committed = sealRecord(data, len, contentType, major, minor, m_flight, sp, log);
        return committed;
    }
    const CallDeadline deadline(timeoutMs);
    SendTurn turn(*this, ep, sp, log);
    if (!turn.take(true, timeoutMs)) return false;
    // The KeyUpdate this side owes is sealed before anything else it seals.
    sealOwedKeyUpdate(ep, sp, log);
    // The record goes after what earlier writes left.
    const uint32_t ahead = m_recordOut.getSize();
    TlsSecurityParams *params = m_currentWrite;
    const uint64_t generation = m_writeGeneration;
    const WriteSide before = m_writeSide;
    if (!sealRecord(data, len, contentType, major, minor, m_recordOut, sp, log)) return false;
    const WriteSide sealedAs = m_writeSide;
    const uint64_t taken = params->sequenceNumber() - 1;
    const uint32_t total = m_recordOut.getSize();
    uint32_t written = 0;
    const bool ok = writeOutput(deadline.leftMs(), ep, sp, written, log);
    // Whole on the wire, or its rest kept for the next write (a dropped rest never arrives).
    committed = written == total || (written > ahead && !m_recordOut.isEmpty());
    if (ok) return true;
    // A record of which no byte left gives its number back, when nothing replaced its keys
    // meanwhile; a close_notify or alert that never left closes nothing (unless the connection
    // closed meanwhile).
    if (written <= ahead && !m_recordOut.isEmpty() && generation == m_writeGeneration && m_currentWrite == params) {
        m_recordOut.shorten(total - ahead);
        params->setSequenceNumber(taken);
        if (m_writeSide == sealedAs) m_writeSide = before;
    }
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
    // An engine left without protection starts again unprotected.
    if ((m_currentRead == nullptr && !changeReadKeys(TlsSecurityParams::createNewObject(), ep, sp, log)) ||
        (m_currentWrite == nullptr && !changeWriteKeys(TlsSecurityParams::createNewObject(), ep, sp, log))) {
        log.logError("No current output security params.");
        return false;
    }
    return sendRecords(kTlsHandshake, data, len, major, minor, ep, atLeast3s(timeoutMs), sp, log);
}

// ---------------------------------------------------------------------------------------------
// Flights

bool TlsProtocol::beginFlight(TlsEndpoint &ep, uint32_t timeoutMs, SocketParams &sp, LogBase &log) {
    if (m_holdingFlight) return true;
    if (!takeSendTurn(true, atLeast3s(timeoutMs), ep, sp, log)) return false;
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
    m_holdingFlight = false;
    bool ok = true;
    if (!m_flight.isEmpty()) {
        // The flight goes after what earlier writes left.
        uint32_t written = 0;
        ok = m_recordOut.appendDb(m_flight) && writeOutput(atLeast3s(timeoutMs), ep, sp, written, log);
    }
    if (!ok) {
        log.logError("Failed to send the handshake flight.");
        // Its records hold a key change: none of them can be sealed again.
        breakWriteSide("The handshake flight did not leave: this connection sends nothing more.", log);
    }
    dropFlight();
    return ok;
}

// ---------------------------------------------------------------------------------------------
// Alerts and ChangeCipherSpec

bool TlsProtocol::sendAlertRecord(int level, int description, TlsEndpoint &ep, uint32_t timeoutMs, SocketParams &sp,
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
    return sendOneRecord(alert, 2, kTlsAlert, major, minor, ep, timeoutMs, sp, log);
}

bool TlsProtocol::sendAlert(int level, int description, TlsEndpoint &ep, uint32_t timeoutMs, SocketParams &sp,
                            LogBase &log) {
    return sendAlertRecord(level, description, ep, atLeast3s(timeoutMs), sp, log);
}

uint32_t TlsProtocol::fatalAlertWaitMs() const {
    const uint32_t call = connectionWriteWaitMs();
    return call == 0 || call > kFatalAlertWaitMs ? kFatalAlertWaitMs : call;
}

bool TlsProtocol::sendFatalAlert(SocketParams &sp, int description, TlsEndpoint &ep, LogBase &log) {
    EngineLock lock(*this);
    bool ok = false;
    if (m_writeSide == WriteSide::Open) {
        ep.setTcpNoDelay(true, log);
        // The alert is the connection's: a wait or failure of its send is not the call's result.
        SocketParams alertSp(sp.getProgressMonitor());
        ok = sendAlertRecord(2, description, ep, fatalAlertWaitMs(), alertSp, log);
    }
    if (ep.isConnected(log)) log.logInfo("Closing connection after sending fatal TLS alert.");
    ep.terminateEndpoint(300, sp.getProgressMonitor(), log, false);
    // Sent or not, nothing follows it.
    if (m_writeSide == WriteSide::Open) m_writeSide = WriteSide::Closed;
    sp.m_fatalError = true;
    return ok;
}

bool TlsProtocol::sendCloseNotify(TlsEndpoint &ep, uint32_t timeoutMs, SocketParams &sp, LogBase &log) {
    EngineLock lock(*this);
    ep.setTcpNoDelay(true, log);
    // The close waits what its caller asked, no more: a record a time-out cut that does not go
    // whole in that time ends with the connection, and the close_notify is not sent after it.
    return sendAlertRecord(1, kAlertCloseNotify, ep, timeoutMs, sp, log);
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
