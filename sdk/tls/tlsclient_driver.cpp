// The client handshake (RFC 5246 §7.3 and §7.4, RFC 8446 §2 and §4): the engine's client entry
// with its server name (RFC 6066 §3: no address literals) and TLS 1.3 switches, and the state
// machine for a full or resumed SSL 3.0 to TLS 1.2 handshake and for a TLS 1.3 one from the
// ServerHello to the client's Finished, HelloRetryRequest and its transcript restart (RFC 8446
// §4.4.1) included.

#include "sdk/tls/tlsclient_driver.h"

#include "sdk/core/log.h"
#include "sdk/core/progress.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/ipaddrtext.h"
#include "sdk/net/socketparams.h"
#include "sdk/net/tlsendpoint.h"
#include "sdk/pki/cert/certchain.h"
#include "sdk/tls/tlscertmsgs.h"
#include "sdk/tls/tlshandshakestate.h"
#include "sdk/tls/tlshello.h"
#include "sdk/tls/tlsprotocol.h"
#include "sdk/tls/tlsversions.h"

namespace sarvik {

// ---------------------------------------------------------------------------------------------
// The engine's client entry

void TlsProtocol::setSniFromHost(const StringBuffer &host, _clsTls &settings, LogBase &log) {
    // Sets m_sniHostname from the host if that is usable, and otherwise from the settings. An
    // empty host clears the name, while the host "*" leaves the present one standing. An address
    // literal is dropped, and so is localhost unless the option allows it; the settings' name can
    // then take the empty place.
    StringBuffer name;
    (void)name.appendSb(host);
    name.trimWhitespace();
    if (name.isEmpty()) {
        m_sniHostname.clear();
    } else if (!name.equals("*")) {
        // A server name is a DNS name: never an address literal (RFC 6066 §3).
        uint8_t v4[4];
        // The colon test is there for IPv6 text, but it also matches a host with a port attached,
        // such as "name:443", so callers need to pass the bare host.
        const bool literal = parseIpv4Text(name.getString(), v4) || name.containsChar(':');
        const bool localhost = name.equalsIgnoreCase("localhost") && !log.hasUncommonOption("TlsAllowSniLocalhost");
        m_sniHostname.clear();
        if (!literal && !localhost) (void)m_sniHostname.appendSb(name);
    }
    if (m_sniHostname.isEmpty() && !settings.m_sniHostname.isEmpty()) {
        (void)m_sniHostname.append(settings.m_sniHostname.getUtf8());
        m_sniHostname.trimWhitespace();
    }
    if (!m_sniHostname.isEmpty()) log.updateLastJsonStringAt(m_jsonPrefix, "sniHostname", m_sniHostname.getString());
}

// Prepares the engine before the machine runs, and the order matters where one step feeds another.
// The certificates are cached before numClientCerts is asked, and the settings are copied before
// clientHandshake2, because signInMemory and the hello's ALPN read the copy, as does a later
// clientRenegotiation.
bool TlsProtocol::clientHandshake(bool renegotiation, const StringBuffer &host, TlsEndpoint &ep, _clsTls &settings,
                                  uint32_t idleTimeoutMs, SocketParams &sp, LogBase &log) {
    if (!isAlive()) return false;
    EngineLock lock(*this);
    LogContextExitor ctx(log, "clientHandshake");
    ReadTurn reading(*this, idleTimeoutMs, sp, log);
    if (!reading.held()) return false;
    m_minRsaKeySize = settings.m_minAcceptableRsaSize;
    // Cleared first, so that a failed handshake does not leave the version and suite of an earlier
    // one in the settings.
    settings.m_negotiatedVersion.clear();
    settings.m_negotiatedCipherSuite.clear();
    setSniFromHost(host, settings, log);
    cacheClientCerts(settings.getClientCertChain(), log);
    setProtocolVersionRange(settings.m_tlsProtocol, m_jsonPrefix, log);
    m_lastAlertLevel = 0;
    m_lastAlertDescription = 0;
    m_isServer = false;
    if (m_serverParsers) installDefaultParsers();
    QuietPercent quietPercent(sp.getProgressMonitor());
    if (!ensureSettingsCopy()) return false;
    m_settingsCopy->copyTlsSettings(settings);
    // A client certificate is sent in a TLS 1.2 handshake, where it signs the transcript.
    const bool tls13Was = m_tls13Enabled;
    const bool haveClientCert = numClientCerts() > 0;
    if (haveClientCert) {
        // The switch is put back after clientHandshake2 whatever its result, so that a later
        // handshake without a certificate can offer TLS 1.3 again. A return added between the two
        // would lose the saved value.
        m_tls13Enabled = false;
        logClientCertKeyHome(log);
    }
    const bool ok = clientHandshake2(renegotiation, ep, settings, idleTimeoutMs, sp, log);
    if (!ok) dropServerSession();
    if (haveClientCert) m_tls13Enabled = tls13Was;
    return ok;
}

bool TlsProtocol::clientHandshake2(bool renegotiation, TlsEndpoint &ep, _clsTls &settings, uint32_t timeoutMs,
                                   SocketParams &sp, LogBase &log) {
    TlsClientDriver driver(*this, ep, settings, timeoutMs, sp, false, log);
    return driver.run(renegotiation);
}

// m_pausedRenegotiation holds the state to go on in, and a negative value means that none is
// paused. While paused comes back true the renegotiation is unfinished, and the next call
// continues in that state instead of sending a new ClientHello. The settings copy is dereferenced
// without a test, so it must exist before this is called.
bool TlsProtocol::clientRenegotiation(TlsEndpoint &ep, uint32_t timeoutMs, bool &paused, SocketParams &sp,
                                      LogBase &log) {
    const bool goingOn = m_pausedRenegotiation >= 0;
    TlsClientDriver driver(*this, ep, *m_settingsCopy, timeoutMs, sp, goingOn, log);
    const bool ok = goingOn ? driver.goOn(m_pausedRenegotiation) : driver.run(true);
    m_pausedRenegotiation = driver.pausedAt();
    paused = m_pausedRenegotiation >= 0;
    return ok;
}

// ---------------------------------------------------------------------------------------------
// The machine

TlsClientDriver::TlsClientDriver(TlsProtocol &engine, TlsEndpoint &ep, _clsTls &settings, uint32_t timeoutMs,
                                 SocketParams &sp, bool goingOn, LogBase &log)
    : TlsHandshakeDriver(engine, goingOn, ep, settings, timeoutMs, sp, log) {}

bool TlsClientDriver::run(bool renegotiation) {
    return runStates<State>("clientHandshake2", renegotiation, State::Start,
                            [this](State state) { return step(state); });
}

bool TlsClientDriver::goOn(int pausedState) {
    return runStates<State>("clientHandshake2", true, static_cast<State>(pausedState),
                            [this](State state) { return step(state); });
}

// Runs the handler of one state and returns the state that the handler chose. Done and Failed have
// no handler and come back unchanged. A new state needs a case here too, or it would return itself
// and make no progress.
TlsClientDriver::State TlsClientDriver::step(State state) {
    switch (state) {
    case State::Start:
        return start();
    case State::SendClientHello:
        return sendClientHello();
    case State::ReadServerHello:
        return readServerHello();
    case State::HelloRetryRequest:
        return helloRetryRequest();
    case State::AdoptVersion:
        return adoptVersion();
    case State::Tls13HandshakeKeys:
        return tls13HandshakeKeys();
    case State::Tls13ReadEncrypted:
        return tls13ReadEncrypted();
    case State::Tls13ReadCertificateRequest:
        return tls13ReadCertificateRequest();
    case State::Tls13ReadCertificate:
        return tls13ReadCertificate();
    case State::Tls13ReadCertificateVerify:
        return tls13ReadCertificateVerify();
    case State::Tls13ReadFinished:
        return tls13ReadFinished();
    case State::Tls13SendFinished:
        return tls13SendFinished();
    case State::ResumeSession:
        return resumeSession();
    case State::ResumedServerFinished:
        return resumedServerFinished();
    case State::RevertToFullHandshake:
        return revertToFullHandshake();
    case State::ReadServerCertificate:
        return readServerCertificate();
    case State::ReadCertificateStatus:
        return readCertificateStatus();
    case State::ReadServerKeyExchange:
        return readServerKeyExchange();
    case State::ReadCertificateRequest:
        return readCertificateRequest();
    case State::ReadServerHelloDone:
        return readServerHelloDone();
    case State::SendClientCertificate:
        return sendClientCertificate();
    case State::SendClientKeyExchange:
        return sendClientKeyExchange();
    case State::SendCertificateVerify:
        return sendCertificateVerify();
    case State::SendClientFinished:
        return sendClientFinished();
    case State::ReadServerFinished:
        return readServerFinished();
    case State::ReadServerFinishedMessage:
        return readServerFinishedMessage();
    case State::Done:
    case State::Failed:
        break;
    }
    return state;
}

// ---------------------------------------------------------------------------------------------
// The hellos

TlsClientDriver::State TlsClientDriver::start() {
    m_engine.handshakeStarting(false, m_sp);
    return State::SendClientHello;
}

// Serves the first hello and the one after a HelloRetryRequest. sendClientHello sends its own
// alert when the message cannot be built, so its failure is recorded here without another, whereas
// a failure in initClientHello still needs the alert.
bool TlsClientDriver::sendHello(bool afterHelloRetry) {
    if (!m_engine.initClientHello(*m_hs, afterHelloRetry, m_settings, m_sp, m_log))
        return failWithAlert(kAlertInternalError, 100,
                             afterHelloRetry ? "Failed to build 2nd TLS 1.3 ClientHello"
                                             : "Failed to build ClientHello");
    if (m_engine.sendClientHello(*m_hs, afterHelloRetry, m_renegotiation, m_ep, m_timeoutMs, m_sp, m_log)) return true;
    m_log.logError(afterHelloRetry ? "Failed to send 2nd TLS 1.3 ClientHello" : "Failed to send ClientHello");
    return fail(101, true);
}

TlsClientDriver::State TlsClientDriver::sendClientHello() {
    return sendHello(false) ? State::ReadServerHello : State::Failed;
}

// No HelloRequest waits here: one that comes while the client negotiates is never queued.
bool TlsClientDriver::takeServerHello() {
    TlsServerHello *hello = m_engine.dequeueServerHello(m_log);
    // Another message in its place is one this state cannot take.
    if (hello == nullptr) return failWithAlert(kAlertUnexpectedMessage, 105, "Did not receive the ServerHello.");
    TlsHandshakeState::takeInto(m_hs->serverHello, hello);
    return true;
}

TlsClientDriver::State TlsClientDriver::readServerHello() {
    if (!readFirst(false, 103) || !takeServerHello()) return State::Failed;
    const TlsServerHello *hello = m_hs->serverHello;
    // The retry flag counts only if TLS 1.3 was offered. Otherwise the message is treated as an
    // ordinary ServerHello and goes on to adoptVersion.
    return m_hs->tls13Offered && hello->isHelloRetryRequest ? State::HelloRetryRequest : State::AdoptVersion;
}

// The order is fixed. The transcript is restarted first, so that the second hello is appended to
// the restarted one. sendHello then reads the requested group from hs.serverHello, so the request
// is cleared after that, and the second ServerHello takes its place at the end.
TlsClientDriver::State TlsClientDriver::helloRetryRequest() {
    TlsProtocol &e = m_engine;
    if (m_log.isVerbose()) m_log.logInfo("This is actually a TLS 1.3 HelloRetryRequest");
    LogContextExitor ctx(m_log, "ProcessHelloRetryRequest");
    if (!m_hs->restartTranscriptForRetry(e.suite().prfHash(), m_log)) {
        failWithAlert(kAlertInternalError, 100, "Failed to restart the handshake transcript.");
        return State::Failed;
    }
    if (!sendHello(true)) return State::Failed;
    m_hs->setServerHello(nullptr);
    m_hs->afterHelloRetry = true;
    if (!e.readHandshakeMessages(m_summary, true, m_ep, m_sp, m_timeoutMs, m_log)) {
        fail(103, true);
        return State::Failed;
    }
    // The ChangeCipherSpec may arrive ahead of the ServerHello. It changes no keys in TLS 1.3, so
    // it is dropped from both the summary and the engine, and a second read looks for the
    // ServerHello.
    if (m_summary.changeCipherSpec) {
        // The compatibility ChangeCipherSpec of RFC 8446 §D.4.
        m_summary.changeCipherSpec = false;
        e.dropCompatibilityChangeCipherSpec();
        if (!e.readHandshakeMessages(m_summary, false, m_ep, m_sp, m_timeoutMs, m_log)) {
            fail(129, false);
            return State::Failed;
        }
    }
    TlsServerHello *hello = e.dequeueServerHello(m_log);
    if (hello == nullptr) {
        m_log.logError("Did not receive the 2nd ServerHello.");
        fail(105, true);
        return State::Failed;
    }
    TlsHandshakeState::takeInto(m_hs->serverHello, hello);
    return State::AdoptVersion;
}

TlsClientDriver::State TlsClientDriver::adoptVersion() {
    TlsProtocol &e = m_engine;
    if (!e.setNegotiatedInfo(m_settings)) return State::Failed;
    e.logNegotiatedVersion(m_log);
    // Both tests are needed: the negotiated version must be TLS 1.3 and the switch must be on,
    // which it is not when clientHandshake has a client certificate. Everything else goes through
    // ResumeSession, which also handles a handshake with nothing to resume.
    return e.tls13Enabled() && e.negotiatedTls13() ? State::Tls13HandshakeKeys : State::ResumeSession;
}

// ---------------------------------------------------------------------------------------------
// TLS 1.3

TlsClientDriver::State TlsClientDriver::tls13HandshakeKeys() {
    // Runs the key schedule in its order: the early secret feeds the handshake secret, from which
    // the handshake traffic keys come. They must be installed before the next read, because the
    // server's handshake messages after its ServerHello are encrypted.
    TlsProtocol &e = m_engine;
    m_sp.m_reuseSession = false;
    const int hashId = e.suite().prfHash();
    {
        LogContextExitor ctx(m_log, "compute_early_traffic_secret", m_log.diag(LogDiag::TlsKeyExchange));
        if (!TlsProtocol::DeriveEarlySecret(*m_hs, hashId, m_log)) {
            failWithAlert(kAlertHandshakeFailure, 127, "Failed to derive early secret.");
            return State::Failed;
        }
        if (!TlsProtocol::DeriveHandshakeSecret(*m_hs, hashId, m_log)) {
            failWithAlert(kAlertHandshakeFailure, 127, "Failed to handshake secret.");
            return State::Failed;
        }
    }
    {
        LogContextExitor ctx(m_log, "DeriveTls13Keys", m_log.diag(LogDiag::TlsKeyExchange));
        if (!e.deriveTls13HandshakeKeys(*m_hs, m_log)) {
            failWithAlert(kAlertHandshakeFailure, 127, "Failed to compute TLS13 keys.");
            return State::Failed;
        }
    }
    if (!e.installTls13KeysAndIvs(*m_hs, m_ep, m_sp, m_log)) {
        failWithAlert(kAlertHandshakeFailure, 127, "Failed to install TLS13 keys after ServerHello.");
        return State::Failed;
    }
    return State::Tls13ReadEncrypted;
}

// Reads at most twice. If the first read stops at the compatibility ChangeCipherSpec, that is
// dropped and the second pass reads on to the message behind it; without one, the first pass ends
// the loop.
TlsClientDriver::State TlsClientDriver::tls13ReadEncrypted() {
    TlsProtocol &e = m_engine;
    for (int pass = 0; pass < 2; ++pass) {
        if (!e.readUntilChangeCipherSpecOrMessage(m_summary, m_ep, m_sp, m_timeoutMs, m_log)) {
            fail(127, true);
            return State::Failed;
        }
        if (!e.changeCipherSpecReceived()) break;
        e.dropCompatibilityChangeCipherSpec();
        m_summary.changeCipherSpec = false;
    }
    // The server's authentication is read with a summary of its own.
    m_summary = TlsIncomingSummary();
    return State::Tls13ReadCertificateRequest;
}

// The request is optional. One message is read, and if it is a CertificateRequest it is stored and
// a further one is read, so that the server's Certificate should be next in the queue on leaving.
// tls13ReadCertificate looks there without reading.
TlsClientDriver::State TlsClientDriver::tls13ReadCertificateRequest() {
    if (!readMessage()) return State::Failed;
    if (m_engine.peekHandshakeType() == kHsCertificateRequest) {
        LogContextExitor ctx(m_log, "handleCertificateRequest13");
        if (!m_engine.takeCertificateRequest(*m_hs, m_ep, m_sp, m_log) || !readMessage()) return State::Failed;
    }
    return State::Tls13ReadCertificate;
}

// The certificates have to be taken first: the pin and key size checks work on them, and
// tls13ReadCertificateVerify needs the server's public key that they carry.
TlsClientDriver::State TlsClientDriver::tls13ReadCertificate() {
    TlsProtocol &e = m_engine;
    if (e.peekHandshakeType() != kHsCertificate) {
        e.unexpectedHandshakeMessage(e.peekHandshakeType(), kHsCertificate, m_ep, m_sp, m_log);
        return State::Failed;
    }
    {
        LogContextExitor ctx(m_log, "tls13_server_cert");
        if (!e.takeServerCertificates(*m_hs, m_ep, m_sp, m_log)) return State::Failed;
    }
    if (!e.checkTlsPinSet(m_ep, m_settings, m_sp, m_log)) return State::Failed;
    // The refusal a TLS 1.2 client gives the same key when building its ClientKeyExchange.
    if (!e.checkServerRsaKeySize(*m_hs, m_log)) {
        failWithAlert(kAlertInsufficientSecurity, 100, "The server certificate's RSA key is refused.");
        return State::Failed;
    }
    return State::Tls13ReadCertificateVerify;
}

// A certificate can be copied by anyone; the signature in this message shows that the server holds
// the private key belonging to it, so the handshake cannot go on to the Finished without it.
TlsClientDriver::State TlsClientDriver::tls13ReadCertificateVerify() {
    TlsProtocol &e = m_engine;
    if (!readMessage()) return State::Failed;
    if (e.peekHandshakeType() != kHsCertificateVerify) {
        e.unexpectedHandshakeMessage(e.peekHandshakeType(), kHsCertificateVerify, m_ep, m_sp, m_log);
        return State::Failed;
    }
    if (!e.tls13ProcessCertificateVerify(*m_hs, "TLS 1.3, server CertificateVerify", m_ep, m_sp, m_log))
        return State::Failed;
    return State::Tls13ReadFinished;
}

// The three calls run in order and stop at the first failure: the Finished keys are derived, the
// server's Finished is checked, and then the traffic keys move on. The application secrets cover
// the transcript up to the server's Finished, so they cannot be made any earlier.
TlsClientDriver::State TlsClientDriver::tls13ReadFinished() {
    TlsProtocol &e = m_engine;
    if (!readMessage()) return State::Failed;
    if (e.peekHandshakeType() != kHsFinished) {
        e.unexpectedHandshakeMessage(e.peekHandshakeType(), kHsFinished, m_ep, m_sp, m_log);
        return State::Failed;
    }
    if (!e.deriveTls13FinishedKeys(*m_hs, true, m_ep, m_sp, m_log) ||
        !e.tls13ProcessFinished(*m_hs, m_ep, m_sp, m_log) ||
        !e.tls13UpdateTrafficKeys(*m_hs, true, m_ep, m_sp, m_log)) {
        fail(127, true);
        return State::Failed;
    }
    return State::Tls13SendFinished;
}

TlsClientDriver::State TlsClientDriver::tls13SendFinished() {
    TlsProtocol &e = m_engine;
    if (!e.beginFlight(m_ep, m_timeoutMs, m_sp, m_log)) {
        fail(127, true);
        return State::Failed;
    }
    if (m_hs->certificateRequest) {
        const int numCerts = e.numClientCerts();
        m_log.logDataLong("numClientCerts", numCerts);
        if (!e.sendClientCertificates(*m_hs, numCerts, m_ep, m_timeoutMs, m_sp, m_log)) return State::Failed;
    } else if (m_log.diag(LogDiag::TlsHandshake)) {
        m_log.logInfo("No client certificate required by the server.");
    }
    if (!e.tls13SendFinished(*m_hs, m_ep, m_timeoutMs, m_sp, m_log)) return State::Failed;
    if (!e.sendFlight(m_ep, m_timeoutMs, m_sp, m_log)) {
        fail(127, true);
        return State::Failed;
    }
    // Comes after the flight, because the client's Finished still goes out under the handshake
    // keys. If it fails, the connection cannot be used although the Finished has been sent, hence
    // the fatal alert.
    if (!e.handshakeDone(*m_hs, m_ep, m_sp, m_log)) {
        m_log.logError("Failed to install TLS13 keys after Finished.");
        e.sendFatalAlert(m_sp, kAlertHandshakeFailure, m_ep, m_log);
        m_sp.m_connectFailReason = 127;
        return State::Failed;
    }
    return State::Done;
}

// ---------------------------------------------------------------------------------------------
// SSL 3.0 to TLS 1.2: a resumed session

TlsClientDriver::State TlsClientDriver::resumeSession() {
    // A false result here is an error, not a refusal to resume. When the server declines the
    // session, the call succeeds, wasSessionReused is false, and the full handshake goes on.
    if (!m_engine.resumeOfferedSession(*m_hs, m_sp, m_log)) return State::Failed;
    return m_engine.wasSessionReused() ? State::ResumedServerFinished : State::ReadServerCertificate;
}

// The abbreviated handshake (RFC 5246 §7.3): the server's ChangeCipherSpec and Finished come
// first, unless it answers with a full handshake after all.
TlsClientDriver::State TlsClientDriver::resumedServerFinished() {
    // The Finished messages come in the reverse order of a full handshake: the client derives the
    // keys, switches reading to them on the server's ChangeCipherSpec, checks the server's
    // Finished and then sends its own. No certificate or key exchange takes part, so the secret
    // has to come from the session being reused.
    TlsProtocol &e = m_engine;
    if (m_sp.m_sessionToReuse == nullptr) {
        m_log.logError("No session info.");
        fail(100, false);
        return State::Failed;
    }
    if (!readUntilChangeCipherSpecOrMessage()) return State::Failed;
    // A queued handshake message means that the server sent something other than its
    // ChangeCipherSpec first. It stays in the queue, where revertToFullHandshake looks at its
    // type.
    if (e.hasQueuedMessages()) {
        m_sp.m_connectFailReason = 102;
        return State::RevertToFullHandshake;
    }
    const bool verbose = m_log.isVerbose();
    if (!e.derive_keys(*m_hs, m_ep, m_sp, true, m_log)) {
        m_log.logError("Failed to derive keys.");
        fail(100, false);
        return State::Failed;
    }
    if (verbose) m_log.logInfo("Derived keys.");
    m_summary.changeCipherSpec = false;
    // The server's Finished is already encrypted, so the keys must be derived and the read side
    // switched before it is read.
    if (!e.peerChangedCipherSpec(m_ep, m_sp, m_log)) {
        fail(100, false);
        return State::Failed;
    }
    if (!e.readHandshakeMessages(m_summary, false, m_ep, m_sp, m_timeoutMs, m_log)) {
        fail(109, true);
        return State::Failed;
    }
    if (!checkServerFinished(false) || !sendFinishedFlight()) return State::Failed;
    m_log.logInfo("Handshake completed successfully.");
    if (!e.handshakeDone(*m_hs, m_ep, m_sp, m_log)) return State::Failed;
    if (verbose) m_log.logInfo("TLS handshake with session reuse successfully completed.");
    return State::Done;
}

// Goes back to the full handshake for a Certificate and fails on any other type. The message is
// looked at but not taken, so that readServerCertificate finds it still queued.
TlsClientDriver::State TlsClientDriver::revertToFullHandshake() {
    TlsProtocol &e = m_engine;
    m_log.logInfo("Reverting to full TLS handshake...");
    if (e.peekHandshakeType() != kHsCertificate) {
        e.unexpectedHandshakeMessage(e.peekHandshakeType(), kHsCertificate, m_ep, m_sp, m_log);
        return State::Failed;
    }
    m_log.logInfo("Server sent certificates.  Apparently it is not going to re-use the session.");
    e.abandonResumption();
    return State::ReadServerCertificate;
}

// ---------------------------------------------------------------------------------------------
// SSL 3.0 to TLS 1.2: the server's first flight

// Each state of the server's flight reads first (nothing when the message it looks at is queued),
// so that a renegotiation paused by a read goes on in the state that read.
TlsClientDriver::State TlsClientDriver::readServerCertificate() {
    // The pins are checked as soon as the certificates are taken, so a server that fails them gets
    // neither a client certificate nor a key exchange message.
    TlsProtocol &e = m_engine;
    if (!readFirst(false, 109)) return State::Failed;
    if (e.peekHandshakeType() == kHsCertificate) {
        LogContextExitor ctx(m_log, "handleServerCert");
        if (!e.takeServerCertificates(*m_hs, m_ep, m_sp, m_log) || !e.checkTlsPinSet(m_ep, m_settings, m_sp, m_log))
            return State::Failed;
    }
    return State::ReadCertificateStatus;
}

// The message is optional, so any other type is left queued for the next state. dequeueAny hands
// over a reference, and since nothing keeps the message, it is released here.
TlsClientDriver::State TlsClientDriver::readCertificateStatus() {
    TlsProtocol &e = m_engine;
    if (!readFirst(false, 109)) return State::Failed;
    if (e.peekHandshakeType() == kHsCertificateStatus) {
        LogContextExitor ctx(m_log, "handleCertificateStatus");
        TlsHandshakeMessage *status = e.dequeueAny(m_log);
        if (status) status->decRefCount();
        if (m_log.diag(LogDiag::TlsHandshake)) m_log.logInfo("Received certificate status.");
    }
    return State::ReadServerKeyExchange;
}

// Whether the message may be missing depends on the suite. With plain RSA key exchange a
// ServerHelloDone can come next, and it stays queued for the later states; with a DHE or ECDHE
// suite that same message ends the handshake here.
TlsClientDriver::State TlsClientDriver::readServerKeyExchange() {
    TlsProtocol &e = m_engine;
    if (!readFirst(false, 109)) return State::Failed;
    if (e.peekHandshakeType() == kHsServerKeyExchange) {
        LogContextExitor ctx(m_log, "handleServerKeyExchange");
        TlsHandshakeMessage *ske = e.takeExpected(
            kHsServerKeyExchange, "Expected ServerKeyExchange message, but did not receive it.", m_ep, m_sp, m_log);
        if (ske == nullptr) return State::Failed;
        TlsHandshakeState::takeInto(m_hs->serverKeyExchange, ske);
    } else if (e.suite().isDhe() || e.suite().isEcdhe()) {
        // The suite decides the key exchange (RFC 5246 §7.4.3): an ephemeral one without the
        // server's parameters would fall back to RSA key transport under the suite's name.
        failWithAlert(kAlertUnexpectedMessage, 102,
                      "The server's suite needs a ServerKeyExchange, which it did not send.");
        return State::Failed;
    }
    return State::ReadCertificateRequest;
}

// Optional as well. The stored request makes sendClientCertificate send a Certificate, even an
// empty one, and is one of the two conditions for sending a CertificateVerify.
TlsClientDriver::State TlsClientDriver::readCertificateRequest() {
    TlsProtocol &e = m_engine;
    if (!readFirst(false, 109)) return State::Failed;
    if (e.peekHandshakeType() == kHsCertificateRequest) {
        LogContextExitor ctx(m_log, "handleCertificateRequest");
        if (m_log.isVerbose() || m_log.diag(LogDiag::TlsHandshake))
            m_log.logInfo("Received CertificateRequest handshake message.");
        if (!e.takeCertificateRequest(*m_hs, m_ep, m_sp, m_log)) return State::Failed;
    }
    return State::ReadServerHelloDone;
}

// Closes the run of optional states. Those leave a message they do not handle in the queue, so one
// that is out of order, such as a Certificate after the CertificateRequest, is caught here and
// answered with an alert.
TlsClientDriver::State TlsClientDriver::readServerHelloDone() {
    TlsProtocol &e = m_engine;
    if (!readFirst(false, 109)) return State::Failed;
    if (e.peekHandshakeType() != kHsServerHelloDone) {
        m_log.logError("Expected ServerHelloDone, but did not receive it.");
        m_log.logDataLong("nextHandshakeMessageType", e.peekHandshakeType());
        e.sendFatalAlert(m_sp, kAlertUnexpectedMessage, m_ep, m_log);
        fail(102, false);
        return State::Failed;
    }
    TlsHandshakeMessage *done = e.dequeueAny(m_log);
    if (done == nullptr) {
        failWithAlert(kAlertInternalError, 102, "Internal ServerHelloDone error.");
        return State::Failed;
    }
    TlsHandshakeState::takeInto(m_hs->serverHelloDone, done);
    return State::SendClientCertificate;
}

// ---------------------------------------------------------------------------------------------
// SSL 3.0 to TLS 1.2: the client's flight, sent in one go

TlsClientDriver::State TlsClientDriver::sendClientCertificate() {
    // beginFlight opens the batch that the next states add to, up to the Finished. With a request
    // and no certificate, numCerts is 0 and an empty Certificate is sent; without a request none
    // is sent, even if certificates are cached.
    TlsProtocol &e = m_engine;
    const bool detail = m_log.diag(LogDiag::TlsHandshake);
    if (!e.beginFlight(m_ep, m_timeoutMs, m_sp, m_log)) {
        fail(111, true);
        return State::Failed;
    }
    const int numCerts = e.numClientCerts();
    if (detail) m_log.logDataLong("numClientCerts", numCerts);
    if (m_hs->certificateRequest) {
        if (!e.sendClientCertificates(*m_hs, numCerts, m_ep, m_timeoutMs, m_sp, m_log)) return State::Failed;
    } else if (detail) {
        m_log.logInfo("No client certificate required by the server.");
    }
    return State::SendClientKeyExchange;
}

TlsClientDriver::State TlsClientDriver::sendClientKeyExchange() {
    TlsProtocol &e = m_engine;
    const bool detail = m_log.diag(LogDiag::TlsHandshake);
    // Passed to buildClientKeyExchange, which can replace it with an alert that fits its failure;
    // internal error is the default.
    int alert = kAlertInternalError;
    if (!e.buildClientKeyExchange(*m_hs, alert, m_log)) {
        failWithAlert(alert, 100, "Failed to build ClientKeyExchange");
        return State::Failed;
    }
    if (detail) m_log.logInfo("Sending ClientKeyExchange...");
    if (!e.sendClientKeyExchange(*m_hs, m_ep, m_timeoutMs, m_sp, m_log)) {
        m_log.logError("Failed to send ClientKeyExchange");
        fail(111, true);
        return State::Failed;
    }
    if (detail) m_log.logInfo("Sent ClientKeyExchange message.");
    // Must be done before the next states: SSL 3.0 mixes the master secret into the
    // CertificateVerify hash, and the connection keys that derive_keys makes come from it.
    if (!e.computeMasterSecret(*m_hs, m_log)) {
        failWithAlert(kAlertInternalError, 100, "Failed to compute the master secret.");
        return State::Failed;
    }
    return State::SendCertificateVerify;
}

// Skipped unless the server asked and the client has a certificate. getPrivateKey gives the key of
// the first certificate, either as DER or, when it is kept elsewhere, as the certificate through
// which it is reached; with neither, there is nothing to sign with and the handshake fails.
TlsClientDriver::State TlsClientDriver::sendCertificateVerify() {
    TlsProtocol &e = m_engine;
    if (m_hs->certificateRequest == nullptr || e.numClientCerts() == 0) return State::SendClientFinished;
    LogContextExitor ctx(m_log, "certificateVerify");
    if (m_log.diag(LogDiag::TlsHandshake)) m_log.logInfo("Sending CertificateVerify...");
    DataBuffer keyDer;
    keyDer.setSecure(true);
    Certificate *keyCert = nullptr;
    bool keyInStore = false;
    if (!e.clientCertChain()->getPrivateKey(0, keyDer, &keyCert, keyInStore, m_log) ||
        (keyDer.isEmpty() && keyCert == nullptr)) {
        failWithAlert(kAlertInternalError, 112,
                      "Failed to get certificate's private key for sending the CertificateVerify");
        return State::Failed;
    }
    if (!e.sendCertificateVerify(*m_hs, keyDer, keyCert, m_ep, m_timeoutMs, m_sp, m_log)) {
        m_log.logError("Failed to send client certificate verify message.");
        fail(113, true);
        return State::Failed;
    }
    return State::SendClientFinished;
}

// The keys must exist before the flight is finished, since the Finished is the first message sent
// under the new ones, right after the ChangeCipherSpec.
TlsClientDriver::State TlsClientDriver::sendClientFinished() {
    if (!m_engine.derive_keys(*m_hs, m_ep, m_sp, true, m_log)) {
        m_log.logError("Failed to derive keys.");
        fail(100, false);
        return State::Failed;
    }
    if (m_log.diag(LogDiag::TlsHandshake)) m_log.logInfo("Derived keys.");
    return sendFinishedFlight() ? State::ReadServerFinished : State::Failed;
}

// Shared by the full and the resumed handshake. It relies on derive_keys having run, which both
// callers do first.
bool TlsClientDriver::sendFinishedFlight() {
    FinishedFlight flight;
    flight.client = true;
    flight.detail = m_log.isVerbose() || m_log.diag(LogDiag::TlsHandshake);
    flight.buildFail = "Failed to build client Finished message";
    flight.sendFail = "Failed to send client Finished message.";
    flight.sendFailReason = 115;
    return sendChangeCipherSpecAndFinished(flight);
}

// ---------------------------------------------------------------------------------------------
// SSL 3.0 to TLS 1.2: the server's ChangeCipherSpec and Finished

// A full handshake answers a wrong Finished with an alert; a resumed one leaves that to the caller,
// who closes the connection.
bool TlsClientDriver::checkServerFinished(bool fullHandshake) {
    PeerFinished check;
    check.fromClient = false;
    check.alert = fullHandshake;
    check.detail = m_log.isVerbose() || m_log.diag(LogDiag::TlsHandshake);
    check.notFinished = "Expected FINISHED message from server, but received something else.";
    check.bad = "Bad FINISHED message from server.";
    check.invalid = fullHandshake ? "Verify data in Server FINISHED message is invalid (2)."
                                  : "Verify data in Server FINISHED message is invalid (1).";
    check.verified = "Server's FINISHED verify data is OK.";
    return checkPeerFinished(check);
}

TlsClientDriver::State TlsClientDriver::readServerFinished() {
    TlsProtocol &e = m_engine;
    // In a full handshake the server changes its cipher after it has the client's Finished. That
    // has just been sent and this state has read nothing yet, so a ChangeCipherSpec already
    // recorded came too early and is refused.
    if (e.changeCipherSpecReceived()) {
        failWithAlert(kAlertUnexpectedMessage, 100, "Should not have received the ChangeCipherSpec yet...");
        return State::Failed;
    }
    if (!readFirst(true, 109)) return State::Failed;
    if (!m_summary.changeCipherSpec) {
        failWithAlert(kAlertUnexpectedMessage, 102, "Did not receive the expected ChangeCipherSpec (3)");
        return State::Failed;
    }
    // Switching the read keys and reading the Finished are separate states, so that a
    // renegotiation paused while waiting for the Finished goes on there and does not switch the
    // keys twice.
    m_summary.changeCipherSpec = false;
    if (!e.peerChangedCipherSpec(m_ep, m_sp, m_log)) {
        fail(100, false);
        return State::Failed;
    }
    return State::ReadServerFinishedMessage;
}

TlsClientDriver::State TlsClientDriver::readServerFinishedMessage() {
    TlsProtocol &e = m_engine;
    if (!readFirst(false, 109) || !checkServerFinished(true)) return State::Failed;
    if (m_log.diag(LogDiag::TlsHandshake)) m_log.logInfo("Handshake completed successfully.");
    return e.handshakeDone(*m_hs, m_ep, m_sp, m_log) ? State::Done : State::Failed;
}

} // namespace sarvik
