/*
 * Runs the handshake work common to client and server on top of the TlsProtocol engine. Reads fill
 * m_summary and then succeed, fail with a reason set through m_sp or, in a renegotiation, pause.
 * The sending half moves this side to its new write keys between ChangeCipherSpec and Finished,
 * and the checking half compares the peer's Finished with a value computed from the same handshake
 * state. Both halves dereference m_hs, so they rely on runStates having refused a null one first.
 */
#include "sdk/tls/tlsdriver.h"

#include "sdk/net/socketparams.h"

#include "sdk/tls/tlshandshake.h"
#include "sdk/tls/tlshandshakestate.h"
#include "sdk/tls/tlsprotocol.h"

namespace sarvik {

TlsHandshakeDriver::TlsHandshakeDriver(TlsProtocol &engine, bool keepOpenedState, TlsEndpoint &ep, _clsTls &settings,
                                       uint32_t timeoutMs, SocketParams &sp, LogBase &log)
    : m_engine(engine), m_hs(engine.beginHandshake(keepOpenedState)), m_ep(ep), m_settings(settings),
      m_timeoutMs(timeoutMs), m_deadline(timeoutMs), m_sp(sp), m_log(log), m_renegotiation(false) {}

TlsHandshakeDriver::~TlsHandshakeDriver() {
    // A paused renegotiation keeps its state, its pending keys included, for the call that goes on.
    if (!m_paused) m_engine.endHandshake();
}

bool TlsHandshakeDriver::readMessage() {
    return m_engine.readHandshakeMessages(m_summary, false, m_ep, m_sp, m_timeoutMs, m_log) || fail(109, true);
}

bool TlsHandshakeDriver::readUntilChangeCipherSpecOrMessage() {
    return m_engine.readUntilChangeCipherSpecOrMessage(m_summary, m_ep, m_sp, m_timeoutMs, m_log) || fail(109, true);
}

bool TlsHandshakeDriver::readFirst(bool untilChangeCipherSpec, int reason) {
    // Only this read's time-out, or the application's abort of the call, pauses the renegotiation:
    // either leaves the connection sound (a record begun is read again first), and the server goes
    // on with the handshake.
    if (m_renegotiation) m_sp.m_timedOut = m_sp.m_aborted = false;
    // With a 30000 ms time-out of which earlier steps used 12000, a renegotiation waits at most
    // 18000 here, while a first handshake waits the full 30000.
    const uint32_t waitMs = m_renegotiation ? m_deadline.leftMs() : m_timeoutMs;
    if (m_engine.readHandshakeMessages(m_summary, untilChangeCipherSpec, m_ep, m_sp, waitMs, m_log)) return true;
    // An abort counts as a mere stop only if the connection neither failed nor closed as well.
    const bool stoppedOnly = m_sp.isTimeoutOnly() || (m_sp.m_aborted && !m_sp.m_fatalError && !m_sp.m_connectionClosed);
    if (m_renegotiation && stoppedOnly && !m_summary.fatalAlert) {
        // The flag makes the destructor keep the handshake state and runStates record the state
        // just run. No failure reason is set, and the loop still ends only on Done or Failed, so a
        // step that gets false here must name Failed.
        m_paused = true;
        return false;
    }
    return fail(reason, true);
}

bool TlsHandshakeDriver::fail(int reason, bool keepSet) {
    return TlsProtocol::failWith(m_sp, reason, keepSet);
}

bool TlsHandshakeDriver::failWithAlert(int alert, int reason, const char *text) {
    return m_engine.failWithAlert(m_sp, alert, reason, text, m_ep, m_log);
}

// The order is fixed by the protocol: ChangeCipherSpec still goes out under the old keys, and the
// Finished is the first message under the new ones. Installing the keys earlier would leave the
// peer unable to read the ChangeCipherSpec.
bool TlsHandshakeDriver::sendChangeCipherSpecAndFinished(const FinishedFlight &flight) {
    TlsProtocol &e = m_engine;
    const bool detail = flight.detail;
    if (!e.beginFlight(m_ep, m_timeoutMs, m_sp, m_log)) {
        m_log.logError(flight.sendFail);
        return fail(flight.sendFailReason, true);
    }
    if (detail) m_log.logInfo("Sending ChangeCipherSpec...");
    if (!e.sendChangeCipherSpec(m_ep, m_timeoutMs, m_sp, m_log)) {
        m_log.logError("Failed to send ChangeCipherSpec");
        return fail(114, true);
    }
    if (detail) m_log.logInfo("Sent ChangeCipherSpec message.");
    if (!e.installWriteParams(m_ep, m_sp, m_log)) return fail(100, false);
    if (detail) m_log.logInfo("Installed new outgoing security params.");
    if (!e.buildFinished(*m_hs, m_ep, m_sp, flight.client, m_log)) {
        m_log.logError(flight.buildFail);
        return fail(100, false);
    }
    if (detail) m_log.logInfo("Sending FINISHED message..");
    if (!e.sendFinished(*m_hs, flight.client, m_ep, m_timeoutMs, m_sp, m_log) ||
        !e.sendFlight(m_ep, m_timeoutMs, m_sp, m_log)) {
        m_log.logError(flight.sendFail);
        return fail(flight.sendFailReason, true);
    }
    if (detail) m_log.logInfo("Sent FINISHED message..");
    return true;
}

bool TlsHandshakeDriver::checkPeerFinished(const PeerFinished &check) {
    TlsProtocol &e = m_engine;
    const auto refuse = [&](int alert, int reason, const char *text) {
        if (check.alert) return failWithAlert(alert, reason, text);
        m_log.logError(text);
        return fail(reason, false);
    };
    // Peeking first leaves a message of another type in the queue.
    if (e.peekHandshakeType() != kHsFinished) {
        m_log.logDataLong("handshakeMessageType", e.peekHandshakeType());
        return refuse(kAlertUnexpectedMessage, 102, check.notFinished);
    }
    if (check.detail) m_log.logInfo("Dequeue the FINISHED message...");
    TlsFinished *fin = e.dequeueFinished(m_log);
    if (fin == nullptr) return refuse(kAlertUnexpectedMessage, 102, check.bad);
    // The state's slot takes over the dequeued reference, so nothing is released here on any path,
    // and fin stays usable below.
    TlsHandshakeState::takeInto(check.fromClient ? m_hs->clientFinished : m_hs->serverFinished, fin);
    uint8_t expected[TlsFinished::kMaxVerifyData];
    uint32_t expectedLen = 0;
    // A failure here is local, so it bypasses refuse and sends no alert even when check.alert is
    // set.
    if (!e.calc_finished(*m_hs, m_ep, m_sp, false, check.fromClient, m_log, expected, expectedLen)) {
        m_log.logError("Failed to calculate expected FINISHED verify data.");
        return fail(100, false);
    }
    // Lengths are compared first, so the byte comparison runs only over data both sides have: 12
    // expected against 36 received is refused without it.
    if (expectedLen != fin->verifyDataLen || !tlsConstantTimeEqual(expected, fin->verifyData, expectedLen))
        return refuse(kAlertHandshakeFailure, 116, check.invalid);
    if (check.verified && m_log.isVerbose()) m_log.logInfo(check.verified);
    return true;
}

} // namespace sarvik
